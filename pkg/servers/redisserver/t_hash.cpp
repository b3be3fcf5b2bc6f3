// Hash commands. Writers (HSET) replace a key of another kind with an empty
// hash that keeps the key's expiration; readers and HDEL treat another kind
// like a missing key. No hash command replies WRONGTYPE.
#include <algorithm>

#include <cmath>
#include <random>

#include <absl/container/flat_hash_set.h>

#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {
// Hands the view back unchanged, so lookups by field go straight to the hash without building a
// std::string.
std::string_view A(std::string_view s) { return s; }

// The live hash of a key, or nullptr (missing, expired, another kind).
Hash* LiveHash(Server::Locked& l, std::string_view key) {
  // Another kind looks just like a missing key to the caller. Commands that must answer WRONGTYPE
  // therefore check the kind first, with RefuseWrongType or HashOf. The pointer is into the entry,
  // so it is good only while l is held and the key is not removed.
  Entry* e = l.findLive(key, MonotonicNow());
  if (!e || e->kind() != Kind::kHash) return nullptr;
  return &e->hash();
}
}  // namespace

// HSET of field/value pairs, all under one lock: the number of fields that
// were new. A field named twice counts at most once.
int64_t Server::hset(Locked& l, std::string_view key,
                     std::span<const std::string_view> field_values) {
  // The key becomes a hash before the pairs are read, so callers should pass at least one pair;
  // the arity of -4 for HSET sees to that.
  Hash& h = l.writableAs(key, Kind::kHash, MonotonicNow())->hash();
  int64_t added = 0;
  // Steps by pairs; a field left over without a value is ignored here, and HsetCommand refuses
  // such input beforehand.
  for (size_t i = 0; i + 1 < field_values.size(); i += 2) {
    // try_emplace leaves the value alone when the field exists, hence the assign. On a new hash,
    // the pairs a 1 a 2 insert a (added is 1) and then overwrite it with 2, so the result is 1.
    auto [it, inserted] = h.try_emplace(A(field_values[i]), field_values[i + 1]);
    if (!inserted) it->second.assign(field_values[i + 1]);
    added += inserted ? 1 : 0;
  }
  return added;
}

// The overloads without a Locked take the key's lock for one operation and pass it on. The command
// handlers already hold one in c.l() and call the Locked form directly.
int64_t Server::hset(std::string_view key, std::span<const std::string_view> field_values) {
  auto l = lock(key, Access::kWrite);
  return hset(l, key, field_values);
}

int64_t Server::hset(std::string_view key, std::string_view field, std::string_view value) {
  // The array lives on this stack frame, which is enough because the span is used only during the
  // call.
  const std::string_view fv[2] = {field, value};
  return hset(key, fv);
}

std::optional<std::string> Server::hget(Locked& l, std::string_view key, std::string_view field) {
  Hash* h = LiveHash(l, key);
  if (!h) return std::nullopt;
  auto it = h->find(A(field));
  if (it == h->end()) return std::nullopt;
  // Returns a copy, so the value stays valid after the lock is gone.
  return it->second;
}

std::optional<std::string> Server::hget(std::string_view key, std::string_view field) {
  auto l = lock(key, Access::kRead);
  return hget(l, key, field);
}

// HDEL: a hash whose last field goes is removed.
int64_t Server::hdel(Locked& l, std::string_view key, std::span<const std::string_view> fields) {
  Hash* h = LiveHash(l, key);
  if (!h) return 0;
  int64_t n = 0;
  // A field named twice counts once, since the second find no longer meets it.
  for (auto f : fields) {
    auto it = h->find(A(f));
    if (it != h->end()) {
      h->erase(it);
      n++;
    }
  }
  // The emptiness check waits until the loop is over because h is used on every pass and must not
  // be used after remove. Removing the emptied key keeps up the rule that a stored hash has at
  // least one field, on which HRANDFIELD relies. When nothing was deleted, the key is not marked
  // as touched.
  if (n > 0) {
    if (h->empty()) l.remove(key);
    else l.touched(key);
  }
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
  // Field names are copied out, so the list outlives the lock taken by the overload below.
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
  // Copies both halves of each pair, in the hash's own order.
  out.assign(h->begin(), h->end());
  return out;
}

std::vector<std::pair<std::string, std::string>> Server::hgetall(std::string_view key) {
  auto l = lock(key, Access::kRead);
  return hgetall(l, key);
}

}  // namespace vorn::redisserver

// ===================================================================
// Hash commands beyond the original set: HMSET HMGET HSETNX HINCRBY
// HINCRBYFLOAT HSTRLEN HVALS HEXISTS. Replies and error texts are
// redis-server's: a key of another kind is WRONGTYPE.

namespace vorn::redisserver {

namespace {

// The live hash of key, or nullptr; *wrong_type when key holds another kind.
Hash* HashOf(Server::Locked& l, std::string_view key, bool* wrong_type) {
  Entry* e = l.findLive(key, MonotonicNow());
  *wrong_type = e && e->kind() != Kind::kHash;
  // Null with *wrong_type false means the key is missing. The flag is written on every call, so
  // callers need not initialise it.
  return e && !*wrong_type ? &e->hash() : nullptr;
}

// The hash a writer adds to: the live one, or a new one.
Hash& HashToWrite(Server::Locked& l, std::string_view key, Hash* existing) {
  // A null existing must mean a missing key. Callers refuse another kind first, because writableAs
  // would replace that value with an empty hash. They also finish their other checks first, since
  // this call already creates or touches the key.
  if (existing) {
    l.touched(key);
    return *existing;
  }
  return l.writableAs(key, Kind::kHash, MonotonicNow())->hash();
}

void HmsetCommand(Call& c) {
  // The count includes the command name and the key, so whole pairs make it even: HMSET k f v is
  // 4.
  if (c.args.size() % 2 != 0)
    return AppendError(c.out, "ERR wrong number of arguments for 'hmset' command");
  bool wrong;
  Hash* h = HashOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  Hash& hash = HashToWrite(c.l(), c.args[1], h);
  // Pairs are applied in order, so the last value wins when a field is repeated.
  for (size_t i = 2; i + 1 < c.args.size(); i += 2)
    hash.insert_or_assign(std::string(c.args[i]), std::string(c.args[i + 1]));
  AppendSimple(c.out, "OK");
}

void HmgetCommand(Call& c) {
  bool wrong;
  Hash* h = HashOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  // One element per field asked for, whether it exists or not; a missing key gives all nulls.
  AppendArrayHeader(c.out, c.args.size() - 2);
  for (size_t i = 2; i < c.args.size(); i++) {
    // The default iterator only gives the other branch a value of the same type. It is never
    // compared or read, because h is tested first below.
    auto it = h ? h->find(A(c.args[i])) : Hash::iterator();
    if (h && it != h->end()) AppendBulk(c.out, it->second);
    else AppendNull(c.out);
  }
}

void HsetnxCommand(Call& c) {
  bool wrong;
  Hash* h = HashOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  // Returns before HashToWrite, so a field that exists leaves the key untouched.
  if (h && h->contains(A(c.args[2]))) return AppendInteger(c.out, 0);
  HashToWrite(c.l(), c.args[1], h).emplace(std::string(c.args[2]), std::string(c.args[3]));
  AppendInteger(c.out, 1);
}

void HincrbyCommand(Call& c) {
  int64_t incr;
  if (!ParseRedisInt(c.args[3], &incr)) return AppendError(c.out, kNotInteger);
  bool wrong;
  Hash* h = HashOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  // Stays 0 when the key or the field is missing, so the first increment stores incr itself.
  int64_t current = 0;
  if (h) {
    auto it = h->find(A(c.args[2]));
    if (it != h->end() && !ParseRedisInt(it->second, &current))
      return AppendError(c.out, "ERR hash value is not an integer");
  }
  int64_t result;
  // The builtin returns true when the sum does not fit in 64 bits, such as 9223372036854775807
  // plus 1. This is checked before HashToWrite, so a refused increment neither creates the key nor
  // changes the field.
  if (__builtin_add_overflow(current, incr, &result))
    return AppendError(c.out, "ERR increment or decrement would overflow");
  HashToWrite(c.l(), c.args[1], h).insert_or_assign(std::string(c.args[2]),
                                                    std::to_string(result));
  AppendInteger(c.out, result);
}

void HincrbyfloatCommand(Call& c) {
  long double incr;
  if (!ParseRedisFloat(c.args[3], &incr))
    return AppendError(c.out, "ERR value is not a valid float");
  bool wrong;
  Hash* h = HashOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  long double current = 0;
  if (h) {
    auto it = h->find(A(c.args[2]));
    if (it != h->end() && !ParseRedisFloat(it->second, &current))
      return AppendError(c.out, "ERR hash value is not a float");
  }
  long double v = current + incr;
  // Also ahead of HashToWrite, so a result that cannot be stored leaves the hash as it was.
  if (std::isnan(v) || std::isinf(v))
    return AppendError(c.out, "ERR increment would produce NaN or Infinity");
  // The same text is stored and sent, so the reply matches what a later HGET returns.
  std::string text = FormatRedisFloat(v);
  HashToWrite(c.l(), c.args[1], h).insert_or_assign(std::string(c.args[2]), text);
  AppendBulk(c.out, text);
}

void HstrlenCommand(Call& c) {
  bool wrong;
  Hash* h = HashOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  auto it = h ? h->find(A(c.args[2])) : Hash::iterator();
  // A missing key, a missing field and an empty value all give 0.
  AppendInteger(c.out, h && it != h->end() ? static_cast<int64_t>(it->second.size()) : 0);
}

// HVALS: the values in the hash's own order, the order of HKEYS.
void HvalsCommand(Call& c) {
  bool wrong;
  Hash* h = HashOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  // The header and the loop see the same hash under one lock, so the count agrees with the values
  // sent.
  AppendArrayHeader(c.out, h ? h->size() : 0);
  if (h)
    for (const auto& [f, v] : *h) AppendBulk(c.out, v);
}

void HexistsCommand(Call& c) {
  bool wrong;
  Hash* h = HashOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  AppendInteger(c.out, h && h->contains(A(c.args[2])) ? 1 : 0);
}

// ------------------------------------------------------------- hashes ---

// HSET key field value [field value ...]: all pairs under one lock.
void HsetCommand(Call& c) {
  // RefuseWrongType has already written the error when it returns true. The check is vital here:
  // Server::hset would otherwise overwrite a value of another kind.
  if (RefuseWrongType(c, c.args[1], Kind::kHash)) return;
  if (c.args.size() % 2 != 0) {
    AppendError(c.out, "ERR wrong number of arguments for 'hset' command");
    return;
  }
  // subspan(2) skips the command name and the key.
  AppendInteger(c.out, c.server.hset(c.l(), c.args[1],
                                     std::span<const std::string_view>(c.args).subspan(2)));
}

void HgetCommand(Call& c) {
  if (RefuseWrongType(c, c.args[1], Kind::kHash)) return;
  auto v = c.server.hget(c.l(), c.args[1], c.args[2]);
  if (v) AppendBulk(c.out, *v);
  else AppendNull(c.out);
}

void HdelCommand(Call& c) {
  // Without this check, Server::hdel would answer 0 for a key of another kind, as if it were
  // missing.
  if (RefuseWrongType(c, c.args[1], Kind::kHash)) return;
  AppendInteger(c.out, c.server.hdel(c.l(), c.args[1],
                                     std::span<const std::string_view>(c.args).subspan(2)));
}

void HkeysCommand(Call& c) {
  if (RefuseWrongType(c, c.args[1], Kind::kHash)) return;
  ReplyStrings(c.out, c.server.hkeys(c.l(), c.args[1]));
}

void HlenCommand(Call& c) {
  if (RefuseWrongType(c, c.args[1], Kind::kHash)) return;
  AppendInteger(c.out, c.server.hlen(c.l(), c.args[1]));
}

// HRANDFIELD key [count [WITHVALUES]]: one field (or nil), or count
// distinct ones (the whole hash when it has no more), or with a negative
// count that many picked independently. The options are read before the
// key is looked at, as redis-server does.
void HrandfieldCommand(Call& c) {
  const Args& a = c.args;
  bool with_count = a.size() >= 3;
  // The size is tested before a[3] is read. A fourth argument can only be WITHVALUES, so its
  // presence alone sets the flag below.
  if (a.size() > 4 || (a.size() == 4 && !Is(a[3], "withvalues")))
    return AppendError(c.out, kSyntaxError);
  bool withvalues = a.size() == 4;
  int64_t count = 0;
  if (with_count) {
    if (!ParseRedisInt(a[2], &count)) return AppendError(c.out, kNotInteger);
    // The smallest int64 has no positive counterpart, so the -count further down would overflow.
    if (count == INT64_MIN)
      return AppendError(c.out,
                         "ERR value is out of range, value must between -9223372036854775807 "
                         "and 9223372036854775807");
    // With values, the reply has two elements per pick. The lowest count allowed is
    // -4611686018427387903, which doubles to 9223372036854775806 and still fits in an int64.
    if (withvalues && count < -INT64_MAX / 2) return AppendError(c.out, "ERR value is out of range");
  }
  bool wrong;
  Hash* h = HashOf(c.l(), a[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  // One generator per thread, seeded on first use, so picks need no lock around it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Turns a position into an iterator. It dereferences h, so it is used only after the null checks
  // below.
  auto pair_at = [&](size_t i) { return h->begin() + static_cast<std::ptrdiff_t>(i); };
  if (!with_count) {
    if (!h) return AppendNull(c.out);
    // The modulo needs a hash that is not empty, which holds because hdel removes a key along with
    // its last field.
    return AppendBulk(c.out, pair_at(rng() % h->size())->first);
  }
  // With a count, a missing key gives an empty array; without one it gives nil, above.
  if (!h || count == 0) return AppendArrayHeader(c.out, 0);
  std::vector<size_t> picked;
  if (count < 0) {
    // Repeats are allowed here, so n may be larger than the hash.
    auto n = static_cast<size_t>(-count);
    picked.reserve(n);
    for (size_t i = 0; i < n; i++) picked.push_back(rng() % h->size());
  } else if (static_cast<size_t>(count) >= h->size()) {
    // As many fields as there are, or more, were asked for: take each position once, in the hash's
    // own order.
    for (size_t i = 0; i < h->size(); i++) picked.push_back(i);
  } else {
    // Draws again whenever a position was seen before. With 5 fields and a count of 3, the draws
    // 4, 1, 4, 0 give 4, 1, 0. It ends because count is smaller than the hash on this branch.
    absl::flat_hash_set<size_t> seen;
    while (picked.size() < static_cast<size_t>(count))
      if (size_t p = rng() % h->size(); seen.insert(p).second) picked.push_back(p);
  }
  AppendArrayHeader(c.out, picked.size() * (withvalues ? 2 : 1));
  // The picked positions stay valid because nothing changes the hash between the picking and this
  // loop.
  for (size_t i : picked) {
    AppendBulk(c.out, pair_at(i)->first);
    if (withvalues) AppendBulk(c.out, pair_at(i)->second);
  }
}

void HgetallCommand(Call& c) {
  if (RefuseWrongType(c, c.args[1], Kind::kHash)) return;
  auto pairs = c.server.hgetall(c.l(), c.args[1]);
  // Fields and values are sent as one flat list, two elements per pair.
  AppendArrayHeader(c.out, pairs.size() * 2);
  for (const auto& [f, v] : pairs) {
    AppendBulk(c.out, f);
    AppendBulk(c.out, v);
  }
}


// Every command here has its single key at index 1. Writers that can grow a hash carry kDenyOom,
// while HDEL does not, as it only frees memory. The handlers index c.args without checking its
// size first, so each arity must cover the arguments its handler reads.
const Command kRows[] = {
    {.name = "hset", .arity = -4, .handler = HsetCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclHash, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hget", .arity = 3, .handler = HgetCommand, .flags = kReadonly | kFast,
     .acl = kAclHash, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hdel", .arity = -3, .handler = HdelCommand, .flags = kWrite | kFast, .acl = kAclHash,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hkeys", .arity = 2, .handler = HkeysCommand, .flags = kReadonly, .acl = kAclHash,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hlen", .arity = 2, .handler = HlenCommand, .flags = kReadonly | kFast,
     .acl = kAclHash, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hgetall", .arity = 2, .handler = HgetallCommand, .flags = kReadonly, .acl = kAclHash,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hmset", .arity = -4, .handler = HmsetCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclHash, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hmget", .arity = -3, .handler = HmgetCommand, .flags = kReadonly | kFast,
     .acl = kAclHash, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hsetnx", .arity = 4, .handler = HsetnxCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclHash, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hincrby", .arity = 4, .handler = HincrbyCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclHash, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hincrbyfloat", .arity = 4, .handler = HincrbyfloatCommand,
     .flags = kWrite | kDenyOom | kFast, .acl = kAclHash, .first_key = 1, .last_key = 1,
     .key_step = 1},
    {.name = "hstrlen", .arity = 3, .handler = HstrlenCommand, .flags = kReadonly | kFast,
     .acl = kAclHash, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hvals", .arity = 2, .handler = HvalsCommand, .flags = kReadonly, .acl = kAclHash,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hrandfield", .arity = -2, .handler = HrandfieldCommand, .flags = kReadonly,
     .acl = kAclHash, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "hexists", .arity = 3, .handler = HexistsCommand, .flags = kReadonly | kFast,
     .acl = kAclHash, .first_key = 1, .last_key = 1, .key_step = 1},
};

}  // namespace

const CommandFamily kHashCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
