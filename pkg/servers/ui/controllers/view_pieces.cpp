#include "pkg/servers/ui/controllers/view_pieces.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <random>

namespace vorn::ui::controllers {

std::optional<ViewVersion> VersionOf(const tmpl::Engine& views, std::string_view name,
                                     std::chrono::nanoseconds settle) {
  std::string path = views.dir();
  path += '/';
  path += name;
  path += views.extension();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  ViewVersion v{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size), ns(st.st_mtim),
                ns(st.st_ctim)};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (now - std::max(v.mtime_ns, v.ctime_ns) < settle.count()) return std::nullopt;
  return v;
}

ViewWatch::ViewWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { broken_ = fd_ < 0; }

ViewWatch::~ViewWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool ViewWatch::Add(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.push_back(path);
  return AddLocked(path);
}

bool ViewWatch::AddLocked(const std::string& path) {
  if (broken_) return false;
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (dir.empty()) dir = path.starts_with('/') ? "/" : ".";
  constexpr uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  // The directory holding the file: anything in it. Those above: their
  // entries (the way down may be replaced).
  if (::inotify_add_watch(fd_, dir.c_str(), kEntries | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
    broken_ = true;
    return false;
  }
  std::string up = dir;
  if (!up.starts_with('/')) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
      broken_ = true;
      return false;
    }
    up = std::string(cwd) + (up == "." ? "" : "/" + up);
  }
  while (up.size() > 1) {
    up.resize(up.find_last_of('/') == 0 ? 1 : up.find_last_of('/'));
    if (::inotify_add_watch(fd_, up.c_str(), kEntries) < 0) {
      broken_ = true;
      return false;
    }
  }
  return true;
}

uint64_t ViewWatch::Changes() {
  std::lock_guard lock(mu_);
  if (broken_) return 0;
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    broken_ = true;  // the watch cannot be read: look at disk every time
    return 0;
  }
  if (changed) {
    changes_++;
    // The same directories keep their watches; new ones on the way get one.
    for (const auto& p : paths_)
      if (!AddLocked(p)) return 0;
  }
  return changes_;
}

std::optional<ViewVersion> ViewVersions::OfLocked(const tmpl::Engine& views, std::string_view name,
                                                  uint64_t changes) {
  std::string path = views.dir() + "/" + std::string(name) + views.extension();
  auto it = seen_.find(path);
  if (it == seen_.end()) {
    // Watched before the first look, so that every later change counts.
    watch_.Add(path);
    it = seen_.emplace(std::move(path), Seen{}).first;
  }
  // A file watched only now: looked at now, and any change after this
  // look is a change the watch saw.
  if (changes != 0 && it->second.changes == changes && it->second.version) return it->second.version;
  it->second = Seen{changes, VersionOf(views, name, settle_)};
  return it->second.version;
}

std::optional<ViewVersion> ViewVersions::Of(const tmpl::Engine& views, std::string_view name) {
  std::lock_guard lock(mu_);
  return OfLocked(views, name, watch_.Changes());
}

std::optional<std::vector<ViewVersion>> ViewVersions::Of(const tmpl::Engine& views,
                                                         std::initializer_list<std::string_view> names) {
  std::lock_guard lock(mu_);
  const uint64_t changes = watch_.Changes();
  std::vector<ViewVersion> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    auto v = OfLocked(views, name, changes);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

Result<Piece> RenderPiece(const tmpl::Engine& views, std::string_view name, const tmpl::Value& data,
                          std::string_view marker) {
  auto out = views.Render(name, data);
  if (!out) return std::unexpected(out.error());
  Piece p;
  if (marker.empty()) {
    p.html = std::move(*out);
    return p;
  }
  std::string_view text = *out;
  p.html.reserve(text.size());
  for (size_t at = 0;;) {
    size_t found = text.find(marker, at);
    if (found == std::string_view::npos) {
      p.html.append(text.substr(at));
      break;
    }
    p.html.append(text.substr(at, found - at));
    p.cuts.push_back(static_cast<uint32_t>(p.html.size()));
    at = found + marker.size();
  }
  return p;
}

void AppendPiece(std::string& out, const Piece& piece, std::string_view value) {
  size_t from = 0;
  for (uint32_t cut : piece.cuts) {
    out.append(piece.html, from, cut - from);
    tmpl::AppendEscapedHTML(out, value);
    from = cut;
  }
  out.append(piece.html, from);
}

std::string NewMarker() {
  std::random_device rd;
  std::string m;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; i++) {
    uint32_t r = rd();
    for (int j = 0; j < 8; j++, r >>= 4) m += kHex[r & 15];
  }
  return m;
}

KeptPieces::KeptPieces(std::string view, std::string marker, size_t max_kept,
                       std::chrono::nanoseconds settle)
    : view_(std::move(view)), marker_(std::move(marker)), max_kept_(std::max<size_t>(1, max_kept)),
      versions_(settle) {}

Result<std::shared_ptr<const Piece>> KeptPieces::Get(const tmpl::Engine& views, const std::string& key,
                                                     const std::function<tmpl::Value()>& data) const {
  const auto version = versions_.Of(views, view_);
  if (version) {
    std::lock_guard lock(mu_);
    if (*version != version_) {
      kept_.clear();
      version_ = *version;
    }
    auto found = kept_.find(key);
    if (found != kept_.end()) return found->second;
  }
  auto piece = RenderPiece(views, view_, data(), marker_);
  if (!piece) return std::unexpected(piece.error());
  auto shared = std::make_shared<const Piece>(std::move(*piece));
  if (version) {
    std::lock_guard lock(mu_);
    if (*version == version_) {
      if (kept_.size() >= max_kept_) kept_.clear();
      kept_.insert_or_assign(key, shared);
    }
  }
  return shared;
}

}  // namespace vorn::ui::controllers
