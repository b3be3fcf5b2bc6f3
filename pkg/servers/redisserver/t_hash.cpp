// Hash commands. Writers (HSET) replace a key of another kind with an empty
// hash that keeps the key's expiration; readers and HDEL treat another kind
// like a missing key. No hash command replies WRONGTYPE.
#include <algorithm>

#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {
// abseil's string hashing takes its own string_view type.
absl::string_view A(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// The live hash of a key, or nullptr (missing, expired, another kind).
Hash* LiveHash(Server::Locked& l, std::string_view key) {
  Entry* e = l.findLive(key, MonotonicNow());
  if (!e || e->kind() != Kind::kHash) return nullptr;
  return &e->hash();
}
}  // namespace

// HSET of field/value pairs, all under one lock: the number of fields that
// were new. A field named twice counts at most once.
int64_t Server::hset(Locked& l, std::string_view key,
                     std::span<const std::string_view> field_values) {
  Hash& h = l.writableAs(key, Kind::kHash, MonotonicNow())->hash();
  int64_t added = 0;
  for (size_t i = 0; i + 1 < field_values.size(); i += 2) {
    auto [it, inserted] = h.try_emplace(A(field_values[i]), field_values[i + 1]);
    if (!inserted) it->second.assign(field_values[i + 1]);
    added += inserted ? 1 : 0;
  }
  return added;
}

int64_t Server::hset(std::string_view key, std::span<const std::string_view> field_values) {
  auto l = lock(key, Access::kWrite);
  return hset(l, key, field_values);
}

int64_t Server::hset(std::string_view key, std::string_view field, std::string_view value) {
  const std::string_view fv[2] = {field, value};
  return hset(key, fv);
}

std::optional<std::string> Server::hget(Locked& l, std::string_view key, std::string_view field) {
  Hash* h = LiveHash(l, key);
  if (!h) return std::nullopt;
  auto it = h->find(A(field));
  if (it == h->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Server::hget(std::string_view key, std::string_view field) {
  auto l = lock(key, Access::kRead);
  return hget(l, key, field);
}

// HDEL: the key stays even when its last field goes.
int64_t Server::hdel(Locked& l, std::string_view key, std::span<const std::string_view> fields) {
  Hash* h = LiveHash(l, key);
  if (!h) return 0;
  int64_t n = 0;
  for (auto f : fields) {
    auto it = h->find(A(f));
    if (it != h->end()) {
      h->erase(it);
      n++;
    }
  }
  if (n > 0) l.touched(key);
  return n;
}

int64_t Server::hdel(std::string_view key, const std::vector<std::string_view>& fields) {
  auto l = lock(key, Access::kWrite);
  return hdel(l, key, fields);
}

std::vector<std::string> Server::hkeys(Locked& l, std::string_view key) {
  std::vector<std::string> out;
  Hash* h = LiveHash(l, key);
  if (!h) return out;
  out.reserve(h->size());
  for (const auto& [f, v] : *h) out.push_back(f);
  return out;
}

std::vector<std::string> Server::hkeys(std::string_view key) {
  auto l = lock(key, Access::kRead);
  return hkeys(l, key);
}

int64_t Server::hlen(Locked& l, std::string_view key) {
  Hash* h = LiveHash(l, key);
  return h ? static_cast<int64_t>(h->size()) : 0;
}

int64_t Server::hlen(std::string_view key) {
  auto l = lock(key, Access::kRead);
  return hlen(l, key);
}

std::vector<std::pair<std::string, std::string>> Server::hgetall(Locked& l,
                                                                  std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  Hash* h = LiveHash(l, key);
  if (!h) return out;
  out.assign(h->begin(), h->end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> Server::hgetall(std::string_view key) {
  auto l = lock(key, Access::kRead);
  return hgetall(l, key);
}

}  // namespace vorn::redisserver
