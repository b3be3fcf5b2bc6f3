// The agent's orchestrator: holds the effective configuration, starts the
// enabled services in a fixed order (Redis-compatible server, WebDAV server,
// web console, job manager), stopping at the first step that fails, and
// stops the started ones in the reverse order.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/servers/vornagent/config.h"
#include "pkg/servers/vornagent/service.h"

namespace vorn::web { class App; }
namespace vorn::redisserver { class Server; }
namespace vorn::webdavserver { class Server; }

namespace vorn::vornagent {

class JobManager;  // job_manager.h

// Where the console finds the job manager while it runs.
struct JobsSlot {
  std::mutex mu;
  JobManager* manager = nullptr;
};

// How the factory keeps the running console.
struct AppInstance {
  std::shared_ptr<web::App> App;
  std::string Port;
};

class ServerFactory {
 public:
  // Holds a copy of config; starts nothing.
  explicit ServerFactory(Config config);
  ServerFactory(const ServerFactory&) = delete;
  ServerFactory& operator=(const ServerFactory&) = delete;
  // Stops whatever still runs.
  ~ServerFactory();

  // Runs the start step of each enabled service; call once. After a failed
  // step the services of the earlier steps still run until Stop.
  Status Start();
  // Asks a Start in progress (on another thread) to take no further step:
  // it returns an error at the end of the step in hand.
  void Cancel() { cancelled_ = true; }

  // Stops the started services in two steps: first none takes new work
  // (Service::StopAccepting: the console and WebDAV listeners close, no new
  // job is taken), then, the last started first, each one is stopped and
  // waited for before the next: the job manager finishes the job in hand
  // while the Redis server still answers, and requests in progress get
  // kStopGrace. Safe to call from another
  // thread than Start's once Start has returned, and more than once.
  void Stop();

 private:
  Status startRedisServer();   // factory.cpp
  Status startWebDAVServer();  // factory_webdav.cpp
  Status startUIServer();      // factory_ui.cpp
  Status startJobManager();    // factory_jobs.cpp

  // Starts service and, when it came up, keeps it for Stop.
  Status startService(std::unique_ptr<Service> service);

  Config config_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;  // guards services_ between Start, Stop and the destructor
  std::vector<std::unique_ptr<Service>> services_;  // in start order
  // The servers whose counters the console's dashboard reads.
  std::shared_ptr<redisserver::Server> redisServer_;
  std::shared_ptr<webdavserver::Server> webdavServer_;
  // The job manager while it runs, for the console's /metrics (it starts
  // after the console and stops before it).
  std::shared_ptr<JobsSlot> jobsSlot_ = std::make_shared<JobsSlot>();
};

// New(config): a factory holding a copy of config.
inline std::unique_ptr<ServerFactory> New(Config config) {
  return std::make_unique<ServerFactory>(std::move(config));
}

}  // namespace vorn::vornagent
