// The factory's WebDAV start step: builds the server and serves it on a
// task of its own; a failure to serve shows only in the log.
#include <thread>

#include "pkg/common/log.h"
#include "pkg/servers/vornagent/factory.h"
#include "pkg/servers/webdavserver/server.h"

namespace vorn::vornagent {

Status ServerFactory::startWebDAVServer() {
  Logf("Starting WebDAV server...");
  auto server = webdavserver::NewServer(config_.WebDAV.Config);
  if (!server) return Wrap("failed to create WebDAV server", server.error());
  webdavServer_ = *server;

  wg_++;
  std::thread([this, s = *server] {
    if (auto st = s->Start(); !st) Logf("WebDAV server error: {}", st.error());
    wg_--;
  }).detach();

  Logf("WebDAV server started on port {}", config_.WebDAV.Config.TCPPort);
  return Ok();
}

}  // namespace vorn::vornagent
