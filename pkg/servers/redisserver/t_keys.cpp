// Commands on whole keys beyond the original set: EXPIRE with NX XX GT LT,
// PEXPIRE EXPIREAT PEXPIREAT PTTL PERSIST, UNLINK RENAME RENAMENX DBSIZE
// RANDOMKEY. Replies and error texts are redis-server's; an expired key
// counts as missing.
#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"

namespace vorn::redisserver {

int64_t WallMillis();                         // t_string.cpp
int64_t MonotonicAtWallMillis(int64_t wall);  // t_string.cpp

// ---------------------------------------------------- keyspace walks ---

size_t Server::keyCount(Locked& l) {
  size_t n = 0;
  Shard* shards = dbShards(l.db());
  for (size_t i = 0; i < kShardCount; i++) n += shards[i].data.size();
  return n;
}

std::optional<std::string> Server::randomKey(Locked& l) {
  Shard* shards = dbShards(l.db());
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t now = MonotonicNow();
  // A random shard to start from, then a random live entry of the first
  // shard that has one.
  size_t start = rng() % kShardCount;
  for (size_t k = 0; k < kShardCount; k++) {
    const Shard& sh = shards[(start + k) % kShardCount];
    size_t live = 0;
    for (const Entry* e : sh.data) live += e->Expired(now) ? 0 : 1;
    if (live == 0) continue;
    size_t pick = rng() % live;
    for (const Entry* e : sh.data) {
      if (e->Expired(now)) continue;
      if (pick-- == 0) return std::string(e->key());
    }
  }
  return std::nullopt;
}

// ------------------------------------------------------------ expiry ---

// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT key time [NX|XX|GT|LT]. name is the
// command's name for the error text.
void ExpireGeneric(Call& c, bool seconds, bool relative, const char* name) {
  const Args& a = c.args;
  bool nx = false, xx = false, gt = false, lt = false;
  for (size_t j = 3; j < a.size(); j++) {
    if (Is(a[j], "nx")) nx = true;
    else if (Is(a[j], "xx")) xx = true;
    else if (Is(a[j], "gt")) gt = true;
    else if (Is(a[j], "lt")) lt = true;
    else return AppendError(c.out, "ERR Unsupported option " + std::string(a[j]));
  }
  if (nx && (xx || gt || lt))
    return AppendError(c.out, "ERR NX and XX, GT or LT options at the same time are not compatible");
  if (gt && lt)
    return AppendError(c.out, "ERR GT and LT options at the same time are not compatible");
  int64_t when;
  if (!ParseRedisInt(a[2], &when)) return AppendError(c.out, kNotInteger);
  std::string bad = std::string("ERR invalid expire time in '") + name + "' command";
  if (seconds) {
    if (when > INT64_MAX / 1000 || when < INT64_MIN / 1000) return AppendError(c.out, bad);
    when *= 1000;
  }
  int64_t now_ms = WallMillis();
  if (relative) {
    if (when > INT64_MAX - now_ms) return AppendError(c.out, bad);
    when += now_ms;
  }
  Entry* e = c.l().findLive(a[1], MonotonicNow());
  if (!e) return AppendInteger(c.out, 0);
  int64_t at = MonotonicAtWallMillis(when);
  int64_t current = e->expire_at();  // 0: none, which counts as forever
  if ((nx && current != 0) || (xx && current == 0) || (gt && (current == 0 || at <= current)) ||
      (lt && current != 0 && at >= current))
    return AppendInteger(c.out, 0);
  // A time already past deletes the key.
  if (when <= now_ms) c.l().remove(a[1]);
  else c.l().setExpireAt(e, at);
  AppendInteger(c.out, 1);
}

void ExpireWithOptions(Call& c) { ExpireGeneric(c, true, true, "expire"); }

namespace {

void PexpireCommand(Call& c) { ExpireGeneric(c, false, true, "pexpire"); }
void ExpireatCommand(Call& c) { ExpireGeneric(c, true, false, "expireat"); }
void PexpireatCommand(Call& c) { ExpireGeneric(c, false, false, "pexpireat"); }

// PTTL: milliseconds left, -1 without expiration, -2 missing.
void PttlCommand(Call& c) {
  int64_t now = MonotonicNow();
  Entry* e = c.l().peekLive(c.args[1], now);
  if (!e) return AppendInteger(c.out, -2);
  if (e->expire_at() == 0) return AppendInteger(c.out, -1);
  AppendInteger(c.out, (e->expire_at() - now) / 1000000);
}

void PersistCommand(Call& c) {
  Entry* e = c.l().findLive(c.args[1], MonotonicNow());
  if (!e || e->expire_at() == 0) return AppendInteger(c.out, 0);
  c.l().setExpireAt(e, 0);
  AppendInteger(c.out, 1);
}

// -------------------------------------------------------------- keys ---

// DEL and UNLINK key...: a key whose time has passed counts as already
// gone; a key named twice counts once.
void UnlinkCommand(Call& c) {
  int64_t now = MonotonicNow(), n = 0;
  for (size_t i = 1; i < c.args.size(); i++) {
    bool live = c.l().findLive(c.args[i], now) != nullptr;
    if (c.l().remove(c.args[i]) && live) n++;
  }
  AppendInteger(c.out, n);
}

// RENAME and RENAMENX: the value and its expiration move to the new name.
void RenameGeneric(Call& c, bool nx) {
  std::string_view src = c.args[1], dst = c.args[2];
  int64_t now = MonotonicNow();
  Entry* e = c.l().findLive(src, now);
  if (!e) return AppendError(c.out, "ERR no such key");
  if (src == dst) return nx ? AppendInteger(c.out, 0) : AppendSimple(c.out, "OK");
  if (nx && c.l().findLive(dst, now)) return AppendInteger(c.out, 0);
  Entry* moved = Entry::TakeValue(dst, e, e->expire_at());
  bool list = moved->kind() == Kind::kList, zset = moved->kind() == Kind::kZSet;
  c.l().remove(src);
  c.l().replace(moved);
  // Clients waiting on dst may take from it now.
  if (list) c.l().listPushed(dst);
  if (zset) c.l().keyReady(dst);
  nx ? AppendInteger(c.out, 1) : AppendSimple(c.out, "OK");
}

void RenameCommand(Call& c) { RenameGeneric(c, false); }
void RenamenxCommand(Call& c) { RenameGeneric(c, true); }

// DBSIZE counts what INFO counts: entries whose time has passed but that
// are not removed yet included, as redis-server does.
void DbsizeCommand(Call& c) {
  AppendInteger(c.out, static_cast<int64_t>(c.server.keyCount(c.l())));
}

void RandomkeyCommand(Call& c) {
  auto k = c.server.randomKey(c.l());
  if (k) AppendBulk(c.out, *k);
  else AppendNull(c.out);
}


// DEL key...: all keys under one lock; a key named twice counts once.
void UnlinkCommand(Call& c);
void DelCommand(Call& c) { UnlinkCommand(c); }

// EXISTS key...: a key named twice counts twice.
void ExistsCommand(Call& c) {
  AppendInteger(c.out,
                c.server.exists(c.l(), std::span<const std::string_view>(c.args).subspan(1)));
}

void TypeCommand(Call& c) { AppendSimple(c.out, c.server.getType(c.l(), c.args[1])); }

void KeysCommand(Call& c) { ReplyStrings(c.out, c.server.keys(c.l(), std::string(c.args[1]))); }

// EXPIRE key seconds [NX|XX|GT|LT]: redis-server's EXPIRE.
void ExpireCommand(Call& c) { ExpireWithOptions(c); }

void TtlCommand(Call& c) { AppendInteger(c.out, c.server.getTTL(c.l(), c.args[1])); }

// FLUSHDB/FLUSHALL [ASYNC|SYNC]: either way the entries are freed once the
// locks are let go, before the reply leaves.
bool FlushMode(Call& c) {
  if (c.args.size() > 2 || (c.args.size() == 2 && !Is(c.args[1], "async") &&
                            !Is(c.args[1], "sync"))) {
    AppendError(c.out, kSyntaxError);
    return false;
  }
  return true;
}

void FlushdbCommand(Call& c) {
  if (!FlushMode(c)) return;
  c.server.flushdb(c.l());
  AppendSimple(c.out, "OK");
}

void FlushallCommand(Call& c) {
  if (!FlushMode(c)) return;
  std::optional<Server::Locked> own;
  if (!c.locked) own.emplace(c.server.lockDatabases(Access::kWrite, Server::kAllDatabases));
  Server::Locked& l = c.locked ? *c.locked : *own;
  int was = l.db();
  for (int db = 0; db < Server::kDatabases; db++) {
    l.selectDb(db);
    c.server.flushdb(l);
  }
  l.selectDb(was);
  AppendSimple(c.out, "OK");
}

// A database number argument; false (and the error replied) when it is no
// integer or out of range.
bool ParseDb(Call& c, std::string_view arg, int* db, std::string_view not_integer = kNotInteger) {
  int64_t n;
  if (!ParseRedisInt(arg, &n)) {
    AppendError(c.out, not_integer);
    return false;
  }
  if (n < 0 || n >= Server::kDatabases) {
    AppendError(c.out, "ERR DB index is out of range");
    return false;
  }
  *db = static_cast<int>(n);
  return true;
}

// MOVE key db: the entry, with its expiration, goes to database db unless
// a live key of that name is there.
void MoveCommand(Call& c) {
  int src = c.client.db(), dst;
  if (!ParseDb(c, c.args[2], &dst)) return;
  if (src == dst) return AppendError(c.out, "ERR source and destination objects are the same");
  std::optional<Server::Locked> own;
  if (!c.locked) own.emplace(c.server.lockInTwo(c.args[1], src, dst));
  Server::Locked& l = c.locked ? *c.locked : *own;
  int64_t now = MonotonicNow();
  l.selectDb(src);
  Entry* e = l.findLive(c.args[1], now);
  l.selectDb(dst);
  bool taken = l.findLive(c.args[1], now) != nullptr;
  if (!e || taken) {
    l.selectDb(src);
    return AppendInteger(c.out, 0);
  }
  l.selectDb(src);
  l.detach(c.args[1]);
  l.selectDb(dst);
  bool list = e->kind() == Kind::kList;
  l.replace(e);  // an expired entry of that name there is freed
  if (list) l.listPushed(c.args[1]);
  l.selectDb(src);
  AppendInteger(c.out, 1);
}

// SWAPDB a b.
void SwapdbCommand(Call& c) {
  int a, b;
  if (!ParseDb(c, c.args[1], &a, "ERR invalid first DB index") ||
      !ParseDb(c, c.args[2], &b, "ERR invalid second DB index"))
    return;
  std::optional<Server::Locked> own;
  if (!c.locked) own.emplace(c.server.lockDatabases(Access::kWrite, (1u << a) | (1u << b)));
  Server::Locked& l = c.locked ? *c.locked : *own;
  int was = l.db();
  c.server.swapdb(l, a, b);
  l.selectDb(was);
  AppendSimple(c.out, "OK");
}

// ------------------------------------------------------ scans and info ---

// Parses the cursor at a[cursor_at] and the MATCH/COUNT options after it.
// A negative cursor is answered "ERR invalid cursor" and a negative COUNT
// "ERR value is not an integer or out of range", like malformed ones.
// A cursor as redis-server reads one (an unsigned number, "-1" wrapping
// to the largest); past the end of the names it ends the walk.
bool ParseScanCursor(std::string_view text, int64_t* cursor) {
  std::string t(text);
  if (t.empty() || isspace(static_cast<unsigned char>(t[0]))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  *cursor = v > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  return true;
}

// Options as redis-server reads them: each takes a value; COUNT below 1
// and anything else (TYPE outside SCAN) is a syntax error.
bool ParseScanArgs(const Args& a, size_t cursor_at, int64_t* cursor, std::string* pattern,
                   int64_t* count, std::string* type, std::string& out) {
  if (!ParseScanCursor(a[cursor_at], cursor)) {
    AppendError(out, "ERR invalid cursor");
    return false;
  }
  *pattern = "*";
  *count = 10;
  for (size_t i = cursor_at + 1; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) {
      AppendError(out, kSyntaxError);
      return false;
    }
    if (Is(a[i], "match")) {
      *pattern = std::string(a[i + 1]);
    } else if (Is(a[i], "count")) {
      int64_t n;
      if (!ParseRedisInt(a[i + 1], &n)) {
        AppendError(out, kNotInteger);
        return false;
      }
      if (n < 1) {
        AppendError(out, kSyntaxError);
        return false;
      }
      *count = n;
    } else if (type && Is(a[i], "type")) {
      *type = std::string(a[i + 1]);
    } else {
      AppendError(out, kSyntaxError);
      return false;
    }
  }
  return true;
}

void AppendSimpleScanEnd(std::string& out) {
  AppendArrayHeader(out, 2);
  AppendBulk(out, "0");
  AppendArrayHeader(out, 0);
}

void ReplyScanPage(std::string& out, const Server::ScanPage& page, bool with_values) {
  AppendArrayHeader(out, 2);
  AppendBulk(out, std::to_string(page.next));
  AppendArrayHeader(out, page.names.size() * (with_values ? 2 : 1));
  for (size_t i = 0; i < page.names.size(); i++) {
    AppendBulk(out, page.names[i]);
    if (with_values) AppendBulk(out, page.values[i]);
  }
}

void ScanCommand(Call& c) {
  int64_t cursor, count;
  std::string pattern;
  std::string type;
  if (!ParseScanArgs(c.args, 1, &cursor, &pattern, &count, &type, c.out)) return;
  auto page = c.server.scan(c.l(), cursor, pattern, count);
  if (!type.empty()) {
    // TYPE filters the page it would have answered (the cursor moves on
    // the same way).
    std::vector<std::string> kept;
    for (auto& name : page.names)
      if (EqualFold(c.server.getType(c.l(), name), type)) kept.push_back(std::move(name));
    page.names = std::move(kept);
  }
  ReplyScanPage(c.out, page, false);
}

void HscanCommand(Call& c) {
  int64_t cursor, count;
  std::string pattern;
  if (!ParseScanCursor(c.args[2], &cursor)) return AppendError(c.out, "ERR invalid cursor");
  // A missing key is an empty walk whatever the options say.
  if (!c.l().findLive(c.args[1], MonotonicNow())) return AppendSimpleScanEnd(c.out);
  if (RefuseWrongType(c, c.args[1], Kind::kHash)) return;
  if (!ParseScanArgs(c.args, 2, &cursor, &pattern, &count, nullptr, c.out)) return;
  ReplyScanPage(c.out, c.server.hscan(c.l(), c.args[1], cursor, pattern, count), true);
}


// COPY source destination [DB db] [REPLACE]: 1 when copied, into database
// db when given (the client's otherwise), with the expiration.
void CopyCommand(Call& c) {
  const Args& a = c.args;
  bool replace = false;
  int src_db = c.client.db(), dst_db = src_db;
  for (size_t i = 3; i < a.size(); i++) {
    if (Is(a[i], "replace")) {
      replace = true;
    } else if (Is(a[i], "db") && i + 1 < a.size()) {
      if (!ParseDb(c, a[++i], &dst_db)) return;
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  if (src_db == dst_db && a[1] == a[2])
    return AppendError(c.out, "ERR source and destination objects are the same");
  std::optional<Server::Locked> own;
  if (!c.locked) own.emplace(c.server.lockPair(a[1], src_db, a[2], dst_db));
  Server::Locked& l = c.locked ? *c.locked : *own;
  int64_t now = MonotonicNow();
  l.selectDb(src_db);
  Entry* src = l.findLive(a[1], now);
  if (!src) return AppendInteger(c.out, 0);
  l.selectDb(dst_db);
  if (l.findLive(a[2], now) && !replace) {
    l.selectDb(src_db);
    return AppendInteger(c.out, 0);
  }
  Entry* copy = Entry::CopyValue(a[2], src, src->expire_at());
  l.replace(copy);
  if (copy->kind() == Kind::kList) l.listPushed(a[2]);
  else l.keyReady(a[2]);
  l.selectDb(src_db);
  AppendInteger(c.out, 1);
}

// TOUCH key ...: how many exist.
void TouchCommand(Call& c) {
  int64_t now = MonotonicNow(), n = 0;
  for (size_t i = 1; i < c.args.size(); i++) n += c.l().findLive(c.args[i], now) ? 1 : 0;
  AppendInteger(c.out, n);
}

// EXPIRETIME / PEXPIRETIME: the Unix time of the expiration, -1 without,
// -2 for a missing key.
void ExpiretimeGeneric(Call& c, bool seconds) {
  int64_t now = MonotonicNow();
  Entry* e = c.l().peekLive(c.args[1], now);
  if (!e) return AppendInteger(c.out, -2);
  if (e->expire_at() == 0) return AppendInteger(c.out, -1);
  // The wall clock to the nanosecond: the steady instant was set from a
  // wall time in whole milliseconds plus the part of a millisecond the
  // clock was into, so the floor gives that time back.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  __int128 wall_ns = static_cast<__int128>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  __int128 ms = (wall_ns + (static_cast<__int128>(e->expire_at()) - now)) / 1000000;
  int64_t v = ms > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ms);
  // Seconds rounded, as redis-server rounds them.
  AppendInteger(c.out, seconds ? (v + 500) / 1000 : v);
}
void ExpiretimeCommand(Call& c) { ExpiretimeGeneric(c, true); }
void PexpiretimeCommand(Call& c) { ExpiretimeGeneric(c, false); }

const Command kRows[] = {
    {.name = "copy", .arity = -3, .handler = CopyCommand,
     .flags = kWrite | kDenyOom | kSelfLocking | kAllDatabases,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 2, .key_step = 1},
    {.name = "touch", .arity = -2, .handler = TouchCommand, .flags = kReadonly | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "expiretime", .arity = 2, .handler = ExpiretimeCommand, .flags = kReadonly | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "pexpiretime", .arity = 2, .handler = PexpiretimeCommand, .flags = kReadonly | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "del", .arity = -2, .handler = DelCommand, .flags = kWrite, .acl = kAclKeyspace,
     .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "exists", .arity = -2, .handler = ExistsCommand, .flags = kReadonly | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "type", .arity = 2, .handler = TypeCommand, .flags = kReadonly | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "keys", .arity = 2, .handler = KeysCommand, .flags = kReadonly | kLockAll,
     .acl = kAclKeyspace | kAclDangerous},
    {.name = "expire", .arity = -3, .handler = ExpireCommand, .flags = kWrite | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "ttl", .arity = 2, .handler = TtlCommand, .flags = kReadonly | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "flushdb", .arity = -1, .handler = FlushdbCommand, .flags = kWrite | kLockAll,
     .acl = kAclKeyspace | kAclDangerous},
    {.name = "flushall", .arity = -1, .handler = FlushallCommand,
     .flags = kWrite | kSelfLocking | kAllDatabases, .acl = kAclKeyspace | kAclDangerous},
    {.name = "move", .arity = 3, .handler = MoveCommand,
     .flags = kWrite | kFast | kSelfLocking | kAllDatabases, .acl = kAclKeyspace, .first_key = 1,
     .last_key = 1, .key_step = 1},
    {.name = "swapdb", .arity = 3, .handler = SwapdbCommand,
     .flags = kWrite | kFast | kSelfLocking | kAllDatabases, .acl = kAclKeyspace | kAclDangerous},
    {.name = "pexpire", .arity = -3, .handler = PexpireCommand, .flags = kWrite | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "expireat", .arity = -3, .handler = ExpireatCommand, .flags = kWrite | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "pexpireat", .arity = -3, .handler = PexpireatCommand, .flags = kWrite | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "pttl", .arity = 2, .handler = PttlCommand, .flags = kReadonly | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "persist", .arity = 2, .handler = PersistCommand, .flags = kWrite | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "unlink", .arity = -2, .handler = UnlinkCommand, .flags = kWrite | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "rename", .arity = 3, .handler = RenameCommand, .flags = kWrite, .acl = kAclKeyspace,
     .first_key = 1, .last_key = 2, .key_step = 1},
    {.name = "renamenx", .arity = 3, .handler = RenamenxCommand, .flags = kWrite | kFast,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 2, .key_step = 1},
    {.name = "dbsize", .arity = 1, .handler = DbsizeCommand, .flags = kReadonly | kFast | kLockAll,
     .acl = kAclKeyspace},
    {.name = "randomkey", .arity = 1, .handler = RandomkeyCommand, .flags = kReadonly | kLockAll,
     .acl = kAclKeyspace},
    {.name = "scan", .arity = -2, .handler = ScanCommand, .flags = kReadonly | kLockAll,
     .acl = kAclKeyspace},
    {.name = "hscan", .arity = -3, .handler = HscanCommand, .flags = kReadonly, .acl = kAclHash,
     .first_key = 1, .last_key = 1, .key_step = 1},
};

}  // namespace

const CommandFamily kKeyCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
