// Hash commands. Writers (HSET) replace a key of another kind with an empty
// hash that keeps the key's expiration; readers and HDEL treat another kind
// like a missing key. No hash command replies WRONGTYPE.
#include <algorithm>
#include <mutex>

#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {
// abseil's string hashing takes its own string_view type.
absl::string_view A(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// The live hash of a key, or nullptr (missing, expired, another kind).
// The caller holds the lock.
Hash* LiveHash(Entry* e, int64_t now) {
  if (!e || e->Expired(now) || e->kind() != Kind::kHash) return nullptr;
  return &e->hash();
}
}  // namespace

// HSET of one field: 1 if the field is new, 0 if its value was replaced.
int64_t Server::hset(std::string_view key, std::string_view field, std::string_view value) {
  Entry* garbage = nullptr;
  int64_t added;
  {
    std::unique_lock lock(mu_);
    Entry* e = writable(key, Kind::kHash, MonotonicNow(), &garbage);
    auto [it, inserted] = e->hash().try_emplace(std::string(field), value);
    if (!inserted) it->second.assign(value);
    added = inserted ? 1 : 0;
  }
  Entry::Delete(garbage);
  return added;
}

std::optional<std::string> Server::hget(std::string_view key, std::string_view field) {
  std::shared_lock lock(mu_);
  Hash* h = LiveHash(find(key), MonotonicNow());
  if (!h) return std::nullopt;
  auto it = h->find(A(field));
  if (it == h->end()) return std::nullopt;
  return it->second;
}

// HDEL: the key stays even when its last field goes.
int64_t Server::hdel(std::string_view key, const std::vector<std::string_view>& fields) {
  std::unique_lock lock(mu_);
  Hash* h = LiveHash(find(key), MonotonicNow());
  if (!h) return 0;
  int64_t n = 0;
  for (auto f : fields) {
    auto it = h->find(A(f));
    if (it != h->end()) {
      h->erase(it);
      n++;
    }
  }
  return n;
}

std::vector<std::string> Server::hkeys(std::string_view key) {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  Hash* h = LiveHash(find(key), MonotonicNow());
  if (!h) return out;
  out.reserve(h->size());
  for (const auto& [f, v] : *h) out.push_back(f);
  return out;
}

int64_t Server::hlen(std::string_view key) {
  std::shared_lock lock(mu_);
  Hash* h = LiveHash(find(key), MonotonicNow());
  return h ? static_cast<int64_t>(h->size()) : 0;
}

std::vector<std::pair<std::string, std::string>> Server::hgetall(std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::shared_lock lock(mu_);
    Hash* h = LiveHash(find(key), MonotonicNow());
    if (!h) return out;
    out.assign(h->begin(), h->end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorn::redisserver
