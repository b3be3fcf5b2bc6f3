// The engine: finds template files by name and keeps their parsed form,
// re-reading the files when reloading is on and they (may have) changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/core.h>

#include "pkg/common/files.h"
#include "pkg/common/path_watch.h"
#include "pkg/template/ast.h"

namespace vorn::tmpl {

Engine::Engine(std::string dir, std::string ext, bool reload, ReloadCheck check, Run run)
    : dir_(std::move(dir)), ext_(std::move(ext)), reload_(reload), run_(run) {
  // Without a watch (none asked for, or no inotify instance left), every
  // render looks at the files.
  if (reload_ && check == ReloadCheck::Watch) watch_ = std::make_unique<PathWatch>(dir_);
}

Engine::~Engine() = default;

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

uint64_t Engine::Changes() const { return watch_ ? watch_->Changes() : 0; }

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
  const uint64_t checked = generation != 0 && watch_->Watch(rel) ? generation : 0;
  auto missing = [&](int err) -> Result<std::shared_ptr<const Template>> {
    if (err == ENOENT || err == ENOTDIR) return Failf(ErrorKind::NotFound, "template \"{}\" does not exist", name);
    return std::unexpected(Error(fmt::format("cannot read template \"{}\": {}", name, std::strerror(err)), err));
  };

  // The stamp is taken before the content is read: a change in between
  // leaves an old stamp with the new content, and the next look reads again.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return missing(errno);
  const FileStamp stamp = StampOf(st);
  const bool racy = !Settled(stamp);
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
