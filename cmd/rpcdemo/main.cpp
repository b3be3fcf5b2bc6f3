// rpcdemo: a small JSON-RPC 2.0 service to call from the OpenRPC console,
// described by pkg/openrpc/services/demo.json. It answers on a Unix socket
// (one request per connection, closed after the answer, as the console
// expects) and over HTTP (POST to any path).
//
//   rpcdemo -socket /tmp/vorn-rpcdemo.sock -http 127.0.0.1:9100
//
// Methods (parameters by name or by position):
//   ping()                      -> "pong"
//   echo(message)               -> message, any JSON value
//   add(a, b)                   -> a + b
//   divide(dividend, divisor)   -> dividend / divisor; error -32000 for 0
//   describe()                  -> the service's name and methods
//
// A batch (a list of requests) gets a list of answers.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "pkg/common/flags.h"
#include "pkg/common/json.h"
#include "pkg/common/log.h"
#include "pkg/http/http.h"
#include "pkg/netio/netio.h"

using namespace vorn;

namespace {

constexpr size_t kMaxRequest = 1 << 20;

Json ErrorReply(const Json& id, int code, std::string message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// A parameter by name (params an object) or by position (an array).
const Json* Param(const Json& params, const char* name, size_t position) {
  if (params.is_object()) {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
  }
  if (params.is_array() && position < params.size()) return &params[position];
  return nullptr;
}

// The answer to one request, or null for a notification (no id).
Json Call(const Json& req) {
  if (!req.is_object() || req.value("jsonrpc", Json()) != "2.0" || !req.contains("method") ||
      !req["method"].is_string())
    return ErrorReply(nullptr, -32600, "Invalid Request");
  const Json id = req.value("id", Json());
  const std::string method = req["method"].get<std::string>();
  const Json params = req.value("params", Json());
  if (!params.is_null() && !params.is_object() && !params.is_array())
    return ErrorReply(id, -32602, "Invalid params: params must be an object or an array");

  auto numbers = [&](const char* n1, const char* n2, double* x, double* y) {
    const Json* a = Param(params, n1, 0);
    const Json* b = Param(params, n2, 1);
    if (!a || !b || !a->is_number() || !b->is_number()) return false;
    *x = a->get<double>();
    *y = b->get<double>();
    return true;
  };

  Json result;
  if (method == "ping") {
    result = "pong";
  } else if (method == "echo") {
    const Json* m = Param(params, "message", 0);
    if (!m) return ErrorReply(id, -32602, "Invalid params: message is required");
    result = *m;
  } else if (method == "add") {
    double a, b;
    if (!numbers("a", "b", &a, &b)) return ErrorReply(id, -32602, "Invalid params: a and b must be numbers");
    result = a + b;
  } else if (method == "divide") {
    double a, b;
    if (!numbers("dividend", "divisor", &a, &b))
      return ErrorReply(id, -32602, "Invalid params: dividend and divisor must be numbers");
    if (b == 0) return ErrorReply(id, -32000, "division by zero");
    result = a / b;
    if (!std::isfinite(result.get<double>())) return ErrorReply(id, -32000, "result out of range");
  } else if (method == "describe") {
    result = {{"name", "rpcdemo"},
              {"methods", {"ping", "echo", "add", "divide", "describe"}}};
  } else {
    return ErrorReply(id, -32601, "Method not found: " + method);
  }
  if (!req.contains("id")) return nullptr;
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

// The answer text to one request text (empty for a notification).
std::string Answer(std::string_view text) {
  if (!CheckJSONDepth(text, 64)) return EncodeJSON(ErrorReply(nullptr, -32600, "Invalid Request"));
  auto parsed = ParseJSON(text);
  if (!parsed) return EncodeJSON(ErrorReply(nullptr, -32700, "Parse error"));
  Json req = Json::parse(parsed->dump());
  // A batch is answered with a batch: one answer per request that is not a
  // notification, nothing at all when every request is one. An empty batch
  // is one Invalid Request.
  if (req.is_array()) {
    if (req.empty()) return EncodeJSON(ErrorReply(nullptr, -32600, "Invalid Request"));
    Json replies = Json::array();
    for (const auto& one : req) {
      Json reply = Call(one);
      if (!reply.is_null()) replies.push_back(std::move(reply));
    }
    return replies.empty() ? "" : EncodeJSON(replies);
  }
  Json reply = Call(req);
  return reply.is_null() ? "" : EncodeJSON(reply);
}

// One connection on the Unix socket: the request ends where its JSON does.
void ServeUnixConn(netio::Socket conn) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string in;
  char buf[16 * 1024];
  while (in.size() < kMaxRequest && (in.empty() || !Json::accept(in))) {
    auto n = netio::ReadSomeBefore(conn.fd(), buf, sizeof buf, deadline);
    if (!n || *n == 0) break;
    in.append(buf, *n);
  }
  if (in.empty()) return;
  (void)netio::WriteFullBefore(conn.fd(), Answer(in), deadline);
}

void ServeUnix(const std::string& path) {
  ::unlink(path.c_str());
  auto l = netio::Listen("unix", path);
  if (!l) Fatalf("rpcdemo: {}", l.error());
  Logf("rpcdemo listening on unix {}", path);
  for (;;) {
    auto conn = netio::Accept(*l, nullptr);
    if (!conn) {
      Logf("rpcdemo: accept: {}", conn.error());
      continue;
    }
    std::thread(ServeUnixConn, std::move(*conn)).detach();
  }
}

void ServeHTTP(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    w.header().Set("Allow", "POST");
    http::ReplyError(w, "only POST carries JSON-RPC requests", 405);
    return;
  }
  auto body = http::ReadAll(*req.body, kMaxRequest);
  if (!body) {
    http::ReplyError(w, body.error().text(), 413);
    return;
  }
  std::string answer = Answer(*body);
  if (answer.empty()) {
    w.WriteHeader(204);
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(answer.size()));
  w.WriteHeader(200);
  (void)w.Write(answer);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  FlagSet flags("rpcdemo");
  std::string* socket = flags.String("socket", "/tmp/vorn-rpcdemo.sock",
                                     "Unix socket to serve on (empty: none)");
  std::string* address = flags.String("http", "127.0.0.1:9100",
                                      "host:port to serve HTTP on (empty: none)");
  flags.ParseOrExit(argc, argv);
  if (socket->empty() && address->empty()) Fatalf("rpcdemo: nothing to serve on");

  std::unique_ptr<http::Server> server;
  if (!address->empty()) {
    http::ServerOptions options;
    options.address = *address;
    options.read_timeout = std::chrono::seconds(10);
    options.write_timeout = std::chrono::seconds(10);
    server = std::make_unique<http::Server>(options, ServeHTTP);
    if (auto st = server->Listen(); !st) Fatalf("rpcdemo: {}", st.error());
    Logf("rpcdemo listening on http://{}/rpc", server->address());
  }
  if (!socket->empty()) {
    std::thread([path = *socket] { ServeUnix(path); }).detach();
  }
  if (server) {
    auto st = server->Serve();
    Fatalf("rpcdemo: {}", st.error());
  }
  for (;;) ::pause();
}
