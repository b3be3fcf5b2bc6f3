// The dashboard (GET /): links to the console's pages and the agent's
// services.
#pragma once

#include <string>
#include <vector>

#include "pkg/servers/ui/app_config.h"
#include "pkg/servers/ui/web.h"

namespace vorn::ui::controllers {

class DashboardController {
 public:
  explicit DashboardController(std::vector<ServiceInfo> services = {});
  vorn::Status ShowDashboard(Context& c);

 private:
  const std::vector<ServiceInfo> services_;
};

}  // namespace vorn::ui::controllers
