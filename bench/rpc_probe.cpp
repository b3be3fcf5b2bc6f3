// rpc_probe: times JSON-RPC calls made directly to a service and through
// the console's POST /api/rpcui/execute, in the same run, taking turns in
// rounds; prints the median microseconds per call of each and their ratio.
// Both sides keep their connection alive (http::Client), as a browser does.
//
//   rpc_probe -console http://127.0.0.1:PORT -target http://127.0.0.1:9100/rpc
//             -spec demo -method ping [-params '[...]'] [-calls 2000] [-rounds 5]
//
// With -big PATH it serves a Unix socket at PATH whose one answer is a
// JSON-RPC result of about -big-mb megabytes, calls it once through the
// console, and prints the agent's peak memory (VmHWM of -pid) before and after.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "pkg/common/flags.h"
#include "pkg/common/json.h"
#include "pkg/http/client.h"
#include "pkg/netio/netio.h"

using namespace vorn;
using Clock = std::chrono::steady_clock;

namespace {

// The console's cookie and CSRF token, from its page.
struct Session {
  // origin is the console URL as given on the command line. It is both the prefix of the execute
  // URL and the Origin header, so it must carry no path of its own.
  std::string origin, cookie, token;
};

// Fetches the console's /rpcui page once and takes from it what Execute must send back: cookies
// from the headers, the token from the HTML. A failed request ends the program, so callers need no
// error check.
Session Open(http::Client& client, const std::string& console) {
  Session s;
  s.origin = console;
  auto req = http::NewRequest("GET", console + "/rpcui", "");
  auto r = client.Do(*req, std::chrono::seconds(10));
  if (!r) {
    fmt::print(stderr, "rpc_probe: {}\n", r.error().text());
    std::exit(1);
  }
  for (const auto& v : r->headers.Values("Set-Cookie")) {
    if (!s.cookie.empty()) s.cookie += "; ";
    // Keeps only the name=value part and drops the attributes: "sid=abc; Path=/; HttpOnly" gives
    // "sid=abc". A value without a semicolon is kept whole, since find then returns npos.
    s.cookie += v.substr(0, v.find(';'));
  }
  const std::string meta = "<meta name=\"csrf-token\" content=\"";
  size_t at = r->body.find(meta);
  if (at != std::string::npos) {
    at += meta.size();
    // The token runs from the end of the matched prefix to the next double quote, so content="abc"
    // gives abc.
    s.token = r->body.substr(at, r->body.find('"', at) - at);
  }
  return s;
}

// True only for a 200 answer; otherwise up to 300 bytes of the body, or the transport error, go to
// stderr. The body is moved into answer when the caller passes one, which spares a second copy of
// a large result.
bool Execute(http::Client& client, const Session& s, const std::string& body, std::string* answer = nullptr) {
  auto req = http::NewRequest("POST", s.origin + "/api/rpcui/execute", body);
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("Origin", s.origin);
  req->headers.Set("Cookie", s.cookie);
  req->headers.Set("X-CSRF-Token", s.token);
  auto r = client.Do(*req, std::chrono::seconds(30), 256 << 20);
  if (!r || r->status_code != 200) {
    fmt::print(stderr, "rpc_probe: console: {}\n", r ? r->body.substr(0, 300) : r.error().text());
    return false;
  }
  if (answer) *answer = std::move(r->body);
  return true;
}

// The baseline for Execute: the same kind of POST without session headers, also counted as good
// only with status 200.
bool Direct(http::Client& client, const std::string& target, const std::string& body) {
  auto req = http::NewRequest("POST", target, body);
  req->headers.Set("Content-Type", "application/json");
  auto r = client.Do(*req, std::chrono::seconds(30));
  if (!r || r->status_code != 200) {
    fmt::print(stderr, "rpc_probe: direct: {}\n", r ? r->status : r.error().text());
    return false;
  }
  return true;
}

// Takes a copy, so the caller's order stays. v must not be empty. With an even count it returns
// the upper middle value: of 4 values, index 2, the third smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// stoll skips the blanks after the colon and stops before the unit. Returns -1 when the process
// has no status file, as with the default -pid of 0.
int64_t PeakKB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("rpc_probe");
  std::string* console = flags.String("console", "", "the console's base URL");
  std::string* target = flags.String("target", "", "the service's URL");
  std::string* spec = flags.String("spec", "demo", "document");
  std::string* method = flags.String("method", "ping", "method");
  std::string* params = flags.String("params", "", "params as JSON text (empty: none)");
  int64_t* calls = flags.Int("calls", 2000, "calls per round and side");
  int64_t* rounds = flags.Int("rounds", 5, "rounds");
  std::string* big = flags.String("big", "", "serve a large answer on this Unix socket path");
  int64_t* big_mb = flags.Int("big-mb", 62, "size of the large answer in MB");
  int64_t* pid = flags.Int("pid", 0, "the agent's process id (for -big)");
  flags.ParseOrExit(argc, argv);

  http::Client client;
  Session s = Open(client, *console);

  if (!big->empty()) {
    std::string answer = R"({"jsonrpc":"2.0","id":1,"result":[)";
    // Each element ends in a comma, so that after the loop the last comma can be overwritten with
    // the closing bracket of the array.
    const std::string element = R"({"n":18446744073709551615,"s":"some text"},)";
    while (answer.size() < static_cast<size_t>(*big_mb) * 1000 * 1000) answer += element;
    answer.back() = ']';
    answer += "}\n";
    ::unlink(big->c_str());
    // Listening starts before the console is called, so its connection finds the socket already
    // there.
    auto l = netio::Listen("unix", *big);
    if (!l) {
      fmt::print(stderr, "rpc_probe: {}\n", l.error().text());
      return 1;
    }
    // Serves a single connection: one read for the request, then the whole answer. The thread uses
    // l and answer by reference, so it is joined before they go out of scope.
    std::thread server([&] {
      auto c = netio::Accept(*l, nullptr);
      if (!c) return;
      char buf[4096];
      (void)netio::ReadSome(c->fd(), buf, sizeof buf);
      (void)netio::WriteFull(c->fd(), answer);
    });
    // VmHWM is a high-water mark: the growth shows only memory beyond the earlier peak, not all
    // that the call used.
    const int64_t before = PeakKB(static_cast<int>(*pid));
    // The path goes into the JSON unescaped, so it must contain no quotes or backslashes.
    std::string body = R"({"spec":"none","method":"big","socketPath":")" + *big + "\"}";
    std::string got;
    auto t0 = Clock::now();
    bool ok = Execute(client, s, body, &got);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    server.join();
    ::unlink(big->c_str());
    const int64_t after = PeakKB(static_cast<int>(*pid));
    fmt::print("large answer: {} bytes from the service, {} bytes to the page in {} ms{}\n", answer.size(),
               got.size(), us / 1000, ok ? "" : " (FAILED)");
    fmt::print("agent peak memory (VmHWM): {:.1f} MB before, {:.1f} MB after, growth {:.1f} MB\n", before / 1024.0,
               after / 1024.0, (after - before) / 1024.0);
    return ok ? 0 : 1;
  }

  std::string call = EncodeJSON(Json{{"spec", *spec}, {"method", *method}, {"socketPath", *target}});
  std::string rpc = EncodeJSON(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", *method}});
  if (!params->empty()) {
    // Cuts the closing brace and appends the parameters as raw text: {"method":"ping"} with [1]
    // becomes {"method":"ping","params":[1]}. The flag must therefore hold valid JSON.
    call = call.substr(0, call.size() - 1) + ",\"params\":" + *params + "}";
    rpc = rpc.substr(0, rpc.size() - 1) + ",\"params\":" + *params + "}";
  }
  http::Client direct;
  // Warm both paths.
  for (int i = 0; i < 50; i++)
    if (!Execute(client, s, call) || !Direct(direct, *target, rpc)) return 1;
  std::vector<double> through, straight;
  for (int64_t r = 0; r < *rounds; r++) {
    auto t0 = Clock::now();
    for (int64_t i = 0; i < *calls; i++)
      if (!Direct(direct, *target, rpc)) return 1;
    // t1 both ends the direct batch and starts the console batch, so the two run back to back
    // within a round.
    auto t1 = Clock::now();
    for (int64_t i = 0; i < *calls; i++)
      if (!Execute(client, s, call)) return 1;
    auto t2 = Clock::now();
    // Mean time per call in this round: 2000 calls in 0.5 s give 250 us. The medians below are
    // taken over these round means, not over single calls.
    straight.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(*calls));
    through.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / static_cast<double>(*calls));
  }
  const double a = Median(through), b = Median(straight);
  fmt::print("{} {}: console {:.1f} us/call, direct {:.1f} us/call, ratio {:.2f} (medians of {} rounds of {})\n",
             *spec, *method, a, b, a / b, *rounds, *calls);
  return 0;
}
