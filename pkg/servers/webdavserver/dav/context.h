// What the methods of the handler share: the handler's long-lived state,
// the context of one request, the outcome a method reports, and the
// helpers for HTTP conditions, lock checks, small XML bodies and
// multistatus answers. Internal to the handler; one method_*.cpp file per
// WebDAV method (or pair of methods) builds on it.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/http/http.h"
#include "pkg/servers/webdavserver/dav/commit.h"
#include "pkg/servers/webdavserver/dav/fs.h"
#include "pkg/servers/webdavserver/dav/handler.h"
#include "pkg/servers/webdavserver/dav/locks.h"

namespace vorn::webdavserver::dav {

struct State {
  explicit State(LockLimits limits) : locks(limits) {}
  std::string root;
  std::function<void(const http::Request&, const Error*)> logger;
  LockSystem locks;
  std::function<bool(std::string_view, std::string_view, bool)> own_origin;  // Options::own_origin
  size_t max_infinite_propfind = 0;  // Options::max_infinite_propfind
  std::function<void(std::string_view)> copy_written;  // Options::copy_written
  // The served directory, opened once and used by every request while the
  // root path still names it (handler.cpp: CurrentTree). Trees replaced
  // when another directory took its place stay alive until the handler
  // ends: a request may still use one.
  struct OpenRoot {
    Tree tree;
    uint64_t dev = 0, ino = 0;  // the directory's identity
  };
  std::atomic<const OpenRoot*> open_root{nullptr};
  std::mutex open_root_mu;  // guards opened and the publishing of open_root
  std::vector<std::unique_ptr<OpenRoot>> opened;
  std::atomic<int64_t> root_checked_ns{0};  // steady clock of the last check of the path
  // Serialises every change of the namespace, of dead properties and of
  // locks against the checks that precede it. Reads never take it: each
  // file change is a single rename or unlink, seen whole or not at all.
  std::mutex write_mu;
  // Names written files under write_mu, the syncs of concurrent writes
  // shared (commit.h).
  Committer committer{write_mu};
};

struct Ctx {
  http::Request& req;
  http::ResponseWriter& w;
  State& state;
  const Tree& tree;
  std::string rel;  // the request's resource path
  std::chrono::steady_clock::time_point now;
};

// What a method reports. A status other than 0 is answered by the
// dispatcher as a plain reply (when the method has not written one); the
// error, if any, goes to the request logger.
struct Outcome {
  int status = 0;
  std::optional<Error> error;
};
inline Outcome Answered() { return {}; }
inline Outcome Reply(int status) { return {status, std::nullopt}; }
inline Outcome Reply(int status, Error e) { return {status, std::move(e)}; }
inline Outcome Reply(int status, std::string text) { return {status, Error(std::move(text))}; }
// The status for a failed file operation, from its errno: 404 missing,
// 409 a parent is not a directory, 403 refused or outside the root, 507 no
// space, 400 malformed, 500 otherwise.
int StatusFor(const Error& e);
inline Outcome FromError(Error e) {
  int s = StatusFor(e);
  return {s, std::move(e)};
}
// The directory that is to hold rel's last segment (stored in *leaf), for
// a method that creates it (PUT, MKCOL, LOCK, the destination of COPY and
// MOVE): a parent that is missing or not a collection is the 409 of RFC
// 4918 section 9, its error wrapped in what ("parent collection").
inline std::expected<UniqueFd, Outcome> OpenParentToCreate(
    const Tree& tree, std::string_view rel, std::string* leaf,
    std::string_view what = "parent collection") {
  auto parent = tree.OpenParent(rel, leaf);
  if (parent) return std::move(*parent);
  int e = parent.error().sys_errno();
  if (e == ENOENT || e == ENOTDIR) return std::unexpected(Reply(409, Error::Wrap(what, parent.error())));
  return std::unexpected(FromError(parent.error()));
}

// ---- HTTP conditions -------------------------------------------------

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in the
// order of RFC 9110 section 13.2.2, for a resource that exists (fi) or
// not (nullptr). Returns 0 to go on, 304 (GET and HEAD) or 412.
int CheckConditions(const http::Request& r, const FileInfo* fi, bool get_or_head);

// ---- locks -----------------------------------------------------------

// A resource a request changes: alone, or with its whole tree (DELETE,
// MOVE, COPY over an existing tree).
struct LockTarget {
  std::string rel;
  bool tree = false;
};

// Evaluates the If header and checks that every lock on the targets was
// submitted in it. Returns 0 to go on, 400 for a malformed If header, 412
// when no list of the If header holds, 423 when a lock was not submitted.
// Call under state.write_mu when the check guards a change.
Outcome CheckLocks(Ctx& c, const std::vector<LockTarget>& targets);

// The <D:activelock> element of a lock.
void AppendActiveLock(std::string& out, const ActiveLock& lock,
                      std::chrono::steady_clock::time_point now);
// <D:lockdiscovery> with those of the held locks that cover rel.
void AppendLockDiscovery(std::string& out, const std::vector<ActiveLock>& held,
                         std::string_view rel, std::chrono::steady_clock::time_point now);

// ---- bodies ----------------------------------------------------------

// Reads a PROPFIND, PROPPATCH or LOCK body; fails with the outcome to
// answer (413 above kMaxXmlBody, 400 when it cannot be read).
std::expected<std::string, Outcome> ReadXmlBody(Ctx& c);
// True when the request carries a body (MKCOL refuses one).
bool HasBody(Ctx& c);

// ---- answers ---------------------------------------------------------

// The 207 Multi-Status document, built in memory and sent with a
// Content-Length when it stays small, streamed in pieces otherwise.
class MultiStatus {
 public:
  explicit MultiStatus(http::ResponseWriter& w);
  MultiStatus(const MultiStatus&) = delete;
  MultiStatus& operator=(const MultiStatus&) = delete;

  // Append <D:response> elements here; call Flush after each.
  std::string& buf() { return buf_; }
  void Flush();
  // A <D:response> with an href and one status.
  void AddStatus(std::string_view href, int status);
  // True once a write to the client has failed; the rest is not sent.
  bool failed() const { return !write_status_; }
  Status Finish();

 private:
  http::ResponseWriter& w_;
  std::string buf_;
  bool started_ = false;
  Status write_status_;  // ok until a write to the client fails, then that failure
};

// "HTTP/1.1 404 Not Found"
std::string_view StatusLine(int status);

}  // namespace vorn::webdavserver::dav
