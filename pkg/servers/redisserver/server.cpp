// NewServer, the expiry sweeper, the listeners, and the locking of shards.
#include "pkg/servers/redisserver/server.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "pkg/common/log.h"
#include "pkg/common/thread_name.h"
#include "pkg/netio/netio.h"
#include "pkg/servers/redisserver/blocking.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/connection.h"
#include "pkg/servers/redisserver/persistence.h"

// jemalloc's settings for the process: free pages go back as they age (a
// second for dirty pages, none kept muzzy), and at once after large frees
// (PurgeFreedMemory). No background thread: every thread of the agent is
// one of its own.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";
}

namespace vorn::redisserver {

namespace {
// abseil's containers take their own string_view type.
absl::string_view A(std::string_view s) { return absl::string_view(s.data(), s.size()); }
}  // namespace

// -------------------------------------------------------------- shards ---

Server::Server() : shards_(new Shard[kShardCount * kDatabases]) {
  for (const Command* cmd : AllCommands()) calls_.try_emplace(cmd);
}

void Server::countCall(const Command* cmd) {
  auto it = calls_.find(cmd);
  if (it != calls_.end()) it->second.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::pair<std::string, uint64_t>> Server::commandCalls() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [cmd, n] : calls_)
    if (uint64_t v = n.load(std::memory_order_relaxed)) out.emplace_back(cmd->name, v);
  std::sort(out.begin(), out.end());
  return out;
}

size_t Server::shardIndex(std::string_view key) {
  // The table inside a shard places entries by the low bits of the same
  // hash, so the shard is chosen by the high ones.
  return absl::Hash<absl::string_view>{}(absl::string_view(key.data(), key.size())) >> 56;
}
static_assert(Server::kShardCount == 256, "shardIndex takes 8 bits");

Shard& Server::Locked::shardOf(std::string_view key) const {
  return server_->shards_[static_cast<size_t>(db_) * kShardCount + shardIndex(key)];
}

namespace {
// A kept lock is given up after this many commands, so that a long
// pipeline on one key lets other clients in now and then.
constexpr int kMaxKeptUses = 256;

void UnlockShard(Shard& sh, Access access) {
  if (access == Access::kWrite) sh.mu.unlock();
  else sh.mu.unlock_shared();
}

// Takes one shard's lock. A shard is held for one command or one batch of
// them, a few microseconds; sleeping on it and being woken costs more than
// that on a busy machine (many clients writing one key pass its lock from
// loop to loop all the time), so a waiter spins for a while first.
constexpr int kLockSpins = 512;
void LockShard(Shard& sh, Access access) {
  for (int i = 0; i < kLockSpins; i++) {
    if (access == Access::kWrite ? sh.mu.try_lock() : sh.mu.try_lock_shared()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  if (access == Access::kWrite) sh.mu.lock();
  else sh.mu.lock_shared();
}
}  // namespace

void Server::release(KeptLock& keep) {
  if (keep.held && keep.live == 0) {
    UnlockShard(shards_[keep.shard], keep.access);
    keep = KeptLock{};
  }
}

Server::Locked Server::lockShard(uint16_t shard, Access access, KeptLock* keep) {
  if (keep && keep->live == 0) {
    if (keep->held && keep->shard == shard &&
        (keep->access == Access::kWrite || access == Access::kRead) &&
        keep->uses < kMaxKeptUses) {
      keep->uses++;
    } else {
      release(*keep);
      LockShard(shards_[shard], access);
      keep->held = true;
      keep->shard = shard;
      keep->access = access;
      keep->uses = 1;
    }
    Locked l(this, keep->access);
    l.shards_.push_back(shard);
    l.held_ = true;
    l.kept_ = keep;
    keep->live++;
    return l;
  }
  Locked l(this, access);
  l.shards_.push_back(shard);
  l.acquire();
  return l;
}

Server::Locked Server::lock(std::span<const std::string_view> keys, Access access,
                            KeptLock* keep, int db) {
  absl::InlinedVector<uint16_t, 4> shards;
  size_t base = static_cast<size_t>(db) * kShardCount;
  for (auto k : keys) shards.push_back(static_cast<uint16_t>(base + shardIndex(k)));
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  if (shards.size() == 1) {
    Locked l = lockShard(shards[0], access, keep);
    l.db_ = db;
    return l;
  }
  if (keep) release(*keep);
  Locked l(this, access);
  l.db_ = db;
  l.shards_ = std::move(shards);
  l.acquire();
  return l;
}

Server::Locked Server::lock(std::span<const std::string_view> keys, Access access, int db) {
  return lock(keys, access, nullptr, db);
}

Server::Locked Server::lock(std::string_view key, Access access, int db) {
  Locked l = lockShard(
      static_cast<uint16_t>(static_cast<size_t>(db) * kShardCount + shardIndex(key)), access,
      nullptr);
  l.db_ = db;
  return l;
}

Server::Locked Server::lockShards(std::span<const uint16_t> shards, Access access) {
  Locked l(this, access);
  l.shards_.assign(shards.begin(), shards.end());
  l.acquire();
  return l;
}

Server::Locked Server::lockDatabases(Access access, uint32_t db_mask) {
  Locked l(this, access);
  l.all_dbs_ = db_mask & kAllDatabases;
  l.db_ = l.all_dbs_ ? __builtin_ctz(l.all_dbs_) : 0;
  l.acquire();
  return l;
}

Server::Locked Server::lockInTwo(std::string_view key, int db, int other) {
  return lockPair(key, db, key, other);
}

Server::Locked Server::lockPair(std::string_view a, int db_a, std::string_view b, int db_b) {
  Locked l(this, Access::kWrite);
  l.db_ = db_a;
  auto x = static_cast<uint16_t>(static_cast<size_t>(db_a) * kShardCount + shardIndex(a));
  auto y = static_cast<uint16_t>(static_cast<size_t>(db_b) * kShardCount + shardIndex(b));
  l.shards_.push_back(std::min(x, y));
  if (x != y) l.shards_.push_back(std::max(x, y));
  l.acquire();
  return l;
}

Server::Locked Server::lockAll(Access access, int db) {
  return lockDatabases(access, 1u << db);
}

namespace {
bool TryLockShard(Shard& sh, Access access) {
  return access == Access::kWrite ? sh.mu.try_lock() : sh.mu.try_lock_shared();
}

// Waits up to a millisecond for a shard (woken at once when it is let go).
bool LockShardFor(Shard& sh, Access access) {
  constexpr auto kSlice = std::chrono::milliseconds(1);
  return access == Access::kWrite ? sh.mu.try_lock_for(kSlice) : sh.mu.try_lock_shared_for(kSlice);
}
}  // namespace

void Server::Locked::acquire() {
  Shard* sh = server_->shards_.get();
  if (!all_dbs_ && shards_.size() == 1) {
    LockShard(sh[shards_[0]], access_);
    held_ = true;
    return;
  }
  // The shards wanted, in ascending global order: at(j) of count.
  int dbs[kDatabases];
  size_t ndbs = 0;
  for (int db = 0; db < kDatabases; db++)
    if (all_dbs_ & (1u << db)) dbs[ndbs++] = db;
  const size_t count = all_dbs_ ? ndbs * kShardCount : shards_.size();
  auto at = [&](size_t j) -> Shard& {
    if (!all_dbs_) return sh[shards_[j]];
    return sh[static_cast<size_t>(dbs[j / kShardCount]) * kShardCount + j % kShardCount];
  };
  // A command of many keys holds each shard briefly but waits for several,
  // and each wait that sleeps lets the commands queued behind it pile up
  // (MSET of 10 random keys from 50 clients fell to a third of its
  // one-client rate). A spin of up to about 1024 pauses (a few tens of
  // microseconds) before sleeping is far longer than any such hold. A
  // wait while holding shards already is cut in slices: when a script
  // waits out of order meanwhile (escalating), what is held is let go and
  // the walk starts over once that script has its shard.
  size_t j = 0;
  while (j < count) {
    Shard& s = at(j);
    bool got = false;
    for (int spin = 0; spin < 1024 && !got; spin++) {
      got = TryLockShard(s, access_);
#if defined(__x86_64__) || defined(__i386__)
      if (!got) __builtin_ia32_pause();
#endif
    }
    while (!got) {
      if (j == 0) {
        LockShard(s, access_);
        got = true;
        break;
      }
      got = LockShardFor(s, access_);
      if (!got && server_->escalating()) break;
    }
    if (got) {
      j++;
      continue;
    }
    for (size_t k = j; k-- > 0;) UnlockShard(at(k), access_);
    j = 0;
    while (server_->escalating()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  held_ = true;
}

bool Server::ScriptPermit::try_lock() {
  for (int spin = 0; spin < 512; spin++) {
    if (mu_.try_lock()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return false;
}

void Server::ScriptPermit::lock() {
  if (!try_lock()) mu_.lock();
}

uint16_t Server::Locked::globalShard(std::string_view key, int db) {
  return static_cast<uint16_t>(static_cast<size_t>(db) * kShardCount + shardIndex(key));
}

bool Server::Locked::holdsShard(uint16_t shard) const {
  if (all_dbs_ & (1u << (shard / kShardCount))) return true;
  if (std::binary_search(shards_.begin(), shards_.end(), shard)) return true;
  return std::find(taken_.begin(), taken_.end(), shard) != taken_.end();
}

bool Server::Locked::tryTake(uint16_t shard) {
  if (holdsShard(shard)) return true;
  Shard& s = server_->shards_[shard];
  for (int spin = 0; spin < 256; spin++) {
    if (TryLockShard(s, access_)) {
      taken_.push_back(shard);
      return true;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return false;
}

void Server::Locked::take(uint16_t shard) {
  if (tryTake(shard)) return;
  Shard& s = server_->shards_[shard];
  server_->escalating_.fetch_add(1, std::memory_order_acq_rel);
  while (!LockShardFor(s, access_)) {
  }
  server_->escalating_.fetch_sub(1, std::memory_order_acq_rel);
  taken_.push_back(shard);
}

void Server::Locked::release() {
  if (!held_) return;
  held_ = false;
  for (size_t j = taken_.size(); j-- > 0;) UnlockShard(server_->shards_[taken_[j]], access_);
  taken_.clear();
  if (kept_) {
    // The lock stays with the client.
    kept_->live--;
    kept_ = nullptr;
    return;
  }
  Shard* sh = server_->shards_.get();
  auto unlock = [&](size_t i) {
    if (access_ == Access::kWrite) sh[i].mu.unlock();
    else sh[i].mu.unlock_shared();
  };
  if (all_dbs_) {
    for (int db = kDatabases; db-- > 0;) {
      if (!(all_dbs_ & (1u << db))) continue;
      for (size_t i = kShardCount; i-- > 0;) unlock(static_cast<size_t>(db) * kShardCount + i);
    }
  } else {
    for (size_t j = shards_.size(); j-- > 0;) unlock(shards_[j]);
  }
}

Server::Locked::Locked(Locked&& o) noexcept
    : server_(o.server_),
      access_(o.access_),
      db_(o.db_),
      all_dbs_(o.all_dbs_),
      held_(o.held_),
      kept_(o.kept_),
      shards_(std::move(o.shards_)),
      taken_(std::move(o.taken_)),
      garbage_(std::move(o.garbage_)),
      pushed_(std::move(o.pushed_)) {
  o.held_ = false;
  o.kept_ = nullptr;
  o.taken_.clear();
  o.garbage_.clear();
  o.pushed_.clear();
}

Server::Locked::~Locked() {
  // Clients blocked on the lists this command pushed onto are served after
  // the command, while its locks are still held (its own reply counts the
  // elements they then take).
  // Their loops are woken once the locks are released.
  std::vector<std::function<void()>> wakes;
  if (held_ && !pushed_.empty()) ServePushedLists(*this, *server_, pushed_, &wakes);
  release();
  for (auto& wake : wakes) wake();
  for (Entry* e : garbage_) Entry::Delete(e);
  // Many entries at once (FLUSHDB, a large DEL, the sweeper's walk): the
  // memory they held goes back to the system.
  if (garbage_.size() >= 4096) ManyEntriesFreed();
}

void Server::Locked::upgrade() {
  if (access_ == Access::kWrite) return;
  if (!taken_.empty() && !kept_) {
    // Shards taken later join the ascending list, to be taken again in order.
    shards_.insert(shards_.end(), taken_.begin(), taken_.end());
    std::sort(shards_.begin(), shards_.end());
    shards_.erase(std::unique(shards_.begin(), shards_.end()), shards_.end());
  }
  if (kept_) {
    Shard& sh = server_->shards_[shards_[0]];
    sh.mu.unlock_shared();
    sh.mu.lock();
    kept_->access = access_ = Access::kWrite;
    return;
  }
  release();
  access_ = Access::kWrite;
  acquire();
}

bool Server::Locked::holds(std::string_view key) const {
  return holdsShard(globalShard(key, db_));
}

Entry* Server::Locked::find(std::string_view key) const {
  const Table& t = shardOf(key).data;
  auto it = t.find(key);
  return it == t.end() ? nullptr : *it;
}

Entry* Server::Locked::findLive(std::string_view key, int64_t now) const {
  Entry* e = find(key);
  if (!e || e->Expired(now)) return nullptr;
  e->Touch(now);
  return e;
}

Entry* Server::Locked::peekLive(std::string_view key, int64_t now) const {
  Entry* e = find(key);
  return e && !e->Expired(now) ? e : nullptr;
}

namespace {
thread_local uint64_t t_changes = 0;
}  // namespace

uint64_t ThreadChanges() { return t_changes; }
void CountChanges(uint64_t n) { t_changes += n; }

void Server::Locked::bump(Shard& sh, std::string_view key) {
  t_changes++;
  sh.version++;
  if (!sh.watched.empty())
    if (auto it = sh.watched.find(A(key)); it != sh.watched.end()) it->second.version++;
}

void Server::Locked::touched(std::string_view key) {
  t_changes++;
  Shard& sh = shardOf(key);
  if (!sh.watched.empty())
    if (auto it = sh.watched.find(A(key)); it != sh.watched.end()) it->second.version++;
}

void Server::Locked::listPushed(std::string_view key) {
  if (server_->push_hook_) server_->push_hook_(key);
  keyReady(key);
}

void Server::Locked::keyReady(std::string_view key) {
  // No client can start waiting on key while its shard is held.
  if (server_->blockedClients().empty()) return;
  std::string name = BlockedKey(db_, key);
  if (std::find(pushed_.begin(), pushed_.end(), name) == pushed_.end())
    pushed_.push_back(std::move(name));
}

void Server::Locked::trackExpiry(Shard& sh, Entry* old_entry, Entry* new_entry) {
  if (old_entry && old_entry->expire_at() != 0) sh.expiring.erase(old_entry);
  if (new_entry && new_entry->expire_at() != 0) sh.expiring.insert(new_entry);
}

void Server::Locked::replace(Entry* e) {
  Shard& sh = shardOf(e->key());
  bump(sh, e->key());
  auto [it, inserted] = sh.data.insert(e);
  if (inserted) {
    sh.sorted.insert(e);
    trackExpiry(sh, nullptr, e);
    return;
  }
  Entry* old = *it;
  trackExpiry(sh, old, e);
  // The new entry has the same key, so its hash and its place in both
  // tables stay the same: swapping the pointers in place is safe.
  const_cast<Entry*&>(*it) = e;
  const_cast<Entry*&>(*sh.sorted.find(e->key())) = e;
  garbage_.push_back(old);
}

void Server::Locked::insertLoaded(std::vector<std::vector<Entry*>>& by_shard, unsigned threads) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < by_shard.size();) {
      std::vector<Entry*>& v = by_shard[i];
      if (v.empty()) continue;
      Shard& sh = server_->shards_[i];
      sh.version++;
      bool fresh = sh.sorted.empty();
      sh.data.reserve(sh.data.size() + v.size());
      for (auto slot = v.begin(); slot != v.end(); ++slot) {
        Entry* e = *slot;
        auto [it, inserted] = sh.data.insert(e);
        if (inserted) {
          trackExpiry(sh, nullptr, e);
          if (!fresh) sh.sorted.insert(e);
          continue;
        }
        // The same key again: the later entry takes the old one's place.
        Entry* old = *it;
        trackExpiry(sh, old, e);
        const_cast<Entry*&>(*it) = e;
        if (fresh) std::replace(v.begin(), slot, old, e);
        else const_cast<Entry*&>(*sh.sorted.find(e->key())) = e;
        Entry::Delete(old);
        *slot = nullptr;
      }
      if (fresh) {
        // Into an empty key order in ascending order: each insertion goes
        // at the end, without a search.
        std::erase(v, nullptr);
        std::sort(v.begin(), v.end(), [](const Entry* a, const Entry* b) { return a->key() < b->key(); });
        for (Entry* e : v) sh.sorted.insert(sh.sorted.end(), e);
      }
      std::vector<Entry*>().swap(v);
    }
  };
  size_t total = 0;
  for (const auto& v : by_shard) total += v.size();
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(total / 65536 + 1)));
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; t++) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
}

Entry* Server::Locked::detach(std::string_view key) {
  Shard& sh = shardOf(key);
  auto it = sh.data.find(key);
  if (it == sh.data.end()) return nullptr;
  Entry* e = *it;
  bump(sh, key);
  sh.data.erase(it);
  sh.sorted.erase(key);
  trackExpiry(sh, e, nullptr);
  return e;
}

bool Server::Locked::remove(std::string_view key) {
  Shard& sh = shardOf(key);
  auto it = sh.data.find(key);
  if (it == sh.data.end()) return false;
  Entry* old = *it;
  bump(sh, key);
  sh.data.erase(it);
  sh.sorted.erase(key);
  trackExpiry(sh, old, nullptr);
  garbage_.push_back(old);
  return true;
}

Entry* Server::Locked::writableAs(std::string_view key, Kind kind, int64_t now) {
  Entry* e = find(key);
  if (e && e->Expired(now)) {
    remove(key);
    e = nullptr;
  }
  if (e && e->kind() == kind) {
    touched(key);
    e->Touch(now);
    return e;
  }
  // Missing: a new entry without expiration. Another kind: a new, empty
  // value of this kind that keeps the old entry's expiration.
  int64_t expire_at = e ? e->expire_at() : 0;
  Entry* fresh = Entry::NewOf(kind, key, expire_at);
  replace(fresh);
  return fresh;
}

void Server::Locked::setExpireAt(Entry* e, int64_t expire_at) {
  Shard& sh = shardOf(e->key());
  bump(sh, e->key());
  trackExpiry(sh, e, nullptr);
  e->set_expire_at(expire_at);
  trackExpiry(sh, nullptr, e);
}

uint64_t Server::Locked::watch(std::string_view key) {
  Shard& sh = shardOf(key);
  auto& w = sh.watched[A(key)];
  w.watchers++;
  return w.version;
}

uint64_t Server::Locked::watchVersion(std::string_view key) const {
  const Shard& sh = shardOf(key);
  auto it = sh.watched.find(A(key));
  return it == sh.watched.end() ? 0 : it->second.version;
}

void Server::Locked::unwatch(std::string_view key) {
  Shard& sh = shardOf(key);
  auto it = sh.watched.find(A(key));
  if (it != sh.watched.end() && --it->second.watchers == 0) sh.watched.erase(it);
}

// ------------------------------------------------------------- sweeper ---

void Server::startSweeper() {
  sweeper_ = std::thread([this] {
    NameThisThread("redis-sweeper");
    SetThreadLogService("redis");
    // First tick one second after start, then once a second.
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lk(life_mu_);
    while (!stopping_) {
      next += std::chrono::seconds(1);
      // A walk that took longer than a period does not queue up ticks.
      if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
      if (life_cv_.wait_until(lk, next, [this] { return stopping_; })) break;
      lk.unlock();
      cleanupExpiredKeys();
      TrimFreedMemory();
      lk.lock();
    }
  });
}

// ----------------------------------------------------------- lifecycle ---

void Server::Stop() {
  // Clients first (listeners closed, connections closed, loops joined), so
  // that nothing runs a command once the sweeper is gone either.
  if (serving_) serving_->Stop();
  // Then the append-only file is finished (and the last snapshot made).
  if (persistence_) persistence_->Stop();
  {
    std::lock_guard lk(life_mu_);
    stopping_ = true;
  }
  life_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

Server::~Server() {
  Stop();
  for (size_t i = 0; i < kShardCount * kDatabases; i++)
    for (Entry* e : shards_[i].data) Entry::Delete(e);
}

namespace {
// A server with what config.Dir holds loaded, its sweeper started and no
// listener yet.
Result<std::shared_ptr<Server>> MakeServer(const ServerConfig& config) {
  auto server = std::make_shared<Server>();
  server->setConfig(config);
  if (auto st = server->openPersistence(); !st) return std::unexpected(st.error());
  server->startSweeper();
  return server;
}
}  // namespace

Status Server::openPersistence() {
  if (config_.Dir.empty()) return Ok();
  persistence_ = std::make_unique<Persistence>(*this, config_);
  if (auto st = persistence_->Start(); !st) {
    persistence_.reset();
    return st;
  }
  return Ok();
}

std::shared_ptr<Server> NewServer(const ServerConfig& config) {
  auto made = MakeServer(config);
  if (!made) {
    Logf("Error loading the Redis data in {}: {}; serving an empty keyspace that is not kept", config.Dir,
         made.error().text());
    ServerConfig memory = config;
    memory.Dir.clear();
    made = MakeServer(memory);
  }
  auto server = *made;
  (void)server->bindListeners(false);
  return server;
}

Result<std::shared_ptr<Server>> StartServer(const ServerConfig& config) {
  auto made = MakeServer(config);
  if (!made) return std::unexpected(made.error());
  auto server = *made;
  if (auto st = server->bindListeners(true); !st) {
    server->Stop();  // closes what did bind and removes its socket file
    return std::unexpected(st.error());
  }
  return server;
}

Status Server::bindListeners(bool all_or_nothing) {
  serving_ = std::make_unique<Serving>(*this);
  std::vector<std::pair<std::string, std::string>> listeners;  // address, network
  if (config_.TCPPort != 0) listeners.emplace_back(":" + std::to_string(config_.TCPPort), "");
  listeners.emplace_back(
      config_.UnixSocketPath.empty() ? kDefaultUnixSocketPath : config_.UnixSocketPath, "unix");
  for (const auto& [address, network] : listeners) {
    auto st = serving_->StartListener(address, network);
    if (st) continue;
    if (all_or_nothing) return st;
    Logf("ERROR: starting Redis server: {}", st.error());
  }
  return Ok();
}

}  // namespace vorn::redisserver
