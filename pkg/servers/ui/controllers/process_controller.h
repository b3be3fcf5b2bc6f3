// The process manager page (GET /processes) and its kill action
// (POST /processes/kill/:pid).
#pragma once

#include <memory>

#include "pkg/servers/ui/models/process_manager.h"
#include "pkg/servers/ui/web.h"

namespace vorn::ui::controllers {

class ProcessController {
 public:
  explicit ProcessController(std::shared_ptr<const models::ProcessManagerService> ps);

  vorn::Status ShowProcessManager(Context& c);
  vorn::Status HandleKillProcess(Context& c);

 private:
  std::shared_ptr<const models::ProcessManagerService> ProcessService_;
};

std::shared_ptr<ProcessController> NewProcessController(
    std::shared_ptr<const models::ProcessManagerService> ps);

}  // namespace vorn::ui::controllers
