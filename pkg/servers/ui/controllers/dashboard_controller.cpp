#include "pkg/servers/ui/controllers/dashboard_controller.h"

namespace vorn::ui::controllers {

DashboardController::DashboardController(std::vector<ServiceInfo> services)
    : services_(std::move(services)) {}

vorn::Status DashboardController::ShowDashboard(Context& c) {
  tmpl::List services;
  for (const auto& s : services_) {
    tmpl::Record r;
    r.Set("Name", s.Name).Set("Enabled", s.Enabled).Set("Detail", s.Detail).Set("Link", s.Link);
    services.push_back(std::move(r));
  }
  return c.Render("pages/dashboard",
                  tmpl::Map{{"Title", "Dashboard"}, {"Services", std::move(services)}});
}

}  // namespace vorn::ui::controllers
