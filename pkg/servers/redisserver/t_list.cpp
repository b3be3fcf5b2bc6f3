// List commands. Writers (LPUSH, RPUSH) replace a key of another kind with an
// empty list that keeps the key's expiration; readers, LPOP and RPOP treat
// another kind like a missing key. A list never stays empty: popping the
// last element removes the key.
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {
List* LiveList(Server::Locked& l, std::string_view key) {
  Entry* e = l.findLive(key, MonotonicNow());
  if (!e || e->kind() != Kind::kList) return nullptr;
  return &e->list();
}

enum class End { kHead, kTail };

// LPOP and RPOP: a missing key, or one of another kind, gives nothing; an
// expired key is removed.
std::optional<std::string> Pop(Server::Locked& l, std::string_view key, End end) {
  Entry* e = l.find(key);
  if (!e) return std::nullopt;
  if (e->Expired(MonotonicNow())) {
    l.remove(key);
    return std::nullopt;
  }
  if (e->kind() != Kind::kList) return std::nullopt;
  List& list = e->list();
  std::string v;
  if (end == End::kHead) {
    v = std::move(list.front());
    list.pop_front();
  } else {
    v = std::move(list.back());
    list.pop_back();
  }
  if (list.empty()) l.remove(key);
  else l.touched(key);
  return v;
}
}  // namespace

// LPUSH k a b c on the list x gives a, b, c, x: the values go to the head as
// one block, in the order given.
int64_t Server::lpush(Locked& l, std::string_view key, std::span<const std::string_view> values) {
  List& list = l.writableAs(key, Kind::kList, MonotonicNow())->list();
  for (auto it = values.rbegin(); it != values.rend(); ++it) list.emplace_front(*it);
  l.listPushed(key);
  return static_cast<int64_t>(list.size());
}

int64_t Server::lpush(std::string_view key, const std::vector<std::string_view>& values) {
  auto l = lock(key, Access::kWrite);
  return lpush(l, key, values);
}

int64_t Server::rpush(Locked& l, std::string_view key, std::span<const std::string_view> values) {
  List& list = l.writableAs(key, Kind::kList, MonotonicNow())->list();
  for (auto v : values) list.emplace_back(v);
  l.listPushed(key);
  return static_cast<int64_t>(list.size());
}

int64_t Server::rpush(std::string_view key, const std::vector<std::string_view>& values) {
  auto l = lock(key, Access::kWrite);
  return rpush(l, key, values);
}

std::optional<std::string> Server::lpop(Locked& l, std::string_view key) {
  return Pop(l, key, End::kHead);
}

std::optional<std::string> Server::lpop(std::string_view key) {
  auto l = lock(key, Access::kWrite);
  return lpop(l, key);
}

std::optional<std::string> Server::rpop(Locked& l, std::string_view key) {
  return Pop(l, key, End::kTail);
}

std::optional<std::string> Server::rpop(std::string_view key) {
  auto l = lock(key, Access::kWrite);
  return rpop(l, key);
}

int64_t Server::llen(Locked& l, std::string_view key) {
  List* list = LiveList(l, key);
  return list ? static_cast<int64_t>(list->size()) : 0;
}

int64_t Server::llen(std::string_view key) {
  auto l = lock(key, Access::kRead);
  return llen(l, key);
}

// LRANGE: negative indexes count from the tail; start is clamped at 0 and
// stop at the last element; an empty range gives an empty array.
std::vector<std::string> Server::lrange(Locked& l, std::string_view key, int64_t start,
                                        int64_t stop) {
  std::vector<std::string> out;
  List* list = LiveList(l, key);
  if (!list) return out;
  int64_t n = static_cast<int64_t>(list->size());
  if (start < 0) {
    start += n;
    if (start < 0) start = 0;
  }
  if (stop < 0) stop += n;
  if (start >= n || start > stop) return out;
  if (stop >= n) stop = n - 1;
  out.reserve(static_cast<size_t>(stop - start + 1));
  for (int64_t i = start; i <= stop; i++) out.push_back((*list)[static_cast<size_t>(i)]);
  return out;
}

std::vector<std::string> Server::lrange(std::string_view key, int64_t start, int64_t stop) {
  auto l = lock(key, Access::kRead);
  return lrange(l, key, start, stop);
}

}  // namespace vorn::redisserver
