// The dashboard's figures: a sample of every service every few seconds,
// kept for the last 10 minutes, from the servers' own counters (through
// AppConfig::Figures), the job source and this process's /proc entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/common/json_fwd.h"
#include "pkg/servers/ui/app_config.h"
#include "pkg/servers/ui/models/live_job_manager.h"

namespace vorn::ui::models {

// One moment of every figure; rates are per second over the last interval.
struct StatsSample {
  int64_t at_ms = 0;  // wall clock, milliseconds since the epoch
  // Redis
  bool redis = false;
  int64_t redis_keys = 0, redis_clients = 0;
  double redis_commands_per_s = 0;
  int64_t heap_bytes = 0;  // the process's heap in use (the Redis server's memory)
  // WebDAV
  bool webdav = false;
  double dav_requests_per_s = 0, dav_bytes_out_per_s = 0, dav_bytes_in_per_s = 0;
  int64_t dav_dir_bytes = -1;  // -1: not measured yet
  // Jobs
  bool jobs = false;
  std::string jobs_error;  // why the job figures are missing
  int64_t jobs_queued = 0, jobs_active = 0, jobs_done_per_min = 0, jobs_errors = 0, jobs_done = 0;
  // The agent
  int64_t rss_bytes = 0;
  double cpu_percent = 0;  // of one processor
  int64_t uptime_s = 0;
};

// Bytes of the regular files below dir, at most max_entries looked at
// (nullopt when dir cannot be read).
std::optional<int64_t> DirectorySize(const std::string& dir, size_t max_entries = 200000);

class StatsCollector {
 public:
  static constexpr std::chrono::seconds kInterval{2};
  static constexpr std::chrono::minutes kWindow{10};

  // figures may be empty; jobs may be null (sample mode: no job figures).
  StatsCollector(std::function<ServerFigures()> figures, std::shared_ptr<const LiveJobManager> jobs,
                 std::chrono::milliseconds interval = kInterval);
  ~StatsCollector();  // stops the sampling thread
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;

  // Starts sampling on a thread of its own (one sample at once).
  void Start();
  // Takes one sample now (the thread calls it; tests may too).
  void SampleNow();

  // {"interval_ms":..,"now":{...latest...},"series":{"name":[[t,v],...]}};
  // with since_ms, the series hold only the points after it.
  OrderedJson ToJSON(int64_t since_ms = 0) const;
  // ToJSON's text, encoded once per sample.
  std::string Encoded() const;
  // ToJSON(since_ms)'s text.
  std::string EncodedSince(int64_t since_ms) const;
  std::optional<StatsSample> Latest() const;
  // Waits up to timeout for a sample taken after after_ms (wall clock, ms);
  // returns the latest sample's time (0 with none), after_ms or less when
  // none came.
  int64_t WaitForSample(int64_t after_ms, std::chrono::milliseconds timeout) const;

 private:
  OrderedJson ToJSONLocked(int64_t since_ms = 0) const;

  std::function<ServerFigures()> figures_;
  std::shared_ptr<const LiveJobManager> jobs_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point started_;

  mutable std::mutex mu_;
  mutable std::condition_variable sampled_;  // a sample was added
  std::deque<StatsSample> samples_;
  std::string encoded_;  // ToJSON of samples_, kept by SampleNow
  // For rates: the previous counters and when they were read.
  std::optional<ServerFigures> prev_figures_;
  std::chrono::steady_clock::time_point prev_at_{};
  uint64_t prev_cpu_ticks_ = 0;
  int64_t dir_bytes_ = -1;
  uint64_t dir_bytes_in_ = 0;  // WebDAV's bytes in at the last measurement
  std::chrono::steady_clock::time_point dir_at_{};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vorn::ui::models
