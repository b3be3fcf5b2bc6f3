// LOCK (new locks, refreshes, and the empty resource a LOCK of an unmapped
// URL creates) and UNLOCK.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "pkg/common/strconv.h"
#include "pkg/servers/webdavserver/dav/if_header.h"
#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/props.h"
#include "pkg/servers/webdavserver/dav/requests.h"

namespace vorn::webdavserver::dav {

namespace {

// Timeout: "Second-N" or "Infinite", the first usable one of a list;
// zero stands for Infinite, which is also the choice without a header (the
// lock system grants at most its longest timeout either way).
std::chrono::seconds ParseTimeout(std::string_view v) {
  // Upper bound of 4294967296 seconds. The lower bound is 1 because zero already means Infinite:
  // "Second-0" yields 1 second, "Second-5000000000" yields the maximum.
  constexpr int64_t kMax = int64_t{1} << 32;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, "Infinite")) return std::chrono::seconds(0);
    // More than 7 characters means something follows the prefix. A negative or unparsable number
    // falls through to the next list item, so "Second-x, Second-60" gives 60.
    if (item.size() > 7 && EqualFold(item.substr(0, 7), "Second-")) {
      if (auto n = ParseInt64(item.substr(7)); n && *n >= 0) {
        return std::chrono::seconds(std::clamp<int64_t>(*n, 1, kMax));
      }
    }
    if (comma == std::string_view::npos) break;
    v = v.substr(comma + 1);
  }
  return std::chrono::seconds(0);
}

// Shared by new locks and refreshes. Only a new lock sends the Lock-Token header; a refresh leaves
// it out, since the client has just named the token.
void AnswerLock(Ctx& c, const ActiveLock& lock, int status, bool with_token) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
  AppendActiveLock(body, lock, c.now);
  body += "</D:lockdiscovery></D:prop>\n";
  auto& h = c.w.header();
  if (with_token) h.Set("Lock-Token", "<" + lock.token + ">");
  h.Set("Content-Type", "application/xml; charset=utf-8");
  h.Set("Content-Length", std::to_string(body.size()));
  c.w.WriteHeader(status);
  (void)c.w.Write(body);
}

// A refusal with a DAV:error body naming the limit reached (an element of
// this server's namespace, as RFC 4918 section 16 allows).
void AnswerLockRefusal(Ctx& c, int status, std::string_view condition, std::string_view text) {
  std::string body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\" "
      "xmlns:V=\"urn:x-vorn:webdav\"><V:{}/><D:responsedescription>{}</D:responsedescription>"
      "</D:error>\n",
      condition, text);
  auto& h = c.w.header();
  h.Set("Content-Type", "application/xml; charset=utf-8");
  h.Set("Content-Length", std::to_string(body.size()));
  c.w.WriteHeader(status);
  (void)c.w.Write(body);
}

// A LOCK without a body refreshes the lock the If header names.
Outcome Refresh(Ctx& c, std::chrono::seconds timeout) {
  std::string value = c.req.headers.Get("If");
  if (value.empty()) return Reply(400, "LOCK without a body needs an If header naming the lock");
  auto ih = ParseIfHeader(value);
  if (!ih) return Reply(400, ih.error());
  // Held from the lookup to the answer, so no other holder of write_mu can remove the lock in
  // between.
  std::lock_guard g(c.state.write_mu);
  for (const IfList& list : ih->lists) {
    for (const IfCondition& cond : list.conditions) {
      // A negated condition, or one that carries no token, cannot name the lock to refresh.
      if (cond.negated || cond.token.empty()) continue;
      auto lock = c.state.locks.Find(cond.token, c.now);
      // A token that is unknown, or whose lock does not cover this path, is passed over; the first
      // one that fits is refreshed and ends the search.
      if (!lock || !lock->Covers(c.rel)) continue;
      auto fresh = c.state.locks.Refresh(cond.token, timeout, c.now);
      if (!fresh) continue;
      AnswerLock(c, *fresh, 200, false);
      return Answered();
    }
  }
  return Reply(412, "the If header names no lock of this resource");
}

}  // namespace

Outcome ServeLock(Ctx& c) {
  auto body = ReadXmlBody(c);
  if (!body) return body.error();
  std::chrono::seconds timeout = ParseTimeout(c.req.headers.Get("Timeout"));
  if (IsBlank(*body)) return Refresh(c, timeout);

  auto info = ParseLockInfo(*body);
  if (!info) return Reply(400, info.error());
  if (info->owner.size() > c.state.locks.limits().owner_bytes)
    return Reply(413, fmt::format("the lock owner is over {} bytes", c.state.locks.limits().owner_bytes));
  bool deep = true;
  if (std::string d = c.req.headers.Get("Depth"); !d.empty()) {
    if (d == "0") {
      deep = false;
    } else if (!EqualFold(d, "infinity")) {
      return Reply(400, "LOCK accepts Depth 0 or infinity");
    }
  }

  std::lock_guard g(c.state.write_mu);
  auto fi = c.tree.Stat(c.rel);
  UniqueFd parent;
  std::string leaf;
  if (!fi) {
    if (fi.error().sys_errno() != ENOENT) return FromError(fi.error());
    auto p = OpenParentToCreate(c.tree, c.rel, &leaf);
    if (!p) return p.error();
    parent = std::move(*p);
  }
  if (c.req.headers.Has("If")) {
    // Only the If header's own conditions; the new lock's conflicts are
    // the lock system's to find.
    Outcome o = CheckLocks(c, {});
    if (o.status) return o;
  }
  LockDetails d;
  d.root = c.rel;
  d.collection = fi && fi->is_dir;
  d.deep = deep;
  d.exclusive = info->exclusive;
  d.owner = info->owner;
  d.timeout = timeout;
  auto lock = c.state.locks.Create(std::move(d), c.now);
  if (!lock) {
    switch (lock.error().sys_errno()) {
      case E2BIG: return Reply(413, lock.error());
      case EMLINK:
        // As many locks as a resource may have: it is locked as far as
        // another client is concerned.
        AnswerLockRefusal(c, 423, "too-many-locks-on-resource", lock.error().text());
        return Outcome{423, lock.error()};
      case ENOSPC:
        c.w.header().Set("Retry-After", "60");
        AnswerLockRefusal(c, 503, "too-many-locks", lock.error().text());
        return Outcome{503, lock.error()};
      default: return Reply(423, lock.error());
    }
  }
  int status = 200;
  if (!fi) {
    // A LOCK of an unmapped URL makes an empty resource there.
    int fd = ::openat(parent.get(), leaf.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      (void)c.state.locks.Unlock(lock->token);
      return FromError(Error::FromErrno("create", err));
    }
    if (SyncWrites()) ::fsync(fd);
    ::close(fd);
    SyncDir(parent.get());
    PropStore::Remove(c.tree.root_fd(), c.rel);
    status = 201;
  }
  AnswerLock(c, *lock, status, true);
  return Answered();
}

Outcome ServeUnlock(Ctx& c) {
  std::string v = c.req.headers.Get("Lock-Token");
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  // Fewer than 3 characters cannot hold a token between the brackets, so "<>" is refused.
  if (v.size() < 3 || v.front() != '<' || v.back() != '>')
    return Reply(400, "Lock-Token header missing or malformed");
  // "<abc>" has 5 characters; 3 are taken from position 1, giving abc.
  std::string token = v.substr(1, v.size() - 2);
  std::lock_guard g(c.state.write_mu);
  auto lock = c.state.locks.Find(token, c.now);
  // The token must belong to a lock covering the request's own path; a valid token of another
  // resource removes nothing.
  if (!lock || !lock->Covers(c.rel))
    return Reply(409, "the lock token does not name a lock of this resource");
  (void)c.state.locks.Unlock(token);
  return Reply(204);
}

}  // namespace vorn::webdavserver::dav
