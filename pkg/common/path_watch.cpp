#include "pkg/common/path_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorn {

namespace {

// Everything that changes a file's content, stamp or place, or a
// directory's entries. The same mask for every watch (adding a watch for
// an inode already watched replaces its mask).
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

PathWatch::PathWatch(std::string dir) : dir_(std::move(dir)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

PathWatch::~PathWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool PathWatch::Add(const std::string& path, std::string_view only_name) {
  int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (wd < 0) return false;
  std::lock_guard lock(mu_);
  Watched& w = watches_[wd];
  if (only_name.empty()) {
    w.all = true;
  } else if (!w.all && std::find(w.names.begin(), w.names.end(), only_name) == w.names.end()) {
    w.names.emplace_back(only_name);
  }
  return true;
}

// The directories above the watched one are watched for the entry on the
// way down, the directory and those below it for anything, and the file
// itself too, for a linked file's target.
bool PathWatch::Watch(std::string_view rel) {
  if (fd_ < 0) return false;
  std::string above = dir_.starts_with('/') ? "" : ".";
  size_t start = 0;
  while (start < dir_.size()) {
    size_t slash = dir_.find('/', start);
    if (slash == std::string::npos) slash = dir_.size();
    std::string_view part(dir_.data() + start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (!Add(above.empty() ? "/" : above, part)) return false;
    above += '/';
    above += part;
  }
  if (!Add(dir_, "")) return false;
  std::string path = dir_;
  size_t from = 0;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (slash > from) {
      path += '/';
      path += rel.substr(from, slash - from);
      if (!Add(path, "")) return false;
    }
    from = slash + 1;
  }
  path += '/';
  path += rel.substr(from);
  return Add(path, "");
}

uint64_t PathWatch::Changes() {
  if (fd_ < 0) return 0;
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  std::lock_guard lock(mu_);
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    if (n <= 0) break;
    for (const char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      auto it = watches_.find(ev->wd);
      if ((ev->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) || it == watches_.end() ||
          it->second.all) {
        changed = true;
      } else if (ev->len > 0) {
        std::string_view name(ev->name);
        for (const std::string& n2 : it->second.names) changed |= n2 == name;
      }
      if ((ev->mask & IN_IGNORED) && it != watches_.end()) watches_.erase(it);
    }
  }
  if (changed) return changes_.fetch_add(1, std::memory_order_relaxed) + 1;
  return changes_.load(std::memory_order_relaxed);
}

}  // namespace vorn
