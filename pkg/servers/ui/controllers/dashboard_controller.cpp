/*
 * Renders the dashboard page from the services given at construction and, when a sampler is
 * attached and already has a sample, its latest figures as ready-made text. The figures endpoint
 * hands on the same sampler's encoded form, so both answers draw on one shared, read-only source.
 */
#include "pkg/servers/ui/controllers/dashboard_controller.h"

#include <fmt/core.h>

namespace vorn::ui::controllers {

namespace {

// 1536 -> "1.5 KiB"
std::string Bytes(double b) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // The bound on u keeps the index inside kUnits, so anything larger stays in the last unit: 2048
  // TiB is divided four times and prints as "2048.0 TiB".
  while (b >= 1024 && u < 4) {
    b /= 1024;
    u++;
  }
  return u == 0 ? fmt::format("{:.0f} B", b) : fmt::format("{:.1f} {}", b, kUnits[u]);
}

// Shows at most the two largest units and cuts off the rest without rounding. For 90061 seconds,
// 90061 / 86400 is 1 and 90061 / 3600 % 24 is 25 % 24, giving "1d 1h".
std::string Uptime(int64_t s) {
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
  tmpl::List services;
  for (const auto& s : services_) {
    tmpl::Record r;
    r.Set("Name", s.Name).Set("Enabled", s.Enabled).Set("Detail", s.Detail).Set("Link", s.Link);
    services.push_back(std::move(r));
  }
  // Figures starts as an empty map, so the page has the field even without a sampler or before its
  // first sample.
  tmpl::Map data{{"Title", "Dashboard"}, {"Services", std::move(services)}, {"Figures", tmpl::Map{}}};
  if (stats_) {
    if (auto n = stats_->Latest()) {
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
      // A negative size is no byte count and is shown as a dash.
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
  return c.Render("pages/dashboard", tmpl::Value(std::move(data)));
}

vorn::Status DashboardController::ShowStats(web::Context& c) {
  c.Type("application/json");
  return c.SendString(stats_ ? stats_->Encoded() : "{}");  // no sampler: an empty object
}

}  // namespace vorn::ui::controllers
