#include "pkg/servers/ui/models/live_process_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "pkg/common/unique_fd.h"

namespace vorn::ui::models {

namespace {

// A file of /proc, read whole ("" when it cannot be read).
std::string ReadSmallText(const std::string& path) {
  std::string text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1 << 16)) break;
  }
  return text;
}

}  // namespace

LiveProcessManager::LiveProcessManager(std::string proc_root, KillPolicy policy)
    : root_(std::move(proc_root)),
      policy_(policy),
      ticks_per_second_(std::max(1L, ::sysconf(_SC_CLK_TCK))),
      page_size_(std::max(1L, ::sysconf(_SC_PAGESIZE))) {}

// Call with read_mu_ held, which guards users_. A uid without an account is shown as its number,
// and that answer is cached like a name, so each uid is looked up once.
std::string LiveProcessManager::UserName(int64_t uid) const {
  if (uid < 0) return "";
  auto it = users_.find(uid);
  if (it != users_.end()) return it->second;
  std::string name = std::to_string(uid);
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found)
    name = found->pw_name;
  users_.emplace(uid, name);
  return name;
}

Result<std::vector<Process>> LiveProcessManager::GetProcesses() const {
  auto rows = SharedProcesses();
  if (!rows) return std::unexpected(rows.error());
  return **rows;
}

Result<std::shared_ptr<const std::vector<Process>>> LiveProcessManager::SharedProcesses() const {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  const bool current = rows_ && rows_generation_ == generation_;
  const auto age = Clock::now() - rows_at_;
  if (current && age < kRenewAge) return rows_;
  std::unique_lock reading(read_mu_, std::defer_lock);
  if (current && age < kMaxAge) {
    // Old enough to renew: one caller reads while the others keep these.
    if (!reading.try_lock()) return rows_;
  } else {
    // mu_ must be released before blocking on read_mu_: the reading thread takes mu_ while it
    // holds read_mu_, and waiting in the opposite order would deadlock. The try_lock above cannot
    // block, so it may run under mu_.
    lock.unlock();
    reading.lock();
    lock.lock();
    // Read by another caller meanwhile?
    if (rows_ && rows_generation_ == generation_ && Clock::now() - rows_at_ < kRenewAge) return rows_;
  }
  // Rows read from here on count for the signals sent so far.
  const uint64_t generation = generation_;
  lock.unlock();
  auto rows = ReadLocked();
  if (!rows) return std::unexpected(rows.error());
  lock.lock();
  rows_ = *rows;
  rows_at_ = newer_.at;
  // Stores the generation from before the read. If a signal raised it from 5 to 6 meanwhile, the
  // rows stay marked 5 and the next call reads again.
  rows_generation_ = generation;
  return rows;
}

Result<LiveProcessManager::Rows> LiveProcessManager::ReadLocked() const {
  if (boot_time_ < 0) {
    auto bt = ReadBootTime(root_);
    if (!bt) return std::unexpected(bt.error());
    boot_time_ = *bt;
  }
  auto read = [&]() -> Result<std::pair<std::vector<ProcEntry>, Snapshot>> {
    auto entries = ReadProcTree(root_);
    if (!entries) return std::unexpected(entries.error());
    Snapshot s;
    s.at = std::chrono::steady_clock::now();
    for (const auto& e : *entries) s.ticks[e.pid] = e.cpu_ticks;
    return std::pair{std::move(*entries), std::move(s)};
  };
  auto cur = read();
  if (!cur) return std::unexpected(cur.error());
  // The reference: the newer snapshot if it is old enough, else the older
  // one, else a second read after the window.
  const Snapshot* ref = nullptr;
  if (have_newer_ && cur->second.at - newer_.at >= kMinWindow) ref = &newer_;
  else if (have_newer_ && cur->second.at - older_.at >= kMinWindow && !older_.ticks.empty()) ref = &older_;
  if (!ref) {
    older_ = std::move(cur->second);
    std::this_thread::sleep_for(kMinWindow);
    cur = read();
    if (!cur) return std::unexpected(cur.error());
    ref = &older_;
  }
  const double seconds = std::chrono::duration<double>(cur->second.at - ref->at).count();
  std::vector<Process> rows;
  rows.reserve(cur->first.size());
  for (const ProcEntry& e : cur->first) {
    Process p;
    p.PID = e.pid;
    p.Name = e.comm;
    auto before = ref->ticks.find(e.pid);
    if (before != ref->ticks.end() && e.cpu_ticks >= before->second && seconds > 0)
      p.CPU = static_cast<double>(e.cpu_ticks - before->second) / static_cast<double>(ticks_per_second_) /
              seconds * 100.0;
    p.Memory = static_cast<double>(e.rss_pages) * static_cast<double>(page_size_) / (1024.0 * 1024.0);
    p.Command = e.cmdline.empty() ? "[" + e.comm + "]" : e.cmdline;
    p.User = UserName(e.uid);
    p.State = std::string(StateName(e.state));
    p.StartTicks = e.start_ticks;
    p.KernelThread = IsKernelThread(e);
    p.KillRefusal = std::string(KillRefusalText(RefusalOf(e)));
    p.StartTime = std::chrono::system_clock::time_point(std::chrono::seconds(boot_time_)) +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(e.start_ticks) /
                                                    static_cast<double>(ticks_per_second_)));
    rows.push_back(std::move(p));
  }
  if (have_newer_ && ref == &newer_) older_ = std::move(newer_);
  newer_ = std::move(cur->second);
  have_newer_ = true;
  return std::make_shared<const std::vector<Process>>(std::move(rows));
}

// Success means that the signal was sent, not that the process has ended.
Status LiveProcessManager::KillProcess(int64_t pid) const {
  auto r = SendSignal(pid, SIGTERM);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

KillRefusal LiveProcessManager::RefusalOf(const ProcEntry& e) const {
  if (e.pid == 1) return KillRefusal::kInit;
  if (IsKernelThread(e)) return KillRefusal::kKernelThread;
  if (e.pid == ::getpid()) return KillRefusal::kAgent;
  const int64_t self = static_cast<int64_t>(::geteuid());
  if (e.uid != self && !(self == 0 && policy_.other_users)) return KillRefusal::kOtherUser;
  return KillRefusal::kNone;
}

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

}  // namespace

Result<KillOutcome> LiveProcessManager::SendSignal(int64_t pid, int signal,
                                                   std::optional<uint64_t> start_ticks) const {
  if (pid < 1 || pid > INT32_MAX) return Failf(ErrorKind::InvalidArgument, "refused: {} is not a process id", pid);
  if (signal != SIGTERM && signal != SIGKILL) return Failf(ErrorKind::InvalidArgument, "refused: signal {}", signal);
  auto gone = [&] {
    return std::unexpected(Error(fmt::format("kill {}: {}", pid, std::strerror(ESRCH)), ESRCH));
  };
  // The pidfd keeps naming this process even if it ends and its PID is
  // given to another one before the signal goes; kernels without pidfds
  // (before 5.3) are left with kill(2) and that small window.
  UniqueFd pidfd(PidfdOpen(static_cast<pid_t>(pid)));
  if (!pidfd.valid() && errno == ESRCH) return gone();
  auto stat = ParseProcStat(ReadSmallText(fmt::format("{}/{}/stat", root_, pid)));
  if (!stat) return gone();
  stat->uid = ParseStatusUid(ReadSmallText(fmt::format("{}/{}/status", root_, pid))).value_or(-1);
  KillOutcome out;
  out.refused = RefusalOf(*stat);
  if (out.refused == KillRefusal::kNone && start_ticks && *start_ticks != stat->start_ticks)
    out.refused = KillRefusal::kRestarted;
  if (out.refused != KillRefusal::kNone) return out;
  int rc = pidfd.valid() ? PidfdSendSignal(pidfd.get(), signal) : -1;
  if (!pidfd.valid() || (rc != 0 && errno == ENOSYS)) rc = ::kill(static_cast<pid_t>(pid), signal);
  if (rc != 0) {
    int err = errno;
    return std::unexpected(Error(fmt::format("kill {}: {}", pid, std::strerror(err)), err));
  }
  auto deadline = std::chrono::steady_clock::now() + kEndWait;
  for (;;) {
    auto now = ParseProcStat(ReadSmallText(fmt::format("{}/{}/stat", root_, pid)));
    if (!now || now->start_ticks != stat->start_ticks || now->state == 'Z' || now->state == 'X') {
      out.ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The list changed: the next page reads /proc again (a read under way
  // now may have begun before the signal).
  std::lock_guard lock(mu_);
  generation_++;
  return out;
}

}  // namespace vorn::ui::models
