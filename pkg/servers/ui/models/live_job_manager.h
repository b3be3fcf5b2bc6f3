// The live job source: this agent's jobs, joined from the job history its
// workers write to kestdb (read with kestdb::StoreReader, never a second
// writer; the newest version per job) and the Redis job store (records
// under "vornjobs:*" that are still new or active, and the queue lengths
// of "vornqueue:*").
//
// A store directory that does not exist yet holds no records (the job
// manager makes it at its start). Both are read at most once per refresh
// interval, into a snapshot that
// requests share: a page filters and counts the snapshot's rows and cuts
// out its page, so /jobs stays fast with 100,000 records. Reading the store
// parses only records appended since the last look. A failure of either
// (store unreadable, Redis unreachable) fails every operation with an
// error whose code is 503 and whose text names the cause, until a refresh
// succeeds again; a job that is not there is "job not found: %d".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/data/kestdb/store_reader.h"
#include "pkg/redisclient/client.h"
#include "pkg/servers/ui/models/job_manager.h"
#include "pkg/vornjobs/vornjobs.h"

namespace vorn::ui::models {

// The circle every job of this agent is shown in: jobs carry no circle.
inline constexpr std::string_view kAgentCircle = "agent";

// A job record as the pages show it; now gives an active job's duration.
JobInfo JobInfoFromRecord(const vornjobs::Job& job, std::chrono::system_clock::time_point now);
// Whole seconds as "1h2m3s", "1m0s", "7s", "0s".
std::string FormatSeconds(int64_t seconds);

struct LiveJobOptions {
  std::string kestdb_path;          // the job manager's store directory
  redisclient::Options redis;       // the server of the job queues
  bool use_redis = true;            // false: history only
  std::chrono::milliseconds refresh{250};
};

// What the dashboard shows of the jobs.
struct JobFigures {
  int64_t queued = 0;   // identifiers waiting in all queues
  int64_t active = 0;
  int64_t fresh = 0;    // records stored but not yet taken
  int64_t done = 0;     // in the history
  int64_t errors = 0;
  int64_t done_last_minute = 0;  // ended within the last 60 s
  std::map<std::string, int64_t> queues;  // topic -> length
};

class LiveJobManager : public JobManager {
 public:
  explicit LiveJobManager(LiveJobOptions options);
  LiveJobManager(const LiveJobManager&) = delete;
  LiveJobManager& operator=(const LiveJobManager&) = delete;

  Result<JobQueryResult> Find(const JobQuery& query) const override;
  Result<std::vector<JobInfo>> GetAllJobs() const override;
  Result<JobInfo> GetJob(uint32_t jobID) const override;
  Result<std::vector<JobInfo>> GetJobsByCircle(const std::string& circleID) const override;
  Result<std::vector<JobInfo>> GetJobsByStatus(const vornjobs::JobStatus& status) const override;
  Result<std::vector<JobInfo>> GetJobsByTopic(const std::string& topic) const override;

  Result<JobFigures> Figures() const;

 private:
  using Row = std::shared_ptr<const JobInfo>;
  // A job: its identifier and topic (the same identifier under two topics
  // is two jobs), ordered by identifier first.
  using JobKey = std::pair<uint32_t, std::string>;
  struct Snapshot {
    // Newest (highest) identifier first; shared by the snapshots that
    // followed while nothing changed.
    std::shared_ptr<const std::vector<Row>> rows;
    // The rows of one topic or one status (positions in rows, in order),
    // with their counts: a filtered page needs no scan.
    struct Index {
      std::vector<uint32_t> rows;
      int64_t active = 0, done = 0, error = 0, fresh = 0;
      std::vector<std::string> topics;  // distinct, in row order
    };
    using IndexMap = std::map<std::string, Index, std::less<>>;
    std::shared_ptr<const IndexMap> by_topic, by_status;
    JobFigures figures;
    std::vector<std::string> circles, topics;  // distinct, in row order
  };
  // The current snapshot, refreshed when older than the interval; one
  // thread refreshes while the others keep using the last one.
  Result<std::shared_ptr<const Snapshot>> Current() const;
  // The steps of a refresh, under refresh_mu_: read the history (any_active:
  // an active job's row changed with the clock), read the job store and the
  // queues, then either keep the rows with new queue figures or merge both.
  Status RefreshLocked() const;
  Status ReadHistoryLocked(std::chrono::system_clock::time_point now, bool& any_active) const;
  Status ReadStoreLocked(std::map<JobKey, vornjobs::Job>& stored, JobFigures& figures) const;
  std::shared_ptr<const Snapshot> WithQueues(const Snapshot& previous, JobFigures queues, int64_t now_s) const;
  std::shared_ptr<const Snapshot> Merged(const std::map<JobKey, vornjobs::Job>& stored, JobFigures figures,
                                         std::chrono::system_clock::time_point now) const;
  template <typename Pred>
  Result<std::vector<JobInfo>> Filter(Pred keep) const;

  const LiveJobOptions options_;
  mutable std::mutex refresh_mu_;  // held while reading the sources
  mutable std::mutex mu_;          // guards snapshot_, error_, at_
  mutable std::shared_ptr<const Snapshot> snapshot_;
  mutable std::optional<Error> error_;
  mutable std::chrono::steady_clock::time_point at_{};
  mutable bool valid_ = false;

  // Owned by the refreshing thread (under refresh_mu_).
  mutable kestdb::StoreReader reader_;
  mutable uint64_t read_so_far_ = UINT64_MAX;
  struct HistoryEntry {
    uint16_t file_nr;
    uint64_t offset;
    vornjobs::Job job;
    std::shared_ptr<const JobInfo> row;
  };
  mutable std::map<JobKey, HistoryEntry> history_;
  mutable std::unique_ptr<redisclient::Client> redis_;
  // What the last snapshot was built from, to tell whether anything changed.
  mutable std::map<JobKey, vornjobs::Job> last_stored_;
  mutable bool history_changed_ = true;
};

}  // namespace vorn::ui::models
