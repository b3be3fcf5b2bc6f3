/*
 * Keeps the lock table as three structures that change together under one mutex: locks by token,
 * an ordered set of expiry times, and a count of locks per root. There is no timer: calls that
 * take a time first sweep out what has expired by then, so the caller's clock decides what is
 * still held. Conflicts and lookups are settled by scanning the held locks and comparing paths.
 * Callers get copies, which a later refresh or removal does not change.
 */
#include "pkg/servers/webdavserver/dav/locks.h"

#include <sys/random.h>

#include <cerrno>
#include <iterator>
#include <random>

#include <fmt/core.h>

#include "pkg/servers/webdavserver/dav/path.h"

namespace vorn::webdavserver::dav {

// Rounds up, so 7.5 s left reads as 8; a lock at or past its expiry still gives 1.
int64_t ActiveLock::SecondsLeft(std::chrono::steady_clock::time_point now) const {
  auto left = std::chrono::ceil<std::chrono::seconds>(expires - now).count();
  return left > 0 ? left : 1;
}

// A depth 0 lock matches its root alone; a deep one also matches by path, so "a" covers "a/b" but
// not "ab".
bool ActiveLock::Covers(std::string_view rel) const {
  if (rel == details.root) return true;
  return details.deep && InTree(details.root, rel);
}

std::chrono::seconds LockSystem::Bound(std::chrono::seconds timeout) const {
  if (timeout.count() <= 0 || timeout > limits_.max_timeout) return limits_.max_timeout;
  return timeout;
}

// The caller holds mu_. The map entry goes last because l refers into it, and a root's count is
// dropped at zero so that per_root_ does not keep old paths.
void LockSystem::EraseLocked(std::unordered_map<std::string, ActiveLock>::iterator it) {
  const ActiveLock& l = it->second;
  by_expiry_.erase({l.expires, l.token});
  auto r = per_root_.find(l.details.root);
  if (r != per_root_.end() && --r->second == 0) per_root_.erase(r);
  locks_.erase(it);
}

// The caller holds mu_. The set is ordered by time, so the sweep stops at the first lock still
// alive; a lock expiring exactly at now is gone.
void LockSystem::ExpireLocked(Clock::time_point now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    auto it = locks_.find(by_expiry_.begin()->second);
    if (it == locks_.end()) {
      by_expiry_.erase(by_expiry_.begin());
      continue;
    }
    EraseLocked(it);
  }
}

Result<ActiveLock> LockSystem::Create(LockDetails details, Clock::time_point now) {
  if (details.owner.size() > limits_.owner_bytes)
    return std::unexpected(Error("the lock owner is too large", E2BIG));
  std::lock_guard g(mu_);
  ExpireLocked(now);
  ActiveLock fresh;
  fresh.details = std::move(details);
  fresh.details.timeout = Bound(fresh.details.timeout);
  // Two shared locks never conflict. Otherwise the scopes are compared both ways: a held deep lock
  // on "a" blocks "a/b", and a new deep lock on "a" is blocked by one held on "a/b".
  for (const auto& [token, held] : locks_) {
    if (!held.details.exclusive && !fresh.details.exclusive) continue;
    if (held.Covers(fresh.details.root) || fresh.Covers(held.details.root))
      return std::unexpected(Error("the resource is locked", EAGAIN));
  }
  if (auto r = per_root_.find(fresh.details.root);
      r != per_root_.end() && r->second >= limits_.per_resource)
    return std::unexpected(Error("too many locks on this resource", EMLINK));
  if (locks_.size() >= limits_.total) return std::unexpected(Error("too many locks held", ENOSPC));
  fresh.token = NewLockToken();
  fresh.expires = now + fresh.details.timeout;
  // All three structures gain the lock here, after the last check, so a refused request leaves
  // none of them changed.
  locks_[fresh.token] = fresh;
  by_expiry_.insert({fresh.expires, fresh.token});
  per_root_[fresh.details.root]++;
  return fresh;
}

Result<ActiveLock> LockSystem::Refresh(std::string_view token, std::chrono::seconds timeout,
                                       Clock::time_point now) {
  std::lock_guard g(mu_);
  ExpireLocked(now);
  auto it = locks_.find(std::string(token));
  if (it == locks_.end()) return std::unexpected(Error("no such lock", ENOENT));
  // The set's key contains the expiry time, so the old entry must go before expires changes, or it
  // could no longer be found.
  by_expiry_.erase({it->second.expires, it->second.token});
  it->second.details.timeout = Bound(timeout);
  it->second.expires = now + it->second.details.timeout;
  by_expiry_.insert({it->second.expires, it->second.token});
  return it->second;
}

Status LockSystem::Unlock(std::string_view token) {
  std::lock_guard g(mu_);
  auto it = locks_.find(std::string(token));
  if (it == locks_.end()) return std::unexpected(Error("no such lock", ENOENT));
  EraseLocked(it);
  return Ok();
}

std::optional<ActiveLock> LockSystem::Find(std::string_view token, Clock::time_point now) {
  std::lock_guard g(mu_);
  ExpireLocked(now);
  auto it = locks_.find(std::string(token));
  if (it == locks_.end()) return std::nullopt;
  return it->second;
}

std::vector<ActiveLock> LockSystem::Affecting(std::string_view rel, bool tree,
                                              Clock::time_point now) {
  std::lock_guard g(mu_);
  ExpireLocked(now);
  std::vector<ActiveLock> out;
  for (const auto& [token, l] : locks_) {
    // The second test looks downwards: with tree set, a lock rooted at "a/b/c" counts for "a/b"
    // although it does not cover it.
    if (l.Covers(rel) || (tree && InTree(rel, l.details.root))) out.push_back(l);
  }
  return out;
}

std::vector<ActiveLock> LockSystem::Snapshot(Clock::time_point now) {
  std::lock_guard g(mu_);
  ExpireLocked(now);
  std::vector<ActiveLock> out;
  out.reserve(locks_.size());
  for (const auto& [token, l] : locks_) out.push_back(l);
  return out;
}

void LockSystem::RemoveTree(std::string_view rel) {
  std::lock_guard g(mu_);
  for (auto it = locks_.begin(); it != locks_.end();) {
    // Erasing invalidates only the erased iterator, so the next one is taken first.
    auto next = std::next(it);
    if (InTree(rel, it->second.details.root)) EraseLocked(it);
    it = next;
  }
}

std::string NewLockToken() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from what
    // it has.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      std::random_device rd;  // no getrandom: the library's own source
      while (got < sizeof b) b[got++] = static_cast<unsigned char>(rd());
    }
  }
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  return fmt::format(
      "opaquelocktoken:{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
      b[14], b[15]);
}

}  // namespace vorn::webdavserver::dav
