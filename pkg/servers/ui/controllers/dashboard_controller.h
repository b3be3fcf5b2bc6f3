// The dashboard (GET /): links to the console's pages and the agent's
// services.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/servers/ui/app_config.h"
#include "pkg/servers/ui/models/stats.h"
#include "pkg/web/web.h"

namespace vorn::ui::controllers {

// GET / shows the services with their latest figures (the charts fill in
// from GET /api/stats, which static/dashboard.js reads every few seconds).
class DashboardController {
 public:
  explicit DashboardController(std::vector<ServiceInfo> services = {},
                               std::shared_ptr<const models::StatsCollector> stats = nullptr);
  vorn::Status ShowDashboard(web::Context& c);
  // GET /api/stats: StatsCollector::ToJSON.
  vorn::Status ShowStats(web::Context& c);

 private:
  const std::vector<ServiceInfo> services_;
  std::shared_ptr<const models::StatsCollector> stats_;
};

}  // namespace vorn::ui::controllers
