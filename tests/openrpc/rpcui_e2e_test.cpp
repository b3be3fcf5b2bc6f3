// The OpenRPC console end to end: the real agent (console only) on a free
// port with the shipped documents, calling the demo service over its Unix
// socket and over HTTP, and scripted services for the failure answers.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "pkg/http/client.h"
#include "pkg/netio/netio.h"
#include "pkg/testing/console_agent.h"
#include "pkg/testing/console_session.h"
#include "pkg/testing/process.h"
#include "pkg/testing/rpc_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One answer of the console. Status 0 is no HTTP status: Send returns it when there was no answer,
// so that a later comparison with an expected status fails too.
struct Resp {
  int status = 0;
  std::string type;
  std::string body;
};

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The console agent, once it listens.
std::unique_ptr<Process> StartListeningConsole(int port, const std::string& dir,
                                               std::map<std::string, std::string> env = {}) {
  // A request sent before the port is open would be refused, so tests start here and not with
  // StartConsole. When the wait fails the process is still returned, and the failure shows its
  // stderr.
  auto p = StartConsole(port, dir, std::move(env));
  EXPECT_TRUE(WaitForPort(port)) << p->stderr_text();
  return p;
}

// One agent and one demo service serve all the tests of this suite, so what a test does to the
// agent, such as raising its peak memory, is still there for the next one. Tests that need special
// answers start a scripted service of their own and pass its address as socketPath.
class RPCUI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = FreePort();
    // Any target: the services of these tests listen on paths and ports of
    // their own, not on the documents' servers.
    agent_ = StartListeningConsole(port_, SourceDir(), {{"RPC_ALLOW", "*"}}).release();
    // The process ID keeps the sockets of two test runs apart. The path stays short and outside
    // the test's own directories because a Unix socket address holds only about a hundred bytes.
    socket_ = "/tmp/vorn-rpcui-e2e-" + std::to_string(::getpid()) + ".sock";
    http_port_ = FreePort();
    demo_ = new Process({BinaryPath("rpcdemo"), "-socket", socket_, "-http",
                         "127.0.0.1:" + std::to_string(http_port_)});
    EXPECT_TRUE(WaitForUnixSocket(socket_)) << demo_->stderr_text();
    EXPECT_TRUE(WaitForPort(http_port_)) << demo_->stderr_text();
  }
  // The statics hold plain pointers, with the agent's taken out of its unique_ptr by release(), so
  // both processes end here and not by themselves. The socket's path is removed last, once the
  // demo no longer uses it.
  static void TearDownTestSuite() {
    delete demo_;
    delete agent_;
    ::unlink(socket_.c_str());
  }

  static Resp Send(const std::string& method, const std::string& path, std::string body = "",
                   std::string content_type = "") {
    // Sends one request to the shared agent. A request other than GET also gets the headers of a
    // browser session, and an empty content_type sets no Content-Type header.
    auto req = http::NewRequest(method, "http://127.0.0.1:" + std::to_string(port_) + path, std::move(body));
    EXPECT_TRUE(req);
    if (!req) return {};
    if (!content_type.empty()) req->headers.Set("Content-Type", content_type);
    if (method != "GET") {
      // What the page's script sends: its cookies, origin and CSRF token.
      static ConsoleSession session(port_);
      // The session is a static, made at the first request that is not a GET and kept from then
      // on, so all those requests count as one browser. This filling of the token is not locked: a
      // test that calls from several threads must make one call before it starts them.
      if (session.token().empty()) session.Get("/rpcui");
      for (auto& [k, v] : session.PostHeaders()) req->headers.Set(k, v);
    }
    // This limit must stay above the console's own time limit for a call. Otherwise a call to a
    // silent service would end here with status 0 instead of the console's 502.
    auto r = http::Do(*req, 20s);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().text());
    if (!r) return {};
    return {r->status_code, r->headers.Get("Content-Type"), r->body};
  }
  static Resp Execute(const std::string& body, std::string content_type = "application/json") {
    return Send("POST", "/api/rpcui/execute", body, content_type);
  }
  // Calls a method of the demo document and returns the body alone, without the status.
  static std::string Call(const std::string& method, const std::string& service,
                          const std::string& params = "") {
    Json body = {{"spec", "demo"}, {"method", method}, {"socketPath", service}};
    std::string text = EncodeJSON(body);
    // params is JSON text and is spliced in as it stands, not parsed and written again. The
    // closing brace is cut off and put back behind it: {"spec":"demo"} with [1] becomes
    // {"spec":"demo","params":[1]}. Empty params leave the member out.
    if (!params.empty()) text = text.substr(0, text.size() - 1) + ",\"params\":" + params + "}";
    return Execute(text).body;
  }
  std::string HTTPService() const { return "http://127.0.0.1:" + std::to_string(http_port_) + "/rpc"; }

  static int port_, http_port_;
  static std::string socket_;
  static Process* agent_;
  static Process* demo_;
};
int RPCUI::port_ = 0;
int RPCUI::http_port_ = 0;
std::string RPCUI::socket_;
Process* RPCUI::agent_ = nullptr;
Process* RPCUI::demo_ = nullptr;

TEST_F(RPCUI, PageOffersDocumentsThenMethodsThenOneMethod) {
  // With no document chosen the method field is disabled and there is no call form; the form comes
  // once a document and one of its methods are both named.
  Resp r = Send("GET", "/rpcui");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "text/html; charset=utf-8");
  EXPECT_TRUE(Has(r.body, "<option value=\"demo\">demo</option>")) << r.body;
  EXPECT_TRUE(Has(r.body, "id=\"rpc-method\" disabled")) << r.body;
  EXPECT_FALSE(Has(r.body, "rpc-call-form"));

  r = Send("GET", "/rpcui?spec=nowhere");
  // An unknown document is an ordinary page with a message, so the status is 200; the method list
  // further down answers 404 for the same name.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Has(r.body, "There is no document named <strong>nowhere</strong>")) << r.body;

  r = Send("GET", "/rpcui?spec=demo");
  for (const char* m : {"ping", "echo", "add", "divide", "describe"})
    EXPECT_TRUE(Has(r.body, std::string("<option value=\"") + m + "\">" + m + "</option>")) << m;
  EXPECT_FALSE(Has(r.body, "rpc-call-form"));

  r = Send("GET", "/rpcui?spec=demo&method=nope");
  EXPECT_TRUE(Has(r.body, "has no method named <strong>nope</strong>"));

  // The service field shows what was given, escaped.
  r = Send("GET", "/rpcui?spec=demo&method=add&socketPath=%3Cx%3E%22");
  EXPECT_EQ(r.status, 200);
  // The query decodes to <x> and a double quote. Unescaped, that quote would end the value
  // attribute it is shown in.
  EXPECT_TRUE(Has(r.body, "value=\"&lt;x&gt;&#34;\"")) << r.body;
  EXPECT_TRUE(Has(r.body, "<option value=\"add\" selected>add</option>"));
  EXPECT_TRUE(Has(r.body, "Adds two numbers."));
  EXPECT_TRUE(Has(r.body, "<td class=\"mono\">a</td>"));
  EXPECT_TRUE(Has(r.body, "Call add"));
  // The first example's values by parameter name, indented by two spaces.
  EXPECT_TRUE(Has(r.body, "{\n  &#34;a&#34;: 2,\n  &#34;b&#34;: 3\n}")) << r.body;
  EXPECT_TRUE(Has(r.body, "<span class=\"rpc-type\">number</span>")) << r.body;

  // The method list comes separately, not with every method's page.
  EXPECT_FALSE(Has(r.body, "<option value=\"ping\">ping</option>")) << r.body;
  EXPECT_TRUE(Has(r.body, "data-methods-url=\"/api/rpcui/methods?spec=demo\"")) << r.body;
  Resp list = Send("GET", "/api/rpcui/methods?spec=demo");
  EXPECT_EQ(list.status, 200);
  // The names come in this order and not sorted by letter, so the text comparison pins the order
  // too.
  EXPECT_EQ(list.body, R"(["ping","echo","add","divide","describe"])");
  EXPECT_EQ(Send("GET", "/api/rpcui/methods?spec=nowhere").status, 404);
  // Every example with its result; the document's servers offered.
  EXPECT_TRUE(Has(r.body, "two and three")) << r.body;
  // r is still the page for add here, since the list went into a variable of its own.
  EXPECT_TRUE(Has(r.body, "(a: 2, b: 3) → 5")) << r.body;
  r = Send("GET", "/rpcui?spec=demo&method=ping");
  EXPECT_TRUE(Has(r.body, "value=\"/tmp/vorn-rpcdemo.sock\"")) << r.body;
  EXPECT_TRUE(Has(r.body, "<option value=\"http://127.0.0.1:9100/rpc\">")) << r.body;

  // Without examples the parameters give the example.
  r = Send("GET", "/rpcui?spec=demo&method=divide");
  EXPECT_TRUE(Has(r.body, "Generated example parameters"));
  EXPECT_TRUE(Has(r.body, "{\n  &#34;dividend&#34;: 0,\n  &#34;divisor&#34;: 0\n}")) << r.body;
}

TEST_F(RPCUI, CallsTheDemoServiceOverBothTransports) {
  for (const std::string& service : {socket_, HTTPService()}) {
    // The same calls must give the same answers over both transports, apart from this part: a Unix
    // socket has no status to report, HTTP has one.
    const std::string via = service == socket_ ? R"({"via":"unix"})" : R"({"via":"http","status":200,"statusText":"200 OK"})";
    EXPECT_EQ(Call("add", service, R"({"a":2,"b":3.5})"), R"({"outcome":"result","result":5.5,"transport":)" + via + "}") << service;
    EXPECT_EQ(Call("ping", service), R"({"outcome":"result","result":"pong","transport":)" + via + "}") << service;
    EXPECT_EQ(Call("echo", service, R"({"message":{"z":[1,null,"<&>"],"a":true}})"),
              R"({"outcome":"result","result":{"a":true,"z":[1,null,"\u003c\u0026\u003e"]},"transport":)" + via + "}")
        << service;
    // The service's error object itself, with the transport's status beside it.
    Resp r = Execute(R"({"spec":"demo","method":"divide","socketPath":")" + service +
                     R"(","params":{"dividend":1,"divisor":0}})");
    // The HTTP status says whether the console got a proper answer from the service. An error the
    // service itself reports is such an answer, so it comes with 200 and is told apart by outcome.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, "application/json");
    EXPECT_EQ(r.body, R"({"outcome":"error","error":{"code":-32000,"message":"division by zero"},"transport":)" + via + "}");
    // A method that the document does not have is still sent: the -32601 is the service's own
    // answer, not a refusal by the console.
    EXPECT_EQ(Call("nope", service),
              R"({"outcome":"error","error":{"code":-32601,"message":"Method not found: nope"},"transport":)" + via + "}");
    // By-position checks happen before anything is sent.
    r = Execute(R"({"spec":"demo","method":"add","socketPath":")" + service + R"(","params":5})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"outcome":"refused","failure":"params must be a list (by position) or an object (by name), not number"})");
  }
}

// A service that echoes the params text it got as its result, so that
// numbers can be followed both ways exactly.
std::string EchoParams(const std::string& request) {
  std::string_view body = request;
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.remove_suffix(1);
  // Cuts out the text after "params": (9 characters) up to the closing brace, so params must be
  // the last member. For {"id":1,"params":[7]} at is 8 and the size 21, so 3 characters from 17 on
  // give [7]. The trimming above matters because a request over the Unix socket ends in a newline,
  // which would otherwise be dropped in place of the brace. Without params the result is null.
  size_t at = body.find("\"params\":");
  std::string params = at == std::string::npos ? "null" : std::string(body.substr(at + 9, body.size() - 1 - at - 9));
  return R"({"jsonrpc":"2.0","id":1,"result":)" + params + "}";
}

TEST_F(RPCUI, NumbersTravelExactlyBothWays) {
  // Each number is one that a parse into common types would change: 9007199254740993 is 2^53 + 1,
  // which a double rounds to ...992; the next two are too large for a signed 64-bit integer; 1e400
  // is beyond the range of a double; -0 loses its sign as an integer; and -1.5E-7 could be written
  // back in another form.
  const std::string numbers = R"([9007199254740993,12345678901234567890,18446744073709551615,1e400,-0,0.1,-1.5E-7])";
  std::string path = "/tmp/vorn-rpcui-exact-" + std::to_string(::getpid()) + ".sock";
  auto unix_echo = ScriptedService::Unix(path, [](const std::string& b) { return ScriptedService::Reply{EchoParams(b)}; });
  auto http_echo = ScriptedService::HTTP([](const std::string& b) { return ScriptedService::Reply{EchoParams(b)}; });
  ASSERT_TRUE(unix_echo);
  ASSERT_TRUE(http_echo);
  for (auto* svc : {unix_echo.get(), http_echo.get()}) {
    const std::string target = svc == unix_echo.get() ? path : svc->url();
    // No document is named none, and the call still goes through: spec must be given, but it need
    // not exist.
    Resp r = Execute(R"({"spec":"none","method":"echo","socketPath":")" + target + R"(","params":)" + numbers + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    // The two searches cover one direction each: this one the answer on its way to the page, the
    // one below the request as the service received it.
    EXPECT_NE(r.body.find(R"("result":)" + numbers), std::string::npos) << r.body;
    ASSERT_FALSE(svc->bodies().empty());
    EXPECT_NE(svc->bodies().back().find(R"("params":)" + numbers), std::string::npos) << svc->bodies().back();
  }
}

TEST_F(RPCUI, NotificationsAndBatches) {
  std::string dir = TempDir("rpcui-notify");
  std::string path = "/tmp/vorn-rpcui-batch-" + std::to_string(::getpid()) + ".sock";
  // The service answers a single call with a batch. The console must then judge each member by
  // itself, as one can be a result and the next an error, and keep its id and the exact numbers.
  auto svc = ScriptedService::Unix(path, [](const std::string&) {
    return ScriptedService::Reply{R"([{"jsonrpc":"2.0","id":1,"result":18446744073709551615},{"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"no","data":{"n":1e400}}}])"};
  });
  ASSERT_TRUE(svc);
  Resp r = Execute(R"({"spec":"none","method":"m","socketPath":")" + path + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"outcome":"batch","batch":[{"outcome":"result","id":1,"result":18446744073709551615},)"
                    R"({"outcome":"error","id":2,"error":{"code":-32000,"message":"no","data":{"n":1e400}}}],"transport":{"via":"unix"}})");
  // A method the document gives no result is a notification: sent without
  // an id, an empty answer is success.
  fs::create_directories(dir + "/pkg/servers");
  // The console finds its pages and documents below its working directory, so this one needs the
  // real ui directory linked in beside the single document written here.
  fs::create_directory_symlink(SourceDir() + "/pkg/servers/ui", dir + "/pkg/servers/ui");
  fs::create_directories(dir + "/pkg/openrpc/services");
  std::ofstream(dir + "/pkg/openrpc/services/notes.json")
      << R"({"openrpc":"1.2.6","info":{"title":"t","version":"1"},"methods":[{"name":"onStart","params":[{"name":"e"}]}]})";
  int port = FreePort();
  auto agent = StartListeningConsole(port, dir, {{"RPC_ALLOW", "*"}});
  // Send goes to the suite's shared agent, so this console needs its own session, and the request
  // below is put together by hand.
  ConsoleSession session(port);
  session.Get("/rpcui");
  auto quiet = ScriptedService::HTTP([](const std::string&) { return ScriptedService::Reply{"", true, "204 No Content"}; });
  ASSERT_TRUE(quiet);
  auto req = http::NewRequest("POST", "http://127.0.0.1:" + std::to_string(port) + "/api/rpcui/execute",
                              R"({"spec":"notes","method":"onStart","socketPath":")" + quiet->url() + R"(","params":[{"gid":"1"}]})");
  ASSERT_TRUE(req);
  req->headers.Set("Content-Type", "application/json");
  for (auto& [k, v] : session.PostHeaders()) req->headers.Set(k, v);
  auto got = http::Do(*req, 10s);
  ASSERT_TRUE(got) << got.error().text();
  r = {got->status_code, "", got->body};
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"outcome":"notification","transport":{"via":"http","status":204,"statusText":"204 No Content"}})");
  ASSERT_EQ(quiet->bodies().size(), 1u);
  // There is no id member, which is what makes a request a notification in JSON-RPC, and the
  // parameters arrive as given.
  EXPECT_EQ(quiet->bodies()[0], R"({"jsonrpc":"2.0","method":"onStart","params":[{"gid":"1"}]})");
}

// rpcdemo answers a batch with a batch, over both transports.
TEST_F(RPCUI, DemoAnswersABatchWithABatch) {
  // Five entries, four answers: the second has no id and is a notification, so it gets none. The
  // last one, 5, is not a request at all and is answered with a null id, since there is none to
  // repeat.
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"ping"},)"
      R"({"jsonrpc":"2.0","id":"b","method":"add","params":[1,2]},{"jsonrpc":"2.0","id":3,"method":"nope"},5])";
  const std::string want =
      R"([{"id":1,"jsonrpc":"2.0","result":"pong"},{"id":"b","jsonrpc":"2.0","result":3.0},)"
      R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":3,"jsonrpc":"2.0"},)"
      R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"}])";
  auto r = http::Post(HTTPService(), "application/json", batch, 10s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status_code, 200);
  // Both sides are parsed first, so the order of members and the spacing do not count, but the
  // order of the four answers does.
  EXPECT_EQ(Json::parse(r->body), Json::parse(want)) << r->body;

  auto conn = netio::Dial("unix", socket_, 5s);
  ASSERT_TRUE(conn);
  // No newline follows and the connection is not shut down for writing, so the service has to
  // answer on the text of the batch alone.
  ASSERT_TRUE(netio::WriteFull(conn->fd(), batch));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = netio::ReadSomeBefore(conn->fd(), buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(n);
    // Zero bytes mean that the service has closed the connection, which marks the end of the
    // answer. Each read gets 5 seconds of its own.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(Json::parse(got), Json::parse(want)) << got;

  // Only notifications: no answer at all.
  auto quiet = http::Post(HTTPService(), "application/json", R"([{"jsonrpc":"2.0","method":"ping"}])", 10s);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->body, "");
}

TEST_F(RPCUI, BadRequestsAnswer400) {
  struct Case { std::string body, type, want; };
  // The cases follow the steps of reading a request: the JSON, the content type, the type of a
  // field, the presence of the required fields, the form of the target. The cut-off text in the
  // first case is 8 characters long, so its error is at column 9.
  const Case cases[] = {
      {"{\"spec\":", "application/json", R"({"outcome":"refused","failure":"Invalid request: unexpected end of JSON input at line 1 column 9"})"},
      {R"({"spec":"demo","method":"ping","socketPath":"/x"})", "text/plain",
       R"({"outcome":"refused","failure":"Invalid request: Unprocessable Entity"})"},
      {R"({"spec":"demo","method":["ping"],"socketPath":"/x"})", "application/json",
       R"({"outcome":"refused","failure":"Invalid request: cannot unmarshal array into field method of type string"})"},
      {R"({"spec":"demo","method":"ping"})", "application/json",
       R"({"outcome":"refused","failure":"Missing required fields: spec, method, or socketPath"})"},
      {R"({"method":"ping","socketPath":"/x"})", "application/json",
       R"({"outcome":"refused","failure":"Missing required fields: spec, method, or socketPath"})"},
      {R"({"spec":"demo","method":"ping","socketPath":"relative/svc.sock"})", "application/json",
       R"({"outcome":"refused","failure":"the service must be a Unix socket path (beginning with /) or an http(s) URL, not relative/svc.sock"})"},
  };
  for (const auto& c : cases) {
    Resp r = Execute(c.body, c.type);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_F(RPCUI, FailuresOfTheTransportAnswer502) {
  std::string absent = "/tmp/vorn-rpcui-absent-" + std::to_string(::getpid()) + ".sock";
  ::unlink(absent.c_str());
  Resp r = Execute(R"({"spec":"demo","method":"ping","socketPath":")" + absent + "\"}");
  // 502 means that no usable JSON-RPC answer came from the service. When not even a connection was
  // made, transport names the way tried and holds no status.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"outcome":"failed","failure":"failed to connect to socket )" + absent + ": dial unix " + absent +
                        R"(: connect: No such file or directory","transport":{"via":"unix"}})");

  auto failing = ScriptedService::HTTP([](const std::string&) {
    return ScriptedService::Reply{"upstream <failed>", true, "500 Internal Server Error"};
  });
  ASSERT_TRUE(failing);
  r = Execute(R"({"spec":"demo","method":"ping","socketPath":")" + failing->url() + "\"}");
  // Here a connection was made, but the body is no JSON-RPC answer, so the service's HTTP status
  // is the failure. Its text is quoted with < and > escaped.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"outcome":"failed","failure":"HTTP error: 500 Internal Server Error: upstream \u003cfailed\u003e",)"
                    R"("transport":{"via":"http","status":500,"statusText":"500 Internal Server Error"}})");
  // A JSON-RPC error body at any status is the service's error, in full.
  auto refusing = ScriptedService::HTTP([](const std::string&) {
    return ScriptedService::Reply{R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized","data":[1]}})",
                                  true, "400 Bad Request"};
  });
  ASSERT_TRUE(refusing);
  r = Execute(R"({"spec":"demo","method":"ping","socketPath":")" + refusing->url() + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"outcome":"error","error":{"code":1,"message":"Unauthorized","data":[1]},)"
                    R"("transport":{"via":"http","status":400,"statusText":"400 Bad Request"}})");

  std::string path = "/tmp/vorn-rpcui-null-" + std::to_string(::getpid()) + ".sock";
  auto nullerr = ScriptedService::Unix(path, [](const std::string&) {
    return ScriptedService::Reply{R"({"jsonrpc":"2.0","id":1,"error":null})"};
  });
  ASSERT_TRUE(nullerr);
  r = Execute(R"({"spec":"demo","method":"ping","socketPath":")" + path + R"(","params":{"n":9007199254740993}})");
  EXPECT_EQ(r.status, 502);
  // An error member that is null counts as no error, and there is no result beside it, so this
  // cannot be shown as either.
  EXPECT_EQ(r.body, R"({"outcome":"failed","failure":"the answer has neither a result nor an error","transport":{"via":"unix"}})");
  ASSERT_EQ(nullerr->bodies().size(), 1u);
  // Over the Unix socket a request is one line ended by a newline, and the large number in params
  // has kept its last digit.
  EXPECT_EQ(nullerr->bodies()[0], R"({"id":1,"jsonrpc":"2.0","method":"ping","params":{"n":9007199254740993}})" "\n");
  EXPECT_TRUE(agent_->WaitForStderr("ERROR: executing RPC ping: the answer has neither a result nor an error"));
}

// A call under another host name is refused before anything else (the
// console's Host check), whatever the Origin says.
TEST_F(RPCUI, ForeignHostIsRefused) {
  auto conn = netio::Dial("tcp", "127.0.0.1:" + std::to_string(port_), 5s);
  ASSERT_TRUE(conn);
  const std::string body = R"({"spec":"demo","method":"ping","socketPath":")" + socket_ + "\"}";
  // The request is written by hand so that Host and Origin can name another host while the
  // connection goes to the console. It carries no session cookie or token and would fail on those
  // as well, so the 421 below shows that the Host check comes first.
  const std::string req = "POST /api/rpcui/execute HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
                          "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_TRUE(netio::WriteFull(conn->fd(), req));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = netio::ReadSomeBefore(conn->fd(), buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
    // Unlike the batch test, a failed read ends the loop too: what has arrived by then is judged
    // by its status line.
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 421 ", 0), 0u) << got;
}

// The peak memory of the agent (VmHWM), in bytes.
int64_t PeakRSS(pid_t pid) {
  // The line reads like "VmHWM:   51200 kB". stoll skips the blanks after the 6 characters of the
  // name and stops before the unit, and times 1024 gives bytes, here 52428800. The result is -1
  // when the process is gone or has no such line.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// A 62 MB answer costs the agent a few times its size, not thirty.
TEST_F(RPCUI, LargeAnswerInBoundedMemory) {
  std::string element = R"({"n":18446744073709551615,"s":"some text"},)";
  std::string big = R"({"jsonrpc":"2.0","id":1,"result":[)";
  while (big.size() < 62'000'000) big += element;
  // Every element ends in a comma, so the last one is turned into the bracket that closes the
  // list. At 43 bytes each, the list holds about 1.4 million elements.
  big.back() = ']';
  big += "}";
  std::string path = "/tmp/vorn-rpcui-big-" + std::to_string(::getpid()) + ".sock";
  // The service refers to big instead of copying it, so big must be declared before svc in order
  // to outlive it.
  auto svc = ScriptedService::Unix(path, [&](const std::string&) { return ScriptedService::Reply{big}; });
  ASSERT_TRUE(svc);
  // The peak does not fall again after earlier tests, so the difference is what this call adds
  // above the highest use so far.
  const int64_t before = PeakRSS(agent_->pid());
  ASSERT_GT(before, 0);
  Resp r = Execute(R"({"spec":"none","method":"big","socketPath":")" + path + "\"}");
  const int64_t after = PeakRSS(agent_->pid());
  EXPECT_EQ(r.status, 200);
  ASSERT_GT(r.body.size(), 62'000'000u);
  EXPECT_TRUE(r.body.starts_with(R"({"outcome":"result","result":[{"n":18446744073709551615,"s":"some text"},)"));
  EXPECT_TRUE(r.body.ends_with(R"({"n":18446744073709551615,"s":"some text"}],"transport":{"via":"unix"}})"));
  // 400 MB is about six and a half times the size of the answer, which leaves room for several
  // copies of the text but not for a tree of small objects per element.
  EXPECT_LT(after - before, 400'000'000) << "peak memory " << before << " -> " << after;
  fmt::print(stderr, "peak memory of the agent: {} MB -> {} MB\n", before >> 20, after >> 20);
}

// Calls to a target that never answers wait on their own: the console's
// pages and /healthz answer meanwhile, and calls beyond the limits are
// answered 503 at once.
TEST_F(RPCUI, SilentTargetDoesNotHoldTheConsole) {
  // Nothing here accepts. The kernel still completes connections to a listening socket, so the
  // console connects without an error and then waits for an answer that does not come.
  auto silent = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(silent);
  const std::string url = "http://" + netio::LocalAddress(*silent) + "/rpc";
  // Every caller below is the same browser session.
  EXPECT_EQ(Execute("{}").status, 400);
  std::vector<std::thread> callers;
  std::atomic<int> refused{0}, failed{0}, other{0};
  // All 100 calls come from one session, which may have 4 under way: 4 wait on the target and end
  // in 502, and the other 96 are turned away with 503. Anything else, such as a call without an
  // answer, lands in other.
  for (int i = 0; i < 100; i++)
    callers.emplace_back([&] {
      Resp r = Execute(R"({"spec":"none","method":"m","socketPath":")" + url + "\"}");
      if (r.status == 503 && Has(r.body, "too many calls under way")) refused++;
      else if (r.status == 502) failed++;
      else other++;
    });
  // While the calls that went through wait out their time limit:
  std::this_thread::sleep_for(1s);
  // The first session has used up its share of calls, so the ping below needs a browser session of
  // its own to get through.
  ConsoleSession second(port_);
  second.Get("/rpcui");
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    Resp health = Send("GET", "/healthz");
    Resp page = Send("GET", "/rpcui?spec=demo&method=add");
    // The limit of one second covers both requests together, and the clock stops before the
    // checks.
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(took, 1s) << "the console waited on the silent target";
    // A healthy service is still called, from another browser session.
    auto req = http::NewRequest("POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/rpcui/execute",
                                R"({"spec":"demo","method":"ping","socketPath":")" + socket_ + "\"}");
    ASSERT_TRUE(req);
    req->headers.Set("Content-Type", "application/json");
    for (auto& [k, v] : second.PostHeaders()) req->headers.Set(k, v);
    auto ping = http::Do(*req, 5s);
    ASSERT_TRUE(ping) << ping.error().text();
    EXPECT_EQ(ping->body, R"({"outcome":"result","result":"pong","transport":{"via":"unix"}})");
    std::this_thread::sleep_for(200ms);
  }
  // The counters are complete only when every caller has ended, so the joins come before the
  // comparisons.
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused, 96);  // beyond the session's 4
  EXPECT_EQ(failed, 4);
  EXPECT_EQ(other, 0);
}

// The console's 24 handler threads serve its connections in 8 sets of 3,
// a connection going to the next set as it is accepted, so that calls on
// connections 0, 8 and 16 of a row opened one after another wait in the
// same set. Their threads step out while they wait on a silent service:
// connection 24, of that set too, is answered at once (threads that held
// on would leave it waiting out the calls' time limit).
TEST_F(RPCUI, CallsWaitingInOneHandlerSetLeaveItServing) {
  auto silent = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(silent);
  const std::string url = "http://" + netio::LocalAddress(*silent) + "/rpc";
  ConsoleSession session(port_);
  // The page is fetched before the row of connections is opened. Another connection accepted in
  // between would shift the later ones to other sets.
  session.Get("/rpcui");
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  std::vector<netio::Socket> conns;
  // Whichever set the first connection lands in, the sets repeat after 8, so 0, 8, 16 and 24 share
  // one. 25 connections are the fewest that give four in the same set.
  for (int i = 0; i < 25; i++) {
    auto c = netio::Dial("tcp", host, std::chrono::milliseconds(5000));
    ASSERT_TRUE(c) << c.error().text();
    conns.push_back(std::move(*c));
  }
  const std::string body = R"({"spec":"none","method":"m","socketPath":")" + url + "\"}";
  std::string call = "POST /api/rpcui/execute HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n";
  for (auto& [k, v] : session.PostHeaders()) call += k + ": " + v + "\r\n";
  call += "\r\n" + body;
  // Three calls are as many as the set has threads, and they stay within the 4 calls that one
  // session may have under way.
  for (int i : {0, 8, 16}) ASSERT_TRUE(netio::WriteFull(conns[i].fd(), call));
  std::this_thread::sleep_for(500ms);  // the calls are under way
  // Reads what the console sends on c until it closes, for up to limit.
  auto answer = [](netio::Socket& c, std::chrono::seconds limit) {
    std::string out;
    char buf[4096];
    // One deadline covers the whole answer, not each read. When it passes, what has come so far is
    // returned, possibly nothing, and the caller's checks fail on that.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto n = netio::ReadSomeBefore(c.fd(), buf, sizeof buf, until);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  };
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(netio::WriteFull(conns[24].fd(), "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
  // The wait is allowed 20 seconds although the answer is due within one, so that a held-up
  // console shows as a late answer and not as an empty one.
  std::string health = answer(conns[24], 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the console waited on the silent target";
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 ")) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\nok")) << health;
  // The calls still answer, once their time limit is out.
  for (int i : {0, 8, 16}) {
    std::string out = answer(conns[i], 20s);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 502 ")) << out;
    EXPECT_TRUE(Has(out, R"("outcome":"failed")")) << out;
  }
}

// Nesting up to the limit passes through the console's request threads;
// deeper requests and answers are refused instead of exhausting a stack.
TEST_F(RPCUI, DeeplyNestedValues) {
  // The object around the value is one level more, so the answer nests to exactly kMaxJSONDepth,
  // both as the service sends it and as the console passes it on.
  const std::string deepest = std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']');
  std::string path = "/tmp/vorn-rpcui-deep-" + std::to_string(::getpid()) + ".sock";
  auto svc = ScriptedService::Unix(path, [&](const std::string&) {
    return ScriptedService::Reply{R"({"id":1,"result":)" + deepest + "}"};
  });
  ASSERT_TRUE(svc);
  Resp r = Execute(R"({"spec":"demo","method":"m","socketPath":")" + path + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"outcome":"result","result":)" + deepest + R"(,"transport":{"via":"unix"}})");

  r = Execute(R"({"spec":"demo","method":"m","socketPath":")" + path + R"(","params":)" +
              std::string(50000, '[') + std::string(50000, ']') + "}");
  EXPECT_EQ(r.status, 400);
  // Just the beginning is compared, which leaves the column open, as it moves with the limit and
  // with the length of the socket's path.
  EXPECT_EQ(r.body.rfind(R"({"outcome":"refused","failure":"Invalid request: exceeded max depth at line 1 column )", 0), 0u) << r.body;
  // A stack that overflows ends the whole process, so the agent still running is part of the
  // result.
  EXPECT_TRUE(agent_->running());
}

// With no pkg/openrpc/services in its working directory the console falls
// back to ./pkg/openrpc/specs, then ./specs/openrpc.
TEST(RPCUIFallback, DocumentDirectoriesInOrder) {
  // This test is outside the fixture because the documents depend on the working directory: it
  // needs an agent started in a directory that it has laid out itself.
  std::string dir = TempDir("rpcui-fallback");
  fs::create_directories(dir + "/pkg/servers");
  fs::create_directory_symlink(SourceDir() + "/pkg/servers/ui", dir + "/pkg/servers/ui");
  fs::create_directories(dir + "/pkg/openrpc/specs");
  // The document leaves out the openrpc and info members and must load all the same. Its
  // parameters hold the odd cases checked below: an enum that does not fit its type, and a schema
  // with a description but no type.
  std::ofstream(dir + "/pkg/openrpc/specs/partial.json") << R"({"methods":[{"name":"p","params":[
    {"name":"list","schema":{"type":"array","items":{"type":"integer"},"enum":["x<y"]}},
    {"name":"any","description":"d","schema":{"description":"sd"}}],
    "result":{"name":"r","schema":{"type":"array"}}}]})";
  std::ofstream(dir + "/pkg/openrpc/specs/zbroken.json") << "{";
  fs::create_directories(dir + "/specs/openrpc");
  std::ofstream(dir + "/specs/openrpc/fallback.json") << R"({"methods":[{"name":"f"}]})";
  int port = FreePort();
  auto agent = StartListeningConsole(port, dir);
  auto req = http::NewRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/rpcui", "");
  ASSERT_TRUE(req);
  auto r = http::Do(*req, 10s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_TRUE(Has(r->body, "<option value=\"partial\">partial</option>")) << r->body;
  // Documents from both directories are offered together: finding some in the first does not keep
  // the second from being read.
  EXPECT_TRUE(Has(r->body, "<option value=\"fallback\">fallback</option>"));
  EXPECT_FALSE(Has(r->body, "value=\"demo\""));
  // The broken file is offered nowhere, but named in the "could not load" panel.
  EXPECT_FALSE(Has(r->body, "<option value=\"zbroken\""));
  EXPECT_TRUE(Has(r->body, "<span class=\"mono rpc-failure-file\">zbroken.json</span> "
                           "<span class=\"rpc-failure-error\">failed to load spec zbroken.json: failed to parse JSON: "))
      << r->body;

  req = http::NewRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/rpcui?spec=partial&method=p", "");
  r = http::Do(*req, 10s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status_code, 200) << r->body;
  // The enum decides what is shown for list, not its type array. For any, which has no type, the
  // page says any, with the parameter's description above the schema's.
  EXPECT_TRUE(Has(r->body, "<span class=\"rpc-type\">one of &#34;x&lt;y&#34;</span>")) << r->body;
  EXPECT_TRUE(Has(r->body, "<span class=\"rpc-type\">any</span>"));
  EXPECT_TRUE(Has(r->body, "d<br><span class=\"muted\">sd</span>"));
  // The example parameters read as written, escaped once as HTML.
  EXPECT_TRUE(Has(r->body, "&#34;list&#34;: &#34;x&lt;y&#34;")) << r->body;
}

}  // namespace
}  // namespace vorn::testing
