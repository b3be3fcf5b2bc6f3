// The console application's settings record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/redisclient/client.h"

namespace vorn::ui {

// One service of the agent as the dashboard shows it.
struct ServiceInfo {
  std::string Name;    // "Redis server"
  bool Enabled = false;
  std::string Detail;  // "port 6378", "socket /tmp/redis.sock", ...
  std::string Link;    // a console page about it, or ""
};

struct AppConfig {
  // What the dashboard lists; the agent fills it in when it starts the
  // console. Nothing else reads it.
  std::vector<ServiceInfo> Services;

  // Where the pages' rows come from (-ui-data, UI_DATA): "sample", the
  // generated jobs and fixed processes, said so on every page; or "live",
  // this agent's jobs and this machine's processes.
  std::string Data = "sample";

  // For live jobs: the job manager's kestdb store (read, never written) and
  // the Redis server holding new and active jobs and the queues.
  std::string KestDBPath;
  redisclient::Options JobsRedis;
};

}  // namespace vorn::ui
