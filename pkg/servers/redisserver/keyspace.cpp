// The keyspace: lookup, replacement and expiry of entries, and the commands
// on whole keys (SET, GET, DEL, EXISTS, INCR, EXPIRE, TTL, TYPE, FLUSHDB).
#include <mutex>

#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/keys_pattern.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

int64_t MonotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
// An expiration instant now + duration; never 0, which means "none".
int64_t ExpireAt(int64_t now, int64_t duration_ns) {
  int64_t t = now + duration_ns;
  return t == 0 ? 1 : t;
}
}  // namespace

Server::~Server() {
  for (Entry* e : data_) Entry::Delete(e);
}

// ---------------------------------------------------------------- table ---

Entry* Server::find(std::string_view key) const {
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : *it;
}

void Server::trackExpiry(Entry* old_entry, Entry* new_entry) {
  if (old_entry && old_entry->expire_at() != 0) expiring_.erase(old_entry);
  if (new_entry && new_entry->expire_at() != 0) expiring_.insert(new_entry);
}

Entry* Server::replace(Entry* e) {
  version_++;
  auto [it, inserted] = data_.insert(e);
  if (inserted) {
    sorted_.insert(e);
    trackExpiry(nullptr, e);
    return nullptr;
  }
  Entry* old = *it;
  trackExpiry(old, e);
  // The new entry has the same key, so its hash and its place in both
  // tables stay the same: swapping the pointers in place is safe.
  const_cast<Entry*&>(*it) = e;
  const_cast<Entry*&>(*sorted_.find(e->key())) = e;
  return old;
}

Entry* Server::remove(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end()) return nullptr;
  version_++;
  Entry* old = *it;
  data_.erase(it);
  sorted_.erase(key);
  trackExpiry(old, nullptr);
  return old;
}

Entry* Server::writable(std::string_view key, Kind kind, int64_t now, Entry** garbage) {
  Entry* e = find(key);
  if (e && e->Expired(now)) {
    *garbage = remove(key);
    e = nullptr;
  }
  if (e && e->kind() == kind) return e;
  // Missing: a new entry without expiration. Another kind: a new, empty
  // value of this kind that keeps the old entry's expiration.
  int64_t expire_at = e ? e->expire_at() : 0;
  Entry* fresh = kind == Kind::kHash ? Entry::NewHash(key, expire_at) : Entry::NewList(key, expire_at);
  Entry* old = replace(fresh);
  if (old) *garbage = old;
  return fresh;
}

// ------------------------------------------------------------- commands ---

// SET: stores the value as a string, replacing any entry of any kind; an
// earlier expiration is dropped, a positive duration sets a new one.
void Server::set(std::string_view key, std::string_view value, int64_t duration_ns) {
  int64_t now = MonotonicNow();
  Entry* e = Entry::NewString(key, value, duration_ns > 0 ? ExpireAt(now, duration_ns) : 0);
  Entry* old;
  {
    std::unique_lock lock(mu_);
    old = replace(e);
  }
  Entry::Delete(old);
}

// GET: an expired entry is removed (after testing again under the exclusive
// lock, since another client may have stored a fresh value meanwhile).
Server::GetResult Server::get(std::string_view key, std::string* value) {
  {
    std::shared_lock lock(mu_);
    Entry* e = find(key);
    if (!e) return GetResult::kMissing;
    if (!e->Expired(MonotonicNow())) {
      if (e->kind() != Kind::kString) return GetResult::kWrongType;
      value->assign(e->str());
      return GetResult::kFound;
    }
  }
  Entry* old = nullptr;
  {
    std::unique_lock lock(mu_);
    Entry* e = find(key);
    if (e && e->Expired(MonotonicNow())) old = remove(key);
  }
  Entry::Delete(old);
  return GetResult::kMissing;
}

std::optional<std::string> Server::Get(const std::string& key) {
  std::string v;
  if (get(key, &v) != GetResult::kFound) return std::nullopt;
  return v;
}

// DEL of one key: removes it whether or not it has expired.
int64_t Server::del(std::string_view key) {
  Entry* old;
  {
    std::unique_lock lock(mu_);
    old = remove(key);
  }
  Entry::Delete(old);
  return old ? 1 : 0;
}

int64_t Server::exists(const std::vector<std::string_view>& keys) {
  std::shared_lock lock(mu_);
  int64_t now = MonotonicNow();
  int64_t n = 0;
  for (auto k : keys) {
    Entry* e = find(k);
    if (e && !e->Expired(now)) n++;
  }
  return n;
}

// INCR: a missing or expired key counts as 0; the result is stored as a new
// string without expiration; the successor of the largest value wraps.
std::variant<int64_t, std::string> Server::incr(std::string_view key) {
  Entry* old = nullptr;
  int64_t result;
  {
    std::unique_lock lock(mu_);
    int64_t current = 0;
    Entry* e = find(key);
    if (e && !e->Expired(MonotonicNow())) {
      if (e->kind() != Kind::kString) return std::string("ERR value is not an integer");
      auto n = ParseInt64(e->str());
      if (!n) return "ERR " + n.error().text();
      current = *n;
    }
    result = static_cast<int64_t>(static_cast<uint64_t>(current) + 1);
    old = replace(Entry::NewString(key, std::to_string(result), 0));
  }
  Entry::Delete(old);
  return result;
}

// EXPIRE: sets the expiration of any entry in the map, expired or not; a
// duration of 0 or less makes the key expired at once.
bool Server::expire(std::string_view key, int64_t duration_ns) {
  std::unique_lock lock(mu_);
  Entry* e = find(key);
  if (!e) return false;
  version_++;
  trackExpiry(e, nullptr);
  e->set_expire_at(ExpireAt(MonotonicNow(), duration_ns));
  trackExpiry(nullptr, e);
  return true;
}

// TTL: -2 missing or expired, -1 no expiration, else whole seconds left.
int64_t Server::getTTL(std::string_view key) {
  std::shared_lock lock(mu_);
  Entry* e = find(key);
  if (!e) return -2;
  if (e->expire_at() == 0) return -1;
  int64_t now = MonotonicNow();
  if (e->Expired(now)) return -2;
  return (e->expire_at() - now) / 1000000000;
}

std::string Server::getType(std::string_view key) {
  std::shared_lock lock(mu_);
  Entry* e = find(key);
  if (!e || e->Expired(MonotonicNow())) return "none";
  switch (e->kind()) {
    case Kind::kString: return "string";
    case Kind::kHash: return "hash";
    case Kind::kList: return "list";
  }
  return "none";
}

void Server::flushdb() {
  Table old;
  {
    std::unique_lock lock(mu_);
    old.swap(data_);
    sorted_.clear();
    expiring_.clear();
    version_++;
  }
  for (Entry* e : old) Entry::Delete(e);
}

// The sweeper's walk: only the entries that carry an expiration are looked
// at, under the exclusive lock.
void Server::cleanupExpiredKeys() {
  int64_t now = MonotonicNow();
  std::vector<Entry*> garbage;
  {
    std::unique_lock lock(mu_);
    for (Entry* e : expiring_)
      if (e->Expired(now)) garbage.push_back(e);
    for (Entry* e : garbage) remove(e->key());
  }
  for (Entry* e : garbage) Entry::Delete(e);
}

}  // namespace vorn::redisserver

namespace vorn::redisserver {

// KEYS: every unexpired key the pattern matches, in table order. One shared
// lock and one reading of the clock for the whole walk.
std::vector<std::string> Server::keys(const std::string& pattern) {
  KeysPattern match(pattern);
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  int64_t now = MonotonicNow();
  if (auto prefix = match.LiteralPrefix()) {
    // "prefix*" walks only the keys that begin with the prefix.
    for (auto it = sorted_.lower_bound(*prefix); it != sorted_.end(); ++it) {
      const Entry* e = *it;
      if (!e->key().starts_with(*prefix)) break;
      if (!e->Expired(now) && match.Matches(e->key())) out.emplace_back(e->key());
    }
    return out;
  }
  for (const Entry* e : data_)
    if (!e->Expired(now) && match.Matches(e->key())) out.emplace_back(e->key());
  return out;
}

}  // namespace vorn::redisserver
