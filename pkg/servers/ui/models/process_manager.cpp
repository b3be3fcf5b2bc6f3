#include "pkg/servers/ui/models/process_manager.h"

namespace vorn::ui::models {

Result<std::vector<Process>> MockProcessManager::GetProcesses() const {
  return std::vector<Process>{
      {1001, "SystemIdleProcess", 95.5, 0.1},
      {1002, "explorer.exe", 1.2, 150.7},
      {1003, "chrome.exe", 25.8, 512.3},
      {1004, "code.exe", 5.1, 350.0},
      {1005, "go.exe", 0.5, 80.2},
  };
}

Status MockProcessManager::KillProcess(int64_t pid) const { return Ok(); }

}  // namespace vorn::ui::models
