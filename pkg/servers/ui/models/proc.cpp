#include "pkg/servers/ui/models/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "pkg/common/strconv.h"
#include "pkg/common/unique_fd.h"

namespace vorn::ui::models {

namespace {

// The whole of a small file (at most limit bytes); nullopt when it cannot
// be opened or read. Read through a buffer on the stack: the files of a
// process are a few hundred bytes, and the tree is read file by file.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit = 1 << 16) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[4096];
  // A file longer than limit is cut there, not refused: with 8192, two full reads of 4096 end the
  // loop.
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    // A signal arriving before any data is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<ProcEntry> ParseProcStat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return Fail("malformed stat: no name in parentheses");
  ProcEntry e;
  std::string_view pid = text.substr(0, open);
  while (!pid.empty() && pid.back() == ' ') pid.remove_suffix(1);
  auto p = ParseInt64(pid);
  if (!p || *p <= 0) return Failf("malformed stat: pid {:?}", std::string(pid));
  e.pid = *p;
  e.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields after the name, numbered as in proc(5): 3 state, 4 ppid,
  // 9 flags, 14 utime, 15 stime, 22 starttime, 24 rss.
  std::vector<std::string_view> f;
  std::string_view rest = text.substr(close + 1);
  size_t i = 0;
  while (i < rest.size() && f.size() < 24) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) i++;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') j++;
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j;
  }
  if (f.size() < 22) return Fail("malformed stat: too few fields");
  auto field = [&](int n) { return f[static_cast<size_t>(n - 3)]; };
  if (field(3).size() != 1) return Fail("malformed stat: state");
  e.state = field(3)[0];
  auto utime = ParseInt64(field(14)), stime = ParseInt64(field(15)), start = ParseInt64(field(22));
  auto rss = ParseInt64(field(24)), ppid = ParseInt64(field(4)), flags = ParseInt64(field(9));
  if (!utime || !stime || !start || !rss || !ppid || !flags || *flags < 0 || *utime < 0 || *stime < 0 ||
      *start < 0)
    return Fail("malformed stat: numbers");
  e.ppid = *ppid;
  e.flags = static_cast<uint64_t>(*flags);
  e.cpu_ticks = *utime + *stime;
  e.start_ticks = *start;
  e.rss_pages = *rss;
  return e;
}

std::optional<int64_t> ParseStatusUid(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // On a last line without a newline nl is npos, and substr then takes everything left.
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (line.starts_with("Uid:")) {
      line.remove_prefix(4);
      size_t s = line.find_first_not_of(" \t");
      if (s == std::string_view::npos) return std::nullopt;
      // The line holds several ids and the first is the real one: "1000\t1001" gives 1000.
      size_t e = line.find_first_of(" \t", s);
      auto uid = ParseInt64(line.substr(s, e == std::string_view::npos ? e : e - s));
      if (!uid) return std::nullopt;
      return *uid;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

// All trailing NULs go, so empty arguments at the end vanish, while an empty one in the middle
// leaves two blanks in a row.
std::string JoinCmdline(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string out(raw);
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out;
}

Result<int64_t> ReadBootTime(const std::string& root) {
  auto file = ReadSmallFile(root + "/stat", 1 << 20);
  if (!file) {
    // Saved first, because building the message may itself change errno.
    int err = errno;
    return std::unexpected(Error(fmt::format("cannot read {}/stat: {}", root, std::strerror(err)), err));
  }
  // The added newline lets a btime on the very first line match too, while the text in mid-line
  // does not. The 7 below is the length of "\nbtime ".
  const std::string text = "\n" + *file;
  size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return Failf("no btime in {}/stat", root);
  size_t start = at + 7;
  size_t end = text.find('\n', start);
  auto v = ParseInt64(std::string_view(text).substr(start, end == std::string::npos ? end : end - start));
  if (!v) return Failf("malformed btime in {}/stat", root);
  return *v;
}

Result<std::vector<ProcEntry>> ReadProcTree(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    int err = errno;
    return std::unexpected(Error(fmt::format("cannot list {}: {}", root, std::strerror(err)), err));
  }
  std::vector<std::string> pids;
  // Names are copied because a later readdir may overwrite the entry. The digit test also drops
  // ".", ".." and "self".
  while (dirent* de = ::readdir(d))
    if (AllDigits(de->d_name)) pids.emplace_back(de->d_name);
  ::closedir(d);
  std::vector<ProcEntry> out;
  out.reserve(pids.size());
  for (const std::string& pid : pids) {
    std::string dir = root + "/" + pid;
    auto stat = ReadSmallFile(dir + "/stat");
    if (!stat) continue;  // ended meanwhile
    auto e = ParseProcStat(*stat);
    // A stat that does not parse costs only its own entry, not the whole listing.
    if (!e) continue;
    // Without a readable cmdline or status the entry stays, with "" or -1 from its defaults.
    if (auto cmd = ReadSmallFile(dir + "/cmdline", 8192)) e->cmdline = JoinCmdline(*cmd);
    if (auto status = ReadSmallFile(dir + "/status"))
      if (auto uid = ParseStatusUid(*status)) e->uid = *uid;
    out.push_back(std::move(*e));
  }
  return out;
}

// Case matters: 'T' and 't' are different states. The views refer to literals and stay valid.
std::string_view StateName(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'Z': return "zombie";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'X': case 'x': return "dead";
    case 'I': return "idle";
    case 'K': return "wakekill";
    case 'W': return "waking";
    case 'P': return "parked";
    default: return "unknown";
  }
}

}  // namespace vorn::ui::models
