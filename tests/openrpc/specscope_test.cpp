// specscope end to end: listings, fatal messages and exit statuses on
// document directories made for each case, the shipped documents and the
// public example documents.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "pkg/common/rawjson.h"
#include "pkg/openrpc/models/describe.h"
#include "pkg/openrpc/orpc_manager.h"
#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
namespace om = openrpc::models;

// What one finished run left behind. The two streams stay apart because listings go to standard
// output and log lines to standard error. Specscope fills it by position, so the field order
// matters.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the built binary with args, which leave out the program name, and blocks until it exits.
// ShippedDocuments passes a workdir because the default document directory is relative to it.
Outcome Specscope(std::vector<std::string> args, const std::string& workdir = "") {
  std::vector<std::string> argv = {BinaryPath("specscope")};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, {}, workdir);
  // The wait comes before the two texts are read, so they are taken from a finished process.
  int status = p.Wait();
  return {status, p.stdout_text(), p.stderr_text()};
}

// Binary mode keeps newlines exactly as given. The stream is a temporary, so it is flushed and
// closed when the statement ends, before a test starts specscope on the file.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A directory with a.json (methods m, dup, bare, dup) and b.json.
std::string Docs() {
  std::string dir = TempDir("specscope");
  // The records differ on purpose: x has a description and is required, y is neither, the result
  // of m has an empty schema and that of bare has none. The expected details below depend on each
  // of these.
  WriteFile(dir + "/a.json", R"({"openrpc":"1.2.6","info":{"title":"A","version":"1"},"methods":[
    {"name":"m","description":"Does m.","params":[
      {"name":"x","description":"first","required":true,"schema":{"type":"string"}},
      {"name":"y","schema":{"type":"number"}}],
     "result":{"name":"answer","schema":{}},
     "examples":[{"name":"e1"},{"name":"e2"}],
     "errors":[{"code":1,"message":"one"},{"code":2,"message":"two"},{"code":3,"message":"three"}]},
    {"name":"dup"},{"name":"bare","result":{"name":"nothing"}},{"name":"dup"}]})");
  // This one loads although members are missing. They are reported as problems, which leave the
  // exit status at 0 unless -strict is given.
  WriteFile(dir + "/b.json", R"({"methods":[]})");
  return dir;
}

// The last line of stderr: a dated log line with the message.
std::string LastLogMessage(const std::string& err) {
  // Trailing newlines go first. Otherwise the search for the last newline would find the final one
  // and the line taken would be empty.
  std::string s = err;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // Without a newline the whole text is the line. For "a\nb" the newline is at 1, so the line
  // starts at 2 and is "b".
  std::string line = s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  std::vector<std::string> m;
  // A line without the date and time comes back with a marker in front, so the caller's comparison
  // fails and shows the text. Only the shape of the stamp is checked, not its value.
  if (!RegexMatch(line, R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)", &m)) return "undated: " + line;
  return m[1];
}

// Each step adds an option, and the longer output still begins with the document listing. The new
// section is therefore compared with the tail of the output.
TEST(Specscope, ListsDocumentsThenMethodsThenOneMethod) {
  std::string dir = Docs();
  Outcome r = Specscope({"-dir", dir});
  EXPECT_EQ(r.status, 0);
  // Either order of the two documents is accepted here.
  EXPECT_TRUE(r.out == "Loaded specifications:\n- a\n- b\n" ||
              r.out == "Loaded specifications:\n- b\n- a\n")
      << r.out;
  // The leading space is the one after the time stamp. This line is searched for in the whole text
  // because problem lines come after it.
  EXPECT_NE(r.err.find(" Loading specifications from " + dir + "...\n"), std::string::npos) << r.err;
  // Its problems follow (b has no openrpc and no info).
  EXPECT_EQ(LastLogMessage(r.err), "Document b does not follow OpenRPC 1.x: info: required");

  // The option is written as -dir=value here and as two arguments elsewhere, so both forms are
  // covered.
  r = Specscope({"-dir=" + dir, "-spec", "a"});
  EXPECT_EQ(r.status, 0);
  // Methods keep the order of the document, and a repeated name is listed twice. The leading
  // newline is the blank line after the document listing.
  const std::string methods = "\nMethods in a specification:\n- m\n- dup\n- bare\n- dup\n";
  // Output shorter than the expected tail would make the unsigned subtraction below wrap, and
  // substr would then throw instead of giving a readable failure.
  ASSERT_GE(r.out.size(), methods.size());
  EXPECT_EQ(r.out.substr(r.out.size() - methods.size()), methods) << r.out;

  r = Specscope({"-dir", dir, "-spec", "a", "-method", "m"});
  EXPECT_EQ(r.status, 0);
  // Shows what absent members look like: y has no "(required)" and nothing after its last colon,
  // an empty schema reads "any", and an example without params or result prints "()" and "(no
  // result given)".
  const std::string details =
      "\nDetails for method 'm':\nDescription: Does m.\nParameters: 2\nParameter list:\n"
      "  - x (required): string: first\n  - y: number: \nResult: answer: any\nExamples: 2\n"
      "  - e1: () -> (no result given)\n  - e2: () -> (no result given)\nErrors: 3\n  - 1: one\n  - 2: two\n  - 3: three\n";
  EXPECT_EQ(r.out.substr(r.out.size() - details.size()), details) << r.out;
  // Searching backwards from position 0 can match only at 0, so this tests that the output starts
  // with the header.
  EXPECT_EQ(r.out.rfind("Loaded specifications:\n", 0), 0u) << r.out;

  // With no parameters the count is still printed but the list header is left out. A result
  // without a schema reads "any", just like one with an empty schema.
  r = Specscope({"-dir", dir, "-spec", "a", "-method", "bare"});
  EXPECT_EQ(r.status, 0);
  const std::string bare =
      "\nDetails for method 'bare':\nDescription: \nParameters: 0\nResult: nothing: any\nExamples: 0\nErrors: 0\n";
  EXPECT_EQ(r.out.substr(r.out.size() - bare.size()), bare) << r.out;
  EXPECT_EQ(r.out.find("Parameter list:"), std::string::npos);

  // -method without -spec is ignored, and so are arguments after the options.
  Outcome plain = Specscope({"-dir", dir});
  r = Specscope({"-dir", dir, "-method", "m", "extra", "-spec", "a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Methods in"), std::string::npos) << r.out;
  // Sizes are compared instead of texts because the documents may be listed in either order; "- a"
  // and "- b" are equally long, so the size is the same both ways.
  EXPECT_EQ(r.out.size(), plain.out.size()) << r.out;
}

TEST(Specscope, FatalMessagesAndStatuses) {
  std::string docs = Docs();
  std::string malformed = TempDir("specscope-bad");
  WriteFile(malformed + "/only.json", "{\"methods\": [");
  std::string texts = TempDir("specscope-txt");
  WriteFile(texts + "/readme.txt", "{}");
  // Neither file in this directory counts as a document: the extension must be .json in lower
  // case, which is why the case below expects that no specifications are found.
  WriteFile(texts + "/UPPER.JSON", "{}");
  std::string file = texts + "/readme.txt";
  std::string missing = texts + "/nowhere";

  // One failing run. args needs at least two entries, since the loop labels a failure with
  // args[1].
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the fatal message (a prefix when it ends in ": ")
    std::string out;      // what was printed before it
  };
  // A path that is a file, or lies below one, gives the read failure and not the "does not exist"
  // message. The last two cases print the method listing before they fail, and "M" shows that
  // method names are matched by case.
  const Case cases[] = {
      {{"-dir", missing}, "Specification directory does not exist: " + missing, ""},
      {{"-dir", malformed}, "Failed to load specifications: failed to load spec only.json: failed to parse JSON: ", ""},
      {{"-dir", texts}, "No specifications found in " + texts, ""},
      {{"-dir", file}, "Failed to load specifications: failed to read directory: ", ""},
      {{"-dir", file + "/sub"}, "Failed to load specifications: failed to read directory: ", ""},
      {{"-dir", docs, "-spec", "zz"}, "Specification not found: zz", "- a\n"},
      {{"-dir", docs, "-spec", "a", "-method", "q"}, "Method not found: q", "- bare\n"},
      {{"-dir", docs, "-spec", "a", "-method", "M"}, "Method not found: M", "- dup\n"},
  };
  for (const auto& c : cases) {
    Outcome r = Specscope(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    std::string msg = LastLogMessage(r.err);
    // For these messages the rest is the reason given by the parser or the system, which is not
    // pinned. If msg is shorter than the prefix, substr returns all of it and the comparison
    // simply fails.
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(msg.substr(0, c.message.size()), c.message) << msg;
    } else {
      EXPECT_EQ(msg, c.message);
    }
    // An empty expectation is found in any text, so this check says nothing for those cases; the
    // next one demands that nothing was printed.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Specscope, CommandLine) {
  Outcome r = Specscope({"-h"});
  EXPECT_EQ(r.status, 0);
  // The usage text goes to standard error even when asked for with -h, so standard output stays
  // empty for a caller that pipes it.
  EXPECT_NE(r.err.find("-dir string\n    \tDirectory containing OpenRPC specifications (not given: this one below the "
                       "working directory, else <prefix>/share/vorn/openrpc) (default \"pkg/openrpc/services\")"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Name of the specification to display (optional)"), std::string::npos);
  EXPECT_NE(r.err.find("Name of the method to display (optional)"), std::string::npos);
  EXPECT_EQ(r.out, "");
  // An unknown option, and two options whose value is absent because they come last. All are
  // command line errors with status 2, distinct from the 1 of a failed load.
  for (std::vector<std::string> bad : {std::vector<std::string>{"-bogus"}, {"-dir"}, {"-spec"}}) {
    r = Specscope(bad);
    EXPECT_EQ(r.status, 2) << bad[0];
    EXPECT_NE(r.err.find("Usage of specscope:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The default directory is pkg/openrpc/services of the working directory:
// the shipped documents load and describe the demo service.
TEST(Specscope, ShippedDocuments) {
  Outcome r = Specscope({"-spec", "demo", "-method", "add"}, SourceDir());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("- demo\n"), std::string::npos);
  EXPECT_NE(r.out.find("Methods in demo specification:\n- ping\n- echo\n- add\n- divide\n- describe\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  - a (required): number: The first addend.\n  - b (required): number: The second addend.\n"
                       "Result: sum: number\nExamples: 1\n  - two and three: (a=2, b=3) -> 5\n"),
            std::string::npos)
      << r.out;
  // The loading line being last means that no problem was logged after it. It also shows the
  // default directory joined to the working directory.
  EXPECT_EQ(LastLogMessage(r.err), "Loading specifications from " + SourceDir() + "/pkg/openrpc/services...");
}

// One bad document hides nothing: the others are listed, the bad one is
// reported on standard error after the listing, and the status is 1.
TEST(Specscope, ListsWhatLoadedThenReportsEveryFailure) {
  std::string dir = Docs();
  // Two kinds of failure: this text breaks off and is not JSON, while c.json is valid JSON whose
  // schema type 7 does not fit the record it is read into.
  WriteFile(dir + "/0bad.json", "{\"methods\": [");
  WriteFile(dir + "/c.json", R"({"methods":[{"name":"m","params":[{"name":"p","schema":{"type":7}}]}]})");
  Outcome r = Specscope({"-dir", dir, "-spec", "b"});
  EXPECT_EQ(r.status, 1);
  // The two failed documents are absent from the listing. b has no methods, so its header stands
  // alone.
  EXPECT_EQ(r.out, "Loaded specifications:\n- a\n- b\n\nMethods in b specification:\n");
  std::vector<std::string> failures;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Failed to load specifications: ") != std::string::npos) failures.push_back(line);
  // The count is asserted before the two entries are indexed.
  ASSERT_EQ(failures.size(), 2u) << r.err;
  EXPECT_NE(failures[0].find("failed to load spec 0bad.json: failed to parse JSON: "), std::string::npos);
  EXPECT_NE(failures[1].find("failed to load spec c.json: failed to parse JSON: cannot unmarshal number 7 into "
                             "field methods[0].params[0].schema.type of type string or []string"),
            std::string::npos)
      << failures[1];
}

// The public example documents all load; parameters given by reference
// show their names; a document split over files lists only the document.
TEST(Specscope, PublicExampleDocuments) {
  const std::string src = SourceDir() + "/tests/openrpc/testdata/public";
  Outcome r = Specscope({"-dir", src, "-spec", "signatory-openrpc", "-method", "listAccounts"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The cut ends at the blank line and drops the last newline, so the 11 newlines counted next are
  // one header and 11 documents.
  std::string listing = r.out.substr(0, r.out.find("\n\n"));  // header and one line per document
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 11) << r.out;
  EXPECT_NE(r.out.find("- ethereum-json-rpc-openrpc\n"), std::string::npos);
  EXPECT_NE(r.out.find("- metamask-json-rpc-openrpc\n"), std::string::npos);
  EXPECT_NE(r.out.find("Parameter list:\n  - hidden: Hidden (boolean): A parameter to hide or show an account or feature\n"
                       "Result: accounts: Accounts (array of Account (object {address: Address, name?: string, "
                       "description?: string, hidden: Hidden}))\n"),
            std::string::npos)
      << r.out;

  r = Specscope({"-dir", src, "-spec", "ethereum-json-rpc-openrpc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string methods = r.out.substr(r.out.find("Methods in"));
  EXPECT_EQ(std::count(methods.begin(), methods.end(), '\n'), 48) << methods;  // the header and 47

  r = Specscope({"-dir", SourceDir() + "/tests/openrpc/testdata/refs", "-spec", "node-api", "-method",
                 "node_getBlock"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The other files of the split document are not listed as documents. The cut removes the final
  // newline, so the expected text has none.
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\n")), "Loaded specifications:\n- node-api");
  EXPECT_NE(r.out.find("The block's hash or number, or a tag\nResult: block: Block (object {hash: Hash (string), "
                       "number: integer, transactions?: array of Call (object)})\nExamples: 0\nErrors: 1\n  - 24: Block not found\n"),
            std::string::npos)
      << r.out;
}

// What is wrong with a document that loads goes to standard error with
// the document and the path; -strict makes it exit 3 (1 stays for a
// document that does not load, 2 for a bad command line).
TEST(Specscope, ProblemsOnStandardErrorAndStrict) {
  std::string dir = TempDir("specscope-problems");
  // Each fault matches a line in want: an unknown member, a wrong version, no info.version,
  // params[1] without a name, params[2] repeating "a", a second method "m", and two references
  // that lead nowhere.
  WriteFile(dir + "/p.json", R"({"openrpc":"2.0","info":{"title":"P"},"extra":1,"methods":[
    {"name":"m","params":[{"name":"a","schema":{"$ref":"#/components/schemas/uint"}},{"schema":{}},{"name":"a","schema":{}}],
     "result":{"name":"r","schema":{"$ref":"./api/other.json#/components/schemas/X"}}},
    {"name":"m","params":[]}]})");
  WriteFile(dir + "/ok.json", R"({"openrpc":"1.2.6","info":{"title":"OK","version":"1"},"methods":[]})");
  // These are searched for as parts of the output. The two reference lines stop after the colon,
  // so the reason that follows is left open.
  const std::vector<std::string> want = {
      "Document p does not follow OpenRPC 1.x: extra: not a member of this object",
      "Document p does not follow OpenRPC 1.x: openrpc: \"2.0\" is not an OpenRPC 1.x version",
      "Document p does not follow OpenRPC 1.x: info.version: required",
      "Document p does not follow OpenRPC 1.x: methods[0].params[1].name: required",
      "Document p does not follow OpenRPC 1.x: methods[0].params[2].name: \"a\" is the name of an earlier parameter",
      "Document p does not follow OpenRPC 1.x: methods[1].name: \"m\" is the name of an earlier method",
      "Document p has an unresolved reference at methods[0].params[0].schema: #/components/schemas/uint: ",
      "Document p has an unresolved reference at methods[0].result.schema: ./api/other.json#/components/schemas/X: ",
  };
  // Both runs must print the same listing and the same problems; -strict changes just the exit
  // status.
  for (bool strict : {false, true}) {
    std::vector<std::string> args = {"-dir", dir};
    if (strict) args.push_back("-strict");
    Outcome r = Specscope(args);
    EXPECT_EQ(r.status, strict ? 3 : 0) << r.err;
    EXPECT_EQ(r.out, "Loaded specifications:\n- ok\n- p\n");
    for (const auto& w : want) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
  }
  // Only the document asked for is looked at.
  Outcome r = Specscope({"-dir", dir, "-spec", "ok", "-strict"});
  // p still has its problems, but the strict status is judged on the document that was asked for.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Document p"), std::string::npos);
  // Invalid JSON says where.
  WriteFile(dir + "/bad.json", "{\n  \"methods\": [\n    {\"name\" \"x\"}\n  ]\n}");
  r = Specscope({"-dir", dir, "-strict"});
  // A document that does not load outranks the problems of p, so the status is 1 and not 3.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed to load spec bad.json: failed to parse JSON: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("invalid character '\"' after object key at line 3 column 13)"), std::string::npos) << r.err;
}

// Numbers come out as the document writes them, in the listing and in
// -json: 1.5e300 is not 1.5e+300, and 1e400 (beyond a double) loads.
TEST(Specscope, NumbersAsWritten) {
  std::string dir = TempDir("specscope-numbers");
  // The numbers are chosen so that conversion would show: 1e400 overflows a double, -0 would lose
  // its sign as an integer, and the 23-digit limit does not fit in 64 bits.
  WriteFile(dir + "/n.json", R"({"openrpc":"1.2.6","info":{"title":"N","version":"1"},"methods":[
    {"name":"m","params":[{"name":"p","schema":{"type":"number","enum":[1.5e300, -0]}}],
     "result":{"name":"r","schema":{"type":"number"}},
     "examples":[{"name":"e","params":[{"name":"p","value":1e400}],"result":{"name":"r","value":1.5e300}}],
     "errors":[{"code":5,"message":"big","data":{"limit":12345678901234567890123}}]}]})");
  Outcome text = Specscope({"-dir", dir, "-spec", "n", "-method", "m"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("  - e: (p=1e400) -> 1.5e300\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("one of 1.5e300, -0"), std::string::npos) << text.out;
  Outcome json = Specscope({"-dir", dir, "-spec", "n", "-json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(rawjson::Validate(json.out)) << json.out;
  for (const char* want : {R"("value":1e400)", R"("value":1.5e300)", R"("enum":[1.5e300,-0])",
                           R"("data":{"limit":12345678901234567890123})"})
    EXPECT_NE(json.out.find(want), std::string::npos) << want << "\n" << json.out;
  // A double formatted anew would read 1.5e+300, so the absence of "e+" shows that no such number
  // was rewritten.
  EXPECT_EQ(json.out.find("e+"), std::string::npos) << json.out;
}

// -json is the model: parsed, it says what the records say.
TEST(Specscope, JSONIsTheModel) {
  const std::string dir = SourceDir() + "/tests/openrpc/testdata/public";
  Outcome r = Specscope({"-dir", dir, "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto parsed = ParseJSON(r.out);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const OrderedJson& out = *parsed;
  // The same directory is loaded in this process, and the records are compared with what the
  // program printed. Documents are matched by index, so -json has to list them in the order of
  // ListSpecs.
  openrpc::ORPCManager manager;
  ASSERT_TRUE(manager.LoadSpecs(dir));
  const auto names = manager.ListSpecs();
  ASSERT_EQ(out["documents"].size(), names.size());
  size_t methods = 0;
  for (size_t d = 0; d < names.size(); d++) {
    const auto& doc = out["documents"][d];
    const om::OpenRPCSpec& spec = *manager.GetSpec(names[d]);
    EXPECT_EQ(doc["name"], names[d]);
    EXPECT_EQ(doc["openrpc"], spec.OpenRPC);
    EXPECT_EQ(doc["info"]["title"], spec.Info.Title);
    // Array sizes are asserted before the loops, so that an index taken from the records also
    // exists in the parsed output.
    ASSERT_EQ(doc["methods"].size(), spec.Methods.size()) << names[d];
    EXPECT_EQ(doc["problems"].size(), spec.Problems.size());
    EXPECT_EQ(doc["unresolvedReferences"].size(), om::UnresolvedReferences(spec).size());
    for (size_t i = 0; i < spec.Methods.size(); i++) {
      const om::Method& m = spec.Methods[i];
      const auto& jm = doc["methods"][i];
      methods++;
      EXPECT_EQ(jm["name"], m.Name);
      EXPECT_EQ(jm["byPosition"], om::ByPosition(spec, m));
      // A method without a result is a notification; its "result" member is then null, as checked
      // below.
      EXPECT_EQ(jm["notification"], !m.Result.has_value());
      ASSERT_EQ(jm["params"].size(), m.Params.size());
      for (size_t k = 0; k < m.Params.size(); k++) {
        EXPECT_EQ(jm["params"][k]["name"], m.Params[k].Name);
        EXPECT_EQ(jm["params"][k]["required"], m.Params[k].Required);
        // The type is compared only when the reference is not unresolved, because the comparison
        // dereferences Schema.
        if (m.Params[k].Ref.State() != om::RefState::kUnresolved) {
          EXPECT_EQ(jm["params"][k]["type"], om::TypeText(*m.Params[k].Schema, 3)) << m.Name;
        }
      }
      if (m.Result) {
        EXPECT_EQ(jm["result"]["name"], m.Result->Name);
      } else {
        EXPECT_TRUE(jm["result"].is_null());
      }
      ASSERT_EQ(jm["examples"].size(), m.Examples.size());
      for (size_t k = 0; k < m.Examples.size(); k++) {
        const om::Example& e = m.Examples[k];
        // The record keeps the value as JSON text, so it is parsed before the comparison. An
        // example without a result or with no value text is skipped.
        if (e.Result && !e.Result->Value.empty()) {
          EXPECT_EQ(jm["examples"][k]["result"]["value"], *ParseJSON(e.Result->Value)) << m.Name;
        }
      }
      ASSERT_EQ(jm["errors"].size(), m.Errors.size());
    }
  }
  // Guards against a run in which the loops had little or nothing to compare.
  EXPECT_GT(methods, 100u);
  // Values go out as written, big numbers included.
  std::string mine = TempDir("specscope-json");
  // The default is 2^64 - 1, the largest unsigned 64-bit integer, and the example value is also
  // beyond the signed range. A double would round both.
  WriteFile(mine + "/n.json", R"({"openrpc":"1.2.6","info":{"title":"N","version":"1"},"methods":[{"name":"big","params":[],
    "result":{"name":"r","schema":{"type":"integer","default":18446744073709551615}},
    "examples":[{"name":"e","params":[],"result":{"name":"r","value":12345678901234567890}}]}]})");
  r = Specscope({"-dir", mine, "-json", "-spec", "n"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Searched for in the raw output, since comparing parsed values could hide a change in how a
  // number is written.
  EXPECT_NE(r.out.find(R"("default":18446744073709551615)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("value":12345678901234567890)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorn::testing
