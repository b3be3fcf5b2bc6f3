// Pieces of pages rendered once and kept: the output of a row's view,
// reused request after request while the row and the view's file stay the
// same. A value that differs per request (the session's CSRF token) is
// rendered as a marker and put in when the page is put together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/files.h"
#include "pkg/template/template.h"

namespace vorn::ui::controllers {

// What identifies one version of a view's file on disk.
using ViewVersion = FileStamp;

// How long after a change a view's file counts as settled (files.h).
inline constexpr std::chrono::nanoseconds kViewSettle{kStampSettleNs};

// The version of the view `name` (a file of the engine's directory) now;
// none when the file cannot be looked at or was changed less than `settle`
// ago: then nothing rendered from it may be kept. The view must not
// include or extend others (their changes would not show here).
std::optional<ViewVersion> VersionOf(const tmpl::Engine& views, std::string_view name,
                                     std::chrono::nanoseconds settle = kViewSettle);

// The versions of views of one engine (VersionOf), looked at on disk again
// only once the engine's watch of its directory saw a change (or every time
// when the engine has none).
class ViewVersions {
 public:
  explicit ViewVersions(std::chrono::nanoseconds settle = kViewSettle) : settle_(settle) {}
  std::optional<ViewVersion> Of(const tmpl::Engine& views, std::string_view name);
  // The versions of several views with one look at the watch; none when
  // one of them has none.
  std::optional<std::vector<ViewVersion>> Of(const tmpl::Engine& views,
                                             std::initializer_list<std::string_view> names);

 private:
  // The engine's watch's count of changes (0: none; look at disk every time).
  uint64_t Changes(const tmpl::Engine& views);
  // changes: the watch's count, taken once for the call.
  std::optional<ViewVersion> OfLocked(const tmpl::Engine& views, std::string_view name, uint64_t changes);

  struct Seen {
    uint64_t changes = 0;  // the watch's count when last looked at
    std::optional<ViewVersion> version;
  };
  const std::chrono::nanoseconds settle_;
  std::shared_mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_;  // by the view's path
};

// One rendered row: its HTML with the markers taken out, and where they
// were (positions in html, ascending).
struct Piece {
  std::string html;
  std::vector<uint32_t> cuts;
};

// Renders the view and takes every occurrence of marker out of the output.
Result<Piece> RenderPiece(const tmpl::Engine& views, std::string_view name, const tmpl::Value& data,
                          std::string_view marker);

// Appends the piece with value (HTML-escaped) at each of its cuts.
void AppendPiece(std::string& out, const Piece& piece, std::string_view value);

// 32 random hex digits: a marker no row's text carries.
std::string NewMarker();

// Pieces of one view by a key (what the view's data was made of), kept
// while the view's file stays the same; at most max_kept of them (all are
// dropped when one more would not fit). Thread-safe.
class KeptPieces {
 public:
  KeptPieces(std::string view, std::string marker, size_t max_kept = 64,
             std::chrono::nanoseconds settle = kViewSettle);

  // The piece for key; when none is kept for the view's current file, the
  // view is rendered with data().
  Result<std::shared_ptr<const Piece>> Get(const tmpl::Engine& views, const std::string& key,
                                           const std::function<tmpl::Value()>& data) const;
  const std::string& marker() const { return marker_; }

 private:
  const std::string view_, marker_;
  const size_t max_kept_;
  mutable ViewVersions versions_;
  mutable std::shared_mutex mu_;
  mutable ViewVersion version_;
  mutable std::map<std::string, std::shared_ptr<const Piece>, std::less<>> kept_;
};

}  // namespace vorn::ui::controllers
