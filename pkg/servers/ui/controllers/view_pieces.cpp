/*
 * Renders views to HTML pieces, keeps them by key and drops them when the view's file changes.
 * KeptPieces::Get asks ViewVersions for the file's version, which is remembered while the engine's
 * watch reports no change and read from disk otherwise. A file without a settled version is still
 * rendered, but its output is not kept. RenderPiece takes a marker out of the output and notes
 * where it stood, and AppendPiece writes an escaped value there for each request.
 */
#include "pkg/servers/ui/controllers/view_pieces.h"

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "pkg/common/path_watch.h"

namespace vorn::ui::controllers {

std::optional<ViewVersion> VersionOf(const tmpl::Engine& views, std::string_view name,
                                     std::chrono::nanoseconds settle) {
  std::string path = views.dir();
  path += '/';
  path += name;
  path += views.extension();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  ViewVersion v = StampOf(st);
  if (!Settled(v, settle.count())) return std::nullopt;
  return v;
}

uint64_t ViewVersions::Changes(const tmpl::Engine& views) {
  PathWatch* watch = views.watch();
  return watch ? watch->Changes() : 0;
}

std::optional<ViewVersion> ViewVersions::OfLocked(const tmpl::Engine& views, std::string_view name,
                                                  uint64_t changes) {
  std::string rel = std::string(name) + views.extension();
  auto it = seen_.find(rel);
  if (it == seen_.end()) it = seen_.emplace(rel, Seen{}).first;
  if (changes != 0 && it->second.changes == changes && it->second.version) return it->second.version;
  // Watched again before every look (the way down may lead elsewhere now),
  // so that any change after this look is one the watch sees.
  const bool watched = changes != 0 && views.watch()->Watch(rel);
  // A count of 0 marks a view that could not be watched; the test above then never matches, so the
  // disk is looked at every time.
  it->second = Seen{watched ? changes : 0, VersionOf(views, name, settle_)};
  return it->second.version;
}

std::optional<ViewVersion> ViewVersions::Of(const tmpl::Engine& views, std::string_view name) {
  auto all = Of(views, {name});
  if (!all) return std::nullopt;
  return (*all)[0];
}

std::optional<std::vector<ViewVersion>> ViewVersions::Of(const tmpl::Engine& views,
                                                         std::initializer_list<std::string_view> names) {
  // Read before any file is looked at: a change that comes during the look raises the count past
  // the stored one and forces another look next time.
  const uint64_t changes = Changes(views);
  std::vector<ViewVersion> out;
  out.reserve(names.size());
  if (changes != 0) {
    // Most looks find every view as it was: under a shared lock.
    std::shared_lock lock(mu_);
    for (std::string_view name : names) {
      std::string rel = std::string(name) + views.extension();
      auto it = seen_.find(rel);
      if (it == seen_.end() || it->second.changes != changes || !it->second.version) break;
      out.push_back(*it->second.version);
    }
    if (out.size() == names.size()) return out;
    out.clear();
  }
  std::unique_lock lock(mu_);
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
    // Positions count in the text without markers: "aMbMc" with marker "M" gives "abc" and cuts 1
    // and 2, from which AppendPiece with "x" makes "axbxc".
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
  // Taken before rendering. If the file changes in between, the newer output is filed under the
  // old version and dropped once the new version is seen.
  const auto version = versions_.Of(views, view_);
  if (version) {
    {
      std::shared_lock lock(mu_);
      if (*version == version_) {
        auto found = kept_.find(key);
        if (found != kept_.end()) return found->second;
      }
    }
    std::unique_lock lock(mu_);
    if (*version != version_) {
      kept_.clear();
      version_ = *version;
    }
    // Looked up again because another thread may have stored the piece between the two locks.
    auto found = kept_.find(key);
    if (found != kept_.end()) return found->second;
  }
  // Rendered with no lock held, so a slow view does not block other keys; two threads may render
  // the same key.
  auto piece = RenderPiece(views, view_, data(), marker_);
  if (!piece) return std::unexpected(piece.error());
  auto shared = std::make_shared<const Piece>(std::move(*piece));
  if (version) {
    std::unique_lock lock(mu_);
    // Another call may have moved on to a newer version meanwhile, and this piece must not be
    // stored under it.
    if (*version == version_) {
      // Callers still holding a dropped piece keep it alive through their shared pointer.
      if (kept_.size() >= max_kept_) kept_.clear();
      kept_.insert_or_assign(key, shared);
    }
  }
  return shared;
}

}  // namespace vorn::ui::controllers
