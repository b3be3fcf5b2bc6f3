#include "pkg/servers/ui/controllers/process_controller.h"

#include <unistd.h>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/common/strconv.h"

namespace vorn::ui::controllers {

ProcessController::ProcessController(std::shared_ptr<const models::ProcessManagerService> ps)
    : ProcessService_(std::move(ps)) {}

std::shared_ptr<ProcessController> NewProcessController(
    std::shared_ptr<const models::ProcessManagerService> ps) {
  return std::make_shared<ProcessController>(std::move(ps));
}

vorn::Status ProcessController::ShowProcessManager(Context& c) {
  auto processes = ProcessService_->GetProcesses();
  if (!processes) {
    WriteAll(STDOUT_FILENO, fmt::format("Error fetching processes: {}\n", processes.error()));
    c.SetStatus(500);
    return c.Render("pages/process_manager", tmpl::Map{{"Title", "Process Manager"},
                                                       {"Processes", tmpl::List{}},
                                                       {"Error", "Failed to retrieve process list."}});
  }
  tmpl::List rows;
  for (const auto& p : *processes) rows.push_back(models::ToValue(p));
  return c.Render("pages/process_manager",
                  tmpl::Map{{"Title", "Process Manager"}, {"Processes", std::move(rows)}});
}

vorn::Status ProcessController::HandleKillProcess(Context& c) {
  auto pid = ParseInt64(c.Params("pid"));
  if (!pid) {
    c.SetStatus(400);
    return c.JSON(Json{{"error", "Invalid PID format"}});
  }
  if (!ProcessService_->KillProcess(*pid)) {
    c.SetStatus(500);
    return c.JSON(Json{{"error", "Failed to kill process"}});
  }
  return c.Redirect("/processes");
}

}  // namespace vorn::ui::controllers
