// SCAN and HSCAN: a cursor is an index into the sorted list of matching
// names as that list stands at each call; the reply's cursor is the index
// after the page, or 0 at the end. The server keeps no cursor state.
#include <algorithm>
#include <mutex>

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

}  // namespace

Server::ScanPage Server::scan(int64_t cursor, std::string_view pattern, int64_t count) {
  ScanPage page;
  std::shared_lock lock(mu_);
  std::lock_guard cache_lock(scan_cache_.mu);
  ScanCache& cache = scan_cache_;
  if (!(cache.valid && cache.version == version_ && cache.pattern == pattern)) {
    MatchPattern match(pattern);
    int64_t now = MonotonicNow();
    bool any_expiring = false;
    cache.names.clear();
    // sorted_ is in ascending key order already; a "prefix*" pattern only
    // needs the range of keys that begin with the prefix.
    std::string_view prefix = match.LiteralPrefix();
    for (auto it = sorted_.lower_bound(prefix); it != sorted_.end(); ++it) {
      const Entry* e = *it;
      if (!e->key().starts_with(prefix)) break;
      if (e->Expired(now) || !match.Matches(e->key())) continue;
      any_expiring |= e->expire_at() != 0;
      cache.names.push_back(e->key());
    }
    cache.valid = !any_expiring;
    cache.version = version_;
    cache.pattern = std::string(pattern);
  }
  const auto& names = cache.names;
  if (cursor < 0 || static_cast<uint64_t>(cursor) >= names.size()) {
    if (!cache.valid) cache.names = {};
    return page;  // cursor 0, empty page
  }
  size_t end = PageEnd(cursor, count, names.size(), &page.next);
  for (size_t i = static_cast<size_t>(cursor); i < end; i++) page.names.emplace_back(names[i]);
  if (!cache.valid) cache.names = {};
  return page;
}

Server::ScanPage Server::hscan(std::string_view key, int64_t cursor, std::string_view pattern,
                               int64_t count) {
  ScanPage page;
  std::shared_lock lock(mu_);
  Entry* e = find(key);
  if (!e || e->Expired(MonotonicNow()) || e->kind() != Kind::kHash) return page;
  const Hash& h = e->hash();
  MatchPattern match(pattern);
  std::vector<const std::pair<const std::string, std::string>*> fields;
  for (const auto& kv : h)
    if (match.Matches(kv.first)) fields.push_back(&kv);
  std::sort(fields.begin(), fields.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  if (cursor < 0 || static_cast<uint64_t>(cursor) >= fields.size()) return page;
  size_t end = PageEnd(cursor, count, fields.size(), &page.next);
  for (size_t i = static_cast<size_t>(cursor); i < end; i++) {
    page.names.push_back(fields[i]->first);
    page.values.push_back(fields[i]->second);
  }
  return page;
}

}  // namespace vorn::redisserver
