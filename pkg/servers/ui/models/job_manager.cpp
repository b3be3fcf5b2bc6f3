/*
 * Answers job queries from five generated jobs, and holds the general form of a page query that
 * other job sources can inherit. Find picks one of the virtual list operations, counts over
 * everything it returned and then cuts out the requested page. The mock's operations each generate
 * a new list and filter it, so two calls share no state and their times differ.
 */
#include "pkg/servers/ui/models/job_manager.h"

#include <algorithm>
#include <chrono>

namespace vorn::ui::models {

std::vector<JobInfo> generateMockJobs() {
  using std::chrono::minutes;
  // Read once, so that the times agree with the fixed duration texts: job 1 runs from minute -29
  // to minute -28, which is "1m0s".
  const auto now = std::chrono::system_clock::now();
  // Sets what the five jobs have in common; session key, error, parameters and result stay empty
  // unless set afterwards.
  auto job = [](uint32_t id, const char* circle, const char* topic, std::string_view params,
                std::string_view status, TimePoint scheduled, TimePoint start, TimePoint end,
                const char* duration) {
    JobInfo j;
    j.JobID = id;
    j.CircleID = circle;
    j.Topic = topic;
    j.ParamsType = std::string(params);
    j.Status = std::string(status);
    j.TimeScheduled = scheduled;
    j.TimeStart = start;
    j.TimeEnd = end;
    j.Duration = duration;
    return j;
  };
  std::vector<JobInfo> jobs;
  jobs.push_back(job(1, "circle1", "email", vornjobs::kParamsVornScript, vornjobs::kStatusDone,
                     now - minutes(30), now - minutes(29), now - minutes(28), "1m0s"));
  jobs.push_back(job(2, "circle1", "backup", vornjobs::kParamsOpenRPC, vornjobs::kStatusActive,
                     now - minutes(15), now - minutes(14), std::nullopt, "14m0s"));
  JobInfo failed = job(3, "circle2", "sync", vornjobs::kParamsRhaiScript, vornjobs::kStatusError,
                       now - minutes(45), now - minutes(44), now - minutes(43), "1m0s");
  failed.Error = "Failed to connect to remote server";
  failed.HasError = true;
  jobs.push_back(failed);
  jobs.push_back(job(4, "circle2", "email", vornjobs::kParamsVornScript, vornjobs::kStatusNew,
                     now - minutes(5), std::nullopt, std::nullopt, "Not started"));
  jobs.push_back(job(5, "circle3", "ai", vornjobs::kParamsAI, vornjobs::kStatusDone,
                     now - minutes(60), now - minutes(59), now - minutes(40), "19m0s"));
  return jobs;
}

namespace {

// Builds a new list on each call, which is why the kept jobs can be moved out of it instead of
// copied.
template <typename Pred>
std::vector<JobInfo> Filter(Pred keep) {
  std::vector<JobInfo> out;
  for (auto& j : generateMockJobs())
    if (keep(j)) out.push_back(std::move(j));
  return out;
}

}  // namespace

// Filters do not combine: a circle hides the topic, and a topic hides the status. A status that is
// none of the four known ones counts as no filter and gives all jobs.
Result<JobQueryResult> JobManager::Find(const JobQuery& q) const {
  const bool known = q.status == vornjobs::kStatusNew || q.status == vornjobs::kStatusActive ||
                     q.status == vornjobs::kStatusDone || q.status == vornjobs::kStatusError;
  Result<std::vector<JobInfo>> jobs;
  if (!q.circle.empty()) jobs = GetJobsByCircle(q.circle);
  else if (!q.topic.empty()) jobs = GetJobsByTopic(q.topic);
  else if (known) jobs = GetJobsByStatus(q.status);
  else jobs = GetAllJobs();
  if (!jobs) return std::unexpected(jobs.error());
  JobQueryResult r;
  r.total = static_cast<int64_t>(jobs->size());
  // Counts, circles and topics cover every match, so this loop has to run before the page is cut,
  // which moves jobs out of the list.
  for (const auto& j : *jobs) {
    if (j.Status == vornjobs::kStatusActive) r.active++;
    else if (j.Status == vornjobs::kStatusDone) r.done++;
    else if (j.Status == vornjobs::kStatusError) r.error++;
    else if (j.Status == vornjobs::kStatusNew) r.fresh++;
    // A linear search instead of a set keeps the names in the order they first appear.
    if (std::find(r.circles.begin(), r.circles.end(), j.CircleID) == r.circles.end()) r.circles.push_back(j.CircleID);
    if (std::find(r.topics.begin(), r.topics.end(), j.Topic) == r.topics.end()) r.topics.push_back(j.Topic);
  }
  // Both ends are clamped without adding offset and limit, which could overflow as the limit
  // defaults to SIZE_MAX. With 5 jobs, offset 3 and limit 10, the page runs from 3 to 3 + min(10,
  // 2) = 5; an offset of 9 gives an empty page.
  size_t from = std::min(q.offset, jobs->size());
  size_t to = from + std::min(q.limit, jobs->size() - from);
  r.jobs.assign(std::make_move_iterator(jobs->begin() + static_cast<ptrdiff_t>(from)),
                std::make_move_iterator(jobs->begin() + static_cast<ptrdiff_t>(to)));
  return r;
}

Result<std::vector<JobInfo>> MockJobManager::GetAllJobs() const { return generateMockJobs(); }

// Searches a newly generated list, so the times returned belong to this call and not to an earlier
// GetAllJobs.
Result<JobInfo> MockJobManager::GetJob(uint32_t jobID) const {
  for (auto& j : generateMockJobs())
    if (j.JobID == jobID) return std::move(j);
  return Failf(ErrorKind::NotFound, "job not found: {}", jobID);
}

Result<std::vector<JobInfo>> MockJobManager::GetJobsByCircle(const std::string& circleID) const {
  return Filter([&](const JobInfo& j) { return j.CircleID == circleID; });
}

Result<std::vector<JobInfo>> MockJobManager::GetJobsByStatus(const vornjobs::JobStatus& status) const {
  return Filter([&](const JobInfo& j) { return j.Status == status; });
}

Result<std::vector<JobInfo>> MockJobManager::GetJobsByTopic(const std::string& topic) const {
  return Filter([&](const JobInfo& j) { return j.Topic == topic; });
}

}  // namespace vorn::ui::models
