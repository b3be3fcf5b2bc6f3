// The console's job source (not the job processing manager of the agent,
// vornagent::JobManager in vornagent/job_manager.h, which has the same name):
// the JobManager interface and MockJobManager, which generates the same
// five jobs around the current time on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/servers/ui/models/job_info.h"

namespace vorn::ui::models {

// One page of the jobs page: one filter (circle, else topic, else a known
// status), and the rows from offset on, at most limit of them.
struct JobQuery {
  std::string circle, topic, status;
  size_t offset = 0;
  size_t limit = SIZE_MAX;
};

// The page's rows, and what the page says about every matching job.
struct JobQueryResult {
  std::vector<JobInfo> jobs;  // the page
  int64_t total = 0, active = 0, done = 0, error = 0, fresh = 0;  // of all matching
  std::vector<std::string> circles, topics;  // distinct, in the order of the jobs
  // The state of the source this was cut from, when the source knows it:
  // the same query answered from the same state (the same owner) gives the
  // same result. Empty: unknown.
  std::shared_ptr<const void> state;
};

class JobManager {
 public:
  virtual ~JobManager() = default;
  // By default through the operations below (every job fetched, counted,
  // then the page cut out); a large source answers it directly. An error
  // whose code is 503 means the source is unavailable.
  virtual Result<JobQueryResult> Find(const JobQuery& query) const;
  virtual Result<std::vector<JobInfo>> GetAllJobs() const = 0;
  virtual Result<JobInfo> GetJob(uint32_t jobID) const = 0;
  virtual Result<std::vector<JobInfo>> GetJobsByCircle(const std::string& circleID) const = 0;
  virtual Result<std::vector<JobInfo>> GetJobsByStatus(const vornjobs::JobStatus& status) const = 0;
  virtual Result<std::vector<JobInfo>> GetJobsByTopic(const std::string& topic) const = 0;
};

// Stateless: every operation generates the jobs afresh, so their times move
// with the clock. The filters never fail; GetJob fails with
// "job not found: %d".
class MockJobManager : public JobManager {
 public:
  Result<std::vector<JobInfo>> GetAllJobs() const override;
  Result<JobInfo> GetJob(uint32_t jobID) const override;
  Result<std::vector<JobInfo>> GetJobsByCircle(const std::string& circleID) const override;
  Result<std::vector<JobInfo>> GetJobsByStatus(const vornjobs::JobStatus& status) const override;
  Result<std::vector<JobInfo>> GetJobsByTopic(const std::string& topic) const override;
};

// The five mock jobs around now (taken once):
//   1 circle1/email  vornscript done    -30/-29/-28 min  "1m0s"
//   2 circle1/backup openrpc    active  -15/-14/unset    "14m0s"
//   3 circle2/sync   rhaiscript error   -45/-44/-43 min  "1m0s"  (with an error)
//   4 circle2/email  vornscript new     -5/unset/unset   "Not started"
//   5 circle3/ai     ai         done    -60/-59/-40 min  "19m0s"
std::vector<JobInfo> generateMockJobs();

}  // namespace vorn::ui::models
