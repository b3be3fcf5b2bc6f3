// The console application's settings record.
#pragma once

#include <string>
#include <vector>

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
};

}  // namespace vorn::ui
