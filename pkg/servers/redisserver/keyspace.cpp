// The keyspace: expiry rules and the commands on whole keys (SET, GET, DEL,
// EXISTS, INCR, EXPIRE, TTL, TYPE, FLUSHDB).
#include <charconv>
#include <mutex>

#include <fmt/core.h>

#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/blocking.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

int64_t MonotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
// An expiration instant now + duration; never 0, which means "none". A sum
// past the clock's range saturates at its end: such a key never expires in
// practice (the count of EXPIRE k 9223372000 fits in 64-bit nanoseconds,
// now plus it does not).
int64_t ExpireAt(int64_t now, int64_t duration_ns) {
  int64_t t;
  if (__builtin_add_overflow(now, duration_ns, &t))
    t = duration_ns > 0 ? INT64_MAX : INT64_MIN + 1;
  return t == 0 ? 1 : t;
}
}  // namespace

// ------------------------------------------------------------- commands ---

// SET: stores the value as a string, replacing any entry of any kind; an
// earlier expiration is dropped, a positive duration sets a new one. A
// string entry with room for the new value is rewritten in place (no
// allocation, and the key's place in the tables stays as it is).
void Server::set(Locked& l, std::string_view key, std::string_view value, int64_t duration_ns) {
  int64_t expire_at = duration_ns > 0 ? ExpireAt(MonotonicNow(), duration_ns) : 0;
  Entry* e = l.find(key);
  if (e && e->AssignInPlace(value)) {
    if (e->expire_at() != expire_at) l.setExpireAt(e, expire_at);
    else l.touched(key);
    return;
  }
  l.replace(Entry::NewString(key, value, expire_at));
}

void Server::set(std::string_view key, std::string_view value, int64_t duration_ns) {
  auto l = lock(key, Access::kWrite);
  set(l, key, value, duration_ns);
}

Server::GetResult Server::get(Locked& l, std::string_view key, std::string* value) {
  Entry* e = l.find(key);
  if (!e) return GetResult::kMissing;
  if (e->Expired(MonotonicNow())) {
    if (l.writable() && !expiryPaused()) l.remove(key);
    return GetResult::kMissing;
  }
  if (e->kind() != Kind::kString) return GetResult::kWrongType;
  e->Touch(MonotonicNow());
  value->assign(e->str());
  return GetResult::kFound;
}

// GET: an expired entry is removed (after testing again under the exclusive
// lock, since another client may have stored a fresh value meanwhile).
Server::GetResult Server::get(std::string_view key, std::string* value) {
  auto l = lock(key, Access::kRead);
  Entry* e = l.find(key);
  if (e && e->Expired(MonotonicNow()) && !expiryPaused()) l.upgrade();
  return get(l, key, value);
}

std::optional<std::string> Server::Get(const std::string& key) {
  std::string v;
  if (get(key, &v) != GetResult::kFound) return std::nullopt;
  return v;
}

// DEL: removes each key whether or not it has expired.
int64_t Server::del(Locked& l, std::span<const std::string_view> keys) {
  int64_t n = 0;
  for (auto k : keys) n += l.remove(k) ? 1 : 0;
  return n;
}

int64_t Server::del(std::span<const std::string_view> keys) {
  auto l = lock(keys, Access::kWrite);
  return del(l, keys);
}

int64_t Server::del(std::string_view key) {
  return del(std::span<const std::string_view>(&key, 1));
}

int64_t Server::exists(Locked& l, std::span<const std::string_view> keys) {
  int64_t now = MonotonicNow();
  int64_t n = 0;
  for (auto k : keys) n += l.peekLive(k, now) ? 1 : 0;
  return n;
}

int64_t Server::exists(std::span<const std::string_view> keys) {
  auto l = lock(keys, Access::kRead);
  return exists(l, keys);
}

// INCR, INCRBY, DECR, DECRBY: a missing or expired key counts as 0; the
// value must be a decimal integer and the result fit in 64 bits; the new
// value replaces the old in place, keeping its expiration.
std::variant<int64_t, std::string> Server::incrBy(Locked& l, std::string_view key,
                                                  int64_t delta) {
  int64_t current = 0;
  Entry* e = l.findLive(key, MonotonicNow());
  if (e) {
    if (e->kind() != Kind::kString)
      return std::string("WRONGTYPE Operation against a key holding the wrong kind of value");
    if (!ParseRedisDecimal(e->str(), &current))
      return std::string("ERR value is not an integer or out of range");
  }
  int64_t result;
  if (__builtin_add_overflow(current, delta, &result))
    return std::string("ERR increment or decrement would overflow");
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, result);
  std::string_view digits(buf, static_cast<size_t>(res.ptr - buf));
  if (e && e->AssignInPlace(digits)) {
    l.touched(key);
    return result;
  }
  l.replace(Entry::NewString(key, digits, e ? e->expire_at() : 0));
  return result;
}

std::variant<int64_t, std::string> Server::incr(Locked& l, std::string_view key) {
  return incrBy(l, key, 1);
}

std::variant<int64_t, std::string> Server::incr(std::string_view key) {
  auto l = lock(key, Access::kWrite);
  return incr(l, key);
}

// EXPIRE: sets the expiration of any entry in the map, expired or not; a
// duration of 0 or less makes the key expired at once.
bool Server::expire(Locked& l, std::string_view key, int64_t duration_ns) {
  Entry* e = l.find(key);
  if (!e) return false;
  int64_t now = MonotonicNow();
  e->Touch(now);
  l.setExpireAt(e, ExpireAt(now, duration_ns));
  return true;
}

bool Server::expire(std::string_view key, int64_t duration_ns) {
  auto l = lock(key, Access::kWrite);
  return expire(l, key, duration_ns);
}

// TTL: -2 missing or expired, -1 no expiration, else the seconds left.
int64_t Server::getTTL(Locked& l, std::string_view key) {
  Entry* e = l.find(key);
  if (!e) return -2;
  if (e->expire_at() == 0) return -1;
  int64_t now = MonotonicNow();
  if (e->Expired(now)) return -2;
  // Milliseconds left, rounded to the nearest second as redis-server does.
  int64_t ms = (e->expire_at() - now) / 1000000;
  return (ms + 500) / 1000;
}

int64_t Server::getTTL(std::string_view key) {
  auto l = lock(key, Access::kRead);
  return getTTL(l, key);
}

std::string Server::getType(Locked& l, std::string_view key) {
  Entry* e = l.peekLive(key, MonotonicNow());
  if (!e) return "none";
  return KindName(e->kind());
}

std::string Server::getType(std::string_view key) {
  auto l = lock(key, Access::kRead);
  return getType(l, key);
}

// FLUSHDB: the tables are emptied under the locks, the entries freed after
// them.
void Server::flushdb(Locked& l) {
  CountChanges(1);  // logged and counted even when there was nothing
  Shard* shards = dbShards(l.db());
  for (size_t i = 0; i < kShardCount; i++) {
    Shard& sh = shards[i];
    if (sh.data.empty()) continue;
    CountChanges(sh.data.size());
    sh.version++;
    for (auto& [k, w] : sh.watched) w.version++;
    for (Entry* e : sh.data) l.garbage_.push_back(e);
    sh.data.clear();
    sh.sorted.clear();
    sh.expiring.clear();
  }
}

Server::DbCounts Server::dbCounts(int db, Locked* l) {
  DbCounts c;
  Shard* shards = dbShards(db);
  for (size_t i = 0; i < kShardCount; i++) {
    std::shared_lock<std::shared_timed_mutex> lk;
    if (!l) lk = std::shared_lock(shards[i].mu);
    c.keys += shards[i].data.size();
    c.expires += shards[i].expiring.size();
  }
  return c;
}

void Server::swapdb(Locked& l, int a, int b) {
  if (a == b) return;
  Shard* x = dbShards(a);
  Shard* y = dbShards(b);
  for (size_t i = 0; i < kShardCount; i++) {
    std::swap(x[i].data, y[i].data);
    std::swap(x[i].sorted, y[i].sorted);
    std::swap(x[i].expiring, y[i].expiring);
    for (Shard* sh : {&x[i], &y[i]}) {
      sh->version++;
      for (auto& [k, w] : sh->watched) w.version++;
    }
  }
  // Clients waiting on a list that is now in their database get it.
  if (blockedClients().empty()) return;
  int keep = l.db();
  for (int db : {a, b}) {
    l.selectDb(db);
    Shard* shards = dbShards(db);
    for (size_t i = 0; i < kShardCount; i++)
      for (Entry* e : shards[i].data)
        if (e->kind() == Kind::kList) l.listPushed(e->key());
  }
  l.selectDb(keep);
}

void Server::flushdb() {
  auto l = lockAll(Access::kWrite);
  flushdb(l);
}

size_t Server::keyCount() {
  size_t n = 0;
  for (size_t i = 0; i < kShardCount * kDatabases; i++) {
    std::shared_lock lk(shards_[i].mu);
    n += shards_[i].data.size();
  }
  return n;
}

void Server::pauseClients(int64_t end_ns, PauseType type) {
  std::lock_guard lk(pause_mu_);
  if (static_cast<int>(type) > pause_type_.load(std::memory_order_relaxed))
    pause_type_.store(static_cast<int>(type), std::memory_order_release);
  if (end_ns > pause_end_.load(std::memory_order_relaxed))
    pause_end_.store(end_ns, std::memory_order_release);
}

void Server::unpauseClients() {
  std::lock_guard lk(pause_mu_);
  if (pause_type_.load(std::memory_order_relaxed) == 0) return;
  pause_type_.store(0, std::memory_order_release);
  pause_end_.store(0, std::memory_order_release);
  pauses_ended_.fetch_add(1, std::memory_order_acq_rel);
  if (unpause_hook_) unpause_hook_();
}

Server::PauseType Server::pauseType() {
  int type = pause_type_.load(std::memory_order_acquire);
  if (type == 0) return PauseType::kNone;
  if (MonotonicNow() < pause_end_.load(std::memory_order_acquire))
    return static_cast<PauseType>(type);
  {
    std::lock_guard lk(pause_mu_);
    // Another thread may have extended it meanwhile.
    type = pause_type_.load(std::memory_order_relaxed);
    if (type != 0 && MonotonicNow() < pause_end_.load(std::memory_order_relaxed))
      return static_cast<PauseType>(type);
  }
  unpauseClients();
  return PauseType::kNone;
}

void Server::setUnpauseHook(std::function<void()> hook) {
  std::lock_guard lk(pause_mu_);
  unpause_hook_ = std::move(hook);
}

// The sweeper's walk: only the entries that carry an expiration are looked
// at, one shard at a time under its exclusive lock. Nothing is deleted
// while clients are paused.
void Server::cleanupExpiredKeys() {
  if (expiryPaused()) return;
  int64_t now = MonotonicNow();
  std::vector<Entry*> expired;
  for (size_t i = 0; i < kShardCount * kDatabases; i++) {
    Shard& sh = shards_[i];
    {
      std::shared_lock lk(sh.mu);
      if (sh.expiring.empty()) continue;
    }
    Locked l(this, Access::kWrite);
    l.db_ = static_cast<int>(i / kShardCount);
    l.shards_.push_back(static_cast<uint16_t>(i));
    l.acquire();
    expired.clear();
    for (Entry* e : sh.expiring)
      if (e->Expired(now)) expired.push_back(e);
    for (Entry* e : expired) l.remove(e->key());
  }
}

}  // namespace vorn::redisserver
