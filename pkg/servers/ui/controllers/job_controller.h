// The jobs page (GET /jobs, with one filter: circle, else topic, else a
// known status, and ?page=N for sources beyond 50 rows) and the job details
// page (GET /jobs/:id), with the page records they render. A source that
// is unavailable (its error carries 503) answers 503 with the cause on
// both pages, never 404.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/servers/ui/controllers/view_pieces.h"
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

// The views of a job's row in the table and of its chip in the tree; each
// renders "job" (ToValue).
inline constexpr std::string_view kJobRowView = "components/job_row";
inline constexpr std::string_view kJobChipView = "components/job_chip";

// What the jobs page shows of one job, rendered by those views.
struct JobHTML {
  std::string row, chip;
};

// The template values of jobs (ToValue), kept while a job's record stays
// the same: a live source shows the same rows request after request. At
// most kMaxKept jobs; values made under another TZ are dropped. Their
// rendered row and chip are kept with them while the views' files also
// stay the same.
class JobValueCache {
 public:
  static constexpr size_t kMaxKept = 4096;
  explicit JobValueCache(std::chrono::nanoseconds settle = kViewSettle) : versions_(settle) {}
  std::vector<tmpl::Value> Get(const std::vector<models::JobInfo>& jobs);
  // The values of the jobs (as Get) and the row and chip of each.
  struct Rendered {
    std::vector<tmpl::Value> values;
    std::vector<std::shared_ptr<const JobHTML>> html;
  };
  Result<Rendered> Render(const tmpl::Engine& views, const std::vector<models::JobInfo>& jobs);
  // The versions of the row and chip views now; none while one is not
  // settled (nothing made from them may be kept).
  std::optional<std::vector<ViewVersion>> Views(const tmpl::Engine& views) {
    return versions_.Of(views, {kJobRowView, kJobChipView});
  }

 private:
  struct Kept {
    models::JobInfo job;
    tmpl::Value value;
    std::shared_ptr<const JobHTML> html;
  };
  ViewVersions versions_;
  std::shared_mutex mu_;
  std::string zone_;
  ViewVersion row_version_, chip_version_;
  std::unordered_map<uint32_t, Kept> kept_;
};

// ToValue, with the rows' values from the cache.
tmpl::Value ToValue(const JobPageData& page, JobValueCache* cache);
// The same with the rows and the tree's chips rendered (from the cache):
// "Rows" (every row of the table) and each topic's "Chips". The tree is
// that of page.Jobs (buildJobTree); page.JobTree is not read.
Result<tmpl::Value> ToValue(const JobPageData& page, JobValueCache& cache, const tmpl::Engine& views);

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

// Live: the rows' values and their rendered rows are kept between requests
// (JobValueCache); else the page view renders every row itself.
struct JobPageOptions {
  bool Live = false;
  // How long after a change the rows' views count as settled (VersionOf).
  std::chrono::nanoseconds ViewSettle = kViewSettle;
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
  // Live: the page's record by its query, kept while the source answers
  // from the same state (JobQueryResult::state), in the same zone, with the
  // same row views.
  struct KeptPage {
    std::weak_ptr<const void> state;
    std::string zone;
    std::vector<ViewVersion> views;
    tmpl::Value data;
  };
  static constexpr size_t kPagesKept = 64;
  std::shared_mutex pages_mu_;
  std::map<std::string, KeptPage, std::less<>> pages_;
  // Sample: the page's record by its query for the second it was made in
  // (the sample jobs' times follow the clock, shown to the second), with
  // the note of a page past the last.
  struct SamplePage {
    int64_t second;
    std::string zone;
    std::string note;
    tmpl::Value data;
  };
  std::mutex samples_mu_;
  std::map<std::string, SamplePage, std::less<>> samples_;
};

std::shared_ptr<JobController> NewJobController(std::shared_ptr<const models::JobManager> jobManager,
                                                JobPageOptions options = {});

// pages/error with Title "Error" and the message, at the given status.
vorn::Status RenderErrorPage(web::Context& c, int status, std::string message);

}  // namespace vorn::ui::controllers
