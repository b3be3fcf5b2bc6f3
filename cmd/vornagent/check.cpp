#include "cmd/vornagent/check.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "pkg/http/client.h"
#include "pkg/netio/netio.h"
#include "pkg/servers/redisserver/server.h"
#include "pkg/servers/vornagent/redis_job_manager.h"

namespace vorn::vornagent {

namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 2s;  // for each service

// One RESP request on an open connection and its reply, whole: a status,
// error or integer line, a bulk string, or an array of bulk strings (what
// PING, AUTH and CONFIG GET answer).
Result<std::vector<std::string>> Exchange(int fd, const std::vector<std::string>& args,
                                          std::chrono::steady_clock::time_point deadline) {
  std::string req = fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) req += fmt::format("${}\r\n{}\r\n", a.size(), a);
  if (auto st = netio::WriteFullBefore(fd, req, deadline); !st) return std::unexpected(st.error());
  std::string in;
  size_t pos = 0;
  char buf[4096];
  auto line = [&]() -> Result<std::string> {
    for (;;) {
      if (size_t nl = in.find("\r\n", pos); nl != std::string::npos) {
        std::string l = in.substr(pos, nl - pos);
        pos = nl + 2;
        return l;
      }
      auto n = netio::ReadSomeBefore(fd, buf, sizeof buf, deadline);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return Fail("connection closed without an answer");
      in.append(buf, *n);
    }
  };
  auto first = line();
  if (!first) return std::unexpected(first.error());
  if (first->empty()) return Fail("empty answer");
  switch ((*first)[0]) {
    case '+': case '-': case ':': return std::vector<std::string>{*first};
    case '$': {
      if (*first == "$-1") return std::vector<std::string>{*first};
      auto value = line();  // values without a line break: all this asks for
      if (!value) return std::unexpected(value.error());
      return std::vector<std::string>{*first, *value};
    }
    case '*': {
      std::vector<std::string> out{*first};
      int64_t n = std::atoll(first->c_str() + 1);
      for (int64_t k = 0; k < n && k < 64; k++) {
        auto head = line();
        if (!head) return std::unexpected(head.error());
        auto value = line();
        if (!value) return std::unexpected(value.error());
        out.push_back(*value);
      }
      return out;
    }
  }
  return Failf("unexpected answer {:?}", first->substr(0, 80));
}

// Whether the server at network/address is the agent's own Redis server:
// it answers, and what it says of its own listeners (CONFIG GET port and
// unixsocket, after AUTH when there is a password) are the ones this
// configuration names. A server of somebody else's on the port or path is
// not the agent's, whatever it answers.
Status CheckRedis(std::string_view network, const std::string& address, const RedisConfig& redis) {
  auto s = netio::Dial(network, address, kLimit);
  if (!s) return std::unexpected(s.error());
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  if (!redis.Password.empty()) {
    auto r = Exchange(s->fd(), {"AUTH", redis.Password}, deadline);
    if (!r) return std::unexpected(r.error());
    if ((*r)[0] != "+OK") return Failf("AUTH answered {:?}", (*r)[0].substr(0, 80));
  }
  std::string want_socket =
      redis.UnixSocketPath.empty() ? redisserver::kDefaultUnixSocketPath : redis.UnixSocketPath;
  const std::pair<std::string, std::string> wants[] = {
      {"port", std::to_string(redis.TCPPort)}, {"unixsocket", want_socket}};
  for (const auto& [name, want] : wants) {
    auto r = Exchange(s->fd(), {"CONFIG", "GET", name}, deadline);
    if (!r) return std::unexpected(r.error());
    if ((*r)[0].starts_with("-")) return Failf("CONFIG GET {} answered {:?}", name, (*r)[0].substr(0, 80));
    std::string got = r->size() == 3 ? (*r)[2] : "";
    if (got != want)
      return Failf("another server answers here ({} is {:?}, not {:?})", name, got, want);
  }
  return Ok();
}

// PING over network/address: any RESP status or error line is an answer
// (-NOAUTH from a server with a password is one too). For a queue server
// that is not the agent's own.
Status PingRedis(std::string_view network, const std::string& address) {
  auto s = netio::Dial(network, address, kLimit);
  if (!s) return std::unexpected(s.error());
  auto r = Exchange(s->fd(), {"PING"}, std::chrono::steady_clock::now() + kLimit);
  if (!r) return std::unexpected(r.error());
  char c = (*r)[0][0];
  if (c != '+' && c != '-') return Failf("unexpected answer {:?}", (*r)[0].substr(0, 80));
  return Ok();
}

// A listener's address for a client on this machine: the wildcard
// addresses become loopback.
std::string LocalHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0" || host == "localhost") return "127.0.0.1";
  if (host == "::" || host == "[::]") return "[::1]";
  if (host.find(':') != std::string::npos && !host.starts_with("[")) return "[" + host + "]";
  return host;
}

// The Host a service answers: the first name of its configured list
// (-ui-hosts, -webdav-hosts), else the address dialled (loopback is on
// every default list).
std::string HostFor(std::string_view hosts, const std::string& addr) {
  std::string_view first = hosts.substr(0, hosts.find(','));
  while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
  while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
  if (first.empty() || first.find('*') != std::string_view::npos) return addr;
  return std::string(first) + addr.substr(addr.rfind(':'));
}

struct HTTPAnswer {
  int status = 0;
  bool dav = false;  // a Dav header came
  std::string body;
};

// One request over plain HTTP to addr with the Host given, the answer read
// until the server closes (Connection: close).
Result<HTTPAnswer> AskHTTP(const std::string& addr, std::string_view method, std::string_view path,
                           const std::string& host) {
  auto s = netio::Dial("tcp", addr, kLimit);
  if (!s) return std::unexpected(s.error());
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", method, path, host);
  if (auto st = netio::WriteFullBefore(s->fd(), req, deadline); !st) return std::unexpected(st.error());
  std::string in;
  char buf[4096];
  for (;;) {
    auto n = netio::ReadSomeBefore(s->fd(), buf, sizeof buf, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    in.append(buf, *n);
    if (in.size() > (1 << 20)) break;
  }
  size_t end = in.find("\r\n\r\n");
  if (!in.starts_with("HTTP/1.") || in.size() < 12 || end == std::string::npos)
    return Failf("not an HTTP answer: {:?}", in.substr(0, 40));
  HTTPAnswer a;
  a.status = std::atoi(in.c_str() + 9);
  std::string head = in.substr(0, end + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  a.dav = head.find("\r\ndav:") != std::string::npos;
  a.body = in.substr(end + 4);
  return a;
}

}  // namespace

int RunCheck(const Config& config, std::FILE* out) {
  bool all = true;
  auto report = [&](std::string_view service, const std::string& address, const Status& st) {
    if (!st) all = false;
    fmt::print(out, "{:<14} {:<36} {}\n", service, address,
               st ? std::string("up") : "down: " + st.error().text());
  };

  const RedisConfig& redis = config.Redis;
  const std::string socket =
      redis.UnixSocketPath.empty() ? redisserver::kDefaultUnixSocketPath : redis.UnixSocketPath;
  const std::string tcp = fmt::format("127.0.0.1:{}", redis.TCPPort);
  if (config.EnableRedis) {
    if (redis.TCPPort != 0) report("Redis server", tcp, CheckRedis("tcp", tcp, redis));
    report("Redis server", "unix:" + socket, CheckRedis("unix", socket, redis));
  }
  if (config.EnableWebDAV) {
    const auto& dav = config.WebDAV.Config;
    std::string addr = fmt::format("{}:{}", LocalHost(EffectiveBind(config.WebDAV.Bind, dav.UseAuth)), dav.TCPPort);
    Status st;
    if (dav.UseHTTPS) {
      auto s = netio::Dial("tcp", addr, kLimit);
      st = s ? Ok() : Status(std::unexpected(s.error()));
    } else {
      // A WebDAV server says so in its answer to OPTIONS (no login needed).
      auto a = AskHTTP(addr, "OPTIONS", "/", HostFor(dav.AllowedHosts, addr));
      if (!a) st = std::unexpected(a.error());
      else if (a->status != 200 || !a->dav)
        st = Failf("OPTIONS answered {} without a Dav header: not a WebDAV server", a->status);
    }
    report("WebDAV server", (dav.UseHTTPS ? "https://" : "http://") + addr, st);
  }
  if (config.EnableUI) {
    // The console binds every interface only with a login; 127.0.0.1 is
    // one of them.
    std::string addr = LocalHost(config.UI.Bind) + ":" + config.UI.Port;
    Status st;
    if (config.UI.AppConfig.HTTPS) {
      // Over HTTPS, as for WebDAV: a TCP connection (the certificate is the
      // agent's own).
      auto s = netio::Dial("tcp", addr, kLimit);
      st = s ? Ok() : Status(std::unexpected(s.error()));
    } else {
      auto a = AskHTTP(addr, "GET", "/healthz", HostFor(config.UI.AppConfig.Hosts, addr));
      if (!a) st = std::unexpected(a.error());
      else if (a->status != 200 || a->body != "ok")
        st = Failf("/healthz answered {} {:?}", a->status, a->body.substr(0, 80));
    }
    report("UI server", (config.UI.AppConfig.HTTPS ? "https://" : "http://") + addr + "/healthz", st);
  }
  if (config.EnableJobs) {
    // The manager has no listener of its own: what it needs is checked,
    // its store directory first, then its queue server.
    struct stat sb {};
    Status st = ::stat(config.Jobs.KestDBPath.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)
                    ? Ok()
                    : Failf("no store directory {}", config.Jobs.KestDBPath);
    std::string addr = tcp;
    if (!config.Jobs.RedisURL.empty()) {
      // -jobs-redis: the queues are on that server (its password not shown).
      addr = RedactRedisURL(config.Jobs.RedisURL);
      auto o = ParseRedisURL(config.Jobs.RedisURL);
      if (!o) st = std::unexpected(o.error());
      else if (st) st = PingRedis(o->network, o->address);
    } else if (st) {
      // The agent's own server, reached as the manager reaches it: the
      // Unix socket when one is named and answers, else TCP.
      st = redis.UnixSocketPath.empty() ? CheckRedis("tcp", tcp, redis) : Ok();
      if (!redis.UnixSocketPath.empty()) {
        st = CheckRedis("unix", redis.UnixSocketPath, redis);
        if (!st && CheckRedis("tcp", tcp, redis)) st = Ok();
        else addr = "unix:" + redis.UnixSocketPath;
      }
    }
    report("Job manager", "queues at " + addr, st);
  }
  std::fflush(out);
  return all ? 0 : 1;
}

}  // namespace vorn::vornagent
