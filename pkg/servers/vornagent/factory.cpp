#include "pkg/servers/vornagent/factory.h"

#include "pkg/common/log.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::vornagent {

ServerFactory::ServerFactory(Config config) : config_(std::move(config)) {}

Status ServerFactory::Start() {
  Logf("Starting VornAgent ServerFactory...");
  if (config_.EnableRedis)
    if (auto st = startRedisServer(); !st)
      return Wrap("failed to start Redis server", st.error());
  if (config_.EnableWebDAV)
    if (auto st = startWebDAVServer(); !st)
      return Wrap("failed to start WebDAV server", st.error());
  if (config_.EnableUI)
    if (auto st = startUIServer(); !st)
      return Wrap("failed to start UI server", st.error());
  if (config_.EnableJobs)
    if (auto st = startJobManager(); !st)
      return Wrap("failed to start job manager", st.error());
  Logf("All servers started successfully");
  return Ok();
}

Status ServerFactory::startRedisServer() {
  Logf("Starting Redis server...");
  redisserver::ServerConfig sc;
  sc.TCPPort = config_.Redis.TCPPort;
  sc.UnixSocketPath = config_.Redis.UnixSocketPath;
  redisServer_ = redisserver::NewServer(sc);
  Logf("Redis server started on port {} and socket {}", config_.Redis.TCPPort,
       config_.Redis.UnixSocketPath);
  return Ok();
}

}  // namespace vorn::vornagent
