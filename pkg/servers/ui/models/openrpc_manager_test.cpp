#include "pkg/servers/ui/models/openrpc_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "pkg/http/client.h"
#include "pkg/http/http.h"
#include "pkg/netio/netio.h"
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

// ---- the request -------------------------------------------------------------

// The outcome as one line: "result: R", "error: E", "batch: B",
// "notification" or "failed: text".
std::string Shown(const RPCOutcome& o) {
  switch (o.kind) {
    case RPCOutcome::Kind::kResult: return "result: " + std::string(o.value());
    case RPCOutcome::Kind::kError: return "error: " + std::string(o.value());
    case RPCOutcome::Kind::kBatch: return "batch: " + std::string(o.value());
    case RPCOutcome::Kind::kNotification: return "notification";
    case RPCOutcome::Kind::kFailed: break;
  }
  return "failed: " + o.failure;
}

// Every target allowed, for the tests of the exchanges themselves.
CallOptions AnyTarget() {
  CallOptions o;
  o.allow = {"*"};
  return o;
}

RPCCall Call(std::string spec, std::string method, std::string target,
             std::optional<std::string> params = std::nullopt) {
  return RPCCall{std::move(spec), std::move(method), std::move(target), std::move(params)};
}

TEST(MarshalRPCRequest, ExactBytes) {
  struct Case { std::string method; std::optional<std::string> params; const char* want; };
  const Case cases[] = {
      // The parameters go as written: members in their order, numbers exact.
      {"add", R"({"b":2,"a":1})", R"({"id":1,"jsonrpc":"2.0","method":"add","params":{"b":2,"a":1}})"},
      // No params and null params are both left out: JSON-RPC 2.0 has no null params.
      {"ping", std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"ping"})"},
      {"ping", "null", R"({"id":1,"jsonrpc":"2.0","method":"ping"})"},
      {"x<&>", R"(["<b>", 2.5, true, null])",
       R"({"id":1,"jsonrpc":"2.0","method":"x\u003c\u0026\u003e","params":["\u003cb\u003e", 2.5, true, null]})"},
      {"big", R"({"n":9007199254740993,"u":18446744073709551615,"w":12345678901234567890,"e":1e400,"z":-0})",
       R"({"id":1,"jsonrpc":"2.0","method":"big","params":{"n":9007199254740993,"u":18446744073709551615,"w":12345678901234567890,"e":1e400,"z":-0}})"},
  };
  for (const auto& c : cases) {
    auto got = MarshalRPCRequest(c.method, c.params);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // A by-position method without params gets the empty list; a notification no id.
  EXPECT_EQ(*MarshalRPCRequest("system.listMethods", std::nullopt, true),
            R"({"id":1,"jsonrpc":"2.0","method":"system.listMethods","params":[]})");
  EXPECT_EQ(*MarshalRPCRequest("m", "[1]", true, true), R"({"jsonrpc":"2.0","method":"m","params":[1]})");
  // Params are a list or an object, never a scalar.
  for (const char* scalar : {"5", "\"text\"", "true"}) {
    auto bad = MarshalRPCRequest("m", std::string(scalar));
    ASSERT_FALSE(bad) << scalar;
    EXPECT_EQ(bad.error().code(), 400);
    EXPECT_EQ(bad.error().text().rfind("params must be a list (by position) or an object (by name), not ", 0), 0u);
  }
}

// ---- values --------------------------------------------------------------------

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
      {R"({"$ref":"#/components/schemas/N"})", R"({})"},  // the cycle stops: no member for it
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

// ---- by-position parameters -------------------------------------------------------

// The document decides how parameters travel: a by-position method gets a
// list (an object from the editor is laid out in parameter order) and []
// when there are none, after the checks of required parameters and gaps;
// other methods get what was given.
TEST(ExecuteRPC, ParamsFollowTheDocumentsParamStructure) {
  std::string dir = TempDir("orpc-position");
  std::ofstream(dir + "/svc.json") << R"({"methods":[
      {"name":"pos","paramStructure":"by-position","params":[{"name":"secret"},{"name":"gid"},{"name":"keys"}],"result":{"name":"r"}},
      {"name":"req","paramStructure":"by-position","params":[{"name":"a","required":true},{"name":"b"}],"result":{"name":"r"}},
      {"name":"named","paramStructure":"by-name","params":[{"name":"a"}],"result":{"name":"r"}}]})";
  openrpc::ORPCManager docs;
  ASSERT_TRUE(docs.LoadSpecs(dir));
  OpenRPCManager m(std::move(docs), AnyTarget());
  std::string path = SocketPath("position");
  auto svc = ScriptedService::Unix(path, Answer(R"({"jsonrpc":"2.0","id":1,"result":0})"));
  ASSERT_TRUE(svc);
  struct Case { const char* spec; const char* method; std::optional<std::string> params; const char* sent; };
  const Case cases[] = {
      {"svc", "pos", std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"pos","params":[]})"},
      {"svc", "pos", "null", R"({"id":1,"jsonrpc":"2.0","method":"pos","params":[]})"},
      {"svc", "pos", R"(["token:S","g"])", R"({"id":1,"jsonrpc":"2.0","method":"pos","params":["token:S","g"]})"},
      {"svc", "pos", R"({"gid":"g","secret":"token:S"})",
       R"({"id":1,"jsonrpc":"2.0","method":"pos","params":["token:S","g"]})"},
      {"svc", "req", R"({"a":18446744073709551615})", R"({"id":1,"jsonrpc":"2.0","method":"req","params":[18446744073709551615]})"},
      {"svc", "named", std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"named"})"},
      {"svc", "named", R"({"a":1})", R"({"id":1,"jsonrpc":"2.0","method":"named","params":{"a":1}})"},
      {"other", "pos", std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"pos"})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto got = m.ExecuteRPC(Call(c.spec, c.method, path, c.params));
    ASSERT_TRUE(got) << c.sent << ": " << got.error().text();
    EXPECT_EQ(Shown(*got), "result: 0");
    ASSERT_EQ(svc->bodies().size(), ++n);
    EXPECT_EQ(svc->bodies().back(), std::string(c.sent) + "\n");
  }
  struct Bad { const char* method; std::optional<std::string> params; const char* error; };
  const Bad bad[] = {
      {"pos", R"({"secret":"s","colour":"red"})", "pos takes its parameters by position, and colour is not one of them"},
      {"pos", R"({"keys":["status"]})", "pos takes its parameters by position: secret (1) must be given before keys can be"},
      {"pos", R"({"secret":"s","keys":[]})", "pos takes its parameters by position: gid (2) must be given before keys can be"},
      {"req", R"({"b":"x"})", "req needs its parameter a (1 by position)"},
      {"req", std::nullopt, "req needs its parameter a (1 by position)"},
      {"req", "[]", "req needs its parameter a (1 by position); 0 given"},
      {"req", "5", "params must be a list (by position) or an object (by name), not number"},
      {"named", "\"x\"", "params must be a list (by position) or an object (by name), not string"},
  };
  for (const auto& b : bad) {
    auto got = m.ExecuteRPC(Call("svc", b.method, path, b.params));
    ASSERT_FALSE(got) << b.error;
    EXPECT_EQ(got.error().text(), b.error);
    EXPECT_EQ(got.error().code(), 400);
  }
  EXPECT_EQ(svc->bodies().size(), n);  // nothing sent
}

// ---- what answers say ------------------------------------------------------------------

TEST(InterpretAnswer, ResultsErrorsBatchesAndFailures) {
  struct Case { std::string answer; std::string want; bool notification = false; };
  const std::string deep = std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']');
  const Case cases[] = {
      {R"({"id":1,"result":[1,2.5,"x"]})", R"(result: [1,2.5,"x"])"},
      // Numbers as the service wrote them.
      {R"({"id":1.0,"result":18446744073709551615})", "result: 18446744073709551615"},
      {R"({"id":1,"result":{"a":12345678901234567890,"b":1e400,"c":-0,"d":9007199254740993}})",
       R"(result: {"a":12345678901234567890,"b":1e400,"c":-0,"d":9007199254740993})"},
      {R"({"id":1,"result":null})", "result: null"},
      // "error":null is no error.
      {R"({"id":1,"error":null,"result":1})", "result: 1"},
      {R"({"id":1,"error":null})", "failed: the answer has neither a result nor an error"},
      {R"({"jsonrpc":"2.0","id":1})", "failed: the answer has neither a result nor an error"},
      // The error object itself, exact.
      {R"({"id":1,"error":{"code":-32001,"message":"no","data":{"n":12345678901234567890}}})",
       R"(error: {"code":-32001,"message":"no","data":{"n":12345678901234567890}})"},
      // An error about a request the service could not read has a null id.
      {R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})", R"(error: {"code":-32700,"message":"Parse error"})"},
      {R"({"error":"plain"})", R"(error: "plain")"},
      // The answer's id must be the request's.
      {R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})", "failed: the answer's id 7 is not the request's id 1"},
      {R"({"jsonrpc":"2.0","id":"1","result":1})", R"(failed: the answer's id "1" is not the request's id 1)"},
      {R"({"result":1})", "failed: the answer's id (none) is not the request's id 1"},
      {R"({"id":2,"error":{"code":1}})", "failed: the answer's id 2 is not the request's id 1"},
      // A batch: each element is shown by the page.
      {R"([{"jsonrpc":"2.0","id":1,"result":"a"},{"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"Unauthorized"}}])",
       R"(batch: [{"jsonrpc":"2.0","id":1,"result":"a"},{"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"Unauthorized"}}])"},
      {"[1,2]", "failed: the answer is a list that is not a batch of JSON-RPC responses"},
      {"5", "failed: the answer is not a JSON-RPC response but a number"},
      {"\"text\"", "failed: the answer is not a JSON-RPC response but a string"},
      {"null", "failed: the answer is not a JSON-RPC response but a null"},
      {R"({"id":1,"result":1} trailing)", "failed: failed to parse response: invalid character 't' after top-level value at line 1 column 21"},
      {"{", "failed: failed to parse response: unexpected end of JSON input at line 1 column 2"},
      {"", "failed: the service answered nothing"},
      {"[" + std::string(20000, '[') + std::string(20001, ']'), "failed: failed to parse response: exceeded max depth at line 1 column 1001"},
      {R"({"id":1,"result":)" + deep + "}", "result: " + deep},
      // Notifications: nothing back, or an error.
      {"", "notification", true},
      {R"({"id":null,"error":{"code":-32601}})", R"(error: {"code":-32601})", true},
      {R"({"id":null,"result":1})", "notification", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(InterpretAnswer(c.answer, c.notification)), c.want) << c.answer.substr(0, 100);
}

// ---- the Unix socket transport --------------------------------------------------

TEST(ExecuteUnixSocket, SendsOneLineAndReadsOneValue) {
  std::string path = SocketPath("ok");
  auto svc = ScriptedService::Unix(path, Answer(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"));
  ASSERT_TRUE(svc);
  OpenRPCManager m(openrpc::NewORPCManager(), AnyTarget());
  auto got = m.ExecuteRPC(Call("any", "svc.check", path, R"({"n":9007199254740993,"s":"x"})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Shown(*got), R"(result: {"ok":true})");
  EXPECT_EQ(got->via, "unix");
  ASSERT_EQ(svc->bodies().size(), 1u);
  EXPECT_EQ(svc->bodies()[0], R"({"id":1,"jsonrpc":"2.0","method":"svc.check","params":{"n":9007199254740993,"s":"x"}})" "\n");
}

// A service that reads a line, answers with a line and keeps the
// connection open for the next request: the answer is taken as soon as it
// is whole.
TEST(ExecuteUnixSocket, LineDelimitedServiceThatKeepsTheConnection) {
  std::string path = SocketPath("lines");
  ::unlink(path.c_str());
  auto listener = netio::Listen("unix", path);
  ASSERT_TRUE(listener) << listener.error().text();
  std::string got_line;
  std::thread service([&] {
    auto conn = netio::Accept(*listener, nullptr);
    if (!conn) return;
    std::string in;
    char buf[4096];
    while (in.find('\n') == std::string::npos) {
      auto n = netio::ReadSome(conn->fd(), buf, sizeof buf);
      if (!n || *n == 0) return;
      in.append(buf, *n);
    }
    got_line = in.substr(0, in.find('\n'));
    (void)netio::WriteFull(conn->fd(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":12345678901234567890}\n");
    // Held open until the client goes.
    while (true) {
      auto n = netio::ReadSome(conn->fd(), buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto got = executeUnixSocketRPC(path, R"({"id":1,"jsonrpc":"2.0","method":"m"})", false, AnyTarget());
  auto took = std::chrono::steady_clock::now() - start;
  service.join();
  EXPECT_EQ(Shown(got), "result: 12345678901234567890");
  EXPECT_EQ(got_line, R"({"id":1,"jsonrpc":"2.0","method":"m"})");
  EXPECT_LT(took, 5s);  // not the whole time limit
  ::unlink(path.c_str());
}

TEST(ExecuteUnixSocket, ConnectFailuresAndTimeouts) {
  std::string path = SocketPath("absent");
  ::unlink(path.c_str());
  EXPECT_EQ(Shown(executeUnixSocketRPC(path, "{}", false)),
            "failed: failed to connect to socket " + path + ": dial unix " + path + ": connect: No such file or directory");
  // A plain file where the socket should be refuses the connection.
  std::ofstream(path) << "x";
  EXPECT_EQ(Shown(executeUnixSocketRPC(path, "{}", false)),
            "failed: failed to connect to socket " + path + ": dial unix " + path + ": connect: Connection refused");
  ::unlink(path.c_str());

  // Half an answer, then nothing.
  std::string open_path = SocketPath("open");
  auto svc = ScriptedService::Unix(open_path, Answer(R"({"id":1,"result":)", /*close=*/false));
  ASSERT_TRUE(svc);
  CallOptions quick = AnyTarget();
  quick.limit = 300ms;
  EXPECT_EQ(Shown(executeUnixSocketRPC(open_path, R"({"id":1})", false, quick)),
            "failed: failed to read response: read unix ->" + open_path + ": i/o timeout");
  // Closed in the middle of the answer.
  std::string cut_path = SocketPath("cut");
  auto cut = ScriptedService::Unix(cut_path, Answer(R"({"id":1,"result":[1,)"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(Shown(executeUnixSocketRPC(cut_path, R"({"id":1})", false, quick)),
            "failed: failed to parse response: the service closed the connection in the middle of its answer");
  // A bare number answer, ended by the close.
  std::string num_path = SocketPath("num");
  auto num = ScriptedService::Unix(num_path, Answer("5"));
  ASSERT_TRUE(num);
  EXPECT_EQ(Shown(executeUnixSocketRPC(num_path, R"({"id":1})", false, quick)),
            "failed: the answer is not a JSON-RPC response but a number");
  // An answer over the cap.
  std::string big_path = SocketPath("big");
  auto big = ScriptedService::Unix(big_path, Answer(R"({"id":1,"result":")" + std::string(5000, 'x') + "\"}"));
  ASSERT_TRUE(big);
  CallOptions small = AnyTarget();
  small.max_answer = 1000;
  EXPECT_EQ(Shown(executeUnixSocketRPC(big_path, R"({"id":1})", false, small)),
            "failed: failed to read response: read unix ->" + big_path + ": response larger than 1000 bytes");
}

// A notification goes without an id and is shown as sent.
TEST(ExecuteUnixSocket, NotificationsAreSentWithoutAnID) {
  std::string dir = TempDir("orpc-notify");
  std::ofstream(dir + "/svc.json") << R"({"methods":[{"name":"poke","params":[{"name":"n"}]}]})";
  openrpc::ORPCManager docs;
  ASSERT_TRUE(docs.LoadSpecs(dir));
  OpenRPCManager m(std::move(docs), AnyTarget());
  std::string path = SocketPath("notify");
  auto svc = ScriptedService::Unix(path, Answer(""));
  ASSERT_TRUE(svc);
  auto got = m.ExecuteRPC(Call("svc", "poke", path, R"({"n":1})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Shown(*got), "notification");
  for (int i = 0; i < 100 && svc->bodies().empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(svc->bodies().size(), 1u);
  EXPECT_EQ(svc->bodies()[0], R"({"jsonrpc":"2.0","method":"poke","params":{"n":1}})" "\n");
}

// ---- the HTTP transport --------------------------------------------------------

TEST(ExecuteHTTP, PostsJSONAndReadsTheAnswer) {
  auto svc = ScriptedService::HTTP(Answer(R"({"jsonrpc":"2.0","id":1,"result":{"sum":3}}
)"));
  ASSERT_TRUE(svc);
  OpenRPCManager m(openrpc::NewORPCManager(), AnyTarget());
  auto got = m.ExecuteRPC(Call("demo", "add", svc->url(), R"({"a":1,"b":2})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Shown(*got), R"(result: {"sum":3})");
  EXPECT_EQ(got->http_status, 200);
  EXPECT_EQ(got->http_status_text, "200 OK");
  ASSERT_EQ(svc->bodies().size(), 1u);
  EXPECT_EQ(svc->bodies()[0], R"({"id":1,"jsonrpc":"2.0","method":"add","params":{"a":1,"b":2}})");
  const std::string head = svc->heads()[0];
  EXPECT_EQ(head.rfind("POST /rpc HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/json"), std::string::npos) << head;
}

// A JSON-RPC response counts at any status (services answer errors with
// 400 and 500), and the status stays beside it; anything else at a status
// other than 2xx shows the status and the start of the body.
TEST(ExecuteHTTP, StatusesAndBodies) {
  struct Case { std::string status, body; std::string want; int code; };
  const std::string big(10000, 'x');
  const Case cases[] = {
      {"400 Bad Request", R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})",
       R"(error: {"code":1,"message":"Unauthorized"})", 400},
      {"200 OK", R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})",
       R"(error: {"code":1,"message":"Unauthorized"})", 200},
      {"500 Internal Server Error", R"({"jsonrpc":"2.0","id":1,"result":1})", "result: 1", 500},
      {"200 OK", R"([{"jsonrpc":"2.0","id":1,"result":1}])", R"(batch: [{"jsonrpc":"2.0","id":1,"result":1}])", 200},
      {"404 Nothing Here", "no such path", "failed: HTTP error: 404 Nothing Here: no such path", 404},
      {"503 Service Unavailable", "", "failed: HTTP error: 503 Service Unavailable", 503},
      {"502 Bad Gateway", big, "failed: HTTP error: 502 Bad Gateway: " + std::string(4096, 'x') + "... (10000 bytes in all)", 502},
      {"200 OK", R"({"id":9,"result":1})", "failed: the answer's id 9 is not the request's id 1", 200},
      {"200 OK", "not json", "failed: failed to parse response: invalid character 'n' in literal null at line 1 column 1", 200},
      {"200 OK", "", "failed: the service answered nothing", 200},
      {"204 No Content", "", "failed: the service answered nothing (HTTP 204 No Content)", 204},
  };
  http::Client client;
  for (const auto& c : cases) {
    auto svc = ScriptedService::HTTP(Answer(c.body, true, c.status));
    ASSERT_TRUE(svc);
    auto got = executeHTTPRPC(client, svc->url(), "{}", false, AnyTarget());
    EXPECT_EQ(Shown(got), c.want) << c.status << " " << c.body.substr(0, 100);
    EXPECT_EQ(got.http_status, c.code);
  }
  // A notification's empty answer, 204 or 200, is success.
  for (const char* status : {"204 No Content", "200 OK", "202 Accepted"}) {
    auto svc = ScriptedService::HTTP(Answer("", true, status));
    ASSERT_TRUE(svc);
    EXPECT_EQ(Shown(executeHTTPRPC(client, svc->url(), "{}", true, AnyTarget())), "notification") << status;
  }
}

// A redirect to the same scheme, host and port is followed once, with the
// same request; others are answers of their own.
TEST(ExecuteHTTP, RedirectsWithinTheSameHostFollowedOnce) {
  http::Client client;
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
  auto got = executeHTTPRPC(client, svc->url(), R"({"id":1})", false);
  EXPECT_EQ(Shown(got), "failed: HTTP error: 307 Temporary Redirect");
  ASSERT_EQ(svc->heads().size(), 2u);
  EXPECT_EQ(svc->heads()[1].rfind("POST /jsonrpc HTTP/1.1\r\n", 0), 0u) << svc->heads()[1];
  EXPECT_EQ(svc->bodies()[1], R"({"id":1})");
  // Another port is another host: not followed.
  hops = 1;
  got = executeHTTPRPC(client, svc->url(), R"({"id":1})", false);
  EXPECT_EQ(Shown(got), "failed: HTTP error: 307 Temporary Redirect");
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
  got = executeHTTPRPC(client, both->url(), R"({"id":1})", false);
  EXPECT_EQ(Shown(got), R"(result: "here")");
  EXPECT_EQ(both->heads()[1].rfind("POST /v2/rpc HTTP/1.1\r\n", 0), 0u) << both->heads()[1];
}

TEST(ExecuteHTTP, UnreachableMalformedAndSlow) {
  http::Client client;
  int port = ::vorn::testing::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rpc";
  auto got = executeHTTPRPC(client, url, "{}", false);
  EXPECT_EQ(Shown(got).rfind("failed: failed to send HTTP request: Post \"" + url + "\": ", 0), 0u) << Shown(got);

  got = executeHTTPRPC(client, "http://127.0.0.1/%zz", "{}", false);
  EXPECT_EQ(Shown(got).rfind("failed: failed to create HTTP request: ", 0), 0u) << Shown(got);

  // A password in the URL stays out of the error text (it reaches the log).
  url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/rpc";
  got = executeHTTPRPC(client, url, "{}", false);
  EXPECT_EQ(got.failure.find("secret"), std::string::npos) << got.failure;
  EXPECT_NE(got.failure.find("Post \"http://user:xxxxx@127.0.0.1:"), std::string::npos) << got.failure;

  auto slow = ScriptedService::HTTP([](const std::string&) {
    std::this_thread::sleep_for(1s);
    return Reply{R"({"result":1})"};
  });
  ASSERT_TRUE(slow);
  CallOptions quick;
  quick.limit = 200ms;
  got = executeHTTPRPC(client, slow->url(), "{}", false, quick);
  EXPECT_EQ(got.failure.rfind("failed to send HTTP request: ", 0), 0u) << got.failure;
  EXPECT_NE(got.failure.find("timeout"), std::string::npos) << got.failure;
}

// ---- where calls may go ------------------------------------------------------------

TEST(CheckTarget, DocumentServersAllowListAndOwnSockets) {
  auto spec = om::DecodeOpenRPCSpec(R"({"servers":[{"url":"http://127.0.0.1:6800/jsonrpc"},{"url":"/tmp/svc.sock"},
      {"url":"http://{host}:9100/"}],"methods":[{"name":"m","servers":[{"url":"https://api.example/v1"}]}]})");
  ASSERT_TRUE(spec) << spec.error().text();
  CallOptions none;
  none.own = {"/tmp/redis.sock", ":6378", ":9002"};
  CallOptions listed = none;
  listed.allow = {"http://localhost:7000/", "/run/svcs/", "/tmp/redis.sock", "https://Host.example:8443/rpc"};
  CallOptions any = none;
  any.allow = {"*"};
  struct Case { std::string target; const CallOptions* options; bool ok; };
  const Case cases[] = {
      {"http://127.0.0.1:6800/jsonrpc", &none, true},
      {"HTTP://127.0.0.1:6800/jsonrpc", &none, true},
      {"http://127.0.0.1:6800/jsonrpc/more", &none, true},
      {"http://127.0.0.1:6800/jsonrpcx", &none, false},
      {"http://127.0.0.1:68001/jsonrpc", &none, false},
      {"/tmp/svc.sock", &none, true},
      {"/tmp/svc.sock2", &none, false},
      {"http://anything:9100/x", &none, false},  // a variable: the part before it must match
      {"http://127.0.0.1:9100/x", &none, false},
      {"https://api.example/v1/call", &none, true},  // a method's servers count
      {"http://10.0.0.1/", &none, false},
      {"/etc/passwd", &none, false},
      {"/tmp/redis.sock", &none, false},
      {"http://localhost:7000/rpc", &listed, true},
      {"http://localhost:70001/rpc", &listed, false},
      {"/run/svcs/a.sock", &listed, true},
      {"/run/svcs/../../etc/x", &listed, false},
      {"/tmp/redis.sock", &listed, true},  // listed exactly
      {"https://host.example:8443/rpc", &listed, true},
      {"http://10.0.0.1/", &any, true},
      {"/tmp/other.sock", &any, true},
      {"/tmp/redis.sock", &any, false},  // the agent's own: only when listed
      {"http://127.0.0.1:6378/", &any, false},
      {"http://localhost:9002/api/rpcui/execute", &any, false},
      {"http://10.0.0.1:6378/", &any, true},  // another machine's port
      {"ftp://x/", &any, false},
      {"relative.sock", &any, false},
  };
  for (const auto& c : cases) {
    auto st = CheckTarget(c.target, &*spec, *c.options);
    EXPECT_EQ(bool(st), c.ok) << c.target << (st ? "" : ": " + st.error().text());
    if (!st) {
      EXPECT_TRUE(st.error().code() == 403 || st.error().code() == 400) << c.target;
    }
  }
  auto st = CheckTarget("http://10.0.0.1/", &*spec, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "http://10.0.0.1/ is not among the document's servers or the allowed targets (-rpc-allow, RPC_ALLOW)");
  // A call to a target not allowed is refused before anything is sent.
  std::string path = SocketPath("refused");
  auto svc = ScriptedService::Unix(path, Answer(R"({"id":1,"result":1})"));
  ASSERT_TRUE(svc);
  OpenRPCManager m(openrpc::NewORPCManager(), none);
  auto got = m.ExecuteRPC(Call("s", "m", path));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), 403);
  EXPECT_TRUE(svc->bodies().empty());
}

// HTTP targets' connections are kept and reused.
TEST(ExecuteHTTP, ConnectionsAreReused) {
  std::atomic<int> accepted{0};
  http::ServerOptions so;
  so.address = "127.0.0.1:0";
  http::Server server(so, [&](http::Request& req, http::ResponseWriter& w) {
    (void)http::ReadAll(*req.body, 1 << 20);
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"jsonrpc":"2.0","id":1,"result":"k"})");
  });
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  http::Client client;
  const std::string url = "http://" + server.address() + "/rpc";
  for (int i = 0; i < 5; i++) EXPECT_EQ(Shown(executeHTTPRPC(client, url, "{}", false)), R"(result: "k")");
  EXPECT_EQ(client.idle(), 1u);  // one connection carried every call
  server.Stop();
  serving.join();
  (void)accepted;
}
}  // namespace
}  // namespace vorn::ui::models
