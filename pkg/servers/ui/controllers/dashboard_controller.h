// The dashboard (GET /): links to the console's pages and the agent's
// services.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "pkg/servers/ui/app_config.h"
#include "pkg/servers/ui/models/stats.h"
#include "pkg/web/web.h"

namespace vorn::ui::controllers {

// GET / shows the services with their latest figures; the charts fill in
// from GET /api/stats once, then from the stream of new points
// (static/dashboard.js), or by polling /api/stats?since= where the stream
// is not to be had.
class DashboardController {
 public:
  // Streams open at once; beyond them /api/stats/stream answers 503 and the
  // page polls. Each holds a handler thread of the console.
  static constexpr int kMaxStreams = 4;
  // A stream ends after this (the browser opens the next one at once,
  // resuming from its last event's id), so none holds a thread for ever.
  static constexpr std::chrono::minutes kStreamLifetime{5};

  explicit DashboardController(std::vector<ServiceInfo> services = {},
                               std::shared_ptr<const models::StatsCollector> stats = nullptr);
  vorn::Status ShowDashboard(web::Context& c);
  // GET /api/stats: StatsCollector::ToJSON; ?since=<unix seconds> keeps
  // only the points after that time in the series (400 for a bad value).
  vorn::Status ShowStats(web::Context& c);
  // GET /api/stats/stream: Server-Sent Events, one "data:" event of the new
  // points (ToJSON since the last event) per sample, with the sample's time
  // in ms as the event id; a comment line keeps a quiet stream open. It
  // starts after Last-Event-ID or ?since=, else after the latest sample.
  vorn::Status StreamStats(web::Context& c);

 private:
  const std::vector<ServiceInfo> services_;
  std::shared_ptr<const models::StatsCollector> stats_;
  // The page's record made from the sample taken at kept_at_ (0: none),
  // rendered again (web::Context::RenderKept) until the next sample.
  std::mutex kept_mu_;
  int64_t kept_at_ = -1;
  tmpl::Value kept_;
  std::shared_ptr<std::atomic<int>> streams_ = std::make_shared<std::atomic<int>>(0);
};

// A ?since= value (unix seconds, a fraction allowed) in milliseconds;
// nullopt when it is not a time.
std::optional<int64_t> ParseSince(std::string_view text);

}  // namespace vorn::ui::controllers
