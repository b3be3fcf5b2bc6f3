// Lookups for the commands of sets, sorted sets and the other kinds that
// answer WRONGTYPE for a key of another kind (t_set.cpp, t_zset.cpp, ...),
// and the locking of commands whose keys are known only once their
// arguments are read (SINTERCARD numkeys ..., ZUNION numkeys ...).
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

// The key's live entry if it holds kind; nullptr when it is missing or
// expired, and also (with *wrong set) when it holds another kind.
inline Entry* LiveOf(Server::Locked& l, std::string_view key, Kind kind, bool* wrong) {
  *wrong = false;
  Entry* e = l.findLive(key, MonotonicNow());
  if (e && e->kind() != kind) {
    *wrong = true;
    return nullptr;
  }
  return e;
}

// For writers (l writable): the key's entry of kind, made empty and new
// when the key is missing or expired (the caller then adds to it, or
// removes the key again); nullptr when the key holds another kind. An
// existing value is not marked changed: call l.touched() after a change.
inline Entry* WritableOf(Server::Locked& l, std::string_view key, Kind kind) {
  Entry* e = l.find(key);
  int64_t now = MonotonicNow();
  if (e && e->Expired(now)) {
    l.remove(key);
    e = nullptr;
  }
  if (e) {
    if (e->kind() != kind) return nullptr;
    e->Touch(now);
    return e;
  }
  Entry* fresh = Entry::NewOf(kind, key, 0);
  l.replace(fresh);
  return fresh;
}

// The key positions of "numkeys key [key ...]" with numkeys at args[at]
// (none when numkeys is malformed or too large), and args[1] as well for
// the STORE forms that name a destination first.
inline std::vector<size_t> KeysAfterCount(const Args& a, size_t at, bool dest_first = false) {
  std::vector<size_t> out;
  int64_t n;
  if (at >= a.size() || !ParseRedisInt(a[at], &n) || n < 1 ||
      static_cast<uint64_t>(n) > a.size() - at - 1)
    return out;
  if (dest_first) out.push_back(1);
  for (size_t i = 0; i < static_cast<size_t>(n); i++) out.push_back(at + 1 + i);
  return out;
}

// The keys of a script call (EVAL, EVALSHA, FCALL and their _RO forms):
// "script numkeys key [key ...] arg ...".
inline std::vector<size_t> ScriptCallKeys(const Args& a) { return KeysAfterCount(a, 2); }

// The shards of a command the table cannot name the keys of: the
// transaction's lock inside EXEC, else the given keys' own.
class KeyLock {
 public:
  KeyLock(Call& c, std::span<const std::string_view> keys, Access access) {
    if (c.locked) {
      l_ = c.locked;
    } else {
      own_.emplace(c.server.lock(keys, access));
      l_ = &*own_;
    }
  }
  Server::Locked& operator*() { return *l_; }
  Server::Locked* operator->() { return l_; }

 private:
  std::optional<Server::Locked> own_;
  Server::Locked* l_;
};

}  // namespace vorn::redisserver
