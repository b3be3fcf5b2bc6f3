#include "pkg/common/log.h"
#include "pkg/servers/vornagent/factory.h"

namespace vorn::vornagent {

// Placeholder until the WebDAV server lands.
Status ServerFactory::startWebDAVServer() {
  Logf("WebDAV server is not built yet; skipping");
  return Ok();
}

}  // namespace vorn::vornagent
