#include "pkg/servers/vornagent/config.h"

namespace vorn::vornagent {

Config DefaultConfig() {
  using namespace std::chrono_literals;
  Config c;
  c.Redis.TCPPort = 6379;
  c.Redis.UnixSocketPath = "";
  c.WebDAV.Config = webdavserver::DefaultConfig();
  c.UI.Port = "9001";
  c.Jobs.KestDBPath = "./data/kestdb";
  c.Jobs.WorkerCount = 5;
  c.Jobs.QueuePollInterval = 100ms;
  c.EnableRedis = c.EnableWebDAV = c.EnableUI = c.EnableJobs = true;
  return c;
}

}  // namespace vorn::vornagent
