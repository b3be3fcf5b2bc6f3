/*
 * Checks how a manager loads JSON documents from files and directories, what it answers to
 * lookups, and the error texts it gives. The loading tests write small files to a directory from
 * TempDir, load them and compare names, titles and methods. Documents are kept under their
 * SpecName, so that function's rules decide what the lookups ask for. The last test reads shared
 * example documents instead.
 */
#include "pkg/openrpc/manager.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace vorn::openrpc {
namespace {

namespace fs = std::filesystem;
using ::vorn::testing::TempDir;

// The stream is a temporary, closed at the end of the statement, so the file is written out before
// a load reads it. A failed write is not reported here.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Titles and method names go in unescaped, so they must not hold quotes or backslashes. Doc("A",
// {"a1", "a2"}) gives a methods list of {"name":"a1"},{"name":"a2"}.
std::string Doc(const std::string& title, std::vector<std::string> methods = {}) {
  std::string out = R"({"openrpc":"1.2.6","info":{"title":")" + title + R"(","version":"1"},"methods":[)";
  for (size_t i = 0; i < methods.size(); i++)
    out += (i ? "," : "") + std::string(R"({"name":")") + methods[i] + R"("})";
  return out + "]}";
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Only the last dot after the last slash counts: "a.b.json" keeps "a.b", the dot in "dir.d/noext"
// is ignored, and "dir/.json" is left with an empty name.
TEST(SpecName, CutsDirectoryAndLastExtension) {
  struct Case { const char* path; const char* want; };
  const Case cases[] = {
      {"pkg/openrpc/services/jobs.json", "jobs"}, {"a.b.json", "a.b"},
      {"dir/.json", ""},                          {"dir.d/noext", "noext"},
      {"/abs/x.JSON", "x"},                       {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpecName(c.path), c.want) << c.path;
}

// The files holding "{" or plain text would make the load fail if they were parsed, so a
// successful load also proves that they were passed over.
TEST(LoadSpecs, LoadsJSONFilesAndSkipsTheRest) {
  std::string dir = TempDir("orpc-layout");
  WriteFile(dir + "/b.json", Doc("B", {"b1"}));
  WriteFile(dir + "/a.json", Doc("A", {"a1", "a2"}));
  WriteFile(dir + "/notes.txt", "not json at all");
  WriteFile(dir + "/A.JSON", "{");  // the suffix test is exact
  WriteFile(dir + "/x.jsonx", "{");
  // A directory whose name ends in .json is neither read nor entered: "inner" must not turn up
  // below.
  fs::create_directory(dir + "/x.json");
  WriteFile(dir + "/x.json/inner.json", Doc("inner"));
  fs::create_directory(dir + "/real");
  fs::create_directory_symlink(dir + "/real", dir + "/link.json");
  WriteFile(dir + "/.json", Doc("hidden"));
  WriteFile(dir + "/a.b.json", Doc("AB"));

  ORPCManager m = NewORPCManager();
  ASSERT_TRUE(m.LoadSpecs(dir));
  // The file .json gives the empty name and a.b.json gives "a.b"; both are ordinary keys for
  // GetSpec.
  EXPECT_EQ(Sorted(m.ListSpecs()), (std::vector<std::string>{"", "a", "a.b", "b"}));
  ASSERT_NE(m.GetSpec("a"), nullptr);
  EXPECT_EQ(m.GetSpec("a")->Info.Title, "A");
  EXPECT_EQ(m.GetSpec("")->Info.Title, "hidden");
  EXPECT_EQ(m.GetSpec("A"), nullptr);
  EXPECT_EQ(m.GetSpec("inner"), nullptr);
  EXPECT_EQ(m.ListMethods("a"), (std::vector<std::string>{"a1", "a2"}));
}

// The files are written in the order c, a, b but are taken by name: a.json is loaded, b.json fails
// and ends the run. What was loaded before the failure stays in the manager.
TEST(LoadSpecs, StopsAtTheFirstBadFileByName) {
  std::string dir = TempDir("orpc-bad");
  WriteFile(dir + "/c.json", Doc("C"));
  WriteFile(dir + "/a.json", Doc("A"));
  WriteFile(dir + "/b.json", "{");
  ORPCManager m;
  auto st = m.LoadSpecs(dir);
  ASSERT_FALSE(st);
  const std::string prefix = "failed to load spec b.json: failed to parse JSON: ";
  EXPECT_EQ(st.error().text().substr(0, prefix.size()), prefix) << st.error().text();
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text().rfind("failed to parse JSON: ", 0), 0u);
  EXPECT_EQ(m.ListSpecs(), std::vector<std::string>{"a"});  // c.json was not read
}

TEST(LoadSpecs, WrongTypeAndUnreadableFilesFail) {
  std::string dir = TempDir("orpc-types");
  WriteFile(dir + "/a.json",
            R"({"methods":[{"name":"m","params":[{"name":"p","schema":{"additionalProperties":true}}]}]})");
  ORPCManager m;
  auto st = m.LoadSpecs(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "failed to load spec a.json: failed to parse JSON: cannot unmarshal bool into field "
            "methods.params.schema.additionalProperties of type SchemaObject");
  EXPECT_TRUE(m.ListSpecs().empty());

  // A dangling link is not skipped as the link to a directory is: it is tried as a file, and the
  // load fails with the text of the open error.
  std::string dangling = TempDir("orpc-dangling");
  fs::create_symlink(dangling + "/nowhere", dangling + "/gone.json");
  st = m.LoadSpecs(dangling);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to load spec gone.json: failed to read file: open " +
                                   dangling + "/gone.json: No such file or directory");
}

TEST(LoadSpecs, DirectoryErrors) {
  ORPCManager m;
  std::string dir = TempDir("orpc-missing");
  auto st = m.LoadSpecs(dir + "/nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "failed to read directory: open " + dir + "/nope: No such file or directory");
  // A path that exists but is a regular file fails under the same prefix as a missing directory.
  WriteFile(dir + "/file", "x");
  st = m.LoadSpecs(dir + "/file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("failed to read directory: ", 0), 0u) << st.error().text();
  // An empty directory loads nothing and succeeds.
  EXPECT_TRUE(m.LoadSpecs(dir + "/../" + fs::path(TempDir("orpc-empty")).filename().string()));
  EXPECT_TRUE(m.ListSpecs().empty());
}

// Both files reduce to the name "jobs", whatever directory they came from, so the second load
// replaces the first entry and the list still has one name.
TEST(LoadSpec, LaterFileOfTheSameNameReplaces) {
  std::string d1 = TempDir("orpc-one"), d2 = TempDir("orpc-two");
  WriteFile(d1 + "/jobs.json", Doc("first"));
  WriteFile(d2 + "/jobs.json", Doc("second"));
  ORPCManager m;
  ASSERT_TRUE(m.LoadSpecs(d1));
  ASSERT_TRUE(m.LoadSpecs(d2));
  EXPECT_EQ(m.ListSpecs(), std::vector<std::string>{"jobs"});
  EXPECT_EQ(m.GetSpec("jobs")->Info.Title, "second");
  // Called directly, LoadSpec gives its error without the "failed to load spec" prefix seen from
  // LoadSpecs.
  auto st = m.LoadSpec(d1 + "/missing.json");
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
  EXPECT_EQ(m.ListMethods("s"), (std::vector<std::string>{"dup", "other", "dup"}));
  EXPECT_TRUE(m.ListMethods("unknown").empty());
  auto got = m.GetMethod("s", "dup");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Description, "first");
  got->Description = "changed";
  EXPECT_EQ(m.GetMethod("s", "dup")->Description, "first");
  EXPECT_FALSE(m.GetMethod("s", "DUP"));
  EXPECT_FALSE(m.GetMethod("unknown", "dup"));
}

// The public example documents: every one loads except those whose members
// have JSON types the model does not take.
TEST(LoadSpecs, PublicExampleDocuments) {
  const std::string dir = "../shared/testdata/openrpc";
  if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is absent";
  // For a document that must fail, error holds the expected text and methods is -1, which is not
  // compared; a null error means the load must succeed with that many methods.
  struct Want { const char* file; int methods; const char* error; };
  const Want wants[] = {
      {"empty-openrpc.json", 0, nullptr},
      {"erc4337-bundler-refs-openrpc.json", 14, nullptr},
      {"ethereum-json-rpc-openrpc.json", -1,
       "failed to parse JSON: cannot unmarshal array into field methods.result.schema.items of type SchemaObject"},
      {"link-example-openrpc.json", 6, nullptr},
      {"metamask-json-rpc-openrpc.json", -1,
       "failed to parse JSON: cannot unmarshal bool into field "
       "methods.params.schema.properties.additionalProperties of type SchemaObject"},
      {"metrics-openrpc.json", 1, nullptr},
      {"params-by-name-petstore-openrpc.json", 3, nullptr},
      {"petstore-expanded-openrpc.json", 4, nullptr},
      {"petstore-openrpc.json", 3, nullptr},
      {"signatory-openrpc.json", 13, nullptr},
      {"simple-math-openrpc.json", 2, nullptr},
  };
  for (const auto& w : wants) {
    std::string path = dir + "/" + w.file;
    if (!fs::exists(path)) continue;
    // A new manager for each file, so a lookup cannot find a document left from an earlier round.
    ORPCManager m;
    auto st = m.LoadSpec(path);
    if (w.error) {
      ASSERT_FALSE(st) << w.file;
      EXPECT_EQ(st.error().text(), w.error);
      continue;
    }
    ASSERT_TRUE(st) << w.file << ": " << st.error().text();
    const auto* spec = m.GetSpec(SpecName(path));
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(static_cast<int>(spec->Methods.size()), w.methods) << w.file;
    EXPECT_EQ(static_cast<int>(m.ListMethods(SpecName(path)).size()), w.methods);
  }
}

}  // namespace
}  // namespace vorn::openrpc
