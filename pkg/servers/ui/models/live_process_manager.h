// The live process source: this machine's processes from /proc, and Kill
// as real signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/servers/ui/models/proc.h"
#include "pkg/servers/ui/models/process_manager.h"

namespace vorn::ui::models {

// GetProcesses reads every process of the /proc tree. CPU is the per cent
// of one processor a process used between two reads of the tree at least
// kMinWindow apart (the first call reads twice); the rows are kept for
// kMaxAge, so that a page reload storm reads /proc once. SendSignal refuses
// pids below 1 (which would signal process groups) and the agent itself,
// then signals and waits up to kEndWait for the process to end.
class LiveProcessManager : public ProcessManagerService {
 public:
  static constexpr std::chrono::milliseconds kMinWindow{250};
  static constexpr std::chrono::milliseconds kMaxAge{1000};
  static constexpr std::chrono::milliseconds kEndWait{1000};

  explicit LiveProcessManager(std::string proc_root = "/proc");

  Result<std::vector<Process>> GetProcesses() const override;
  Status KillProcess(int64_t pid) const override;  // SIGTERM
  Result<KillOutcome> SendSignal(int64_t pid, int signal) const override;

 private:
  struct Snapshot {
    std::chrono::steady_clock::time_point at;
    std::map<int64_t, uint64_t> ticks;  // pid -> cpu ticks
  };
  Result<std::vector<Process>> ReadLocked() const;
  std::string UserName(int64_t uid) const;

  const std::string root_;
  const long ticks_per_second_;
  const long page_size_;
  mutable std::mutex mu_;
  mutable Snapshot older_, newer_;
  mutable bool have_newer_ = false;
  mutable std::vector<Process> rows_;
  mutable std::chrono::steady_clock::time_point rows_at_{};
  mutable bool rows_valid_ = false;
  mutable std::map<int64_t, std::string> users_;
  mutable int64_t boot_time_ = -1;
};

}  // namespace vorn::ui::models
