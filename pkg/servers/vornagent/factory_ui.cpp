#include "pkg/common/log.h"
#include "pkg/servers/vornagent/factory.h"

namespace vorn::vornagent {

// Placeholder until the web console lands.
Status ServerFactory::startUIServer() {
  Logf("UI server is not built yet; skipping");
  return Ok();
}

}  // namespace vorn::vornagent
