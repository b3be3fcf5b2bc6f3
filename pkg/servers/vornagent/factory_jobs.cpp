// The job manager's start step.
#include "pkg/common/log.h"
#include "pkg/servers/vornagent/factory.h"
#include "pkg/servers/vornagent/job_manager.h"

namespace vorn::vornagent {

namespace {

class JobsService : public Service {
 public:
  JobsService(std::unique_ptr<JobManager> manager, std::shared_ptr<JobsSlot> slot)
      : manager_(std::move(manager)), slot_(std::move(slot)) {
    // The console may already be scraping, so the pointer is set under the slot's mutex, before
    // the manager has started.
    std::lock_guard lock(slot_->mu);
    slot_->manager = manager_.get();
  }
  // This body runs before manager_ is destroyed, so a scrape holding the mutex finishes first and
  // later ones find null. It also clears the slot when Start fails, since startService then drops
  // the service.
  ~JobsService() override {
    std::lock_guard lock(slot_->mu);
    slot_->manager = nullptr;
  }

  std::string_view Name() const override { return "job manager"; }

  Status Start() override { return manager_->Start(); }

  // Each worker ends after the job in hand (no new job is taken once
  // StopAccepting has run); Wait then closes the store.
  void StopAccepting() override { manager_->Stop(); }
  // The factory calls this after StopAccepting, so the manager's Stop runs twice and must allow
  // it.
  void Stop() override { manager_->Stop(); }
  void Wait() override {
    // Wait has no result to return, so a failed close is only logged.
    if (auto st = manager_->Wait(); !st) Logf("ERROR: Failed to close the job store: {}", st.error());
  }

 private:
  std::unique_ptr<JobManager> manager_;
  std::shared_ptr<JobsSlot> slot_;
};

}  // namespace

Status ServerFactory::startJobManager() {
  LogService logService("jobs");
  Logf("Starting job manager...");
  RedisConnection conn;
  conn.TCPPort = config_.Redis.TCPPort;
  conn.UnixSocketPath = config_.Redis.UnixSocketPath;
  conn.Password = config_.Redis.Password;
  conn.URL = config_.Jobs.RedisURL;
  auto manager = NewJobManager(config_.Jobs, conn);
  if (!manager) return Wrap("failed to create job manager", manager.error());
  return startService(std::make_unique<JobsService>(std::move(*manager), jobsSlot_));
}

}  // namespace vorn::vornagent
