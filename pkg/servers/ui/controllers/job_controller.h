// The jobs page (GET /jobs, with one filter: circle, else topic, else a
// known status, and ?page=N for sources beyond 50 rows) and the job details
// page (GET /jobs/:id), with the page records they render. A source that
// is unavailable (its error carries 503) answers 503 with the cause on
// both pages, never 404.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/servers/ui/models/job_manager.h"
#include "pkg/web/web.h"

namespace vorn::ui::controllers {

// One entry of a filter drop-down.
struct OptionData {
  std::string Value;
  std::string Text;
  bool Selected = false;
};

// One topic inside a circle of the job tree.
struct TopicNode {
  std::string Topic;
  std::string Name;  // equal to Topic
  std::vector<models::JobInfo> Jobs;
};

// One circle of the job tree.
struct CircleNode {
  std::string CircleID;
  std::string Name;  // equal to CircleID
  std::map<std::string, TopicNode> Topics;
};

// Everything the jobs page receives, in this order.
struct JobPageData {
  std::string Title = "Job Management";
  std::vector<models::JobInfo> Jobs;
  std::map<std::string, CircleNode> JobTree;
  std::vector<OptionData> CircleOptions;
  std::vector<OptionData> TopicOptions;
  std::vector<OptionData> StatusOptions;
  std::string FilterCircle;
  std::string FilterTopic;
  std::string FilterStatus;
  int64_t TotalJobs = 0;
  int64_t ActiveJobs = 0;
  int64_t CompletedJobs = 0;
  int64_t ErrorJobs = 0;
  int64_t NewJobs = 0;
  // Paging (beyond the page size only): pages count from 1.
  int64_t Page = 1;
  int64_t Pages = 1;
  int64_t FirstShown = 0;  // position of the first row of the page, from 1
  int64_t LastShown = 0;
};

// Rows per page of /jobs.
inline constexpr size_t kJobsPerPage = 50;

// What the pages show of one job: a record of its fields by name, times as
// RFC 3339 text.
tmpl::Value ToValue(const models::JobInfo& job);
tmpl::Value ToValue(const JobPageData& page);

// The template values of jobs (ToValue), kept while a job's record stays
// the same: a live source shows the same rows request after request. At
// most kMaxKept jobs; values made under another TZ are dropped.
class JobValueCache {
 public:
  static constexpr size_t kMaxKept = 4096;
  std::vector<tmpl::Value> Get(const std::vector<models::JobInfo>& jobs);

 private:
  std::mutex mu_;
  std::string zone_;
  std::unordered_map<uint32_t, std::pair<models::JobInfo, tmpl::Value>> kept_;
};

// ToValue, with the rows' values from the cache.
tmpl::Value ToValue(const JobPageData& page, JobValueCache* cache);

// The jobs grouped by circle, then topic; every job once, in order.
std::map<std::string, CircleNode> buildJobTree(const std::vector<models::JobInfo>& jobs);
// Distinct circles / topics in the order they first appear.
std::vector<std::string> getUniqueCircles(const std::vector<models::JobInfo>& jobs);
std::vector<std::string> getUniqueTopics(const std::vector<models::JobInfo>& jobs);
// The page for these jobs and query parameters (everything but the fetch).
JobPageData buildJobPage(std::vector<models::JobInfo> jobs, const std::string& circle,
                         const std::string& topic, const std::string& status);
// The page for one result of JobManager::Find: the page's rows and tree, the
// options and counts of every matching job.
JobPageData buildJobPage(models::JobQueryResult result, const std::string& circle,
                         const std::string& topic, const std::string& status, int64_t page);

// Live: the rows' values are kept between requests (JobValueCache).
struct JobPageOptions {
  bool Live = false;
};

class JobController {
 public:
  explicit JobController(std::shared_ptr<const models::JobManager> jobManager,
                         JobPageOptions options = {});

  vorn::Status ShowJobsPage(web::Context& c);
  vorn::Status ShowJobDetails(web::Context& c);

 private:
  std::shared_ptr<const models::JobManager> jobManager_;
  std::unique_ptr<JobValueCache> values_;  // live only
};

std::shared_ptr<JobController> NewJobController(std::shared_ptr<const models::JobManager> jobManager,
                                                JobPageOptions options = {});

// pages/error with Title "Error" and the message, at the given status.
vorn::Status RenderErrorPage(web::Context& c, int status, std::string message);

}  // namespace vorn::ui::controllers
