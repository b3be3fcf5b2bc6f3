// Reading processes from a /proc tree (Linux): the fields the process page
// shows, parsed from <root>/<pid>/stat, cmdline and status, and the boot
// time from <root>/stat. The root is a parameter so that tests can hand in
// a tree of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"

namespace vorn::ui::models {

// One process as read once.
struct ProcEntry {
  int64_t pid = 0;
  std::string comm;         // the name in stat, between the parentheses
  char state = '?';         // R, S, D, Z, T, I, ...
  int64_t ppid = 0;
  uint64_t flags = 0;       // the kernel's PF_* flags of the task
  uint64_t cpu_ticks = 0;   // utime + stime, in clock ticks
  uint64_t start_ticks = 0; // since boot, in clock ticks
  int64_t rss_pages = 0;
  std::string cmdline;      // arguments joined by blanks; "" for kernel threads
  int64_t uid = -1;         // real user id from status; -1 when unknown
};

// The kernel's own threads (kthreadd, pid 2, and its children), which no
// signal stops: the kernel marks them PF_KTHREAD.
inline constexpr uint64_t kPFKthread = 0x00200000;
inline bool IsKernelThread(const ProcEntry& e) {
  return (e.flags & kPFKthread) != 0 || e.pid == 2 || e.ppid == 2;
}

// Parses the text of /proc/<pid>/stat ("1234 (some (name)) S 1 ..."): the
// name runs to the last ')' of the line. Fails on anything shorter than the
// 24 fields it reads.
Result<ProcEntry> ParseProcStat(std::string_view text);
// The real uid of a status file's "Uid:" line; nullopt without one.
std::optional<int64_t> ParseStatusUid(std::string_view text);
// cmdline's NUL-separated arguments joined by blanks (a trailing NUL dropped).
std::string JoinCmdline(std::string_view raw);
// "btime" of <root>/stat, in seconds since the epoch.
Result<int64_t> ReadBootTime(const std::string& root);

// Every process directory of root (names of digits only), with stat, cmdline
// and status read. A process that ends while it is read is left out; the
// root itself failing to list is an error.
Result<std::vector<ProcEntry>> ReadProcTree(const std::string& root);

// The long state name of a state letter ("S" -> "sleeping").
std::string_view StateName(char state);

}  // namespace vorn::ui::models
