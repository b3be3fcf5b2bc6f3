// SORT and SORT_RO: the elements of a list, set or sorted set, ordered by
// their own value or by weights looked up through a BY pattern, windowed
// by LIMIT, projected through GET patterns, and returned or stored as a
// list. Patterns name other keys ("weight_*", "obj_*->field"), so both
// commands hold every shard of the database.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/value_access.h"

namespace vorn::redisserver {

namespace {

// The value a pattern names for one element: the element itself for "#";
// else the string key made by putting the element in place of the first
// '*', or the field after "->" of that hash key. Nothing when the pattern
// has no '*' or the key is missing or of another kind.
std::optional<std::string> Lookup(Server::Locked& l, std::string_view pattern,
                                  std::string_view element) {
  if (pattern == "#") return std::string(element);
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return std::nullopt;
  std::string_view key_part = pattern, field;
  size_t arrow = pattern.find("->", star + 1);
  if (arrow != std::string_view::npos && arrow + 2 < pattern.size()) {
    key_part = pattern.substr(0, arrow);
    field = pattern.substr(arrow + 2);
  }
  std::string key(key_part.substr(0, star));
  key.append(element);
  key.append(key_part.substr(star + 1));
  Entry* e = l.findLive(key, MonotonicNow());
  if (!e) return std::nullopt;
  if (!field.empty()) {
    if (e->kind() != Kind::kHash) return std::nullopt;
    auto it = e->hash().find(field);
    if (it == e->hash().end()) return std::nullopt;
    return std::string(it->second);
  }
  if (e->kind() != Kind::kString) return std::nullopt;
  return std::string(e->str());
}

// A weight read as redis-server reads it: strtod over the whole text
// (so "" is 0 and blanks lead), no overflow, no NaN.
bool ParseWeight(const std::string& s, double* out) {
  errno = 0;
  char* end;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || std::isnan(v)) return false;
  *out = v;
  return true;
}

struct Item {
  std::string element;
  double score = 0;
  std::optional<std::string> by;  // the BY value, for ALPHA
};

// The key positions: the sorted key, and STORE's destination.
std::vector<size_t> SortKeys(const Args& a) {
  std::vector<size_t> out = {1};
  std::optional<size_t> store;
  for (size_t j = 2; j < a.size(); j++) {
    size_t left = a.size() - j - 1;
    if (Is(a[j], "limit") && left >= 2) {
      j += 2;
    } else if ((Is(a[j], "get") || Is(a[j], "by")) && left >= 1) {
      j++;
    } else if (Is(a[j], "store") && left >= 1) {
      store = ++j;
    }
  }
  if (store) out.push_back(*store);
  return out;
}

void SortOps(Call& c, bool readonly) {
  const Args& a = c.args;
  bool desc = false, alpha = false, dontsort = false;
  int64_t offset = 0, count = -1;
  std::optional<std::string_view> by, store;
  std::vector<std::string_view> gets;
  for (size_t j = 2; j < a.size(); j++) {
    size_t left = a.size() - j - 1;
    if (Is(a[j], "asc")) {
      desc = false;
    } else if (Is(a[j], "desc")) {
      desc = true;
    } else if (Is(a[j], "alpha")) {
      alpha = true;
    } else if (Is(a[j], "limit") && left >= 2) {
      if (!ParseRedisInt(a[j + 1], &offset) || !ParseRedisInt(a[j + 2], &count))
        return AppendError(c.out, kNotInteger);
      j += 2;
    } else if (Is(a[j], "store") && left >= 1 && !readonly) {
      store = a[++j];
    } else if (Is(a[j], "by") && left >= 1) {
      by = a[++j];
      // A pattern without '*' names no weights: the elements keep their
      // order.
      if (by->find('*') == std::string_view::npos) dontsort = true;
    } else if (Is(a[j], "get") && left >= 1) {
      gets.push_back(a[++j]);
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  Server::Locked& l = c.l();
  Entry* e = l.findLive(a[1], MonotonicNow());
  if (e && e->kind() != Kind::kList && e->kind() != Kind::kSet && e->kind() != Kind::kZSet)
    return AppendError(c.out, kWrongType);
  // A set has no order of its own to keep when the result is stored or
  // goes to a script: sorted by member then, so that every copy of the
  // data agrees.
  if (dontsort && e && e->kind() == Kind::kSet && (store || c.client.in_script())) {
    dontsort = false;
    alpha = true;
    by.reset();
  }
  std::vector<Item> items;
  if (e) {
    switch (e->kind()) {
      case Kind::kList:
        for (const std::string& s : e->list()) items.push_back({s});
        break;
      case Kind::kSet:
        e->set().forEach([&](std::string_view m) { items.push_back({std::string(m)}); });
        break;
      default:
        e->zset().forEach([&](std::string_view m, double) { items.push_back({std::string(m)}); });
        break;
    }
    // Unsorted, a list or sorted set gives its own order, reversed for
    // DESC; a set gives its members as they lie.
    if (dontsort && desc && e->kind() != Kind::kSet) std::reverse(items.begin(), items.end());
  }
  int64_t n = static_cast<int64_t>(items.size());
  int64_t start = offset < 0 ? 0 : offset;
  int64_t end = count < 0 ? n - 1 : start + count - 1;
  if (start >= n) {
    start = n - 1;
    end = n - 2;
  }
  if (end >= n) end = n - 1;
  if (!dontsort) {
    bool bad = false;
    for (Item& it : items) {
      std::optional<std::string> w = by ? Lookup(l, *by, it.element) : it.element;
      if (alpha) {
        if (by) it.by = std::move(w);
      } else if (w && !ParseWeight(*w, &it.score)) {
        bad = true;
      }
    }
    if (bad) return AppendError(c.out, "ERR One or more scores can't be converted into double");
    auto cmp = [&](const Item& x, const Item& y) {
      int r;
      if (alpha && by) {
        if (!x.by || !y.by) r = x.by ? 1 : (y.by ? -1 : 0);
        else r = x.by->compare(*y.by);
      } else if (alpha) {
        r = x.element.compare(y.element);
      } else {
        r = x.score < y.score ? -1 : x.score > y.score ? 1 : x.element.compare(y.element);
      }
      if (r == 0) r = x.element.compare(y.element);
      return desc ? r > 0 : r < 0;
    };
    std::sort(items.begin(), items.end(), cmp);
  }
  std::vector<std::optional<std::string>> out;
  for (int64_t i = start; i <= end; i++) {
    const Item& it = items[static_cast<size_t>(i)];
    if (gets.empty()) out.emplace_back(it.element);
    for (std::string_view g : gets) out.push_back(Lookup(l, g, it.element));
  }
  if (store) {
    l.remove(*store);
    if (!out.empty()) {
      std::vector<std::string_view> values;
      for (const auto& v : out) values.push_back(v ? std::string_view(*v) : std::string_view());
      c.server.rpush(l, *store, values);
    }
    return AppendInteger(c.out, static_cast<int64_t>(out.size()));
  }
  AppendArrayHeader(c.out, out.size());
  for (const auto& v : out) {
    if (v) AppendBulk(c.out, *v);
    else AppendNull(c.out);
  }
}

void SortCommand(Call& c) { SortOps(c, false); }
void SortRoCommand(Call& c) { SortOps(c, true); }

const Command kRows[] = {
    {.name = "sort", .arity = -2, .handler = SortCommand, .flags = kWrite | kDenyOom | kLockAll,
     .acl = kAclSet | kAclSortedSet | kAclList | kAclDangerous, .first_key = 1, .last_key = 1,
     .key_step = 1, .get_keys = SortKeys},
    {.name = "sort_ro", .arity = -2, .handler = SortRoCommand, .flags = kReadonly | kLockAll,
     .acl = kAclSet | kAclSortedSet | kAclList | kAclDangerous, .first_key = 1, .last_key = 1,
     .key_step = 1, .get_keys = SortKeys},
};

}  // namespace

const CommandFamily kSortCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
