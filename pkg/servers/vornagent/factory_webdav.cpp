// The factory's WebDAV start step: builds the server and serves it on a
// thread of its own; a failure to serve shows only in the log.
#include <thread>

#include "pkg/common/log.h"
#include "pkg/servers/vornagent/factory.h"
#include "pkg/servers/webdavserver/server.h"

namespace vorn::vornagent {

namespace {

class WebDAVService : public Service {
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

  // Closes the listener and the waiting connections at once; requests in
  // progress get the grace to finish, on a thread of their own so that
  // the other services stop meanwhile.
  void StopAccepting() override {
    draining_ = std::thread([s = server_] { s->Shutdown(kStopGrace); });
  }
  // Closes the listener and the connections; Start then returns. After
  // StopAccepting, the grace runs its course instead.
  void Stop() override {
    if (!draining_.joinable()) server_->Stop();
  }
  void Wait() override {
    if (draining_.joinable()) draining_.join();
    if (serving_.joinable()) serving_.join();
  }

 private:
  std::shared_ptr<webdavserver::Server> server_;
  std::thread serving_;
  std::thread draining_;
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
