/*
 * Tests the execute handler through a web::App and the page builder by direct calls. A fake
 * manager records the arguments of each RPC and returns a preset answer, while its lookups go to a
 * real ORPCManager, so the page tests run on a document loaded from disk. Handler tests compare
 * status, content type and JSON text; the page test checks which keys appear as a document and
 * then a method are chosen.
 */
#include "pkg/servers/ui/controllers/openrpc_controller.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "pkg/testing/process.h"
#include "pkg/web/web_testing.h"

namespace vorn::ui::controllers {
namespace {

namespace om = openrpc::models;

using web::FakeWriter;
using web::StringBody;

// Records the call and answers as told.
class FakeManager : public models::OpenRPCUIManager {
 public:
  // The interface is const, so the record is kept in mutable members. The names are copied into
  // strings, so a test can read them after the request is gone.
  Result<Json> ExecuteRPC(std::string_view specName, std::string_view methodName,
                          std::string_view socketPath,
                          const std::optional<Json>& params) const override {
    calls++;
    spec = specName;
    method = methodName;
    socket = socketPath;
    got_params = params;
    return answer;
  }
  std::optional<om::Method> GetMethod(std::string_view s, std::string_view m) const override {
    return docs.GetMethod(s, m);
  }
  const om::OpenRPCSpec* GetSpec(std::string_view name) const override { return docs.GetSpec(name); }
  std::vector<std::string> ListMethods(std::string_view s) const override { return docs.ListMethods(s); }
  std::vector<std::string> ListSpecs() const override { return docs.ListSpecs(); }

  // The handler tests leave this empty, since the fake ExecuteRPC does not look the document up.
  openrpc::ORPCManager docs;
  Result<Json> answer = Json(nullptr);
  mutable int calls = 0;
  mutable std::string spec, method, socket;
  mutable std::optional<Json> got_params;
};

// What one request produced, copied out of the writer before Post returns.
struct Answer {
  int status;
  std::string content_type;
  std::string body;
};

// Sends one request through routing and the handler without a socket. App and controller are new
// for each call; the manager is shared with the test, which reads from it what arrived.
Answer Post(const std::shared_ptr<FakeManager>& manager, std::string body,
            std::string content_type = "application/json") {
  web::App app(web::AppOptions{});
  auto ctl = NewOpenRPCController(manager);
  app.Post("/api/rpcui/execute", [ctl](web::Context& c) { return ctl->ExecuteRPC(c); });
  http::Request req;
  req.method = "POST";
  req.target = req.raw_path = req.path = "/api/rpcui/execute";
  req.proto = "HTTP/1.1";
  // An empty content_type leaves the header out altogether.
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  // The request holds a bare pointer to the body, so b must outlive ServeHTTP.
  web::StringBody b(std::move(body));
  req.body = &b;
  web::FakeWriter w;
  app.ServeHTTP(req, w);
  return {w.status(), w.headers.Get("Content-Type"), w.body};
}

// Each body must be stopped before the call, which the count at the end proves.
TEST(ExecuteRPCHandler, BadRequests) {
  auto manager = std::make_shared<FakeManager>();
  struct Case { std::string body, type; std::string want; };
  // want is compared as a prefix, so the first row leaves the parser's own wording open. The
  // text/plain row has a valid body and fails by its content type. A null socketPath decodes
  // without error but leaves the string empty, so it ends at the check for missing fields.
  const Case cases[] = {
      {"{", "application/json", R"({"error":"Invalid request: )"},
      {R"({"spec":"s","method":"m","socketPath":"/x"})", "text/plain",
       R"({"error":"Invalid request: Unprocessable Entity"})"},
      {R"({"spec":5,"method":"m","socketPath":"/x"})", "application/json",
       R"({"error":"Invalid request: cannot unmarshal number 5 into field spec of type string"})"},
      {"[1]", "application/json", R"({"error":"Invalid request: cannot unmarshal array into value of type ExecuteRequest"})"},
      {R"({"spec":"s","method":"m","socketPath":"/x","params":)" + std::string(20000, '[') +
           std::string(20000, ']') + "}",
       "application/json", R"({"error":"Invalid request: exceeded max depth"})"},
      {R"({"method":"m","socketPath":"/x"})", "application/json",
       R"({"error":"Missing required fields: spec, method, or socketPath"})"},
      {R"({"spec":"s","method":"","socketPath":"/x"})", "application/json",
       R"({"error":"Missing required fields: spec, method, or socketPath"})"},
      {R"({"spec":"s","method":"m","socketPath":null})", "application/json",
       R"({"error":"Missing required fields: spec, method, or socketPath"})"},
  };
  for (const auto& c : cases) {
    Answer a = Post(manager, c.body, c.type);
    // Prints at most 80 bytes of the body, because one row holds 40000 brackets.
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body.substr(0, c.want.size()), c.want) << a.body;
  }
  EXPECT_EQ(manager->calls, 0);
}

TEST(ExecuteRPCHandler, PassesTheCallOnAndAnswersTheResult) {
  auto manager = std::make_shared<FakeManager>();
  manager->answer = Json{{"ok", true}, {"html", "<a&b>"}};
  // Field names in another case must still be matched, and the unknown field "other" must be
  // ignored.
  Answer a = Post(manager,
                  R"({"SPEC":"demo","Method":"add","socketpath":"/tmp/svc.sock",)"
                  R"("params":{"a":9007199254740993,"b":[1,"x"]},"other":1})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"result":{"html":"\u003ca\u0026b\u003e","ok":true}})");
  EXPECT_EQ(manager->spec, "demo");
  EXPECT_EQ(manager->method, "add");
  EXPECT_EQ(manager->socket, "/tmp/svc.sock");
  ASSERT_TRUE(manager->got_params);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it lies halfway between two doubles
  // and rounds to 9007199254740992.
  EXPECT_TRUE((*manager->got_params)["a"].is_number_float());
  EXPECT_EQ(EncodeJSON(*manager->got_params), R"({"a":9007199254740992,"b":[1,"x"]})");

  // Without params, or with null params, there are none.
  for (const char* body : {R"({"spec":"s","method":"m","socketPath":"/x"})",
                           R"({"spec":"s","method":"m","socketPath":"/x","params":null})"}) {
    manager->answer = Json(nullptr);
    // On the first pass got_params still holds the value of the call above, so finding it empty
    // shows that the handler passed none. The charset parameter must not make the content type
    // unacceptable.
    a = Post(manager, body, "application/json; charset=utf-8");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"result":null})");
    EXPECT_FALSE(manager->got_params) << body;
  }
}

// The manager's error text must reach both the client and the log unchanged.
TEST(ExecuteRPCHandler, FailedCallAnswers500AndLogs) {
  auto manager = std::make_shared<FakeManager>();
  manager->answer = std::unexpected(Error("RPC error: map[code:7 message:no such method]"));
  ::testing::internal::CaptureStderr();
  Answer a = Post(manager, R"({"spec":"s","method":"m","socketPath":"/x","params":[1]})");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"RPC error: map[code:7 message:no such method]"})");
  EXPECT_NE(log.find("Error executing RPC: RPC error: map[code:7 message:no such method]\n"),
            std::string::npos)
      << log;
}

// ---- the page data --------------------------------------------------------------

std::shared_ptr<FakeManager> WithDocs() {
  // Four methods cover the sources of example params: generated from the schemas (gen), the first
  // of two examples (ex), an example without params (nullex), and no example or parameters at all
  // (bare).
  std::string dir = ::vorn::testing::TempDir("rpcui-page");
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before LoadSpecs reads the directory.
  std::ofstream(dir + "/demo.json") << R"({"methods":[
    {"name":"gen","description":"Generated.","params":[
      {"name":"a","required":true,"schema":{"type":"string"}},
      {"name":"b","schema":{"type":"array","items":{"type":"integer"}}}]},
    {"name":"ex","params":[{"name":"a","schema":{"type":"string"}}],
     "examples":[{"name":"first","params":[{"name":"a","value":"<x>"}],"result":{"value":1}},
                 {"name":"second","params":[]}]},
    {"name":"nullex","examples":[{"name":"none"}]},
    {"name":"bare"}]})";
  auto m = std::make_shared<FakeManager>();
  // EXPECT, not ASSERT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(m->docs.LoadSpecs(dir));
  return m;
}

// Null means the key is absent, which the tests must tell from an empty value. The pointer leads
// into the map, so it must be fetched again after page is reassigned.
const tmpl::Value* Key(const tmpl::Map& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

TEST(BuildRPCUIPage, WhatThePageReceives) {
  auto m = WithDocs();
  tmpl::Map page = BuildRPCUIPage(*m, "", "", "");
  EXPECT_EQ(Key(page, "Title")->AsString(), "OpenRPC UI");
  ASSERT_EQ(Key(page, "SpecList")->AsList().size(), 1u);
  EXPECT_EQ(Key(page, "SpecList")->AsList()[0].AsString(), "demo");
  EXPECT_EQ(Key(page, "SelectedSpec")->AsString(), "");
  EXPECT_EQ(Key(page, "SocketPath")->AsString(), "");
  EXPECT_EQ(Key(page, "Methods"), nullptr);
  EXPECT_EQ(Key(page, "Method"), nullptr);

  // An unknown document is no error: Methods is there but empty, the chosen names are kept, and
  // Method is absent.
  page = BuildRPCUIPage(*m, "nowhere", "gen", "/tmp/s.sock");
  ASSERT_NE(Key(page, "Methods"), nullptr);
  EXPECT_TRUE(Key(page, "Methods")->AsList().empty());
  EXPECT_EQ(Key(page, "SelectedMethod")->AsString(), "gen");
  EXPECT_EQ(Key(page, "SocketPath")->AsString(), "/tmp/s.sock");
  EXPECT_EQ(Key(page, "Method"), nullptr);

  page = BuildRPCUIPage(*m, "demo", "", "");
  EXPECT_EQ(Key(page, "Methods")->AsList().size(), 4u);
  EXPECT_EQ(Key(page, "Method"), nullptr);

  struct Case { const char* method; const char* example; };
  // For gen a string parameter yields "example" and an array of integers yields [0]. For ex the
  // value <x> comes from the first example and is escaped.
  const Case cases[] = {
      {"gen", "{\n  \"a\": \"example\",\n  \"b\": [\n    0\n  ]\n}"},
      {"ex", "{\n  \"a\": \"\\u003cx\\u003e\"\n}"},
      {"nullex", nullptr},  // an example without params: nothing to prefill, never null
      {"bare", nullptr},
  };
  for (const auto& c : cases) {
    page = BuildRPCUIPage(*m, "demo", c.method, "http://h/rpc");
    const tmpl::Value* method = Key(page, "Method");
    ASSERT_NE(method, nullptr) << c.method;
    EXPECT_EQ(method->Find("Name")->AsString(), c.method);
    const tmpl::Value* ex = Key(page, "ExampleParams");
    if (!c.example) {
      EXPECT_EQ(ex, nullptr);
      continue;
    }
    ASSERT_NE(ex, nullptr) << c.method;
    EXPECT_EQ(ex->AsString(), c.example);
  }
  page = BuildRPCUIPage(*m, "demo", "gen", "");
  const tmpl::Value& gen = *Key(page, "Method");
  EXPECT_EQ(gen.Find("Description")->AsString(), "Generated.");
  const tmpl::List& params = gen.Find("Params")->AsList();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_TRUE(params[0].Find("Required")->AsBool());
  EXPECT_EQ(params[0].Find("Type")->AsString(), "string");
  EXPECT_EQ(params[1].Find("Type")->AsString(), "array of integer");
  EXPECT_TRUE(Key(page, "LoadFailures")->AsList().empty());
}

}  // namespace
}  // namespace vorn::ui::controllers
