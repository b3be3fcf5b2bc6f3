// The start frame, the stop in reverse order, and the Redis start step.
#include "pkg/servers/vornagent/factory.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ranges>

#include "pkg/common/log.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::vornagent {

ServerFactory::ServerFactory(Config config) : config_(std::move(config)) {}

ServerFactory::~ServerFactory() { Stop(); }

Status ServerFactory::Start() {
  Logf("Starting VornAgent ServerFactory...");
  struct Step {
    bool enabled;
    Status (ServerFactory::*start)();
    const char* failure;
  };
  const Step steps[] = {
      {config_.EnableRedis, &ServerFactory::startRedisServer, "failed to start Redis server"},
      {config_.EnableWebDAV, &ServerFactory::startWebDAVServer, "failed to start WebDAV server"},
      {config_.EnableUI, &ServerFactory::startUIServer, "failed to start UI server"},
      {config_.EnableJobs, &ServerFactory::startJobManager, "failed to start job manager"},
  };
  for (const Step& step : steps) {
    if (!step.enabled) continue;
    if (cancelled_) return Fail("the start was cancelled");
    if (auto st = (this->*step.start)(); !st) return Wrap(step.failure, st.error());
  }
  if (cancelled_) return Fail("the start was cancelled");
  return Ok();
}

Status ServerFactory::startService(std::unique_ptr<Service> service) {
  if (auto st = service->Start(); !st) return st;
  std::lock_guard lock(mu_);
  services_.push_back(std::move(service));
  return Ok();
}

void ServerFactory::Stop() {
  std::lock_guard lock(mu_);
  // No service takes new work while the others finish theirs: the console
  // and WebDAV listeners are closed before the job in hand is waited for.
  if (!services_.empty()) Logf("Closing the listeners and taking no new jobs...");
  for (auto& service : std::views::reverse(services_)) service->StopAccepting();
  for (auto& service : std::views::reverse(services_)) {
    Logf("Stopping {}...", service->Name());
    service->Stop();
    service->Wait();
    service.reset();  // releases what it held before the next one stops
  }
  services_.clear();
}

// ---- Redis-compatible server ---------------------------------------------

namespace {

// The identity of the file at a path, or all zeros when there is none. The
// change time is part of it: a file removed and made again may get the same
// inode number at once.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileID&) const = default;
  bool exists() const { return ino != 0; }
};
FileID IdentifyFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return {};
  return {st.st_dev, st.st_ino, int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

class RedisService : public Service {
 public:
  explicit RedisService(redisserver::ServerConfig config) : config_(std::move(config)) {}

  std::string_view Name() const override { return "Redis server"; }

  Status Start() override {
    // Every listener binds, or the start fails: a port or socket path that
    // another server holds is not served by halves. The socket file is ours
    // to remove at stop only if binding put a new one in place.
    std::string path = config_.UnixSocketPath.empty() ? redisserver::kDefaultUnixSocketPath
                                                      : config_.UnixSocketPath;
    FileID before = IdentifyFile(path);
    auto server = redisserver::StartServer(config_);
    if (!server) return std::unexpected(server.error());
    server_ = std::move(*server);
    if (FileID after = IdentifyFile(path); after.exists() && !(after == before)) {
      socketPath_ = path;
      socketID_ = after;
    }
    return Ok();
  }

  void Stop() override {
    server_->Stop();
    // The socket file must not outlive the server: it would turn the next
    // start's bind away. Removed only while it is still the one bound here.
    if (!socketPath_.empty() && IdentifyFile(socketPath_) == socketID_) ::unlink(socketPath_.c_str());
  }

  void Wait() override {}

  // StopAccepting keeps the listeners open: the job manager, stopped after
  // it, may need a new connection to finish the job in hand.

  const std::shared_ptr<redisserver::Server>& server() const { return server_; }

 private:
  redisserver::ServerConfig config_;
  std::shared_ptr<redisserver::Server> server_;
  std::string socketPath_;  // the socket file this server bound, if any
  FileID socketID_;
};

}  // namespace

Status ServerFactory::startRedisServer() {
  LogService logService("redis");
  Logf("Starting Redis server...");
  redisserver::ServerConfig sc;
  sc.TCPPort = config_.Redis.TCPPort;
  sc.UnixSocketPath = config_.Redis.UnixSocketPath;
  sc.Password = config_.Redis.Password;
  sc.ProtectedMode = config_.Redis.ProtectedMode;
  sc.Dir = config_.Redis.Dir;
  sc.AppendOnly = config_.Redis.AppendOnly;
  sc.AppendFsync = config_.Redis.AppendFsync;
  sc.Save = config_.Redis.Save;
  // SHUTDOWN stops the agent as SIGTERM does.
  sc.OnShutdown = [] { ::kill(::getpid(), SIGTERM); };
  auto service = std::make_unique<RedisService>(sc);
  RedisService* redis = service.get();
  if (auto st = startService(std::move(service)); !st) return st;
  redisServer_ = redis->server();
  Logf("Redis server started on port {} and socket {}", config_.Redis.TCPPort,
       sc.UnixSocketPath.empty() ? redisserver::kDefaultUnixSocketPath : sc.UnixSocketPath);
  return Ok();
}

}  // namespace vorn::vornagent
