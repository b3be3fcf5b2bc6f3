// KEYS, SCAN and HSCAN. A SCAN cursor is an index into the sorted list of
// matching names as that list stands at each call; the reply's cursor is the
// index after the page, or 0 at the end. The server keeps no cursor state.
//
// Each shard keeps its keys in order; the walks that need the whole
// keyspace in order merge the shards' ordered views.
#include <algorithm>
#include <mutex>

#include "pkg/servers/redisserver/keys_pattern.h"
#include "pkg/servers/redisserver/match_pattern.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {

// The page [cursor, end) of n sorted names; end is computed without
// overflow. Returns the end, and the next cursor through *next.
size_t PageEnd(int64_t cursor, int64_t count, size_t n, int64_t* next) {
  size_t c = static_cast<size_t>(cursor);
  size_t left = n - c;
  size_t end = static_cast<uint64_t>(count) >= left ? n : c + static_cast<size_t>(count);
  *next = end < n ? static_cast<int64_t>(end) : 0;
  return end;
}

// Calls visit(entry) for every entry of every shard whose key begins with
// prefix, in ascending key order across all shards. Every shard must be
// locked.
template <typename Visit>
void WalkInOrder(Shard* shards, size_t n, std::string_view prefix, Visit visit) {
  struct Cursor {
    SortedKeys::const_iterator it, end;
  };
  std::vector<Cursor> heap;
  heap.reserve(n);
  for (size_t i = 0; i < n; i++) {
    auto it = shards[i].sorted.lower_bound(prefix);
    if (it != shards[i].sorted.end() && (*it)->key().starts_with(prefix))
      heap.push_back({it, shards[i].sorted.end()});
  }
  // A min-heap on the key each cursor stands at.
  auto greater = [](const Cursor& a, const Cursor& b) { return (*a.it)->key() > (*b.it)->key(); };
  std::make_heap(heap.begin(), heap.end(), greater);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), greater);
    Cursor& c = heap.back();
    visit(static_cast<const Entry*>(*c.it));
    ++c.it;
    if (c.it != c.end && (*c.it)->key().starts_with(prefix)) std::push_heap(heap.begin(), heap.end(), greater);
    else heap.pop_back();
  }
}

}  // namespace

// KEYS: every unexpired key the pattern matches, shard after shard in each
// table's order. One reading of the clock for the whole walk.
std::vector<std::string> Server::keys(Locked& l, const std::string& pattern) {
  Shard* shards = dbShards(l.db());
  KeysPattern match(pattern);
  std::vector<std::string> out;
  int64_t now = MonotonicNow();
  if (auto prefix = match.LiteralPrefix()) {
    // "prefix*" walks only the keys that begin with the prefix, in order.
    WalkInOrder(shards, kShardCount, *prefix, [&](const Entry* e) {
      if (!e->Expired(now) && match.Matches(e->key())) out.emplace_back(e->key());
    });
    return out;
  }
  for (size_t i = 0; i < kShardCount; i++)
    for (const Entry* e : shards[i].data)
      if (!e->Expired(now) && match.Matches(e->key())) out.emplace_back(e->key());
  return out;
}

std::vector<std::string> Server::keys(const std::string& pattern) {
  auto l = lockAll(Access::kRead);
  return keys(l, pattern);
}

Server::ScanPage Server::scan(Locked& l, int64_t cursor, std::string_view pattern, int64_t count) {
  ScanPage page;
  Shard* shards = dbShards(l.db());
  std::lock_guard cache_lock(scan_cache_.mu);
  ScanCache& cache = scan_cache_;
  bool fresh = cache.valid && cache.db == l.db() && cache.pattern == pattern;
  for (size_t i = 0; fresh && i < kShardCount; i++) fresh = cache.versions[i] == shards[i].version;
  if (!fresh) {
    MatchPattern match(pattern);
    int64_t now = MonotonicNow();
    bool any_expiring = false;
    cache.names.clear();
    // A "prefix*" pattern only needs the keys that begin with the prefix.
    WalkInOrder(shards, kShardCount, match.LiteralPrefix(), [&](const Entry* e) {
      if (e->Expired(now) || !match.Matches(e->key())) return;
      any_expiring |= e->expire_at() != 0;
      cache.names.push_back(e->key());
    });
    cache.valid = !any_expiring;
    cache.versions.resize(kShardCount);
    for (size_t i = 0; i < kShardCount; i++) cache.versions[i] = shards[i].version;
    cache.db = l.db();
    cache.pattern = std::string(pattern);
  }
  const auto& names = cache.names;
  if (cursor < 0 || static_cast<uint64_t>(cursor) >= names.size()) {
    if (!cache.valid) std::vector<std::string_view>().swap(cache.names);
    return page;  // cursor 0, empty page
  }
  size_t end = PageEnd(cursor, count, names.size(), &page.next);
  for (size_t i = static_cast<size_t>(cursor); i < end; i++) page.names.emplace_back(names[i]);
  if (!cache.valid) std::vector<std::string_view>().swap(cache.names);
  return page;
}

Server::ScanPage Server::scan(int64_t cursor, std::string_view pattern, int64_t count) {
  auto l = lockAll(Access::kRead);
  return scan(l, cursor, pattern, count);
}

Server::ScanPage Server::hscan(Locked& l, std::string_view key, int64_t cursor,
                               std::string_view pattern, int64_t count) {
  ScanPage page;
  Entry* e = l.findLive(key, MonotonicNow());
  if (!e || e->kind() != Kind::kHash) return page;
  const Hash& h = e->hash();
  MatchPattern match(pattern);
  // A small hash is answered whole, in its order, as redis-server answers
  // one it keeps as a listpack; a larger one in pages of count pairs.
  bool small = HashIsSmall(h);
  if (cursor < 0 || static_cast<uint64_t>(cursor) >= h.size()) return page;
  size_t start = small ? 0 : static_cast<size_t>(cursor);
  size_t end = small ? h.size() : static_cast<size_t>(start) + std::min<size_t>(static_cast<size_t>(count), h.size() - start);
  for (size_t i = start; i < end; i++) {
    const auto& kv = *(h.begin() + static_cast<std::ptrdiff_t>(i));
    if (!match.Matches(kv.first)) continue;
    page.names.push_back(kv.first);
    page.values.push_back(kv.second);
  }
  page.next = end < h.size() ? static_cast<int64_t>(end) : 0;
  return page;
}

Server::ScanPage Server::hscan(std::string_view key, int64_t cursor, std::string_view pattern,
                               int64_t count) {
  auto l = lock(key, Access::kRead);
  return hscan(l, key, cursor, pattern, count);
}

}  // namespace vorn::redisserver
