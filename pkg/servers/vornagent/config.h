// Configuration records of the agent. They are plain values: built once at
// start from defaults, flags and environment, copied into the factory, and
// never changed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/servers/ui/app_config.h"
#include "pkg/servers/webdavserver/config.h"

namespace vorn::vornagent {

struct RedisConfig {
  int64_t TCPPort = 0;         // the server's port; the job manager dials it
  std::string UnixSocketPath;  // empty: the server's default path, and the
                               // job manager tries no Unix socket
};

struct WebDAVConfig {
  webdavserver::Config Config;
};

struct UIConfig {
  std::string Port;  // decimal text without a colon; listens on ":" + Port
  ui::AppConfig AppConfig;
};

struct JobsConfig {
  std::string KestDBPath;  // the job manager's store directory
  int64_t WorkerCount = 0;
  std::chrono::nanoseconds QueuePollInterval{0};
};

struct Config {
  RedisConfig Redis;
  WebDAVConfig WebDAV;
  UIConfig UI;
  JobsConfig Jobs;
  bool EnableRedis = false;
  bool EnableWebDAV = false;
  bool EnableUI = false;
  bool EnableJobs = false;
};

Config DefaultConfig();

}  // namespace vorn::vornagent
