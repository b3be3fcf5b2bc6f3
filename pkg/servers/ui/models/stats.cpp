#include "pkg/servers/ui/models/stats.h"

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/common/json.h"
#include "pkg/common/thread_name.h"
#include "pkg/common/log.h"
#include "pkg/servers/ui/models/proc.h"

namespace vorn::ui::models {

namespace {

// Heap in use: what the allocator hands out, as INFO reports used_memory;
// 0 where the allocator is not glibc's (sanitizer builds), and the caller
// then reports the resident size instead.
int64_t HeapInUse() {
  // The struct keyword is needed because the function of the same name hides the type. Large
  // blocks mapped with mmap are counted in hblkhd, so it is added to the arena bytes.
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

// This process's CPU ticks and resident bytes.
void SelfUsage(uint64_t* ticks, int64_t* rss) {
  std::ifstream f("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Text that does not parse leaves both outputs as the caller set them. The resident size comes
  // in pages, hence the page size factor.
  if (auto e = ParseProcStat(text)) {
    *ticks = e->cpu_ticks;
    *rss = e->rss_pages * ::sysconf(_SC_PAGESIZE);
  }
}

}  // namespace

std::optional<int64_t> DirectorySize(const std::string& dir, size_t max_entries) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code form reports an unreadable dir through ec instead of throwing.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  int64_t total = 0;
  size_t seen = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An error or the limit ends the walk with the partial total, not nullopt. Directories count
    // towards the limit too.
    if (ec || ++seen > max_entries) break;
    // A code of its own keeps a file that vanishes during the walk from ending it; that file adds
    // nothing.
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      auto size = it->file_size(e2);
      if (!e2) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

StatsCollector::StatsCollector(std::function<ServerFigures()> figures,
                               std::shared_ptr<const LiveJobManager> jobs, std::chrono::milliseconds interval)
    : figures_(std::move(figures)),
      jobs_(std::move(jobs)),
      interval_(interval),
      started_(std::chrono::steady_clock::now()) {}

StatsCollector::~StatsCollector() {
  {
    // Setting the flag under the mutex keeps the thread from missing the wake-up between testing
    // stop_ and going to sleep.
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // The thread uses this object's members, so it must finish, along with any sample in progress,
  // before they are destroyed. Without Start there is nothing to join.
  if (thread_.joinable()) thread_.join();
}

void StatsCollector::Start() {
  SampleNow();
  thread_ = std::thread([this] {
    NameThisThread("ui-stats");
    SetThreadLogService("console");
    std::unique_lock lock(stop_mu_);
    while (!stop_cv_.wait_for(lock, interval_, [this] { return stop_; })) {
      lock.unlock();
      SampleNow();
      lock.lock();
    }
  });
}

void StatsCollector::SampleNow() {
  const auto now = std::chrono::steady_clock::now();
  StatsSample s;
  s.at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  s.uptime_s = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  s.heap_bytes = HeapInUse();
  uint64_t ticks = 0;
  SelfUsage(&ticks, &s.rss_bytes);
  if (s.heap_bytes == 0) s.heap_bytes = s.rss_bytes;

  ServerFigures f;
  if (figures_) f = figures_();
  // Job figures outside the lock: they may wait on the job store.
  std::optional<JobFigures> jf;
  std::string jobs_error;
  if (jobs_) {
    auto r = jobs_->Figures();
    if (r) jf = std::move(*r);
    else jobs_error = r.error().text();
  }
  // The served directory's size: it walks the tree, so every 30 s, or
  // sooner after an upload.
  bool uploaded;
  {
    std::lock_guard lock(mu_);
    uploaded = prev_figures_ && f.dav_bytes_in != dir_bytes_in_;
  }
  bool measure_dir = f.webdav && (dir_bytes_ < 0 || uploaded || now - dir_at_ >= std::chrono::seconds(30));
  std::optional<int64_t> dir_bytes;
  if (measure_dir) dir_bytes = DirectorySize(f.dav_dir);

  std::lock_guard lock(mu_);
  if (measure_dir) {
    dir_bytes_ = dir_bytes.value_or(-1);
    dir_at_ = now;
    dir_bytes_in_ = f.dav_bytes_in;
  }
  const double dt = prev_figures_ ? std::chrono::duration<double>(now - prev_at_).count() : 0;
  auto rate = [&](uint64_t cur, uint64_t before) {
    return dt > 0 && cur >= before ? static_cast<double>(cur - before) / dt : 0.0;
  };
  s.redis = f.redis;
  s.redis_keys = f.redis_keys;
  s.redis_clients = f.redis_clients;
  s.webdav = f.webdav;
  s.dav_dir_bytes = dir_bytes_;
  if (prev_figures_) {
    s.redis_commands_per_s = rate(f.redis_commands, prev_figures_->redis_commands);
    s.dav_requests_per_s = rate(f.dav_requests, prev_figures_->dav_requests);
    s.dav_bytes_out_per_s = rate(f.dav_bytes_out, prev_figures_->dav_bytes_out);
    s.dav_bytes_in_per_s = rate(f.dav_bytes_in, prev_figures_->dav_bytes_in);
    s.cpu_percent = dt > 0 && ticks >= prev_cpu_ticks_
                        ? static_cast<double>(ticks - prev_cpu_ticks_) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / dt * 100
                        : 0;
  }
  if (jf) {
    s.jobs = true;
    s.jobs_queued = jf->queued;
    s.jobs_active = jf->active;
    s.jobs_done_per_min = jf->done_last_minute;
    s.jobs_errors = jf->errors;
    s.jobs_done = jf->done;
  } else {
    s.jobs_error = jobs_ ? jobs_error : "sample mode: start the agent with -ui-data=live";
  }
  prev_figures_ = f;
  prev_at_ = now;
  prev_cpu_ticks_ = ticks;
  samples_.push_back(std::move(s));
  const int64_t keep_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kWindow).count();
  while (!samples_.empty() && samples_.back().at_ms - samples_.front().at_ms > keep_ms) samples_.pop_front();
  encoded_ = EncodeJSON(ToJSONLocked());
  sampled_.notify_all();
}

std::optional<StatsSample> StatsCollector::Latest() const {
  std::lock_guard lock(mu_);
  if (samples_.empty()) return std::nullopt;
  return samples_.back();
}

OrderedJson StatsCollector::ToJSON(int64_t since_ms) const {
  std::lock_guard lock(mu_);
  return ToJSONLocked(since_ms);
}

// Empty before the first sample, whereas ToJSON then still gives the interval and the window.
std::string StatsCollector::Encoded() const {
  std::lock_guard lock(mu_);
  return encoded_;
}

std::string StatsCollector::EncodedSince(int64_t since_ms) const {
  if (since_ms <= 0) return Encoded();
  std::lock_guard lock(mu_);
  return EncodeJSON(ToJSONLocked(since_ms));
}

int64_t StatsCollector::WaitForSample(int64_t after_ms, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto latest = [&] { return samples_.empty() ? int64_t{0} : samples_.back().at_ms; };
  sampled_.wait_for(lock, timeout, [&] { return latest() > after_ms; });
  return latest();
}

namespace {

// One figure of a sample: where it stands under "now" (group, key) and
// whether it is also charted, as the series group_key over the window.
struct Figure {
  const char* group;
  const char* key;
  OrderedJson (*value)(const StatsSample&);  // discarded: left out
  bool charted;
};

// In the order the answer lists them.
const Figure kFigures[] = {
    {"redis", "enabled", [](const StatsSample& s) { return OrderedJson(s.redis); }, false},
    {"redis", "keys", [](const StatsSample& s) { return OrderedJson(s.redis_keys); }, true},
    {"redis", "memory_bytes", [](const StatsSample& s) { return OrderedJson(s.heap_bytes); }, true},
    {"redis", "clients", [](const StatsSample& s) { return OrderedJson(s.redis_clients); }, true},
    {"redis", "commands_per_s", [](const StatsSample& s) { return OrderedJson(s.redis_commands_per_s); }, true},
    {"webdav", "enabled", [](const StatsSample& s) { return OrderedJson(s.webdav); }, false},
    {"webdav", "requests_per_s", [](const StatsSample& s) { return OrderedJson(s.dav_requests_per_s); }, true},
    {"webdav", "bytes_out_per_s", [](const StatsSample& s) { return OrderedJson(s.dav_bytes_out_per_s); }, true},
    {"webdav", "bytes_in_per_s", [](const StatsSample& s) { return OrderedJson(s.dav_bytes_in_per_s); }, true},
    {"webdav", "dir_bytes", [](const StatsSample& s) { return OrderedJson(s.dav_dir_bytes); }, true},
    {"jobs", "available", [](const StatsSample& s) { return OrderedJson(s.jobs); }, false},
    {"jobs", "error",
     [](const StatsSample& s) {
       // Discarded marks a figure to leave out; a JSON null would show up as a key.
       return s.jobs ? OrderedJson(OrderedJson::value_t::discarded) : OrderedJson(s.jobs_error);
     },
     false},
    {"jobs", "queued", [](const StatsSample& s) { return OrderedJson(s.jobs_queued); }, true},
    {"jobs", "active", [](const StatsSample& s) { return OrderedJson(s.jobs_active); }, true},
    {"jobs", "done_per_min", [](const StatsSample& s) { return OrderedJson(s.jobs_done_per_min); }, true},
    {"jobs", "errors", [](const StatsSample& s) { return OrderedJson(s.jobs_errors); }, true},
    {"jobs", "done", [](const StatsSample& s) { return OrderedJson(s.jobs_done); }, false},
    {"agent", "rss_bytes", [](const StatsSample& s) { return OrderedJson(s.rss_bytes); }, true},
    {"agent", "cpu_percent", [](const StatsSample& s) { return OrderedJson(s.cpu_percent); }, true},
    {"agent", "uptime_s", [](const StatsSample& s) { return OrderedJson(s.uptime_s); }, true},
};

}  // namespace

OrderedJson StatsCollector::ToJSONLocked(int64_t since_ms) const {
  OrderedJson out = OrderedJson::object();
  out["interval_ms"] = interval_.count();
  out["window_s"] = std::chrono::duration_cast<std::chrono::seconds>(kWindow).count();
  if (samples_.empty()) return out;
  const StatsSample& n = samples_.back();
  OrderedJson now = OrderedJson::object();
  now["at"] = n.at_ms;
  for (const Figure& f : kFigures) {
    OrderedJson v = f.value(n);
    OrderedJson& group = now[f.group];
    if (group.is_null()) group = OrderedJson::object();
    if (!v.is_discarded()) group[f.key] = std::move(v);
  }
  out["now"] = std::move(now);

  // One series per chart: [[t_ms, value], ...] over the window.
  OrderedJson series = OrderedJson::object();
  for (const Figure& f : kFigures) {
    if (!f.charted) continue;
    OrderedJson points = OrderedJson::array();
    for (const auto& s : samples_)
      if (s.at_ms > since_ms) points.push_back(OrderedJson::array({s.at_ms, f.value(s)}));
    series[std::string(f.group) + "_" + f.key] = std::move(points);
  }
  out["series"] = std::move(series);
  return out;
}

}  // namespace vorn::ui::models
