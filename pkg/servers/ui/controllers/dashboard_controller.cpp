/*
 * Serves the dashboard page, its figures as JSON, and a live stream of new points as Server-Sent
 * Events. The page turns the latest sample into a record of formatted text and keeps it under a
 * mutex, so requests between two samples render the same record. The JSON answer and the stream
 * both take their points from the collector's EncodedSince, with times in milliseconds parsed from
 * seconds by ParseSince. Streams share an atomic count that limits how many are open, and each one
 * gives its place back when its callback ends.
 */
#include "pkg/servers/ui/controllers/dashboard_controller.h"

#include <fmt/core.h>

#include "pkg/common/json.h"
#include "pkg/common/strconv.h"
#include "pkg/web/compress.h"

namespace vorn::ui::controllers {

namespace {

// 1536 -> "1.5 KiB"
std::string Bytes(double b) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // The bound of 4 is the last index of kUnits, so 2048 TiB stays "2048.0 TiB" instead of reading
  // past the array.
  while (b >= 1024 && u < 4) {
    b /= 1024;
    u++;
  }
  return u == 0 ? fmt::format("{:.0f} B", b) : fmt::format("{:.1f} {}", b, kUnits[u]);
}

std::string Uptime(int64_t s) {
  // The two largest units are shown and the rest is cut off, not rounded: 90061 s is 1 day and 25
  // % 24 = 1 hour, "1d 1h"; 3725 s is "1h 2m".
  if (s >= 86400) return fmt::format("{}d {}h", s / 86400, s / 3600 % 24);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, s / 60 % 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

DashboardController::DashboardController(std::vector<ServiceInfo> services,
                                         std::shared_ptr<const models::StatsCollector> stats)
    : services_(std::move(services)), stats_(std::move(stats)) {}

vorn::Status DashboardController::ShowDashboard(web::Context& c) {
  std::optional<models::StatsSample> latest;
  if (stats_) latest = stats_->Latest();
  // Without a sample the time is 0, which differs from the initial kept_at_ of -1, so that form of
  // the page can be kept as well.
  const int64_t at = latest ? latest->at_ms : 0;
  tmpl::Value kept;  // rendered outside the lock
  {
    std::lock_guard lock(kept_mu_);
    if (kept_at_ == at) kept = kept_;
  }
  // Null means nothing is kept for this sample. Two requests may then both build the record, which
  // costs time but gives the same figures.
  if (!kept.is_null()) return c.RenderKept("pages/dashboard", kept);
  tmpl::List services;
  for (const auto& s : services_) {
    tmpl::Record r;
    r.Set("Name", s.Name).Set("Enabled", s.Enabled).Set("Detail", s.Detail).Set("Link", s.Link);
    services.push_back(std::move(r));
  }
  // Figures is there even without a sample, as an empty map, because a field missing from the data
  // makes a view fail.
  tmpl::Map data{{"Title", "Dashboard"}, {"Services", std::move(services)}, {"Figures", tmpl::Map{}}};
  {
    if (const auto& n = latest) {
      // The first figures, formatted as the page's script formats them.
      tmpl::Map f;
      f["redis_on"] = n->redis;
      f["redis_keys"] = fmt::format("{}", n->redis_keys);
      f["redis_memory_bytes"] = Bytes(static_cast<double>(n->heap_bytes));
      f["redis_clients"] = fmt::format("{}", n->redis_clients);
      f["redis_commands_per_s"] = fmt::format("{:.1f}", n->redis_commands_per_s);
      f["webdav_on"] = n->webdav;
      f["webdav_requests_per_s"] = fmt::format("{:.1f}", n->dav_requests_per_s);
      f["webdav_bytes_out_per_s"] = Bytes(n->dav_bytes_out_per_s) + "/s";
      f["webdav_bytes_in_per_s"] = Bytes(n->dav_bytes_in_per_s) + "/s";
      // A negative size is no measurement, so it shows as a dash and not as a number of bytes.
      f["webdav_dir_bytes"] = n->dav_dir_bytes < 0 ? std::string("—") : Bytes(static_cast<double>(n->dav_dir_bytes));
      f["jobs_on"] = n->jobs;
      f["jobs_error"] = n->jobs_error;
      f["jobs_queued"] = fmt::format("{}", n->jobs_queued);
      f["jobs_active"] = fmt::format("{}", n->jobs_active);
      f["jobs_done_per_min"] = fmt::format("{}", n->jobs_done_per_min);
      f["jobs_errors"] = fmt::format("{}", n->jobs_errors);
      f["agent_rss_bytes"] = Bytes(static_cast<double>(n->rss_bytes));
      f["agent_cpu_percent"] = fmt::format("{:.1f} %", n->cpu_percent);
      f["agent_uptime_s"] = Uptime(n->uptime_s);
      data["Figures"] = std::move(f);
    }
  }
  tmpl::Value page(std::move(data));
  {
    std::lock_guard lock(kept_mu_);
    kept_at_ = at;
    kept_ = page;
  }
  return c.RenderKept("pages/dashboard", page);
}

std::optional<int64_t> ParseSince(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  size_t dot = text.find('.');
  // Without a dot, find gives npos and substr takes the whole text.
  auto whole = ParseInt64(text.substr(0, dot));
  // The bound of 2^40 seconds keeps the multiplication by 1000 far inside int64_t.
  if (!whole || *whole < 0 || *whole > int64_t{1} << 40) return std::nullopt;
  int64_t ms = *whole * 1000;
  if (dot != std::string_view::npos) {
    std::string_view frac = text.substr(dot + 1);
    if (frac.empty() || frac.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int64_t scale = 100;
    // Digits past the third are checked above but add nothing, since scale has reached 0:
    // "12.3456" gives 12000 + 300 + 40 + 5 = 12345.
    for (size_t i = 0; i < frac.size() && scale > 0; i++, scale /= 10) ms += (frac[i] - '0') * scale;
  }
  return ms;
}

vorn::Status DashboardController::ShowStats(web::Context& c) {
  int64_t since_ms = 0;
  // Looking at the raw query tells "since=" from no since at all: the empty value goes to
  // ParseSince and is answered with 400.
  if (std::string since = c.Query("since"); !since.empty() || c.request().raw_query.find("since=") != std::string::npos) {
    auto ms = ParseSince(since);
    if (!ms) {
      c.SetStatus(400);
      return c.JSON(OrderedJson{{"error", "since: not a time in unix seconds"}});
    }
    since_ms = *ms;
  }
  c.Type("application/json");
  return c.SendString(stats_ ? stats_->EncodedSince(since_ms) : "{}");  // no sampler: an empty object
}

vorn::Status DashboardController::StreamStats(web::Context& c) {
  if (!stats_) return std::unexpected(web::HTTPError(404, "no figures are sampled"));
  int64_t after = 0;
  // The event id goes first because a reconnecting browser repeats the original URL, whose since
  // is older than what it has already received. An id that is not a number, or is negative, falls
  // through to since.
  if (auto id = ParseInt64(c.Get("Last-Event-ID")); id && *id >= 0) {
    after = *id;
  } else if (std::string since = c.Query("since"); !since.empty()) {
    auto ms = ParseSince(since);
    if (!ms) return std::unexpected(web::HTTPError(400, "since: not a time in unix seconds"));
    after = *ms;
  } else if (auto latest = stats_->Latest()) {
    after = latest->at_ms;
  }
  // fetch_add returns the count before this stream, so with four open it gives 4 and the request
  // is refused. Adding first makes check and claim one step; two requests cannot both take the
  // last place.
  if (streams_->fetch_add(1) >= kMaxStreams) {
    streams_->fetch_sub(1);
    c.Set("Retry-After", "30");
    return std::unexpected(web::HTTPError(503, "too many figure streams open; poll /api/stats?since="));
  }
  c.Type("text/event-stream");
  c.Set("X-Accel-Buffering", "no");
  // Set for uncompressed answers too, so that a cache does not hand one form to a client that
  // asked for the other.
  c.Set("Vary", "Accept-Encoding");
  // The events are much alike: compressed as one stream, each costs little
  // more than its new numbers.
  std::shared_ptr<web::GzipStream> gzip;
  if (web::AcceptsGzip(c.Get("Accept-Encoding"))) {
    gzip = std::make_shared<web::GzipStream>();
    c.Set("Content-Encoding", "gzip");
  }
  // The callback holds its own shared pointers to the collector and the counter and does not
  // capture the controller. Release gives the place back on every way out, a failed write
  // included.
  c.Stream([stats = stats_, streams = streams_, after, gzip](http::ResponseWriter& w) mutable {
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } release{*streams};
    auto send = [&](std::string_view text) -> bool {
      if (!gzip) return w.Write(text) && w.Flush();
      auto bytes = gzip->Add(text);
      return bytes && w.Write(*bytes) && w.Flush();
    };
    // A reconnecting browser waits this long.
    if (!send("retry: 2000\n\n")) return;
    const auto end = std::chrono::steady_clock::now() + kStreamLifetime;
    while (std::chrono::steady_clock::now() < end) {
      // Woken every second at least: a write is how a closed connection
      // (the client gone, the server stopping) shows.
      int64_t at = stats->WaitForSample(after, std::chrono::seconds(1));
      std::string event;
      if (at > after) {
        // The points are read from the old after, which moves only afterwards: with after 5000 and
        // a sample at 6000, the event has id 6000 and the points later than 5000.
        event = fmt::format("id: {}\ndata: {}\n\n", at, stats->EncodedSince(after));
        after = at;
      } else {
        event = ":\n\n";
      }
      if (!send(event)) return;
    }
  });
  return Ok();
}

}  // namespace vorn::ui::controllers
