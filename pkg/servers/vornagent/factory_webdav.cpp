// The factory's WebDAV start step: builds the server and serves it on a
// thread of its own; a failure to serve shows only in the log.
#include <thread>

#include "pkg/common/log.h"
#include "pkg/servers/vornagent/factory.h"
#include "pkg/servers/webdavserver/server.h"

namespace vorn::vornagent {

namespace {

class WebDAVService : public HTTPServerService {
 public:
  explicit WebDAVService(std::shared_ptr<webdavserver::Server> server)
      : server_(std::move(server)) {}

  std::string_view Name() const override { return "WebDAV server"; }

  Status Start() override {
    serving_ = std::thread([s = server_] {
      if (auto st = s->Start(); !st) Logf("WebDAV server error: {}", st.error());
    });
    return Ok();
  }

 protected:
  void Shutdown(std::chrono::milliseconds grace) override { server_->Shutdown(grace); }
  void StopNow() override { server_->Stop(); }

 private:
  std::shared_ptr<webdavserver::Server> server_;
};

}  // namespace

Status ServerFactory::startWebDAVServer() {
  Logf("Starting WebDAV server...");
  auto server = webdavserver::NewServer(config_.WebDAV.Config);
  if (!server) return Wrap("failed to create WebDAV server", server.error());
  // Logged before the serving thread exists, so that it always comes before
  // anything that thread logs (such as a port in use).
  Logf("WebDAV server started on port {}", config_.WebDAV.Config.TCPPort);
  webdavServer_ = *server;
  return startService(std::make_unique<WebDAVService>(*server));
}

}  // namespace vorn::vornagent
