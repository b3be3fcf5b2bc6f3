// The web console's start step.
#include <thread>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/servers/ui/app.h"
#include "pkg/servers/vornagent/factory.h"

namespace vorn::vornagent {

namespace {

// What the dashboard shows of the agent's services.
std::vector<ui::ServiceInfo> ServiceList(const Config& c) {
  const auto& dav = c.WebDAV.Config;
  std::string socket = c.Redis.UnixSocketPath.empty() ? "/tmp/redis.sock" : c.Redis.UnixSocketPath;
  return {
      {"Redis-compatible server", c.EnableRedis,
       fmt::format("TCP port {}, Unix socket {}", c.Redis.TCPPort, socket), ""},
      {"WebDAV file server", c.EnableWebDAV,
       fmt::format("{} on port {}, serving {}", dav.UseHTTPS ? "HTTPS" : "HTTP", dav.TCPPort,
                   dav.FileSystem),
       ""},
      {"Web console", c.EnableUI, fmt::format("HTTP on port {}", c.UI.Port), "/"},
      {"Job manager", c.EnableJobs,
       fmt::format("{} workers, history in {}", c.Jobs.WorkerCount, c.Jobs.KestDBPath), "/jobs"},
  };
}

class UIService : public Service {
 public:
  explicit UIService(AppInstance instance) : instance_(std::move(instance)) {}

  std::string_view Name() const override { return "UI server"; }

  Status Start() override {
    listening_ = std::thread([app = instance_.App, port = instance_.Port] {
      std::string address = ":" + port;
      Logf("UI server listening on {}", address);
      if (auto st = app->Listen(address); !st) Logf("UI server error: {}", st.error());
    });
    return Ok();
  }

  // The console's listener cannot be ended yet: the thread is let go and
  // ends with the process.
  void Stop() override {}
  void Wait() override {
    if (listening_.joinable()) listening_.detach();
  }

 private:
  AppInstance instance_;
  std::thread listening_;
};

}  // namespace

Status ServerFactory::startUIServer() {
  Logf("Starting UI server...");
  ui::AppConfig appConfig = config_.UI.AppConfig;
  appConfig.Services = ServiceList(config_);
  std::shared_ptr<ui::App> app = ui::NewApp(appConfig);
  return startService(std::make_unique<UIService>(AppInstance{app, config_.UI.Port}));
}

}  // namespace vorn::vornagent
