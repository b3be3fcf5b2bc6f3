#include "pkg/common/log.h"
#include "pkg/servers/vornagent/factory.h"

namespace vorn::vornagent {

// Placeholder until the job manager lands.
Status ServerFactory::startJobManager() {
  Logf("Job manager is not built yet; skipping");
  return Ok();
}

}  // namespace vorn::vornagent
