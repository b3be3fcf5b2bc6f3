/*
 * Probes the enabled services one after another and turns the outcomes into printed lines and an
 * exit status. RunCheck takes each address from the configuration, PingRedis, GetHTTP or a bare
 * dial tries it, and the resulting Status goes to the report lambda, which prints it and clears
 * the shared flag on failure. A failed probe does not end the run, so later services still get
 * their lines.
 */
#include "cmd/vornagent/check.h"

#include <sys/stat.h>

#include <chrono>
#include <string>

#include <fmt/core.h>

#include "pkg/http/client.h"
#include "pkg/netio/netio.h"
#include "pkg/servers/redisserver/server.h"
#include "pkg/servers/vornagent/redis_job_manager.h"

namespace vorn::vornagent {

namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 2s;  // for each service

// PING over network/address: any RESP status or error line is an answer
// (-NOAUTH from a server with a password is one too).
Status PingRedis(std::string_view network, const std::string& address) {
  auto s = netio::Dial(network, address, kLimit);
  if (!s) return std::unexpected(s.error());
  // The dial has its own 2 s; the write and all reads share this second 2 s, so one probe can take
  // about 4 s, and a server that trickles bytes cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  if (auto st = netio::WriteFullBefore(s->fd(), "*1\r\n$4\r\nPING\r\n", deadline); !st) return st;
  std::string reply;
  char buf[256];
  // The status line may arrive in pieces, so reading goes on until its CRLF is in.
  while (reply.find("\r\n") == std::string::npos) {
    auto n = netio::ReadSomeBefore(s->fd(), buf, sizeof buf, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail("connection closed without an answer");
    reply.append(buf, *n);
  }
  // The loop ends only once a CRLF is present, so reply[0] exists.
  if (reply[0] != '+' && reply[0] != '-')
    return Failf("unexpected answer {:?}", reply.substr(0, reply.find("\r\n")));
  return Ok();
}

// A listener's address for a client on this machine: the wildcard
// addresses become loopback.
std::string LocalHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  // The brackets keep the address apart from the port joined on later, as in "[::1]:80".
  if (host == "::" || host == "[::]") return "[::1]";
  return host;
}

// Ok means that an answer came, whatever its status code; the caller judges that. On failure
// status and body keep their old values.
Status GetHTTP(const std::string& method, const std::string& url, int* status, std::string* body) {
  auto req = http::NewRequest(method, url, "");
  if (!req) return std::unexpected(req.error());
  auto resp = http::Do(*req, kLimit, 1 << 20);
  if (!resp) return std::unexpected(resp.error());
  *status = resp->status_code;
  *body = resp->body;
  return Ok();
}

}  // namespace

int RunCheck(const Config& config, std::FILE* out) {
  bool all = true;
  // The flag only ever goes from true to false, so one failure decides the exit status even when
  // later services are up.
  auto report = [&](std::string_view service, const std::string& address, const Status& st) {
    if (!st) all = false;
    fmt::print(out, "{:<14} {:<36} {}\n", service, address,
               st ? std::string("up") : "down: " + st.error().text());
  };

  if (config.EnableRedis) {
    // With a TCP port set, Redis gets two lines, and both listeners must answer.
    if (config.Redis.TCPPort != 0) {
      std::string addr = fmt::format("127.0.0.1:{}", config.Redis.TCPPort);
      report("Redis server", addr, PingRedis("tcp", addr));
    }
    std::string path = config.Redis.UnixSocketPath.empty() ? redisserver::kDefaultUnixSocketPath
                                                           : config.Redis.UnixSocketPath;
    report("Redis server", "unix:" + path, PingRedis("unix", path));
  }
  if (config.EnableWebDAV) {
    const auto& dav = config.WebDAV.Config;
    std::string addr = fmt::format("{}:{}", LocalHost(dav.Host), dav.TCPPort);
    Status st;
    if (dav.UseHTTPS) {
      auto s = netio::Dial("tcp", addr, kLimit);
      st = s ? Ok() : Status(std::unexpected(s.error()));
    } else {
      int status = 0;
      std::string body;
      st = GetHTTP("OPTIONS", "http://" + addr + "/", &status, &body);
    }
    report("WebDAV server", (dav.UseHTTPS ? "https://" : "http://") + addr, st);
  }
  if (config.EnableUI) {
    std::string url = "http://127.0.0.1:" + config.UI.Port + "/healthz";
    int status = 0;
    std::string body;
    Status st = GetHTTP("GET", url, &status, &body);
    // Tested only after a completed exchange, so a connection error keeps its own text.
    if (st && (status != 200 || body != "ok"))
      st = Failf("/healthz answered {} {:?}", status, body.substr(0, 80));
    report("UI server", url, st);
  }
  if (config.EnableJobs) {
    // The manager has no listener of its own: what it needs is checked.
    std::string addr = fmt::format("127.0.0.1:{}", config.Redis.TCPPort);
    struct stat sb {};
    Status st = ::stat(config.Jobs.KestDBPath.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)
                    ? PingRedis("tcp", addr)
                    : Failf("no store directory {}", config.Jobs.KestDBPath);
    if (!st && config.Redis.UnixSocketPath.size() && PingRedis("unix", config.Redis.UnixSocketPath))
      st = Ok();
    if (!config.Jobs.RedisURL.empty()) {
      // -jobs-redis: the queues are on that server (its password not shown).
      addr = RedactRedisURL(config.Jobs.RedisURL);
      // A URL that does not parse replaces any earlier result, so the line shows the parse error.
      auto o = ParseRedisURL(config.Jobs.RedisURL);
      if (!o) st = std::unexpected(o.error());
      else if (st) st = PingRedis(o->network, o->address);
    }
    report("Job manager", "queues at " + addr, st);
  }
  std::fflush(out);
  return all ? 0 : 1;
}

}  // namespace vorn::vornagent
