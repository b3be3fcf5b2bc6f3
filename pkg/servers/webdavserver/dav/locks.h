// The in-memory lock system: write locks, exclusive or shared, on one
// resource (depth 0) or on a whole tree (depth infinity), each with a
// timeout. Locks live only in memory and are lost when the process ends.
// Thread-safe. Bounded: locks per resource and in all, the owner's size and
// the timeout have limits (LockLimits); expired locks are dropped, soonest
// expiry first, whenever the system is consulted.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/error.h"

namespace vorn::webdavserver::dav {

struct LockDetails {
  std::string root;  // resource path the lock is rooted at
  bool collection = false;  // the root is a collection (for its href)
  bool deep = false;  // depth infinity: the lock covers the whole tree
  bool exclusive = true;
  std::string owner;  // the owner as an XML fragment, as the client gave it
  std::chrono::seconds timeout{0};  // zero asks for the longest there is
};

struct ActiveLock {
  std::string token;  // "opaquelocktoken:<uuid>"
  LockDetails details;
  std::chrono::steady_clock::time_point expires;

  // Seconds left, rounded up, at least 1.
  int64_t SecondsLeft(std::chrono::steady_clock::time_point now) const;
  // True when the lock's scope includes the resource rel.
  bool Covers(std::string_view rel) const;
};

// The bounds of a lock system.
struct LockLimits {
  size_t total = 10000;        // locks held at once
  size_t per_resource = 64;    // locks rooted at one resource
  size_t owner_bytes = 4096;   // the owner fragment's size
  // The longest timeout granted; Infinite, no Timeout or a longer one get
  // this much.
  std::chrono::seconds max_timeout{std::chrono::hours(24)};
};

class LockSystem {
 public:
  using Clock = std::chrono::steady_clock;

  LockSystem() = default;
  explicit LockSystem(LockLimits limits) : limits_(limits) {}
  const LockLimits& limits() const { return limits_; }
  LockSystem(const LockSystem&) = delete;
  LockSystem& operator=(const LockSystem&) = delete;

  // Takes out a new lock, its timeout bounded by the limits (zero: the
  // longest). Fails with EAGAIN when it conflicts with a lock held (any lock
  // against an exclusive one, an exclusive one against any), with EMLINK
  // when its resource has as many locks as allowed, with ENOSPC when the
  // system has, and with E2BIG when its owner is over the limit.
  Result<ActiveLock> Create(LockDetails details, Clock::time_point now);
  // Restarts the timeout of a lock (bounded like Create's); ENOENT when
  // there is no such lock.
  Result<ActiveLock> Refresh(std::string_view token, std::chrono::seconds timeout,
                             Clock::time_point now);
  // Removes a lock; ENOENT when there is no such lock.
  Status Unlock(std::string_view token);

  std::optional<ActiveLock> Find(std::string_view token, Clock::time_point now);
  // The locks whose scope includes rel, and with tree set also every lock
  // rooted below rel: the locks a change of rel (or of its whole tree)
  // must respect.
  std::vector<ActiveLock> Affecting(std::string_view rel, bool tree, Clock::time_point now);
  // Every lock held, for answering many lookups with one look.
  std::vector<ActiveLock> Snapshot(Clock::time_point now);
  // Drops every lock rooted at rel or below it.
  void RemoveTree(std::string_view rel);

 private:
  void ExpireLocked(Clock::time_point now);
  std::chrono::seconds Bound(std::chrono::seconds timeout) const;
  void EraseLocked(std::unordered_map<std::string, ActiveLock>::iterator it);

  const LockLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, ActiveLock> locks_;  // by token
  std::set<std::pair<Clock::time_point, std::string>> by_expiry_;  // (expires, token)
  std::unordered_map<std::string, size_t> per_root_;  // locks rooted at each resource
};

// A fresh lock token: "opaquelocktoken:" and a random UUID.
std::string NewLockToken();

}  // namespace vorn::webdavserver::dav
