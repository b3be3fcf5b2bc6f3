// The engine: finds template files by name and keeps their parsed form,
// re-reading the files when reloading is on and they (may have) changed.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/core.h>

#include "pkg/common/files.h"
#include "pkg/template/ast.h"

namespace vorn::tmpl {

Engine::Engine(std::string dir, std::string ext, bool reload, ReloadCheck check)
    : dir_(std::move(dir)), ext_(std::move(ext)), reload_(reload) {
  // Without a watch (none asked for, or no inotify instance left), every
  // render looks at the files.
  if (reload_ && check == ReloadCheck::Watch) watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

Engine::~Engine() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

namespace {

// Names are paths below the directory: "pages/jobs". Nothing may lead out
// of it.
bool ValidName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (char c : name)
    if (c == '\0' || c == '\\') return false;
  return true;
}

// The whole file; errno in *err on failure.
bool ReadFile(const std::string& path, std::string* out, int* err) {
  auto text = ReadWholeFile(path);
  if (!text) {
    *err = text.error().sys_errno();
    return false;
  }
  *out = std::move(*text);
  return true;
}

}  // namespace

namespace {

constexpr int64_t kRacyWindowNs = 2'000'000'000;

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Everything that changes a file's content, stamp or place, or a
// directory's entries. The same mask for every watch (adding a watch for
// an inode already watched replaces its mask).
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

bool Engine::AddWatch(const std::string& path, std::string_view only_name) const {
  int wd = ::inotify_add_watch(watch_fd_, path.c_str(), kWatchMask);
  if (wd < 0) return false;
  std::lock_guard lock(watch_mu_);
  Watched& w = watches_[wd];
  if (only_name.empty()) {
    w.all = true;
  } else if (!w.all && std::find(w.names.begin(), w.names.end(), only_name) == w.names.end()) {
    w.names.emplace_back(only_name);
  }
  return true;
}

// A file is reached through every directory above it: a directory on the
// way that is renamed, replaced or re-pointed (a link) changes what the path
// names, so the directories above the template directory are watched for
// the entry on the way down, and the template directory and those below it
// for anything. The file itself is watched too, for a linked file's target.
bool Engine::Watch(const std::string& rel) const {
  std::string above = dir_.starts_with('/') ? "" : ".";
  size_t start = 0;
  while (start < dir_.size()) {
    size_t slash = dir_.find('/', start);
    if (slash == std::string::npos) slash = dir_.size();
    std::string_view part(dir_.data() + start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (!AddWatch(above.empty() ? "/" : above, part)) return false;
    above += '/';
    above += part;
  }
  if (!AddWatch(dir_, "")) return false;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
    if (!AddWatch(dir_ + "/" + rel.substr(0, slash), "")) return false;
  return AddWatch(dir_ + "/" + rel, "");
}

uint64_t Engine::Changes() const {
  if (watch_fd_ < 0) return 0;
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  std::lock_guard lock(watch_mu_);
  for (;;) {
    ssize_t n = ::read(watch_fd_, buf, sizeof buf);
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

// Errors: parse errors carry their full text (with the marker) and their
// ErrorLocation; a missing (NotFound) or unreadable (Io) file gives a text
// without the marker, which the renderer places.
Result<std::shared_ptr<const Template>> Engine::Load(std::string_view name, uint64_t generation) const {
  // Only valid names are kept: the cache is looked at first. Without
  // reloading, or unchanged since it was compared with the disk under the
  // watch, a kept template is the answer.
  if (!reload_ || generation != 0) {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(name); it != cache_.end() && (!reload_ || it->second.checked >= generation))
      return it->second.parsed;
  }
  if (!ValidName(name)) return Failf(ErrorKind::InvalidArgument, "invalid template name \"{}\"", name);
  std::string key(name);
  const std::string rel = key + ext_;
  const std::string path = dir_ + "/" + rel;
  // The watch comes first: a change after it is reported, one before it is
  // in what is read below.
  const uint64_t checked = generation != 0 && Watch(rel) ? generation : 0;
  auto missing = [&](int err) -> Result<std::shared_ptr<const Template>> {
    if (err == ENOENT || err == ENOTDIR) return Failf(ErrorKind::NotFound, "template \"{}\" does not exist", name);
    return std::unexpected(Error(fmt::format("cannot read template \"{}\": {}", name, std::strerror(err)), err));
  };

  // The stamp is taken before the content is read: a change in between
  // leaves an old stamp with the new content, and the next look reads again.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return missing(errno);
  Stamp stamp{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
              Nanos(st.st_mtim), Nanos(st.st_ctim)};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  bool racy = Nanos(now) - stamp.mtime_ns < kRacyWindowNs || Nanos(now) - stamp.ctime_ns < kRacyWindowNs;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && !it->second.racy && it->second.stamp == stamp) {
      it->second.checked = checked;
      return it->second.parsed;
    }
  }

  std::string source;
  int err = 0;
  if (!ReadFile(path, &source, &err)) return missing(err);
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && it->second.source == source) {
      it->second.stamp = stamp;
      it->second.racy = racy;
      it->second.checked = checked;
      return it->second.parsed;
    }
  }
  std::shared_ptr<const Template> parsed;
  try {
    parsed = Parse(name, source);
  } catch (const TemplateError& e) {
    return std::unexpected(e.ToError());
  }
  std::lock_guard lock(mu_);
  cache_[key] = Cached{std::move(source), parsed, stamp, racy, checked};
  return parsed;
}

}  // namespace vorn::tmpl
