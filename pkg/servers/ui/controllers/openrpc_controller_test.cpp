/*
 * Tests the execute route and the page data of the console controller. The route tests send
 * requests through a real web::App into a controller whose manager is FakeManager, which records
 * the call it was given and returns a prepared answer, so no service is needed. The page tests
 * load small documents from a temporary directory into the fake's real document store and compare
 * the map that BuildRPCUIPage returns. Expected bodies are compared as whole strings, so member
 * order and number spelling are part of what is tested.
 */
#include "pkg/servers/ui/controllers/openrpc_controller.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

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
  // The method is const in the interface, so the fields that record the call are mutable. The
  // count goes up before hold runs, which lets a test wait on calls and know that a call has got
  // inside.
  Result<models::RPCOutcome> ExecuteRPC(const models::RPCCall& call) const override {
    calls++;
    spec = call.spec;
    method = call.method;
    socket = call.target;
    got_params = call.params;
    if (hold) hold();
    return answer;
  }
  // Document lookups go to the real store, so the page tests exercise real loading and reference
  // handling; only the outgoing call is faked.
  std::optional<om::Method> GetMethod(std::string_view s, std::string_view m) const override {
    return docs.GetMethod(s, m);
  }
  const om::OpenRPCSpec* GetSpec(std::string_view name) const override { return docs.GetSpec(name); }
  std::vector<std::string> ListMethods(std::string_view s) const override { return docs.ListMethods(s); }
  std::vector<std::string> ListSpecs() const override { return docs.ListSpecs(); }

  openrpc::ORPCManager docs;
  // A null result by default, so a test that does not care about the answer gets a 200.
  Result<models::RPCOutcome> answer = Outcome(models::RPCOutcome::Kind::kResult, "null");
  std::function<void()> hold;  // runs inside the call
  mutable std::atomic<int> calls = 0;
  mutable std::string spec, method, socket;
  mutable std::optional<std::string> got_params;

  static models::RPCOutcome Outcome(models::RPCOutcome::Kind kind, std::string answer, std::string via = "unix") {
    models::RPCOutcome o;
    o.kind = kind;
    o.via = std::move(via);
    o.answer = std::move(answer);
    // value_size has to match the answer text set just above, so this line must stay after the
    // move into o.answer.
    o.value_size = o.answer.size();
    return o;
  }
};

struct Answer {
  int status;
  std::string content_type;
  std::string body;
};

// Sends one request through the route and returns what was written. The defaults describe a caller
// that is let through: JSON, from loopback, without a cookie. Tests change just the argument they
// are about.
Answer Post(const std::shared_ptr<FakeManager>& manager, std::string body,
            std::string content_type = "application/json", OpenRPCOptions options = {},
            std::string remote = "127.0.0.1:5000", std::string cookie = "") {
  web::App app(web::AppOptions{});
  // A new controller for each request means new slots, so calls made through this helper do not
  // count against each other's limits.
  auto ctl = NewOpenRPCController(manager, options);
  app.Post("/api/rpcui/execute", [ctl](web::Context& c) { return ctl->ExecuteRPC(c); });
  http::Request req;
  req.method = "POST";
  // The request is built by hand instead of being parsed from a connection, so the path fields
  // have to be filled in here for the route to match.
  req.target = req.raw_path = req.path = "/api/rpcui/execute";
  req.proto = "HTTP/1.1";
  req.remote_addr = std::move(remote);
  if (!cookie.empty()) req.headers.Set("Cookie", cookie);
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  // The request holds a pointer to this body, so it must live until ServeHTTP returns.
  web::StringBody b(std::move(body));
  req.body = &b;
  web::FakeWriter w;
  app.ServeHTTP(req, w);
  return {w.status(), w.headers.Get("Content-Type"), w.body};
}

TEST(ExecuteRPCHandler, BadRequests) {
  auto manager = std::make_shared<FakeManager>();
  struct Case { std::string body, type; std::string want; int status = 400; };
  // In the deeply nested case 52 characters stand before the brackets, so column 1052 is the
  // 1000th "[". The last three cases show that an absent, an empty and a null field give the same
  // refusal.
  const Case cases[] = {
      {"{", "application/json",
       R"({"outcome":"refused","failure":"Invalid request: unexpected end of JSON input at line 1 column 2"})"},
      {R"({"spec":"s","method":"m","socketPath":"/x"})", "text/plain",
       R"({"outcome":"refused","failure":"Invalid request: Unprocessable Entity"})"},
      {R"({"spec":5,"method":"m","socketPath":"/x"})", "application/json",
       R"({"outcome":"refused","failure":"Invalid request: cannot unmarshal number 5 into field spec of type string"})"},
      {"[1]", "application/json",
       R"({"outcome":"refused","failure":"Invalid request: cannot unmarshal array into value of type ExecuteRequest"})"},
      {R"({"spec":"s","method":"m","socketPath":"/x","params":)" + std::string(20000, '[') +
           std::string(20000, ']') + "}",
       "application/json", R"({"outcome":"refused","failure":"Invalid request: exceeded max depth at line 1 column 1052"})"},
      {R"({"method":"m","socketPath":"/x"})", "application/json",
       R"({"outcome":"refused","failure":"Missing required fields: spec, method, or socketPath"})"},
      {R"({"spec":"s","method":"","socketPath":"/x"})", "application/json",
       R"({"outcome":"refused","failure":"Missing required fields: spec, method, or socketPath"})"},
      {R"({"spec":"s","method":"m","socketPath":null})", "application/json",
       R"({"outcome":"refused","failure":"Missing required fields: spec, method, or socketPath"})"},
  };
  for (const auto& c : cases) {
    Answer a = Post(manager, c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, c.want);
  }
  // None of the bad requests got as far as the manager; the checks come before the call.
  EXPECT_EQ(manager->calls, 0);
  // A refusal of the model (bad parameters, a target not allowed) keeps its status.
  manager->answer = std::unexpected(Error::WithCode(403, "not allowed"));
  Answer a = Post(manager, R"({"spec":"s","method":"m","socketPath":"/x"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"outcome":"refused","failure":"not allowed"})");
}

TEST(ExecuteRPCHandler, ParamsAndAnswersTravelAsText) {
  using Kind = models::RPCOutcome::Kind;
  auto manager = std::make_shared<FakeManager>();
  // Values that parsing into numbers would damage: 18446744073709551615 is the largest unsigned
  // 64-bit integer, 1e400 is beyond a double and -0 would lose its sign as an integer.
  manager->answer = FakeManager::Outcome(Kind::kResult, R"({"n":18446744073709551615,"html":"<a&b>","e":1e400,"z":-0})");
  // The keys differ in letter case from the field names and are still matched, and the unknown
  // member "other" is ignored. 9007199254740993 is 2^53 + 1, the first whole number that a double
  // cannot hold.
  Answer a = Post(manager,
                  R"({"SPEC":"demo","Method":"add","socketpath":"/tmp/svc.sock",)"
                  R"("params":{"a":9007199254740993,"b":[12345678901234567890,"x"]},"other":1})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"outcome":"result","result":{"n":18446744073709551615,"html":"\u003ca\u0026b\u003e","e":1e400,"z":-0},"transport":{"via":"unix"}})");
  EXPECT_EQ(manager->spec, "demo");
  EXPECT_EQ(manager->method, "add");
  EXPECT_EQ(manager->socket, "/tmp/svc.sock");
  ASSERT_TRUE(manager->got_params);
  EXPECT_EQ(*manager->got_params, R"({"a":9007199254740993,"b":[12345678901234567890,"x"]})");

  // Without params, or with null params, there are none.
  for (const char* body : {R"({"spec":"s","method":"m","socketPath":"/x"})",
                           R"({"spec":"s","method":"m","socketPath":"/x","params":null})"}) {
    manager->answer = FakeManager::Outcome(Kind::kResult, "null");
    // The charset parameter is there on purpose: the handler has to cut it off before it compares
    // the type.
    a = Post(manager, body, "application/json; charset=utf-8");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"outcome":"result","result":null,"transport":{"via":"unix"}})");
    // The fake overwrites got_params on each call, so the parameters recorded by the earlier
    // request cannot hide a mistake here.
    EXPECT_FALSE(manager->got_params) << body;
  }
}

TEST(ExecuteRPCHandler, OutcomesSayWhatHappened) {
  using Kind = models::RPCOutcome::Kind;
  // The service reports an error inside an HTTP 200, and 1.50 keeps its last zero, which it would
  // lose if parsed and printed again.
  models::RPCOutcome http_error = FakeManager::Outcome(Kind::kError, R"({"code":1,"message":"Unauthorized","data":{"n":1.50}})", "http");
  http_error.http_status = 200;
  http_error.http_status_text = "200 OK";
  // A failed outcome has no value, just the failure text. The HTTP status is the service's own
  // 500, reported under transport, while the console itself answers 502.
  models::RPCOutcome failed = FakeManager::Outcome(Kind::kFailed, "", "http");
  failed.failure = "HTTP error: 500 Internal Server Error: oops";
  failed.http_status = 500;
  failed.http_status_text = "500 Internal Server Error";
  struct Case { models::RPCOutcome outcome; int status; std::string body; };
  // In the batch, the third element has a null error beside a result and must come out as a
  // result, with its empty array kept.
  const Case cases[] = {
      {http_error, 200,
       R"({"outcome":"error","error":{"code":1,"message":"Unauthorized","data":{"n":1.50}},"transport":{"via":"http","status":200,"statusText":"200 OK"}})"},
      {FakeManager::Outcome(Kind::kNotification, ""), 200, R"({"outcome":"notification","transport":{"via":"unix"}})"},
      {FakeManager::Outcome(Kind::kBatch, R"([{"id":1,"result":7},{"id":2,"error":{"code":-1}},{"id":3,"error":null,"result":[]}])"), 200,
       R"({"outcome":"batch","batch":[{"outcome":"result","id":1,"result":7},{"outcome":"error","id":2,"error":{"code":-1}},{"outcome":"result","id":3,"result":[]}],"transport":{"via":"unix"}})"},
      {failed, 502,
       R"({"outcome":"failed","failure":"HTTP error: 500 Internal Server Error: oops","transport":{"via":"http","status":500,"statusText":"500 Internal Server Error"}})"},
  };
  for (const auto& c : cases) {
    auto manager = std::make_shared<FakeManager>();
    manager->answer = c.outcome;
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this request alone, so the text searched below is what the
    // handler logged for this case.
    Answer a = Post(manager, R"({"spec":"s","method":"m","socketPath":"/x","params":[1]})");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // A failure is also written to the log with the method's name, so it can be traced on the
    // server side.
    if (c.status == 502) {
      EXPECT_NE(log.find("ERROR: executing RPC m: HTTP error: 500"), std::string::npos) << log;
    }
  }
}

// Without a login only loopback clients may call; with one anyone logged in.
TEST(ExecuteRPCHandler, CallsFromElsewhereNeedALogin) {
  auto manager = std::make_shared<FakeManager>();
  const std::string body = R"({"spec":"s","method":"m","socketPath":"/x"})";
  struct Case { const char* remote; bool login; int status; };
  // The third address is IPv4 loopback in its IPv6-mapped form, which has to count as local. The
  // last one repeats a refused address with a login configured and is let through.
  const Case cases[] = {
      {"127.0.0.1:4000", false, 200}, {"[::1]:4000", false, 200}, {"[::ffff:127.0.0.1]:4000", false, 200},
      {"10.1.2.3:4000", false, 403},  {"[2001:db8::1]:4000", false, 403},
      {"10.1.2.3:4000", true, 200},
  };
  for (const auto& c : cases) {
    OpenRPCOptions o;
    o.LoginConfigured = c.login;
    Answer a = Post(manager, body, "application/json", o, c.remote);
    EXPECT_EQ(a.status, c.status) << c.remote;
    if (c.status == 403) {
      EXPECT_EQ(a.body, R"({"outcome":"refused","failure":"calls need a console login (UI_USERNAME, UI_PASSWORD) unless made from this machine"})");
    }
  }
  // Three loopback calls and the one with a login make four; the two refused ones did not reach
  // the manager.
  EXPECT_EQ(manager->calls, 4);
}

// Calls under way are counted in all and per session; beyond, 503 with
// Retry-After at once.
TEST(CallSlots, TotalAndPerSessionLimits) {
  // Three in all and two per session. The two calls of "a" and one of "b" fill the total, so "c"
  // is refused although it has none under way.
  CallSlots slots(CallLimits{3, 2});
  EXPECT_TRUE(slots.Enter("a"));
  EXPECT_TRUE(slots.Enter("a"));
  EXPECT_FALSE(slots.Enter("a"));  // a's own limit
  EXPECT_TRUE(slots.Enter("b"));
  EXPECT_FALSE(slots.Enter("c"));  // the total
  slots.Leave("a");
  EXPECT_TRUE(slots.Enter("c"));
  // After "a" gave one back and "c" got in, each of the three sessions holds one slot.
  EXPECT_EQ(slots.busy(), 3u);
  slots.Leave("a");
  slots.Leave("b");
  slots.Leave("c");
  EXPECT_EQ(slots.busy(), 0u);

  // From here on the same limits are tested through the handler, with calls that really overlap.
  auto manager = std::make_shared<FakeManager>();
  std::atomic<bool> release{false};
  // Keeps a call inside the manager, and so in its slot, until the test sets release.
  manager->hold = [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  web::App app(web::AppOptions{});
  OpenRPCOptions o;
  // The requests below have no cookie and come from the same address, so they count as one session
  // and the two running calls reach both limits at once.
  o.Limits = CallLimits{2, 2};
  auto ctl = NewOpenRPCController(manager, o);
  app.Post("/api/rpcui/execute", [ctl](web::Context& c) { return ctl->ExecuteRPC(c); });
  // Each call builds its own request, body and writer, so the lambda can run on several threads;
  // what they share is the app and its one controller.
  auto post = [&app]() {
    http::Request req;
    req.method = "POST";
    req.target = req.raw_path = req.path = "/api/rpcui/execute";
    req.proto = "HTTP/1.1";
    req.remote_addr = "127.0.0.1:1";
    req.headers.Set("Content-Type", "application/json");
    web::StringBody b(R"({"spec":"s","method":"m","socketPath":"/x"})");
    req.body = &b;
    web::FakeWriter w;
    app.ServeHTTP(req, w);
    return std::make_pair(w.status(), w.headers.Get("Retry-After"));
  };
  std::thread t1([&] { EXPECT_EQ(post().first, 200); });
  std::thread t2([&] { EXPECT_EQ(post().first, 200); });
  while (manager->calls < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Both calls are inside the manager by now, so both slots are taken. This third request must be
  // refused at once: if it waited for a slot it would hang, because release is set only
  // afterwards.
  auto [status, retry] = post();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(retry, "2");
  // Must come before the joins, or both threads would keep waiting in hold and the test would not
  // end.
  release = true;
  t1.join();
  t2.join();
  // The finished calls gave their slots back. hold is still set, but returns at once because
  // release stays true.
  EXPECT_EQ(post().first, 200);
}

// ---- the page data --------------------------------------------------------------

std::shared_ptr<FakeManager> WithDocs() {
  // The file name without its ending becomes the document's name, so the tests ask for "demo".
  std::string dir = ::vorn::testing::TempDir("rpcui-page");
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
  EXPECT_TRUE(m->docs.LoadSpecs(dir));
  return m;
}

// Returns null for an absent key, so the tests can tell a key that was not set from one with an
// empty value.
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
  // Without a document the key is missing altogether, whereas an unknown document below gives an
  // empty list.
  EXPECT_EQ(Key(page, "Methods"), nullptr);
  EXPECT_EQ(Key(page, "Method"), nullptr);

  // A name that no document has must still give a page: the chosen method and the given socket are
  // repeated, with nothing to show for them.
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
  // "gen" has no examples, so its parameters are made up from their schemas, the optional "b"
  // included: a string gives "example", an array of integers gives [0]. "ex" has two examples and
  // the first one is used.
  const Case cases[] = {
      {"gen", "{\n  \"a\": \"example\",\n  \"b\": [\n    0\n  ]\n}"},
      {"ex", "{\n  \"a\": \"<x>\"\n}"},  // as written: the page escapes it
      {"nullex", nullptr},  // an example without params: nothing to prefill, never null
      {"bare", nullptr},
  };
  for (const auto& c : cases) {
    page = BuildRPCUIPage(*m, "demo", c.method, "http://h/rpc");
    const tmpl::Value* method = Key(page, "Method");
    ASSERT_NE(method, nullptr) << c.method;
    EXPECT_EQ(method->Find("Name")->AsString(), c.method);
    const tmpl::Value* ex = Key(page, "ExampleParams");
    // A missing key is the expected outcome here, and the loop moves on before the text is
    // compared.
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
  // The fake does not override LoadFailures, so this is the base class's own answer.
  EXPECT_TRUE(Key(page, "LoadFailures")->AsList().empty());
}

// A method's page carries its own method only (the list comes from
// /api/rpcui/methods), the document's servers with the first filled in, its
// problems, and every example with its result.
TEST(BuildRPCUIPage, MethodPagesServersProblemsAndExamples) {
  std::string dir = ::vorn::testing::TempDir("rpcui-page2");
  // The document is broken on purpose: info has no version, and one schema and one error refer to
  // components that do not exist. It must still load and give pages. The large and oddly written
  // numbers are there to show that their text survives.
  std::ofstream(dir + "/svc.json") << R"({"openrpc":"1.2.6","info":{"title":"S"},"servers":[{"url":"http://{host}:1/"},{"url":"http://127.0.0.1:9/rpc"}],
    "methods":[{"name":"a","params":[{"name":"x","schema":{"$ref":"#/components/schemas/gone"}}],"result":{"name":"r","schema":{}},
      "examples":[{"name":"one","params":[{"name":"x","value":12345678901234567890}],"result":{"name":"r","value":[1.5e300, 1e400, -0]}},
                  {"name":"two","params":[]}],
      "errors":[{"code":7,"message":"over","data":{"max":1.5e300}}]},
     {"name":"d","params":[{"name":"v","schema":{"type":"number","default":1.5e300}}]},
     {"name":"b","params":[],"servers":[{"url":"/run/b.sock"}]},
     {"name":"c","params":[{"name":"zeta","x-unit":"ms","schema":{"type":"integer","minimum":0,"maximum":18446744073709551615,"default":5,"x-hint":"h"}},
                           {"name":"alpha","schema":{"type":"string","maxLength":3}}],
      "errors":[{"$ref":"#/components/errors/Gone"}]}]})";
  auto m = std::make_shared<FakeManager>();
  ASSERT_TRUE(m->docs.LoadSpecs(dir));
  tmpl::Map page = BuildRPCUIPage(*m, "svc", "a", "");
  // The document has four methods, but a method's page lists just the one shown and gives a URL
  // for loading the others.
  ASSERT_EQ(Key(page, "Methods")->AsList().size(), 1u);
  EXPECT_EQ(Key(page, "MethodsURL")->AsString(), "/api/rpcui/methods?spec=svc");
  // The first server's URL contains the variable {host}, so it cannot be called as it stands and
  // the second one is filled in.
  EXPECT_EQ(Key(page, "SocketPath")->AsString(), "http://127.0.0.1:9/rpc");
  ASSERT_EQ(Key(page, "Problems")->AsList().size(), 1u);
  EXPECT_EQ(Key(page, "Problems")->AsList()[0].AsString(), "info.version: required");
  ASSERT_EQ(Key(page, "Unresolved")->AsList().size(), 2u);  // a schema and an error
  const tmpl::List& examples = Key(page, "Method")->Find("Examples")->AsList();
  ASSERT_EQ(examples.size(), 2u);
  // 12345678901234567890 is too large for a signed 64-bit integer and not exact as a double, so it
  // can match only if the text was kept.
  EXPECT_EQ(examples[0].Find("Params")->AsList()[0].Find("Value")->AsString(), "12345678901234567890");
  // Numbers as the document writes them, 1e400 (beyond a double) too.
  EXPECT_EQ(examples[0].Find("Result")->AsString(), "[1.5e300,1e400,-0]");
  EXPECT_EQ(Key(page, "Method")->Find("Errors")->AsList()[0].Find("Data")->AsString(), R"({"max":1.5e300})");
  // The second example gives no result, which the page must be able to tell from an empty one.
  EXPECT_FALSE(examples[1].Find("HasResult")->AsBool());
  // The editor starts with the first example's values as written.
  EXPECT_EQ(Key(page, "ExampleParams")->AsString(), "{\n  \"x\": 12345678901234567890\n}");
  // A method's own servers come first; a service given stays.
  page = BuildRPCUIPage(*m, "svc", "b", "");
  // The method's own socket is chosen over the document's HTTP server, which comes later in the
  // list.
  EXPECT_EQ(Key(page, "SocketPath")->AsString(), "/run/b.sock");
  page = BuildRPCUIPage(*m, "svc", "b", "/tmp/mine.sock");
  EXPECT_EQ(Key(page, "SocketPath")->AsString(), "/tmp/mine.sock");
  // Generated examples come in parameter order.
  page = BuildRPCUIPage(*m, "svc", "c", "");
  // Parameters stay in the order of the document; sorted by key, "alpha" would come first. "zeta"
  // takes its default of 5.
  EXPECT_EQ(Key(page, "ExampleParams")->AsString(), "{\n  \"zeta\": 5,\n  \"alpha\": \"example\"\n}");
  // A generated example takes the schema's default as written.
  EXPECT_EQ(Key(BuildRPCUIPage(*m, "svc", "d", ""), "ExampleParams")->AsString(), "{\n  \"v\": 1.5e300\n}");
  // Constraints, defaults and x- members as written; an error given by a
  // reference that cannot be followed has no code.
  const tmpl::Value& c = *Key(page, "Method");
  EXPECT_EQ(c.Find("Params")->AsList()[0].Find("Constraints")->AsString(),
            "minimum 0, maximum 18446744073709551615, default 5");
  // The descriptor's member comes first, then the schema's, and both values keep their JSON
  // quotes.
  EXPECT_EQ(c.Find("Params")->AsList()[0].Find("Extensions")->AsString(), "x-unit: \"ms\", x-hint: \"h\"");
  EXPECT_EQ(c.Find("Params")->AsList()[1].Find("Constraints")->AsString(), "maxLength 3");
  // The code is empty text and not "0", which would look like a code that the document gives.
  EXPECT_EQ(c.Find("Errors")->AsList()[0].Find("Code")->AsString(), "");
  // Without a method the page lists them all.
  page = BuildRPCUIPage(*m, "svc", "", "");
  // The whole list is on the page in this case, so there is no URL for loading the rest.
  EXPECT_EQ(Key(page, "Methods")->AsList().size(), 4u);
  EXPECT_EQ(Key(page, "MethodsURL"), nullptr);
}

}  // namespace
}  // namespace vorn::ui::controllers
