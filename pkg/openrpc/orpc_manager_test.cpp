/*
 * Checks how a directory of JSON documents becomes a set of named entries, and what the lookups on
 * that set give back. Most tests write small files into a fresh temporary directory, load them
 * into a new manager with LoadSpecs and compare the listed names, the recorded failures and the
 * decoded content. The last two load fixture documents from the source tree instead, and pin
 * method counts, resolved references and the readable text of types. A manager keeps what it
 * loaded, so each test builds its own.
 */
#include "pkg/openrpc/orpc_manager.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/openrpc/models/describe.h"
#include "pkg/testing/process.h"

namespace vorn::openrpc {
namespace {

namespace fs = std::filesystem;
using ::vorn::testing::TempDir;

// The stream is a temporary that dies at the end of the statement, so the text is flushed and the
// file closed before the test goes on to load it. Binary mode writes the bytes unchanged.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Builds a small document by pasting the title and names between raw string pieces. Nothing is
// escaped, so a quote or backslash in an argument would break the JSON. Doc("A", {"a1", "a2"})
// ends in "methods":[{"name":"a1"},{"name":"a2"}]}; with no methods the array is empty but still
// present.
std::string Doc(const std::string& title, std::vector<std::string> methods = {}) {
  std::string out = R"({"openrpc":"1.2.6","info":{"title":")" + title + R"(","version":"1"},"methods":[)";
  for (size_t i = 0; i < methods.size(); i++)
    out += (i ? "," : "") + std::string(R"({"name":")") + methods[i] + R"("})";
  return out + "]}";
}

// Takes its argument by value, so a temporary such as the result of ListSpecs can be passed and
// sorted in place.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Only the last path element counts: the dot in "dir.d/noext" belongs to the directory and cuts
// nothing. The cut ignores what the extension is, so "x.JSON" gives "x" although LoadSpecs would
// pass that file over.
TEST(SpecName, CutsDirectoryAndLastExtension) {
  struct Case { const char* path; const char* want; };
  const Case cases[] = {
      {"pkg/openrpc/services/jobs.json", "jobs"}, {"a.b.json", "a.b"},
      {"dir/.json", ""},                          {"dir.d/noext", "noext"},
      {"/abs/x.JSON", "x"},                       {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpecName(c.path), c.want) << c.path;
}

TEST(LoadSpecs, LoadsJSONFilesAndSkipsTheRest) {
  std::string dir = TempDir("orpc-layout");
  WriteFile(dir + "/b.json", Doc("B", {"b1"}));
  WriteFile(dir + "/a.json", Doc("A", {"a1", "a2"}));
  WriteFile(dir + "/notes.txt", "not json at all");
  WriteFile(dir + "/A.JSON", "{");  // the suffix test is exact
  WriteFile(dir + "/x.jsonx", "{");
  // A directory with a matching name is neither read as a document nor entered, so the valid file
  // inside it must stay unknown; the lookup of "inner" below checks that.
  fs::create_directory(dir + "/x.json");
  WriteFile(dir + "/x.json/inner.json", Doc("inner"));
  fs::create_directory(dir + "/real");
  // The link test looks at the target: link.json names a directory and is skipped like x.json,
  // although the link itself is not one.
  fs::create_directory_symlink(dir + "/real", dir + "/link.json");
  // The whole file name is the suffix here, so the document is stored under the empty string,
  // which is an ordinary key for GetSpec.
  WriteFile(dir + "/.json", Doc("hidden"));
  WriteFile(dir + "/a.b.json", Doc("AB"));

  ORPCManager m = NewORPCManager();
  ASSERT_TRUE(m.LoadSpecs(dir));
  // Sorted first, because the order of ListSpecs is not something callers may rely on.
  EXPECT_EQ(Sorted(m.ListSpecs()), (std::vector<std::string>{"", "a", "a.b", "b"}));
  ASSERT_NE(m.GetSpec("a"), nullptr);
  EXPECT_EQ(m.GetSpec("a")->Info.Title, "A");
  EXPECT_EQ(m.GetSpec("")->Info.Title, "hidden");
  // Names are compared by case: "a" is loaded, "A" is not found.
  EXPECT_EQ(m.GetSpec("A"), nullptr);
  EXPECT_EQ(m.GetSpec("inner"), nullptr);
  EXPECT_EQ(m.ListMethods("a"), (std::vector<std::string>{"a1", "a2"}));
}

// One bad file hides nothing: every file is tried and each failure is
// recorded once, with the file's name.
TEST(LoadSpecs, EveryFileIsTriedAndFailuresAreRecorded) {
  // Good and bad files alternate by name: a and c load, while b, d and e fail in three different
  // ways (broken syntax, a value of the wrong type, a file that cannot be opened). They are
  // written out of order, so the order of the failures below comes from the sorting by name.
  std::string dir = TempDir("orpc-bad");
  WriteFile(dir + "/c.json", Doc("C"));
  WriteFile(dir + "/a.json", Doc("A"));
  WriteFile(dir + "/b.json", "{");
  WriteFile(dir + "/d.json",
            R"({"methods":[{"name":"m","params":[{"name":"p","schema":{"properties":{"q":{"type":5}}}}]}]})");
  // The missing target lies inside the directory, so opening e.json ends in "No such file or
  // directory" and not in the refusal of links that lead out.
  std::string dangling = dir + "/nowhere";
  fs::create_symlink(dangling, dir + "/e.json");
  ORPCManager m;
  ASSERT_TRUE(m.LoadSpecs(dir));
  EXPECT_EQ(m.ListSpecs(), (std::vector<std::string>{"a", "c"}));
  const auto& f = m.Failures();
  // The checks below index the list, so a wrong count has to stop the test here.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].file, "b.json");
  const std::string prefix = "failed to load spec b.json: failed to parse JSON: ";
  // Only the start is compared; the rest is the JSON parser's own wording, which this test leaves
  // open.
  EXPECT_EQ(f[0].error.text().substr(0, prefix.size()), prefix) << f[0].error.text();
  // The cause is the error without the "failed to load spec" prefix, so a caller can get the plain
  // reason. It is checked for null before it is read.
  ASSERT_NE(f[0].error.cause(), nullptr);
  EXPECT_EQ(f[0].error.cause()->text().rfind("failed to parse JSON: ", 0), 0u);
  // The message gives the full path to the bad value through arrays and objects, down to the type
  // member of property q.
  EXPECT_EQ(f[1].error.text(),
            "failed to load spec d.json: failed to parse JSON: cannot unmarshal number 5 into field "
            "methods[0].params[0].schema.properties.q.type of type string or []string");
  EXPECT_EQ(f[2].error.text(), "failed to load spec e.json: failed to read file: open " + dir +
                                   "/e.json: No such file or directory");
}

// A symbolic link inside the directory is followed; one leading out of it
// is not, whether it is a document or a part other documents refer to.
TEST(LoadSpecs, SymbolicLinksOutOfTheDirectoryAreRefused) {
  std::string outside = TempDir("orpc-outside");
  WriteFile(outside + "/secret.json", Doc("Secret", {"leaked"}));
  std::string dir = TempDir("orpc-links");
  WriteFile(dir + "/real.json", Doc("Real", {"r"}));
  fs::create_symlink(dir + "/real.json", dir + "/alias.json");
  fs::create_symlink(outside + "/secret.json", dir + "/out.json");
  // The same target by a relative path. It resolves only because both temporary directories have
  // the same parent: "../" from the one leads to the other.
  fs::create_symlink("../" + fs::path(outside).filename().string() + "/secret.json", dir + "/rel.json");
  WriteFile(dir + "/user.json", R"({"openrpc":"1.2.6","info":{"title":"U","version":"1"},"methods":[
    {"name":"u","params":[{"$ref":"part.json#/p"}]}]})");
  // Unlike out.json and rel.json, this link is named by a reference in user.json. It therefore
  // counts as a part and is missing from the failures; the refusal shows up at the reference
  // instead.
  fs::create_symlink(outside + "/secret.json", dir + "/part.json");
  ORPCManager m;
  ASSERT_TRUE(m.LoadSpecs(dir));
  // The link inside the directory makes an entry of its own, so the same content is listed as both
  // "alias" and "real".
  EXPECT_EQ(m.ListSpecs(), (std::vector<std::string>{"alias", "real", "user"}));
  std::vector<std::string> failed;
  for (const auto& f : m.Failures()) failed.push_back(f.file);
  EXPECT_EQ(failed, (std::vector<std::string>{"out.json", "rel.json"}));
  for (const auto& f : m.Failures())
    EXPECT_NE(f.error.text().find("a symbolic link leading out of the directory is not followed"), std::string::npos)
        << f.error.text();
  // The parameter stays in its place with an unresolved reference that carries the reason, so one
  // refused part does not cost the whole document.
  const auto& p = m.GetSpec("user")->Methods[0].Params[0];
  EXPECT_EQ(p.Ref.State(), models::RefState::kUnresolved);
  EXPECT_NE(p.Ref.Problem().find("a symbolic link leading out of the directory"), std::string::npos) << p.Ref.Problem();
  EXPECT_EQ(models::UnresolvedReferences(*m.GetSpec("user")).size(), 1u);
}

// What breaks the meta-schema is kept with the document, which loads.
TEST(LoadSpecs, MetaSchemaProblemsAndUnresolvedReferences) {
  std::string dir = TempDir("orpc-meta");
  // No file refers to foo.json, so it counts as a document even without "openrpc" and "methods",
  // and every missing member becomes a problem.
  WriteFile(dir + "/foo.json", R"({"foo":1})");
  WriteFile(dir + "/ok.json", Doc("OK", {}));
  WriteFile(dir + "/refs.json", R"({"openrpc":"1.3.2","info":{"title":"R","version":"1"},"methods":[
    {"name":"m","paramStructure":"sideways","params":[{"name":"a","schema":{"type":"object","properties":{
      "x":{"$ref":"#/components/schemas/missing"}}}}],"errors":[{"code":1},{"$ref":"#/nope"}],
     "examples":[{"name":"e","params":[]}]}]})");
  ORPCManager m;
  ASSERT_TRUE(m.LoadSpecs(dir));
  EXPECT_TRUE(m.Failures().empty());
  // The comparison is exact, order included: the unknown member comes first, then the required
  // ones that are missing.
  EXPECT_EQ(m.GetSpec("foo")->Problems,
            (std::vector<std::string>{"foo: not a member of this object", "openrpc: required", "info: required",
                                      "methods: required"}));
  EXPECT_TRUE(m.GetSpec("ok")->Problems.empty());
  // Problems and unresolved references are separate lists. The first error lacks its message and
  // is a problem; the second is a reference that leads nowhere and appears only below. The example
  // without a result adds nothing to either list.
  EXPECT_EQ(m.GetSpec("refs")->Problems,
            (std::vector<std::string>{"methods[0].paramStructure: must be \"by-name\", \"by-position\" or \"either\"",
                                      "methods[0].errors[0].message: required"}));
  auto refs = models::UnresolvedReferences(*m.GetSpec("refs"));
  ASSERT_EQ(refs.size(), 2u);
  // An entry reads as place, reference and reason. Only the first two are compared, which leaves
  // the wording of the reason free.
  EXPECT_EQ(refs[0].rfind("methods[0].params[0].schema.properties.x: #/components/schemas/missing: ", 0), 0u) << refs[0];
  EXPECT_EQ(refs[1].rfind("methods[0].errors[1]: #/nope: ", 0), 0u) << refs[1];
}

// Files that documents refer to and that are not documents themselves are
// parts, not entries of the list; a referenced file that is a document is
// listed as usual.
TEST(LoadSpecs, FilesReachedOnlyByReferenceAreNotListed) {
  std::string dir = TempDir("orpc-parts");
  WriteFile(dir + "/api.json", R"({"openrpc":"1.2.6","methods":[{"name":"m",
      "params":[{"$ref":"parts.json#/p"}],"result":{"$ref":"other.json#/methods/0/result"}}]})");
  // The "info" member is a string, so this file would not decode as a document. Being referred to,
  // and having neither "openrpc" nor "methods", it is a part and must not turn up as a failure.
  WriteFile(dir + "/parts.json", R"({"p":{"name":"x","schema":{"type":"string"}},"info":"not an info object"})");
  // Also referred to by api.json, but it has "openrpc" and "methods" and so stays a document in
  // the list.
  WriteFile(dir + "/other.json", R"({"openrpc":"1.2.6","methods":[{"name":"o","result":{"name":"r"}}]})");
  WriteFile(dir + "/loose.json", R"({"note":"nothing refers to me"})");
  ORPCManager m;
  ASSERT_TRUE(m.LoadSpecs(dir));
  EXPECT_EQ(m.ListSpecs(), (std::vector<std::string>{"api", "loose", "other"}));
  // The streamed text is evaluated only when the check fails, that is when the list has entries,
  // so front() is not called on an empty one.
  EXPECT_TRUE(m.Failures().empty()) << m.Failures().front().error.text();
  auto got = m.GetMethod("api", "m");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Params.at(0).Name, "x");
  // The reference pointed into another document by position, /methods/0/result, and the descriptor
  // found there stands in its place.
  EXPECT_EQ(got->Result->Name, "r");
}

TEST(LoadSpecs, DirectoryErrors) {
  ORPCManager m;
  std::string dir = TempDir("orpc-missing");
  auto st = m.LoadSpecs(dir + "/nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "failed to read directory: open " + dir + "/nope: No such file or directory");
  // A path that exists but is no directory gives the same prefix; the system's reason after it is
  // not compared.
  WriteFile(dir + "/file", "x");
  st = m.LoadSpecs(dir + "/file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("failed to read directory: ", 0), 0u) << st.error().text();
  // An empty directory loads nothing and succeeds.
  EXPECT_TRUE(m.LoadSpecs(dir + "/../" + fs::path(TempDir("orpc-empty")).filename().string()));
  // One manager went through all three calls, so this also shows that the two failed ones left
  // nothing behind.
  EXPECT_TRUE(m.ListSpecs().empty());
}

TEST(LoadSpec, LaterFileOfTheSameNameReplaces) {
  std::string d1 = TempDir("orpc-one"), d2 = TempDir("orpc-two");
  // Both files give the name "jobs", so the second load has to replace the entry and not add one.
  WriteFile(d1 + "/jobs.json", Doc("first"));
  WriteFile(d2 + "/jobs.json", Doc("second"));
  ORPCManager m;
  ASSERT_TRUE(m.LoadSpecs(d1));
  ASSERT_TRUE(m.LoadSpecs(d2));
  EXPECT_EQ(m.ListSpecs(), std::vector<std::string>{"jobs"});
  EXPECT_EQ(m.GetSpec("jobs")->Info.Title, "second");
  auto st = m.LoadSpec(d1 + "/missing.json");
  // LoadSpec hands its error to the caller alone; only LoadSpecs writes to the failure list.
  EXPECT_TRUE(m.Failures().empty());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "failed to read file: open " + d1 + "/missing.json: No such file or directory");
}

TEST(Lookups, MethodsInDocumentOrderAndCopies) {
  std::string dir = TempDir("orpc-lookup");
  WriteFile(dir + "/s.json", R"({"methods":[
    {"name":"dup","description":"first"},{"name":"other"},{"name":"dup","description":"second"}]})");
  ORPCManager m;
  ASSERT_TRUE(m.LoadSpecs(dir));
  // The repeated name is listed twice and in document order, while GetMethod below takes the first
  // of the two.
  EXPECT_EQ(m.ListMethods("s"), (std::vector<std::string>{"dup", "other", "dup"}));
  EXPECT_TRUE(m.ListMethods("unknown").empty());
  auto got = m.GetMethod("s", "dup");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Description, "first");
  // Changing the returned method must not reach the stored one, so the next lookup still reads
  // "first".
  got->Description = "changed";
  EXPECT_EQ(m.GetMethod("s", "dup")->Description, "first");
  EXPECT_FALSE(m.GetMethod("s", "DUP"));
  EXPECT_FALSE(m.GetMethod("unknown", "dup"));
}

// The public example documents (copied into the test data) all load, and
// what a person sees of them: method counts, parameters that were given by
// reference, their resolved types, examples that were references.
TEST(LoadSpecs, PublicExampleDocuments) {
  const std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/openrpc/testdata/public";
  ORPCManager m;
  ASSERT_TRUE(m.LoadSpecs(dir));
  // Reports every document that did not load and lets the test go on, so one run names them all.
  for (const auto& f : m.Failures()) ADD_FAILURE() << f.error.text();
  const std::pair<const char*, size_t> counts[] = {
      {"empty-openrpc", 0}, {"erc4337-bundler-refs-openrpc", 14}, {"ethereum-json-rpc-openrpc", 47},
      {"link-example-openrpc", 6}, {"metamask-json-rpc-openrpc", 24}, {"metrics-openrpc", 1},
      {"params-by-name-petstore-openrpc", 3}, {"petstore-expanded-openrpc", 4}, {"petstore-openrpc", 3},
      {"signatory-openrpc", 13}, {"simple-math-openrpc", 2}};
  // An unknown name also gives zero methods, so for "empty-openrpc" the loop below could not tell
  // an empty document from one that is absent. The number of entries covers that case.
  EXPECT_EQ(m.ListSpecs().size(), std::size(counts));
  for (const auto& [name, n] : counts) EXPECT_EQ(m.ListMethods(name).size(), n) << name;

  struct Seen {
    const char* spec;
    const char* method;
    // An index into Params, or SIZE_MAX as a mark for the result, which has no index.
    size_t param;  // SIZE_MAX: the result
    const char* name;
    const char* type;
  };
  // A type that was a named reference reads as the name with its content in brackets, "Integer
  // (integer)"; one written in place has only the content, "integer".
  const Seen seen[] = {
      {"petstore-openrpc", "list_pets", 0, "limit", "integer"},
      {"petstore-openrpc", "create_pet", 0, "newPetName", "string"},
      {"signatory-openrpc", "listAccounts", 0, "hidden", "Hidden (boolean)"},
      {"simple-math-openrpc", "addition", SIZE_MAX, "c", "integer"},
      {"simple-math-openrpc", "addition", 1, "b", "Integer (integer)"},
      {"erc4337-bundler-refs-openrpc", "eth_chainId", SIZE_MAX, "Chain ID", "uint (one of (string | number))"},
      {"ethereum-json-rpc-openrpc", "eth_getBalance", 0, "address", "Address (string)"},
      {"ethereum-json-rpc-openrpc", "eth_getBlockByNumber", 0, "blockNumber",
       "one of (BlockNumber (Integer) | BlockNumberTag (one of \"earliest\", \"latest\", \"pending\"))"},
  };
  for (const auto& s : seen) {
    auto method = m.GetMethod(s.spec, s.method);
    ASSERT_TRUE(method) << s.spec << " " << s.method;
    // The reference points into the local copy held by method, so it is valid only within this
    // turn of the loop.
    const models::ContentDescriptor& cd =
        s.param == SIZE_MAX ? *method->Result : method->Params.at(s.param);
    EXPECT_EQ(cd.Name, s.name) << s.method;
    EXPECT_EQ(models::TypeText(*cd.Schema, 1), s.type) << s.method;
  }
  // simple-math's examples are references to example objects.
  auto add = m.GetMethod("simple-math-openrpc", "addition");
  // Asserted before the dereferences below: Examples could be empty, and an example's Params can
  // be unset.
  ASSERT_TRUE(add && !add->Examples.empty() && add->Examples[0].Params);
  EXPECT_EQ((*add->Examples[0].Params)[0].Name, "two");
  // Values are held as JSON text, so the number 2 compares equal to the string "2".
  EXPECT_EQ((*add->Examples[0].Params)[0].Value, "2");
  EXPECT_EQ(add->Examples[0].Result->Value, "4");
}

// A document split over files, with a recursive schema and a reference that
// goes nowhere.
TEST(LoadSpecs, CrossFileReferencesAndCycles) {
  const std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/openrpc/testdata/refs";
  ORPCManager m;
  ASSERT_TRUE(m.LoadSpecs(dir));
  EXPECT_TRUE(m.Failures().empty());
  EXPECT_EQ(m.ListSpecs(), std::vector<std::string>{"node-api"});  // node-components is a part
  auto block = m.GetMethod("node-api", "node_getBlock");
  ASSERT_TRUE(block);
  // The parameter sits in the document as a resolved reference, so its name and the required flag
  // read as if written in place.
  EXPECT_EQ(block->Params.at(0).Name, "block_id");
  EXPECT_TRUE(block->Params[0].Required);
  EXPECT_EQ(models::TypeText(*block->Params[0].Schema, 3),
            "BlockId (one of (object {block_hash: Hash (string)} | object {block_number: integer} | "
            "one of \"latest\", \"pending\"))");
  // With 2 as the second argument Hash and Call stay bare names, while the 3 above opened Hash to
  // "Hash (string)". The question mark after transactions marks a member that is not required.
  EXPECT_EQ(models::TypeText(*block->Result->Schema, 2),
            "Block (object {hash: Hash, number: integer, transactions?: array of Call})");
  ASSERT_EQ(block->Errors.size(), 1u);
  EXPECT_EQ(block->Errors[0].Code, 24);
  EXPECT_EQ(block->Errors[0].Data, R"({"retry":false})");
  // Tree contains itself through children. The text has to stop at the inner mention with
  // "(recursive)", although the limit of 4 would leave room to go on.
  auto tree = m.GetMethod("node-api", "node_getTree");
  ASSERT_TRUE(tree);
  EXPECT_EQ(models::TypeText(*tree->Result->Schema, 4),
            "Tree (object {hash?: Hash (string), children?: array of Tree (recursive)})");
  auto call = m.GetMethod("node-api", "node_call");
  ASSERT_TRUE(call);
  // A reference without a target still yields a text that names it, so a reader sees what is
  // missing.
  EXPECT_EQ(models::TypeText(*call->Params.at(1).Schema), "unresolved #/components/schemas/NoSuchSchema");
}

}  // namespace
}  // namespace vorn::openrpc
