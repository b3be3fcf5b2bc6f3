// The live process source: this machine's processes from /proc, and Kill
// as real signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/servers/ui/models/proc.h"
#include "pkg/servers/ui/models/process_manager.h"

namespace vorn::ui::models {

// GetProcesses reads every process of the /proc tree. CPU is the per cent
// of one processor a process used between two reads of the tree at least
// kMinWindow apart (the first call reads twice); the rows are kept for
// kMaxAge, so that a page reload storm reads /proc once. Once the rows are
// older than kRenewAge, the next call reads the tree again while the other
// callers keep getting the rows they have (still younger than kMaxAge);
// only when no read is under way do callers wait for one. SendSignal
// refuses pids below 1 (which would signal process groups) and signals out
// of range as errors; it does not signal PID 1, kernel threads, the agent
// itself or, unless the policy allows it, other users' processes, nor a
// process whose start differs from the one asked for. It holds the process
// by a pidfd from the check to the signal, so that a PID reused meanwhile
// is not signalled; then it waits up to kEndWait for the process to end.
// The list after a signal is read afresh.
struct KillPolicy {
  // Other users' processes may be signalled: for an agent running as root
  // whose console has a login.
  bool other_users = false;
};

class LiveProcessManager : public ProcessManagerService {
 public:
  static constexpr std::chrono::milliseconds kMinWindow{250};
  static constexpr std::chrono::milliseconds kMaxAge{1000};
  static constexpr std::chrono::milliseconds kRenewAge{750};
  static constexpr std::chrono::milliseconds kEndWait{1000};

  explicit LiveProcessManager(std::string proc_root = "/proc", KillPolicy policy = {});

  Result<std::vector<Process>> GetProcesses() const override;
  Result<std::shared_ptr<const std::vector<Process>>> SharedProcesses() const override;
  Status KillProcess(int64_t pid) const override;  // SIGTERM
  Result<KillOutcome> SendSignal(int64_t pid, int signal,
                                 std::optional<uint64_t> start_ticks = std::nullopt) const override;
  // Why a process read from the tree must not be signalled.
  KillRefusal RefusalOf(const ProcEntry& e) const;

 private:
  struct Snapshot {
    std::chrono::steady_clock::time_point at;
    std::map<int64_t, uint64_t> ticks;  // pid -> cpu ticks
  };
  using Rows = std::shared_ptr<const std::vector<Process>>;
  // Reads the tree; under read_mu_.
  Result<Rows> ReadLocked() const;
  std::string UserName(int64_t uid) const;

  const std::string root_;
  const KillPolicy policy_;
  const long ticks_per_second_;
  const long page_size_;
  // Held while the tree is read; owns the snapshots, the user names and the
  // boot time.
  mutable std::mutex read_mu_;
  mutable Snapshot older_, newer_;
  mutable bool have_newer_ = false;
  // Guards the rows handed out.
  mutable std::mutex mu_;
  mutable Rows rows_;
  mutable std::chrono::steady_clock::time_point rows_at_{};
  // Counts the signals sent: rows read before the last one are not used.
  mutable uint64_t generation_ = 0;
  mutable uint64_t rows_generation_ = 0;
  mutable std::map<int64_t, std::string> users_;
  mutable int64_t boot_time_ = -1;
};

}  // namespace vorn::ui::models
