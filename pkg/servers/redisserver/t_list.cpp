// List commands. Writers (LPUSH, RPUSH) replace a key of another kind with an
// empty list that keeps the key's expiration; readers, LPOP and RPOP treat
// another kind like a missing key. A list never stays empty: popping the
// last element removes the key.
#include <mutex>

#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {
List* LiveList(Entry* e, int64_t now) {
  if (!e || e->Expired(now) || e->kind() != Kind::kList) return nullptr;
  return &e->list();
}
}  // namespace

// LPUSH k a b c on the list x gives a, b, c, x: the values go to the head as
// one block, in the order given.
int64_t Server::lpush(std::string_view key, const std::vector<std::string_view>& values) {
  Entry* garbage = nullptr;
  int64_t len;
  {
    std::unique_lock lock(mu_);
    List& l = writable(key, Kind::kList, MonotonicNow(), &garbage)->list();
    for (auto it = values.rbegin(); it != values.rend(); ++it) l.emplace_front(*it);
    len = static_cast<int64_t>(l.size());
  }
  Entry::Delete(garbage);
  return len;
}

int64_t Server::rpush(std::string_view key, const std::vector<std::string_view>& values) {
  Entry* garbage = nullptr;
  int64_t len;
  {
    std::unique_lock lock(mu_);
    List& l = writable(key, Kind::kList, MonotonicNow(), &garbage)->list();
    for (auto v : values) l.emplace_back(v);
    len = static_cast<int64_t>(l.size());
  }
  Entry::Delete(garbage);
  return len;
}

namespace {
enum class End { kHead, kTail };
}

static std::optional<std::string> Pop(std::string_view key, End end, Entry* e,
                                      int64_t now, bool* remove_key, bool* remove_expired) {
  if (!e) return std::nullopt;
  if (e->Expired(now)) {
    *remove_expired = true;
    return std::nullopt;
  }
  if (e->kind() != Kind::kList) return std::nullopt;
  List& l = e->list();
  std::string v;
  if (end == End::kHead) {
    v = std::move(l.front());
    l.pop_front();
  } else {
    v = std::move(l.back());
    l.pop_back();
  }
  *remove_key = l.empty();
  return v;
}

std::optional<std::string> Server::lpop(std::string_view key) {
  Entry* garbage = nullptr;
  std::optional<std::string> v;
  {
    std::unique_lock lock(mu_);
    bool remove_key = false, remove_expired = false;
    v = Pop(key, End::kHead, find(key), MonotonicNow(), &remove_key, &remove_expired);
    if (remove_key || remove_expired) garbage = remove(key);
  }
  Entry::Delete(garbage);
  return v;
}

std::optional<std::string> Server::rpop(std::string_view key) {
  Entry* garbage = nullptr;
  std::optional<std::string> v;
  {
    std::unique_lock lock(mu_);
    bool remove_key = false, remove_expired = false;
    v = Pop(key, End::kTail, find(key), MonotonicNow(), &remove_key, &remove_expired);
    if (remove_key || remove_expired) garbage = remove(key);
  }
  Entry::Delete(garbage);
  return v;
}

int64_t Server::llen(std::string_view key) {
  std::shared_lock lock(mu_);
  List* l = LiveList(find(key), MonotonicNow());
  return l ? static_cast<int64_t>(l->size()) : 0;
}

// LRANGE: negative indexes count from the tail; start is clamped at 0 and
// stop at the last element; an empty range gives an empty array.
std::vector<std::string> Server::lrange(std::string_view key, int64_t start, int64_t stop) {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  List* l = LiveList(find(key), MonotonicNow());
  if (!l) return out;
  int64_t n = static_cast<int64_t>(l->size());
  if (start < 0) {
    start += n;
    if (start < 0) start = 0;
  }
  if (stop < 0) stop += n;
  if (start >= n || start > stop) return out;
  if (stop >= n) stop = n - 1;
  out.reserve(static_cast<size_t>(stop - start + 1));
  for (int64_t i = start; i <= stop; i++) out.push_back((*l)[static_cast<size_t>(i)]);
  return out;
}

}  // namespace vorn::redisserver
