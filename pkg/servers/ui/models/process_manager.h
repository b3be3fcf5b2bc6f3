// The console's process source: the ProcessManagerService interface and
// MockProcessManager with its fixed five rows.
#pragma once

#include <cstdint>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/servers/ui/models/job_info.h"

namespace vorn::ui::models {

class ProcessManagerService {
 public:
  virtual ~ProcessManagerService() = default;
  virtual Result<std::vector<Process>> GetProcesses() const = 0;
  virtual Status KillProcess(int64_t pid) const = 0;
};

// GetProcesses returns 1001 SystemIdleProcess, 1002 explorer.exe,
// 1003 chrome.exe, 1004 code.exe, 1005 go.exe and never fails; KillProcess
// does nothing and always succeeds (it never signals a real process).
class MockProcessManager : public ProcessManagerService {
 public:
  Result<std::vector<Process>> GetProcesses() const override;
  Status KillProcess(int64_t pid) const override;
};

}  // namespace vorn::ui::models
