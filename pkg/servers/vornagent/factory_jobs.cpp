// The job manager's start step.
#include "pkg/common/log.h"
#include "pkg/servers/vornagent/factory.h"
#include "pkg/servers/vornagent/job_manager.h"

namespace vorn::vornagent {

Status ServerFactory::startJobManager() {
  Logf("Starting job manager...");
  RedisConnection conn;
  conn.TCPPort = config_.Redis.TCPPort;
  conn.UnixSocketPath = config_.Redis.UnixSocketPath;
  auto manager = NewJobManager(config_.Jobs, conn);
  if (!manager) return Wrap("failed to create job manager", manager.error());
  jobManager_ = std::move(*manager);
  if (auto st = jobManager_->Start(); !st) return Wrap("failed to start job manager", st.error());
  Logf("Job manager started");
  return Ok();
}

}  // namespace vorn::vornagent
