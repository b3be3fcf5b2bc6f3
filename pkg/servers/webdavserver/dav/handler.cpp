#include "pkg/servers/webdavserver/dav/handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "pkg/servers/webdavserver/dav/context.h"
#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/path.h"

namespace vorn::webdavserver::dav {

Handler::Handler(Options options) : state_(std::make_unique<State>(options.lock_limits)) {
  state_->root = std::move(options.root);
  state_->logger = std::move(options.logger);
  state_->own_origin = std::move(options.own_origin);
  state_->max_infinite_propfind = options.max_infinite_propfind;
  state_->copy_written = std::move(options.copy_written);
}

Handler::~Handler() = default;

namespace {

// The served directory as the root path names it. The open descriptor is
// reused, and whether the path still names the same directory is checked
// at most once a second (a stat of the path costs a request about as much
// as the rest of its file access): a directory removed or put in another's
// place is opened anew within a second. Confinement does not depend on it:
// every path is resolved below the descriptor in use.
Result<const Tree*> CurrentTree(State& state, std::chrono::steady_clock::time_point now) {
  const State::OpenRoot* cur = state.open_root.load(std::memory_order_acquire);
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  constexpr int64_t kRecheckNs = 1000000000;
  if (cur) {
    int64_t last = state.root_checked_ns.load(std::memory_order_relaxed);
    if (now_ns - last < kRecheckNs) return &cur->tree;
    struct statx st;
    if (::statx(AT_FDCWD, state.root.c_str(), 0, STATX_INO, &st) == 0 && cur->ino == st.stx_ino &&
        cur->dev == ((static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor)) {
      state.root_checked_ns.store(now_ns, std::memory_order_relaxed);
      return &cur->tree;
    }
  }
  auto tree = Tree::Open(state.root);
  if (!tree) return std::unexpected(tree.error());
  auto fi = StatFd(tree->root_fd());
  if (!fi) return std::unexpected(fi.error());
  std::lock_guard lock(state.open_root_mu);
  cur = state.open_root.load(std::memory_order_relaxed);
  if (!cur || cur->ino != fi->ino || cur->dev != fi->dev) {
    state.opened.push_back(
        std::make_unique<State::OpenRoot>(State::OpenRoot{std::move(*tree), fi->dev, fi->ino}));
    cur = state.opened.back().get();
    state.open_root.store(cur, std::memory_order_release);
  }
  state.root_checked_ns.store(now_ns, std::memory_order_relaxed);
  return &cur->tree;
}

Outcome Dispatch(State& state, http::Request& r, http::ResponseWriter& w) {
  auto now = std::chrono::steady_clock::now();
  auto tree = CurrentTree(state, now);
  if (!tree) return Reply(500, tree.error());
  auto rel = ResourcePath(r.raw_path.empty() ? std::string_view("/") : r.raw_path);
  if (!rel) return FromError(rel.error());
  Ctx c{r, w, state, **tree, std::move(*rel), now};
  const std::string& m = r.method;
  if (m == "GET") return ServeGet(c, false);
  if (m == "HEAD") return ServeGet(c, true);
  if (m == "PUT") return ServePut(c);
  if (m == "DELETE") return ServeDelete(c);
  if (m == "MKCOL") return ServeMkcol(c);
  if (m == "COPY") return ServeCopyMove(c, false);
  if (m == "MOVE") return ServeCopyMove(c, true);
  if (m == "PROPFIND") return ServePropfind(c);
  if (m == "PROPPATCH") return ServeProppatch(c);
  if (m == "LOCK") return ServeLock(c);
  if (m == "UNLOCK") return ServeUnlock(c);
  if (m == "POST" || m == "TRACE" || m == "CONNECT" || m == "PATCH") {
    w.header().Set("Allow", kAllowedMethods);
    return Reply(405, "method " + m + " is not allowed");
  }
  return Reply(501, "method " + m + " is not implemented");
}

}  // namespace

void Handler::ServeHTTP(http::Request& r, http::ResponseWriter& w) {
  Outcome out = Dispatch(*state_, r, w);
  if (out.status != 0 && w.status() == 0) {
    if (out.status == 204 || out.status == 304) {
      w.WriteHeader(out.status);  // never a body, nor its length
    } else if (out.status < 300) {
      w.header().Set("Content-Length", "0");
      w.WriteHeader(out.status);
    } else {
      http::ReplyError(w, http::StatusText(out.status), out.status);
    }
  }
  if (state_->logger) state_->logger(r, out.error ? &*out.error : nullptr);
}

}  // namespace vorn::webdavserver::dav
