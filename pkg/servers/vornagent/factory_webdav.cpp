// The factory's WebDAV start step: builds the server, binds its port (a
// port in use or a certificate that does not load fails the start) and
// serves it on a thread of its own.
#include <thread>

#include "pkg/common/log.h"
#include "pkg/common/thread_name.h"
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
    if (auto st = server_->Listen(); !st) return st;
    serving_ = std::thread([s = server_] {
      NameThisThread("webdav-serve");
      SetThreadLogService("webdav");
      (void)s->Serve();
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
  LogService logService("webdav");
  Logf("Starting WebDAV server...");
  webdavserver::Config dav = config_.WebDAV.Config;
  dav.Host = EffectiveBind(config_.WebDAV.Bind, dav.UseAuth);
  auto server = webdavserver::NewServer(dav);
  if (!server) return Wrap("failed to create WebDAV server", server.error());
  if (auto st = startService(std::make_unique<WebDAVService>(*server)); !st) return st;
  webdavServer_ = *server;
  Logf("WebDAV server started on port {}", config_.WebDAV.Config.TCPPort);
  return Ok();
}

}  // namespace vorn::vornagent
