// The console's process source: the ProcessManagerService interface and
// MockProcessManager with its fixed five rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/servers/ui/models/process.h"

namespace vorn::ui::models {

// Why a signal was not sent to a process that exists.
enum class KillRefusal {
  kNone,
  kInit,          // PID 1
  kKernelThread,  // no signal stops it
  kAgent,         // the agent itself
  kOtherUser,     // another user's (signalled only by a root agent with a login)
  kRestarted,     // the PID now names another process than the one listed
};
// The text of a refusal, "" for kNone: "it is a kernel thread".
std::string_view KillRefusalText(KillRefusal r);

// What became of a signal asked for.
struct KillOutcome {
  KillRefusal refused = KillRefusal::kNone;  // not sent, and why
  bool ended = false;  // sent, and gone (or a zombie) shortly after it
};

class ProcessManagerService {
 public:
  virtual ~ProcessManagerService() = default;
  virtual Result<std::vector<Process>> GetProcesses() const = 0;
  // The same rows, shared: a source that keeps its rows for a while hands
  // out the same list (the same pointer) until it reads them again, so
  // that pages can keep what they build from it. By default a new list of
  // GetProcesses on every call.
  virtual Result<std::shared_ptr<const std::vector<Process>>> SharedProcesses() const {
    auto rows = GetProcesses();
    if (!rows) return std::unexpected(rows.error());
    return std::make_shared<const std::vector<Process>>(std::move(*rows));
  }
  virtual Status KillProcess(int64_t pid) const = 0;
  // Sends the signal (SIGTERM or SIGKILL) unless the process is one the
  // console must not stop, or, with start_ticks, not the process that
  // started then (the outcome says which). A failed kill carries its errno
  // (ESRCH, kind NotFound: no such process; EPERM: not permitted); a pid or
  // signal out of range is InvalidArgument. By default KillProcess,
  // whatever the signal.
  virtual Result<KillOutcome> SendSignal(int64_t pid, int signal,
                                         std::optional<uint64_t> start_ticks = std::nullopt) const {
    (void)signal;
    (void)start_ticks;
    if (auto st = KillProcess(pid); !st) return std::unexpected(st.error());
    return KillOutcome{};
  }
};

// GetProcesses returns 1001 SystemIdleProcess, 1002 explorer.exe,
// 1003 chrome.exe, 1004 code.exe, 1005 go.exe and never fails; KillProcess
// does nothing and always succeeds (it never signals a real process).
// The rows never change: SharedProcesses hands out one list.
class MockProcessManager : public ProcessManagerService {
 public:
  Result<std::vector<Process>> GetProcesses() const override;
  Result<std::shared_ptr<const std::vector<Process>>> SharedProcesses() const override;
  Status KillProcess(int64_t pid) const override;
};

}  // namespace vorn::ui::models
