#include "pkg/servers/ui/models/openrpc_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/openrpc/rpc_fixture.h"
#include "tests/support/process.h"

namespace vorn::ui::models {
namespace {

using namespace std::chrono_literals;
using ::vorn::testing::ScriptedService;
using ::vorn::testing::TempDir;
using Reply = ScriptedService::Reply;
namespace om = openrpc::models;

ScriptedService::Script Answer(std::string body, bool close = true, std::string status = "200 OK") {
  return [=](const std::string&) { return Reply{body, close, status}; };
}

// A socket path short enough for sockaddr_un.
std::string SocketPath(const std::string& tag) {
  return "/tmp/vorn-orpc-" + tag + "-" + std::to_string(::getpid()) + ".sock";
}

Json Params(std::string_view text) {
  return *om::GenericJSON(*ParseJSON(text));
}

// ---- the request -------------------------------------------------------------

TEST(MarshalRPCRequest, ExactBytes) {
  struct Case { std::string method; std::optional<Json> params; const char* want; };
  const Case cases[] = {
      {"add", Params(R"({"b":2,"a":1})"), R"({"id":1,"jsonrpc":"2.0","method":"add","params":{"a":1,"b":2}})"},
      {"ping", std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"ping","params":null})"},
      {"x<&>", Params(R"(["<b>", 2.5, true, null])"),
       R"({"id":1,"jsonrpc":"2.0","method":"x\u003c\u0026\u003e","params":["\u003cb\u003e",2.5,true,null]})"},
      // Integers travel as doubles: beyond 2^53 they arrive rounded.
      {"big", Params(R"({"n":9007199254740993})"),
       R"({"id":1,"jsonrpc":"2.0","method":"big","params":{"n":9007199254740992}})"},
      {"s", Params(R"("text")"), R"({"id":1,"jsonrpc":"2.0","method":"s","params":"text"})"},
  };
  for (const auto& c : cases) {
    auto got = MarshalRPCRequest(c.method, c.params);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  auto bad = MarshalRPCRequest("m", Json(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed to marshal request: json: unsupported value: +Inf");
}

// ---- values --------------------------------------------------------------------

TEST(FormatValue, DefaultTextualForm) {
  struct Case { const char* json; const char* want; };
  const Case cases[] = {
      {"null", "<nil>"},
      {"true", "true"},
      {"false", "false"},
      {"7", "7"},
      {"-2.5", "-2.5"},
      {"0.0001", "0.0001"},
      {"1000000", "1e+06"},
      {"0.00001", "1e-05"},
      {"123456", "123456"},
      {"\"no such method\"", "no such method"},
      {"[]", "[]"},
      {R"([1,"a",null,[true]])", "[1 a <nil> [true]]"},
      {"{}", "map[]"},
      {R"({"message":"no such method","code":7})", "map[code:7 message:no such method]"},
      {R"({"b":{"y":null,"x":[1,2]},"a":""})", "map[a: b:map[x:[1 2] y:<nil>]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(Params(c.json)), c.want) << c.json;
}

om::SchemaPtr Schema(std::string_view json) {
  auto spec = om::DecodeOpenRPCSpec(std::string(R"({"methods":[{"params":[{"schema":)") +
                                    std::string(json) +
                                    R"(}]}],"components":{"schemas":{"N":{"type":"object",
                                       "properties":{"next":{"$ref":"#/components/schemas/N"}}}}}})");
  EXPECT_TRUE(spec) << json;
  return spec ? spec->Methods[0].Params[0].Schema : om::EmptySchema();
}

TEST(GenerateExampleValue, FromGivenValuesThenByType) {
  struct Case { const char* schema; const char* want; };
  const Case cases[] = {
      {R"({"type":"string"})", R"("example")"},
      {R"({"type":"string","enum":["asc","desc"]})", R"("asc")"},
      {R"({"type":"integer","default":10})", "10"},
      {R"({"type":"string","examples":["0x1"]})", R"("0x1")"},
      {R"({"const":"v1"})", R"("v1")"},
      {R"({"type":"number"})", "0"},
      {R"({"type":"integer"})", "0"},
      {R"({"type":["null","boolean"]})", "false"},
      {R"({"type":"array","items":{"type":"integer"}})", "[0]"},
      {R"({"type":"array","items":[{"type":"integer"},{"type":"string"}]})", R"([0,"example"])"},
      {R"({"type":"array"})", "[]"},
      {R"({"type":"object","properties":{"y":{"type":"boolean"},"x":{"type":"number"}}})", R"({"x":0,"y":false})"},
      {R"({"properties":{"x":{"type":"number"}}})", R"({"x":0})"},
      {R"({"type":"object","additionalProperties":{"type":"string"}})", "{}"},
      {R"({"oneOf":[{"type":"string"},{"type":"number"}]})", R"("example")"},
      {R"({"allOf":[{"properties":{"a":{"type":"number"}}},{"properties":{"b":{"type":"string"}}}]})",
       R"({"a":0,"b":"example"})"},
      {R"({"$ref":"#/components/schemas/N"})", R"({"next":null})"},  // the cycle stops
      {R"({"$ref":"#/components/schemas/Missing"})", "null"},
      {R"({"type":"null"})", "null"},
      {R"({"type":"String"})", "null"},
      {R"({})", "null"},
      {R"(true)", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(generateExampleValue(*Schema(c.schema))), c.want) << c.schema;
}

TEST(GenerateExampleParams, OneMemberPerParameter) {
  std::vector<om::Parameter> params(4);
  params[0].Name = "a";
  params[0].Required = true;
  params[0].Schema = Schema(R"({"type":"string"})");
  params[1].Name = "b";
  params[1].Schema = Schema(R"({"type":"array","items":{"type":"integer"}})");
  params[2].Name = "a";  // a later parameter of the same name replaces
  params[2].Schema = Schema(R"({"type":"boolean"})");
  params[3].Ref = {"#/components/contentDescriptors/Gone", om::RefState::kUnresolved, "nothing there"};
  EXPECT_EQ(EncodeJSON(generateExampleParams({params[0], params[1]}), "  "),
            "{\n  \"a\": \"example\",\n  \"b\": [\n    0\n  ]\n}");
  EXPECT_EQ(EncodeJSON(generateExampleParams(params)), R"({"a":false,"b":[0]})");
  EXPECT_EQ(EncodeJSON(generateExampleParams({})), "{}");
}

// What the page puts in the editor: the first example's values under the
// method's parameter names, or as a list for by-position methods.
TEST(ExampleParamsFor, ByNameOrByPosition) {
  auto spec = om::DecodeOpenRPCSpec(R"({"methods":[
      {"name":"hash","params":[{"name":"data","schema":{"type":"string"}}],
       "examples":[{"name":"e","params":[{"name":"sha3ParamExample","value":"0x68"}]}]},
      {"name":"add","paramStructure":"by-position",
       "params":[{"name":"a","schema":{"type":"integer"}},{"name":"b","schema":{"type":"integer"}}],
       "examples":[{"name":"e","params":[{"$ref":"#/components/examples/two"},{"name":"b","value":3}]}]},
      {"name":"gen","paramStructure":"by-position","params":[{"name":"a","schema":{"type":"integer"}}]},
      {"name":"named","params":[{"name":"a","schema":{"type":"integer"}}]},
      {"name":"none"},
      {"name":"nonePositional","paramStructure":"by-position"},
      {"name":"extra","params":[{"name":"a"}],
       "examples":[{"name":"e","params":[{"name":"x","value":1},{"name":"more","value":2}]}]}],
    "components":{"examples":{"two":{"name":"two","value":2}}}})");
  ASSERT_TRUE(spec) << spec.error().text();
  auto of = [&](size_t i) {
    auto v = ExampleParamsFor(&*spec, spec->Methods[i]);
    return v ? EncodeJSON(*v) : std::string("none");
  };
  EXPECT_EQ(of(0), R"({"data":"0x68"})");
  EXPECT_EQ(of(1), "[2,3]");
  EXPECT_EQ(of(2), "[0]");
  EXPECT_EQ(of(3), R"({"a":0})");
  EXPECT_EQ(of(4), "none");
  EXPECT_EQ(of(5), "[]");
  EXPECT_EQ(of(6), R"({"a":1,"more":2})");

  // A document whose examples give bare values takes its parameters by position.
  auto bare = om::DecodeOpenRPCSpec(R"({"methods":[{"name":"aria2.tellStatus",
      "params":[{"name":"secret"},{"name":"gid"}],
      "examples":[{"name":"e","params":["token:S","2089b05ecca3d829"]}]}]})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(EncodeJSON(*ExampleParamsFor(&*bare, bare->Methods[0])), R"(["token:S","2089b05ecca3d829"])");
}

// ---- loading -------------------------------------------------------------------

TEST(NewOpenRPCManagerFrom, EveryFileTriedFailuresKeptForThePage) {
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  std::string partial = TempDir("orpc-partial"), good = TempDir("orpc-good"), later = TempDir("orpc-later");
  write(partial + "/a.json", R"({"methods":[{"name":"m"}]})");
  write(partial + "/b.json", "{");
  write(partial + "/c.json", R"({"methods":[]})");
  write(good + "/d.json", R"({"methods":[]})");
  write(later + "/e.json", R"({"methods":[]})");
  auto m = NewOpenRPCManagerFrom({partial + "/missing", partial, good, later});
  auto names = m->ListSpecs();
  std::sort(names.begin(), names.end());
  // b.json hides nothing; a directory with a failure is followed by the
  // next one, and the first complete one (good) ends the search.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(m->ListMethods("a"), std::vector<std::string>{"m"});
  auto failures = m->LoadFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].file, "b.json");
  EXPECT_TRUE(failures[0].error.text().starts_with("failed to load spec b.json: failed to parse JSON: "));
  EXPECT_TRUE(NewOpenRPCManagerFrom({partial + "/missing"})->ListSpecs().empty());
}

// ---- the Unix socket transport --------------------------------------------------

TEST(ExecuteUnixSocket, SendsTheRequestAndReadsTheAnswer) {
  std::string path = SocketPath("ok");
  auto svc = ScriptedService::Unix(path, Answer(R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"));
  ASSERT_TRUE(svc);
  OpenRPCManager m(openrpc::NewORPCManager());
  auto got = m.ExecuteRPC("any", "svc.check", path, Params(R"({"n":9007199254740993,"s":"x"})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(EncodeJSON(*got), R"({"ok":true})");  // the differing id is accepted
  ASSERT_EQ(svc->bodies().size(), 1u);
  EXPECT_EQ(svc->bodies()[0],
            R"({"id":1,"jsonrpc":"2.0","method":"svc.check","params":{"n":9007199254740992,"s":"x"}})");
  got = m.ExecuteRPC("", "ping", path, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(svc->bodies()[1], R"({"id":1,"jsonrpc":"2.0","method":"ping","params":null})");
}

TEST(ExecuteUnixSocket, AnswersAndTheirOutcomes) {
  struct Case { std::string answer; bool ok; std::string want; };
  const Case cases[] = {
      {R"({"result":[1,2.5,"x"]})", true, R"([1,2.5,"x"])"},
      {R"({"jsonrpc":"2.0","id":1})", true, "null"},
      {"null", true, "null"},
      {R"({"result":12345678901234567890})", true, "12345678901234567000"},
      {R"({"result":"<b>"})", true, R"("\u003cb\u003e")"},
      {R"({"error":null,"result":1})", false, "RPC error: <nil>"},
      {R"({"error":{"code":7,"message":"no such method"}})", false,
       "RPC error: map[code:7 message:no such method]"},
      {R"({"error":"plain"})", false, "RPC error: plain"},
      {"[1]", false,
       "failed to parse response: cannot unmarshal array into value of type map[string]interface {}"},
      {"\"text\"", false,
       "failed to parse response: cannot unmarshal string into value of type map[string]interface {}"},
      {R"({"result":1} {"result":2})", false, "failed to parse response: "},
      {"{", false, "failed to parse response: "},
      {"", false, "failed to parse response: "},
      {"[" + std::string(20000, '[') + std::string(20001, ']'), false,
       "failed to parse response: exceeded max depth"},
      {R"({"result":)" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}", false,
       "failed to parse response: exceeded max depth"},
      // The deepest answer allowed, as a result and as an error.
      {R"({"result":)" + std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']') + "}",
       true, std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']')},
      {R"({"error":)" + std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']') + "}",
       false, "RPC error: " + std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']')},
  };
  for (const auto& c : cases) {
    std::string path = SocketPath("outcome");
    auto svc = ScriptedService::Unix(path, Answer(c.answer));
    ASSERT_TRUE(svc);
    auto got = executeUnixSocketRPC(path, R"({"id":1})");
    if (c.ok) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error().text();
      EXPECT_EQ(EncodeJSON(*got), c.want);
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().text().substr(0, c.want.size()), c.want) << got.error().text();
    }
  }
}

TEST(ExecuteUnixSocket, ConnectFailures) {
  std::string path = SocketPath("absent");
  ::unlink(path.c_str());
  auto got = executeUnixSocketRPC(path, "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to connect to socket " + path + ": dial unix " + path +
                                    ": connect: No such file or directory");
  // A plain file where the socket should be refuses the connection.
  std::ofstream(path) << "x";
  got = executeUnixSocketRPC(path, "{}");
  ::unlink(path.c_str());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to connect to socket " + path + ": dial unix " + path +
                                    ": connect: Connection refused");
}

TEST(ExecuteUnixSocket, ServiceThatKeepsTheConnectionOpenTimesOut) {
  std::string path = SocketPath("open");
  auto svc = ScriptedService::Unix(path, Answer(R"({"result":1})", /*close=*/false));
  ASSERT_TRUE(svc);
  auto got = executeUnixSocketRPC(path, R"({"id":1})", 300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to read response: read unix ->" + path + ": i/o timeout");
}

// The full call with its real 10 second limit (this test waits for it).
TEST(ExecuteUnixSocket, TenSecondDeadline) {
  std::string path = SocketPath("ten");
  auto svc = ScriptedService::Unix(path, Answer("", /*close=*/false));
  ASSERT_TRUE(svc);
  OpenRPCManager m(openrpc::NewORPCManager());
  auto start = std::chrono::steady_clock::now();
  auto got = m.ExecuteRPC("s", "m", path, std::nullopt);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to read response: read unix ->" + path + ": i/o timeout");
  EXPECT_GE(waited, 10s);  // it gave the service the whole limit
}

// ---- the HTTP transport --------------------------------------------------------

TEST(ExecuteHTTP, PostsJSONAndReadsTheFirstValue) {
  auto svc = ScriptedService::HTTP(Answer(R"({"jsonrpc":"2.0","id":3,"result":{"sum":3}} trailing)"));
  ASSERT_TRUE(svc);
  OpenRPCManager m(openrpc::NewORPCManager());
  auto got = m.ExecuteRPC("demo", "add", svc->url(), Params(R"({"a":1,"b":2})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(EncodeJSON(*got), R"({"sum":3})");
  ASSERT_EQ(svc->bodies().size(), 1u);
  EXPECT_EQ(svc->bodies()[0], R"({"id":1,"jsonrpc":"2.0","method":"add","params":{"a":1,"b":2}})");
  const std::string head = svc->heads()[0];
  EXPECT_EQ(head.rfind("POST /rpc HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/json"), std::string::npos) << head;
}

TEST(ExecuteHTTP, StatusAndBodyFailures) {
  struct Case { std::string status, body, want; };
  const Case cases[] = {
      {"500 Internal Server Error", R"({"jsonrpc":"2.0","id":1,"result":1})",
       "HTTP error: 500 Internal Server Error"},
      {"404 Nothing Here", "{}", "HTTP error: 404 Nothing Here"},
      {"201 Created", R"({"result":1})", "HTTP error: 201 Created"},
      {"200 OK", R"({"error":{"code":-32601,"message":"Method not found"}})",
       "RPC error: map[code:-32601 message:Method not found]"},
      {"200 OK", "not json", "failed to parse response: "},
      {"200 OK", "", "failed to parse response: "},
      {"200 OK", "[1,2]", "failed to parse response: cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    auto svc = ScriptedService::HTTP(Answer(c.body, true, c.status));
    ASSERT_TRUE(svc);
    auto got = executeHTTPRPC(svc->url(), "{}");
    ASSERT_FALSE(got) << c.status << " " << c.body;
    EXPECT_EQ(got.error().text().substr(0, c.want.size()), c.want) << got.error().text();
  }
}

TEST(ExecuteHTTP, UnreachableMalformedAndSlow) {
  int port = ::vorn::testing::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rpc";
  auto got = executeHTTPRPC(url, "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("failed to send HTTP request: Post \"" + url + "\": ", 0), 0u)
      << got.error().text();

  // Anything not beginning with "/" is taken as a URL.
  OpenRPCManager m(openrpc::NewORPCManager());
  got = m.ExecuteRPC("s", "m", "relative/svc.sock", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "failed to send HTTP request: Post \"relative/svc.sock\": unsupported protocol scheme \"\"");

  got = executeHTTPRPC("http://127.0.0.1/%zz", "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("failed to create HTTP request: ", 0), 0u) << got.error().text();

  // A password in the URL stays out of the error text (it reaches the log).
  url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/rpc";
  got = executeHTTPRPC(url, "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().find("secret"), std::string::npos) << got.error().text();
  EXPECT_NE(got.error().text().find("Post \"http://user:xxxxx@127.0.0.1:"), std::string::npos)
      << got.error().text();
  got = executeHTTPRPC("http://user:secret@127.0.0.1/%zz", "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().find("secret"), std::string::npos) << got.error().text();

  auto slow = ScriptedService::HTTP([](const std::string&) {
    std::this_thread::sleep_for(1s);
    return Reply{R"({"result":1})"};
  });
  ASSERT_TRUE(slow);
  got = executeHTTPRPC(slow->url(), "{}", 200ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("failed to send HTTP request: ", 0), 0u) << got.error().text();
  EXPECT_NE(got.error().text().find("timeout"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace vorn::ui::models
