#include "pkg/servers/ui/models/openrpc_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "pkg/testing/process.h"
#include "pkg/testing/rpc_fixture.h"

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
      // No params and null params are both left out: JSON-RPC 2.0 has no null params.
      {"ping", std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"ping"})"},
      {"ping", Json(nullptr), R"({"id":1,"jsonrpc":"2.0","method":"ping"})"},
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
  // A by-position method without params gets the empty list.
  EXPECT_EQ(*MarshalRPCRequest("system.listMethods", std::nullopt, true),
            R"({"id":1,"jsonrpc":"2.0","method":"system.listMethods","params":[]})");
  EXPECT_EQ(*MarshalRPCRequest("m", Params("[1]"), true), R"({"id":1,"jsonrpc":"2.0","method":"m","params":[1]})");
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

// The public documents whose parameters or examples are references: the
// editor gets values under the parameters' names, never "" keys or the
// reference objects themselves.
TEST(ExampleParamsFor, PublicDocumentsWithReferences) {
  openrpc::ORPCManager docs;
  ASSERT_TRUE(docs.LoadSpecs(std::string(VORN_SOURCE_DIR) + "/tests/openrpc/testdata/public"));
  struct Case { const char* spec; const char* method; const char* want; };
  const Case cases[] = {
      {"simple-math-openrpc", "addition", R"({"a":2,"b":2})"},
      {"petstore-openrpc", "list_pets", R"({"limit":1})"},
      {"petstore-openrpc", "get_pet", R"({"petId":7})"},
      {"signatory-openrpc", "listAccounts", R"({"hidden":false})"},
      {"ethereum-json-rpc-openrpc", "web3_sha3", R"({"data":"0x68656c6c6f20776f726c64"})"},
  };
  for (const auto& c : cases) {
    const auto* spec = docs.GetSpec(c.spec);
    ASSERT_NE(spec, nullptr) << c.spec;
    auto m = docs.GetMethod(c.spec, c.method);
    ASSERT_TRUE(m) << c.method;
    auto got = ExampleParamsFor(spec, *m);
    ASSERT_TRUE(got) << c.method;
    EXPECT_EQ(EncodeJSON(*got), c.want) << c.method;
  }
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
  auto svc = ScriptedService::Unix(path, Answer(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"));
  ASSERT_TRUE(svc);
  OpenRPCManager m(openrpc::NewORPCManager());
  auto got = m.ExecuteRPC("any", "svc.check", path, Params(R"({"n":9007199254740993,"s":"x"})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(EncodeJSON(*got), R"({"ok":true})");
  ASSERT_EQ(svc->bodies().size(), 1u);
  EXPECT_EQ(svc->bodies()[0],
            R"({"id":1,"jsonrpc":"2.0","method":"svc.check","params":{"n":9007199254740992,"s":"x"}})");
  got = m.ExecuteRPC("", "ping", path, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(svc->bodies()[1], R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
}

// The document decides how parameters travel: a by-position method gets a
// list (an object from the editor is laid out in parameter order) and []
// when there are none; other methods get what was given.
TEST(ExecuteRPC, ParamsFollowTheDocumentsParamStructure) {
  std::string dir = TempDir("orpc-position");
  std::ofstream(dir + "/svc.json") << R"({"methods":[
      {"name":"pos","paramStructure":"by-position","params":[{"name":"secret"},{"name":"gid"},{"name":"keys"}]},
      {"name":"named","paramStructure":"by-name","params":[{"name":"a"}]}]})";
  openrpc::ORPCManager docs;
  ASSERT_TRUE(docs.LoadSpecs(dir));
  OpenRPCManager m(std::move(docs));
  std::string path = SocketPath("position");
  auto svc = ScriptedService::Unix(path, Answer(R"({"jsonrpc":"2.0","id":1,"result":0})"));
  ASSERT_TRUE(svc);
  struct Case { const char* spec; const char* method; std::optional<Json> params; const char* sent; };
  const Case cases[] = {
      {"svc", "pos", std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"pos","params":[]})"},
      {"svc", "pos", Json(nullptr), R"({"id":1,"jsonrpc":"2.0","method":"pos","params":[]})"},
      {"svc", "pos", Params(R"(["token:S","g"])"), R"({"id":1,"jsonrpc":"2.0","method":"pos","params":["token:S","g"]})"},
      {"svc", "pos", Params(R"({"gid":"g","secret":"token:S"})"),
       R"({"id":1,"jsonrpc":"2.0","method":"pos","params":["token:S","g"]})"},
      {"svc", "pos", Params(R"({"keys":["status"]})"),
       R"({"id":1,"jsonrpc":"2.0","method":"pos","params":[null,null,["status"]]})"},
      {"svc", "named", std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"named"})"},
      {"svc", "named", Params(R"({"a":1})"), R"({"id":1,"jsonrpc":"2.0","method":"named","params":{"a":1}})"},
      {"other", "pos", std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"pos"})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto got = m.ExecuteRPC(c.spec, c.method, path, c.params);
    ASSERT_TRUE(got) << c.sent << ": " << got.error().text();
    ASSERT_EQ(svc->bodies().size(), ++n);
    EXPECT_EQ(svc->bodies().back(), c.sent);
  }
  auto bad = m.ExecuteRPC("svc", "pos", path, Params(R"({"secret":"s","colour":"red"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "pos takes its parameters by position, and colour is not one of them");
  EXPECT_EQ(svc->bodies().size(), n);  // nothing sent
}

TEST(ExecuteUnixSocket, AnswersAndTheirOutcomes) {
  struct Case { std::string answer; bool ok; std::string want; };
  const Case cases[] = {
      {R"({"id":1,"result":[1,2.5,"x"]})", true, R"([1,2.5,"x"])"},
      {R"({"jsonrpc":"2.0","id":1})", true, "null"},
      {R"({"id":1.0,"result":12345678901234567890})", true, "12345678901234567000"},
      {R"({"id":1,"result":"<b>"})", true, R"("\u003cb\u003e")"},
      {R"({"id":1,"error":null,"result":1})", false, "RPC error: <nil>"},
      {R"({"id":1,"error":{"code":7,"message":"no such method"}})", false,
       "RPC error: map[code:7 message:no such method]"},
      // An error about a request the service could not read has a null id.
      {R"({"id":null,"error":{"code":-32700,"message":"Parse error","data":{"at":3}}})", false,
       "RPC error: map[code:-32700 data:map[at:3] message:Parse error]"},
      {R"({"error":"plain"})", false, "RPC error: plain"},
      // The answer's id must be the request's.
      {R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})", false, "the answer's id 7 is not the request's id 1"},
      {R"({"jsonrpc":"2.0","id":"1","result":1})", false, R"(the answer's id "1" is not the request's id 1)"},
      {R"({"result":1})", false, "the answer's id (none) is not the request's id 1"},
      {R"({"id":2,"error":{"code":1}})", false, "the answer's id 2 is not the request's id 1"},
      {"null", false, "the answer's id (none) is not the request's id 1"},
      // A batch answer is the result as it is: a list of responses.
      {R"([{"jsonrpc":"2.0","id":1,"result":"a"},{"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"Unauthorized"}}])",
       true, R"([{"id":1,"jsonrpc":"2.0","result":"a"},{"error":{"code":1,"message":"Unauthorized"},"id":2,"jsonrpc":"2.0"}])"},
      {"\"text\"", false,
       "failed to parse response: cannot unmarshal string into value of type map[string]interface {}"},
      {R"({"id":1,"result":1} {"result":2})", false, "failed to parse response: "},
      {R"({"id":1,"result":1} trailing)", false, "failed to parse response: "},
      {"{", false, "failed to parse response: "},
      {"", false, "failed to parse response: "},
      {"[" + std::string(20000, '[') + std::string(20001, ']'), false,
       "failed to parse response: exceeded max depth"},
      {R"({"result":)" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}", false,
       "failed to parse response: exceeded max depth"},
      // The deepest answer allowed, as a result and as an error.
      {R"({"id":1,"result":)" + std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']') + "}",
       true, std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']')},
      {R"({"id":1,"error":)" + std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']') + "}",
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
  auto svc = ScriptedService::Unix(path, Answer(R"({"id":1,"result":1})", /*close=*/false));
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

TEST(ExecuteHTTP, PostsJSONAndReadsTheAnswer) {
  auto svc = ScriptedService::HTTP(Answer(R"({"jsonrpc":"2.0","id":1,"result":{"sum":3}}
)"));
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

// A JSON-RPC response counts at any status (services answer errors with
// 400 and 500); anything else at a status other than 200 shows the status
// and the start of the body.
TEST(ExecuteHTTP, StatusesAndBodies) {
  struct Case { std::string status, body; bool ok; std::string want; };
  const std::string big(10000, 'x');
  const Case cases[] = {
      {"400 Bad Request", R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})", false,
       "RPC error: map[code:1 message:Unauthorized]"},
      {"500 Internal Server Error", R"({"id":1,"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params."}})",
       false, "RPC error: map[code:-32602 message:Invalid params.]"},
      {"500 Internal Server Error", R"({"jsonrpc":"2.0","id":1,"result":1})", true, "1"},
      {"200 OK", R"({"jsonrpc":"2.0","id":1,"result":[1,"a"]})", true, R"([1,"a"])"},
      {"200 OK", R"([{"jsonrpc":"2.0","id":1,"result":1}])", true, R"([{"id":1,"jsonrpc":"2.0","result":1}])"},
      {"404 Nothing Here", "no such path", false, "HTTP error: 404 Nothing Here: no such path"},
      {"503 Service Unavailable", "", false, "HTTP error: 503 Service Unavailable"},
      {"502 Bad Gateway", big, false,
       "HTTP error: 502 Bad Gateway: " + std::string(4096, 'x') + "... (10000 bytes in all)"},
      {"201 Created", R"({"note":1})", false, R"(HTTP error: 201 Created: {"note":1})"},
      {"200 OK", R"({"id":1,"error":{"code":-32601,"message":"Method not found"}})", false,
       "RPC error: map[code:-32601 message:Method not found]"},
      {"200 OK", R"({"id":9,"result":1})", false, "the answer's id 9 is not the request's id 1"},
      {"200 OK", "not json", false, "failed to parse response: "},
      {"200 OK", "", false, "failed to parse response: "},
      {"200 OK", R"({"id":1,"result":1}{"x":2})", false, "failed to parse response: "},
      {"200 OK", "[1,2]", false, "failed to parse response: a list that is not a batch of JSON-RPC responses"},
  };
  for (const auto& c : cases) {
    auto svc = ScriptedService::HTTP(Answer(c.body, true, c.status));
    ASSERT_TRUE(svc);
    auto got = executeHTTPRPC(svc->url(), "{}");
    if (c.ok) {
      ASSERT_TRUE(got) << c.status << " " << c.body << ": " << got.error().text();
      EXPECT_EQ(EncodeJSON(*got), c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.status << " " << c.body;
    EXPECT_EQ(got.error().text().substr(0, c.want.size()), c.want) << got.error().text();
  }
}

// A redirect to the same scheme, host and port is followed once, with the
// same request; others are answers of their own.
TEST(ExecuteHTTP, RedirectsWithinTheSameHostFollowedOnce) {
  auto target = ScriptedService::HTTP(Answer(R"({"jsonrpc":"2.0","id":1,"result":"moved"})"));
  ASSERT_TRUE(target);
  const std::string target_url = target->url();
  int hops = 0;
  auto svc = ScriptedService::HTTP([&](const std::string&) {
    hops++;
    Reply r;
    r.status = "307 Temporary Redirect";
    r.headers = hops == 1 ? "Location: /jsonrpc\r\n" : "Location: " + target_url + "\r\n";
    return r;
  });
  ASSERT_TRUE(svc);
  // The same host: /jsonrpc answers with another redirect, which is not followed.
  auto got = executeHTTPRPC(svc->url(), R"({"id":1})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "HTTP error: 307 Temporary Redirect");
  ASSERT_EQ(svc->heads().size(), 2u);
  EXPECT_EQ(svc->heads()[1].rfind("POST /jsonrpc HTTP/1.1\r\n", 0), 0u) << svc->heads()[1];
  EXPECT_EQ(svc->bodies()[1], R"({"id":1})");
  // Another port is another host: not followed.
  hops = 1;
  got = executeHTTPRPC(svc->url(), R"({"id":1})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "HTTP error: 307 Temporary Redirect");
  EXPECT_TRUE(target->bodies().empty());
  // A redirect on the same host and port that leads to an answer.
  int calls = 0;
  auto both = ScriptedService::HTTP([&](const std::string&) {
    calls++;
    Reply r;
    if (calls == 1) {
      r.status = "302 Found";
      r.headers = "Location: /v2/rpc\r\n";
      return r;
    }
    return Reply{R"({"jsonrpc":"2.0","id":1,"result":"here"})"};
  });
  ASSERT_TRUE(both);
  got = executeHTTPRPC(both->url(), R"({"id":1})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(EncodeJSON(*got), R"("here")");
  EXPECT_EQ(both->heads()[1].rfind("POST /v2/rpc HTTP/1.1\r\n", 0), 0u) << both->heads()[1];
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
