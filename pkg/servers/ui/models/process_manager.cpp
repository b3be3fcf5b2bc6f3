#include "pkg/servers/ui/models/process_manager.h"

namespace vorn::ui::models {

std::string_view KillRefusalText(KillRefusal r) {
  switch (r) {
    case KillRefusal::kNone: return "";
    case KillRefusal::kInit: return "PID 1 is the system's init process";
    case KillRefusal::kKernelThread: return "it is a kernel thread";
    case KillRefusal::kAgent: return "it is the agent itself";
    case KillRefusal::kOtherUser: return "it belongs to another user";
    case KillRefusal::kRestarted: return "the PID now names another process than the one listed";
  }
  return "";
}

Result<std::vector<Process>> MockProcessManager::GetProcesses() const {
  auto row = [](int64_t pid, const char* name, double cpu, double memory) {
    Process p;
    p.PID = pid;
    p.Name = name;
    p.CPU = cpu;
    p.Memory = memory;
    return p;
  };
  return std::vector<Process>{
      row(1001, "SystemIdleProcess", 95.5, 0.1),
      row(1002, "explorer.exe", 1.2, 150.7),
      row(1003, "chrome.exe", 25.8, 512.3),
      row(1004, "code.exe", 5.1, 350.0),
      row(1005, "go.exe", 0.5, 80.2),
  };
}

Result<std::shared_ptr<const std::vector<Process>>> MockProcessManager::SharedProcesses() const {
  // A local static is initialised once even when first calls race, so every instance hands out the
  // same pointer.
  static const auto rows = std::make_shared<const std::vector<Process>>(*GetProcesses());
  return rows;
}

Status MockProcessManager::KillProcess(int64_t pid) const { return Ok(); }

}  // namespace vorn::ui::models
