// The agent's orchestrator: holds the effective configuration and starts the
// enabled services in a fixed order (Redis-compatible server, WebDAV server,
// web console, job manager), stopping at the first step that fails.
#pragma once

#include <atomic>
#include <memory>

#include "pkg/common/error.h"
#include "pkg/servers/vornagent/config.h"

namespace vorn::redisserver { class Server; }
namespace vorn::webdavserver { class Server; }
namespace vorn::ui { class App; }

namespace vorn::vornagent {

class JobManager;

// How the factory keeps the running console.
struct AppInstance {
  std::shared_ptr<ui::App> App;
  std::string Port;
};

class ServerFactory {
 public:
  // Holds a copy of config; starts nothing.
  explicit ServerFactory(Config config);
  ServerFactory(const ServerFactory&) = delete;
  ServerFactory& operator=(const ServerFactory&) = delete;

  // Runs the start step of each enabled service; call once.
  Status Start();

 private:
  Status startRedisServer();
  Status startWebDAVServer();  // factory_webdav.cpp
  Status startUIServer();      // factory_ui.cpp
  Status startJobManager();    // factory_jobs.cpp

  Config config_;
  std::shared_ptr<redisserver::Server> redisServer_;
  std::shared_ptr<webdavserver::Server> webdavServer_;
  std::shared_ptr<AppInstance> uiApp_;
  std::shared_ptr<JobManager> jobManager_;
  // Counts the WebDAV serving task and the console listening task; nothing
  // waits on it.
  std::atomic<int> wg_{0};
};

// New(config) of the design: a factory holding a copy of config.
inline std::unique_ptr<ServerFactory> New(Config config) {
  return std::make_unique<ServerFactory>(std::move(config));
}

}  // namespace vorn::vornagent
