// String commands beyond the original set: INCRBY DECR DECRBY INCRBYFLOAT
// APPEND STRLEN GETSET GETDEL SETNX SETEX PSETEX MGET MSET MSETNX, and SET
// with redis-server's options. Replies and error texts are redis-server's:
// a key of another kind is WRONGTYPE, and changing a string's value in
// place (INCRBY, APPEND) keeps its expiration.
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"

namespace vorn::redisserver {

// ------------------------------------------------- shared with others ---

int64_t WallMillis() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The steady-clock instant of a wall-clock time in milliseconds, saturated
// at the ends of the range; never 0 (which means "no expiration").
int64_t MonotonicAtWallMillis(int64_t wall_ms) {
  __int128 t = static_cast<__int128>(MonotonicNow()) +
               (static_cast<__int128>(wall_ms) - WallMillis()) * 1000000;
  if (t > INT64_MAX) t = INT64_MAX;
  if (t < INT64_MIN + 1) t = INT64_MIN + 1;
  return t == 0 ? 1 : static_cast<int64_t>(t);
}

namespace {


// The live entry of key if it is a string; *wrong_type when it is another
// kind. An expired entry counts as missing.
Entry* LiveString(Server::Locked& l, std::string_view key, bool* wrong_type) {
  *wrong_type = false;
  Entry* e = l.findLive(key, MonotonicNow());
  if (e && e->kind() != Kind::kString) {
    *wrong_type = true;
    return nullptr;
  }
  return e;
}

// Replaces key's value, keeping the expiration of the live entry it had
// (rewritten in place when its block has room).
void Overwrite(Server::Locked& l, std::string_view key, Entry* old, std::string_view value) {
  if (old && old->AssignInPlace(value)) return l.touched(key);
  l.replace(Entry::NewString(key, value, old ? old->expire_at() : 0));
}

// ------------------------------------------------------------- SET ---

}  // namespace

namespace {
enum : unsigned {
  kNX = 1, kXX = 2, kGet = 4, kKeepTTL = 8, kEX = 16, kPX = 32, kEXAT = 64, kPXAT = 128,
  kReplyInteger = 256,
};
constexpr unsigned kAnyExpire = kEX | kPX | kEXAT | kPXAT;
void SetGeneric(Call& c, std::string_view value, unsigned flags, int64_t when_ms);
}  // namespace

// SET key value [NX|XX] [GET] [EX s|PX ms|EXAT s|PXAT ms|KEEPTTL], as
// redis-server parses it: each option once in any order (a repeated
// expiration takes the last), conflicting ones a syntax error.
void SetWithOptions(Call& c) {
  const Args& a = c.args;
  unsigned flags = 0;
  std::string_view expire_arg;
  for (size_t j = 3; j < a.size(); j++) {
    std::string_view opt = a[j];
    bool has_next = j + 1 < a.size();
    unsigned unit = 0;
    if (Is(opt, "nx") && !(flags & kXX)) flags |= kNX;
    else if (Is(opt, "xx") && !(flags & kNX)) flags |= kXX;
    else if (Is(opt, "get")) flags |= kGet;
    else if (Is(opt, "keepttl") && !(flags & kAnyExpire)) flags |= kKeepTTL;
    else if (Is(opt, "ex")) unit = kEX;
    else if (Is(opt, "px")) unit = kPX;
    else if (Is(opt, "exat")) unit = kEXAT;
    else if (Is(opt, "pxat")) unit = kPXAT;
    else return AppendError(c.out, kSyntaxError);
    if (unit) {
      if ((flags & kKeepTTL) || (flags & (kAnyExpire & ~unit)) || !has_next)
        return AppendError(c.out, kSyntaxError);
      flags |= unit;
      expire_arg = a[++j];
    }
  }

  // The expiration as a wall-clock time in milliseconds.
  int64_t when_ms = 0;
  if (flags & kAnyExpire) {
    int64_t n;
    if (!ParseRedisInt(expire_arg, &n)) return AppendError(c.out, kNotInteger);
    bool seconds = flags & (kEX | kEXAT);
    if (n <= 0 || (seconds && n > INT64_MAX / 1000))
      return AppendError(c.out, "ERR invalid expire time in 'set' command");
    if (seconds) n *= 1000;
    if (flags & (kEX | kPX)) {
      int64_t now = WallMillis();
      if (n > INT64_MAX - now) return AppendError(c.out, "ERR invalid expire time in 'set' command");
      n += now;
    }
    when_ms = n;
  }

  SetGeneric(c, a[2], flags, when_ms);
}

namespace {

// The step SET, SETNX, SETEX and PSETEX share: sets key (args[1]) to value
// as flags say; when_ms is the expiration's wall-clock time (flags has one
// of kEX..kPXAT). Replies as SET does, or 1/0 with kReplyInteger (SETNX).
void SetGeneric(Call& c, std::string_view value, unsigned flags, int64_t when_ms) {
  std::string_view key = c.args[1];
  Server::Locked& l = c.l();
  Entry* old = l.findLive(key, MonotonicNow());
  if ((flags & kGet) && old && old->kind() != Kind::kString) return AppendError(c.out, kWrongType);
  // The GET reply is the old value whether or not the value is then set.
  auto reply_old = [&] {
    if (old) AppendBulk(c.out, old->str());
    else AppendNull(c.out);
  };
  if (((flags & kNX) && old) || ((flags & kXX) && !old)) {
    if (flags & kReplyInteger) AppendInteger(c.out, 0);
    else if (flags & kGet) reply_old();
    else AppendNull(c.out);
    return;
  }
  int64_t expire_at = 0;
  if (flags & kAnyExpire) expire_at = MonotonicAtWallMillis(when_ms);
  else if ((flags & kKeepTTL) && old) expire_at = old->expire_at();
  if (flags & kGet) {
    reply_old();  // before the replace frees the old entry's place
    l.replace(Entry::NewString(key, value, expire_at));
    return;
  }
  // A string entry with room for the value is rewritten in place.
  Entry* e = l.find(key);
  if (e && e->AssignInPlace(value)) {
    if (e->expire_at() != expire_at) l.setExpireAt(e, expire_at);
    else l.touched(key);
  } else {
    l.replace(Entry::NewString(key, value, expire_at));
  }
  if (flags & kReplyInteger) AppendInteger(c.out, 1);
  else AppendSimple(c.out, "OK");
}

}  // namespace

namespace {

// ---------------------------------------------------------- counters ---

// INCRBY and friends: the value must be a decimal integer; the sum must
// fit in 64 bits.
void IncrBy(Call& c, int64_t delta) {
  auto r = c.server.incrBy(c.l(), c.args[1], delta);
  if (auto* n = std::get_if<int64_t>(&r)) AppendInteger(c.out, *n);
  else AppendError(c.out, std::get<std::string>(r));
}

void IncrbyCommand(Call& c) {
  int64_t n;
  if (!ParseRedisInt(c.args[2], &n)) return AppendError(c.out, kNotInteger);
  IncrBy(c, n);
}

void DecrCommand(Call& c) { IncrBy(c, -1); }

void DecrbyCommand(Call& c) {
  int64_t n;
  if (!ParseRedisInt(c.args[2], &n)) return AppendError(c.out, kNotInteger);
  if (n == INT64_MIN) return AppendError(c.out, "ERR decrement would overflow");
  IncrBy(c, -n);
}

void IncrbyfloatCommand(Call& c) {
  bool wrong;
  Entry* e = LiveString(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  long double current = 0, incr;
  if ((e && !ParseRedisFloat(e->str(), &current)) || !ParseRedisFloat(c.args[2], &incr))
    return AppendError(c.out, "ERR value is not a valid float");
  long double v = current + incr;
  if (std::isnan(v) || std::isinf(v))
    return AppendError(c.out, "ERR increment would produce NaN or Infinity");
  std::string text = FormatRedisFloat(v);
  Overwrite(c.l(), c.args[1], e, text);
  AppendBulk(c.out, text);
}

// ------------------------------------------------------------ values ---

void AppendCommand(Call& c) {
  bool wrong;
  Entry* e = LiveString(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  std::string_view old = e ? e->str() : std::string_view();
  if (old.size() + c.args[2].size() > static_cast<size_t>(512) * 1024 * 1024)
    return AppendError(c.out, "ERR string exceeds maximum allowed size (proto-max-bulk-len)");
  std::string value;
  value.reserve(old.size() + c.args[2].size());
  value.append(old).append(c.args[2]);
  Overwrite(c.l(), c.args[1], e, value);
  AppendInteger(c.out, static_cast<int64_t>(value.size()));
}

void StrlenCommand(Call& c) {
  bool wrong;
  Entry* e = LiveString(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  AppendInteger(c.out, e ? static_cast<int64_t>(e->str().size()) : 0);
}

// GETSET key value: the old value; the new one has no expiration.
void GetsetCommand(Call& c) {
  bool wrong;
  Entry* e = LiveString(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (e) AppendBulk(c.out, e->str());
  else AppendNull(c.out);
  c.l().replace(Entry::NewString(c.args[1], c.args[2], 0));
}

void GetdelCommand(Call& c) {
  bool wrong;
  Entry* e = LiveString(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!e) return AppendNull(c.out);
  AppendBulk(c.out, e->str());
  c.l().remove(c.args[1]);  // the entry is freed after the reply is built
}

void SetnxCommand(Call& c) { SetGeneric(c, c.args[2], kNX | kReplyInteger, 0); }

// SETEX key seconds value, PSETEX key milliseconds value.
void SetexGeneric(Call& c, bool seconds, const char* name) {
  int64_t n;
  if (!ParseRedisInt(c.args[2], &n)) return AppendError(c.out, kNotInteger);
  std::string bad = std::string("ERR invalid expire time in '") + name + "' command";
  if (n <= 0 || (seconds && n > INT64_MAX / 1000)) return AppendError(c.out, bad);
  if (seconds) n *= 1000;
  int64_t now = WallMillis();
  if (n > INT64_MAX - now) return AppendError(c.out, bad);
  SetGeneric(c, c.args[3], seconds ? kEX : kPX, now + n);
}

void SetexCommand(Call& c) { SetexGeneric(c, true, "setex"); }
void PsetexCommand(Call& c) { SetexGeneric(c, false, "psetex"); }

// ------------------------------------------------------------ several ---

void MgetCommand(Call& c) {
  int64_t now = MonotonicNow();
  AppendArrayHeader(c.out, c.args.size() - 1);
  for (size_t i = 1; i < c.args.size(); i++) {
    Entry* e = c.l().findLive(c.args[i], now);
    CountLookup(e != nullptr);
    if (e && e->kind() == Kind::kString) AppendBulk(c.out, e->str());
    else AppendNull(c.out);
  }
}

// MSET key value [key value ...]: all under one lock; no expirations.
void MsetCommand(Call& c) {
  if (c.args.size() % 2 == 0)
    return AppendError(c.out, "ERR wrong number of arguments for 'mset' command");
  for (size_t i = 1; i + 1 < c.args.size(); i += 2) c.server.set(c.l(), c.args[i], c.args[i + 1], 0);
  AppendSimple(c.out, "OK");
}

// MSETNX: sets them all, or none when one of the keys exists.
void MsetnxCommand(Call& c) {
  if (c.args.size() % 2 == 0)
    return AppendError(c.out, "ERR wrong number of arguments for 'msetnx' command");
  int64_t now = MonotonicNow();
  for (size_t i = 1; i + 1 < c.args.size(); i += 2)
    if (c.l().findLive(c.args[i], now)) return AppendInteger(c.out, 0);
  for (size_t i = 1; i + 1 < c.args.size(); i += 2) c.server.set(c.l(), c.args[i], c.args[i + 1], 0);
  AppendInteger(c.out, 1);
}


// SET key value [options]: redis-server's SET (SetWithOptions).
void SetCommand(Call& c) { SetWithOptions(c); }

// GET: an expired entry is removed, the lock upgraded for that (and the
// entry looked up again).
void GetCommand(Call& c) {
  int64_t now = MonotonicNow();
  Entry* e = c.l().find(c.args[1]);
  if (e && e->Expired(now) && c.server.expiryPaused()) e = nullptr;  // kept until the pause ends
  if (e && e->Expired(now)) {
    c.l().upgrade();
    e = c.l().find(c.args[1]);  // looked up again under the write lock
    if (e && e->Expired(now)) {
      c.l().remove(c.args[1]);
      e = nullptr;
    }
  }
  CountLookup(e != nullptr);
  if (!e) return AppendNull(c.out);
  if (e->kind() != Kind::kString) return AppendError(c.out, kWrongType);
  e->Touch(now);
  AppendBulk(c.out, e->str());
}

void IncrCommand(Call& c) { IncrBy(c, 1); }


// GETEX key [EX s|PX ms|EXAT t|PXAT t|PERSIST]: the value, with the
// expiration changed as GETEX's option says.
void GetexCommand(Call& c) {
  const Args& a = c.args;
  enum { kNone, kEx, kPx, kExat, kPxat, kPersist } opt = kNone;
  int64_t n = 0;
  for (size_t i = 2; i < a.size(); i++) {
    bool timed = Is(a[i], "ex") || Is(a[i], "px") || Is(a[i], "exat") || Is(a[i], "pxat");
    if (Is(a[i], "persist") && opt == kNone) {
      opt = kPersist;
    } else if (timed && opt == kNone && i + 1 < a.size()) {
      opt = Is(a[i], "ex") ? kEx : Is(a[i], "px") ? kPx : Is(a[i], "exat") ? kExat : kPxat;
      if (!ParseRedisInt(a[++i], &n)) return AppendError(c.out, kNotInteger);
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  int64_t when_ms = 0;
  if (opt != kNone && opt != kPersist) {
    bool seconds = opt == kEx || opt == kExat;
    if (n <= 0 || (seconds && n > INT64_MAX / 1000))
      return AppendError(c.out, "ERR invalid expire time in 'getex' command");
    when_ms = seconds ? n * 1000 : n;
    if (opt == kEx || opt == kPx) {
      if (when_ms > INT64_MAX - WallMillis())
        return AppendError(c.out, "ERR invalid expire time in 'getex' command");
      when_ms += WallMillis();
    }
  }
  bool wrong;
  Entry* e = LiveString(c.l(), a[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!e) return AppendNull(c.out);
  AppendBulk(c.out, e->str());
  if (opt == kPersist) {
    if (e->expire_at() != 0) c.l().setExpireAt(e, 0);
  } else if (opt != kNone) {
    if (when_ms <= WallMillis()) c.l().remove(a[1]);
    else c.l().setExpireAt(e, MonotonicAtWallMillis(when_ms));
  }
}

// GETRANGE key start end (SUBSTR too): bytes start..end, negative from the
// end.
void GetrangeCommand(Call& c) {
  int64_t start, end;
  if (!ParseRedisInt(c.args[2], &start) || !ParseRedisInt(c.args[3], &end))
    return AppendError(c.out, kNotInteger);
  bool wrong;
  Entry* e = LiveString(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  std::string_view s = e ? e->str() : std::string_view();
  int64_t len = static_cast<int64_t>(s.size());
  if (start < 0 && end < 0 && start > end) return AppendBulk(c.out, "");
  if (start < 0) start = len + start;
  if (end < 0) end = len + end;
  if (start < 0) start = 0;
  if (end < 0) end = 0;
  if (end >= len) end = len - 1;
  if (len == 0 || start > end) return AppendBulk(c.out, "");
  AppendBulk(c.out, s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)));
}

// LCS key1 key2 [LEN] [IDX] [MINMATCHLEN n] [WITHMATCHLEN]: the longest
// common subsequence of two strings (a missing key is empty), its length,
// or with IDX its matching ranges from the ends back, each at least n long.
void LcsCommand(Call& c) {
  const Args& a = c.args;
  std::string_view sa, sb;
  for (size_t k = 1; k <= 2; k++) {
    bool wrong;
    Entry* e = LiveString(c.l(), a[k], &wrong);
    if (wrong) return AppendError(c.out, "ERR The specified keys must contain string values");
    (k == 1 ? sa : sb) = e ? e->str() : std::string_view();
  }
  bool len_only = false, idx = false, withmatchlen = false;
  int64_t minmatchlen = 0;
  for (size_t i = 3; i < a.size(); i++) {
    if (Is(a[i], "idx")) idx = true;
    else if (Is(a[i], "len")) len_only = true;
    else if (Is(a[i], "withmatchlen")) withmatchlen = true;
    else if (Is(a[i], "minmatchlen") && i + 1 < a.size()) {
      if (!ParseRedisInt(a[++i], &minmatchlen)) return AppendError(c.out, kNotInteger);
      if (minmatchlen < 0) minmatchlen = 0;
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  if (idx && len_only)
    return AppendError(c.out, "ERR If you want both the length and indexes, please just use IDX.");
  size_t n = sa.size(), m = sb.size();
  if ((n + 1) > (size_t{512} << 20) / sizeof(uint32_t) / (m + 1))
    return AppendError(c.out,
                       "ERR Insufficient memory, transient memory for LCS exceeds "
                       "proto-max-bulk-len");
  // dp[i][j]: the LCS length of sa[0, i) and sb[0, j).
  std::vector<uint32_t> dp((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return dp[i * (m + 1) + j]; };
  for (size_t i = 1; i <= n; i++)
    for (size_t j = 1; j <= m; j++)
      at(i, j) = sa[i - 1] == sb[j - 1] ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
  uint32_t total = at(n, m);
  if (len_only) return AppendInteger(c.out, total);
  // Back from the ends: the subsequence, and the runs that match.
  std::string seq(total, '\0');
  size_t pos = total;
  std::string ranges;
  size_t emitted = 0;
  bool open = false;
  size_t a_start = 0, a_end = 0, b_start = 0, b_end = 0;
  auto emit = [&] {
    size_t run = a_end - a_start + 1;
    if (run < static_cast<uint64_t>(minmatchlen)) return;
    AppendArrayHeader(ranges, withmatchlen ? 3 : 2);
    AppendArrayHeader(ranges, 2);
    AppendInteger(ranges, static_cast<int64_t>(a_start));
    AppendInteger(ranges, static_cast<int64_t>(a_end));
    AppendArrayHeader(ranges, 2);
    AppendInteger(ranges, static_cast<int64_t>(b_start));
    AppendInteger(ranges, static_cast<int64_t>(b_end));
    if (withmatchlen) AppendInteger(ranges, static_cast<int64_t>(run));
    emitted++;
  };
  for (size_t i = n, j = m; i > 0 && j > 0;) {
    if (sa[i - 1] == sb[j - 1]) {
      seq[--pos] = sa[i - 1];
      if (open && a_start == i && b_start == j) {
        a_start--;
        b_start--;
      } else {
        if (open) emit();
        open = true;
        a_start = a_end = i - 1;
        b_start = b_end = j - 1;
      }
      i--;
      j--;
    } else if (at(i - 1, j) > at(i, j - 1)) {
      i--;
    } else {
      j--;
    }
  }
  if (open) emit();
  if (!idx) return AppendBulk(c.out, seq);
  AppendArrayHeader(c.out, 4);
  AppendBulk(c.out, "matches");
  AppendArrayHeader(c.out, emitted);
  c.out += ranges;
  AppendBulk(c.out, "len");
  AppendInteger(c.out, total);
}

// SETRANGE key offset value: the new length; the gap is zero bytes.
void SetrangeCommand(Call& c) {
  int64_t offset;
  if (!ParseRedisInt(c.args[2], &offset)) return AppendError(c.out, kNotInteger);
  if (offset < 0) return AppendError(c.out, "ERR offset is out of range");
  std::string_view v = c.args[3];
  bool wrong;
  Entry* e = LiveString(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  size_t cur = e ? e->str().size() : 0;
  if (v.empty()) return AppendInteger(c.out, static_cast<int64_t>(cur));
  if (static_cast<uint64_t>(offset) + v.size() > 512ull * 1024 * 1024)
    return AppendError(c.out, "ERR string exceeds maximum allowed size (proto-max-bulk-len)");
  std::string s(e ? e->str() : std::string_view());
  size_t need = static_cast<size_t>(offset) + v.size();
  if (s.size() < need) s.resize(need, '\0');
  s.replace(static_cast<size_t>(offset), v.size(), v);
  Overwrite(c.l(), c.args[1], e, s);
  AppendInteger(c.out, static_cast<int64_t>(s.size()));
}

const Command kRows[] = {
    {.name = "getex", .arity = -2, .handler = GetexCommand, .flags = kWrite | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "lcs", .arity = -3, .handler = LcsCommand, .flags = kReadonly, .acl = kAclString,
     .first_key = 1, .last_key = 2, .key_step = 1},
    {.name = "getrange", .arity = 4, .handler = GetrangeCommand, .flags = kReadonly,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "substr", .arity = 4, .handler = GetrangeCommand, .flags = kReadonly,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "setrange", .arity = 4, .handler = SetrangeCommand, .flags = kWrite | kDenyOom,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "set", .arity = -3, .handler = SetCommand, .flags = kWrite | kDenyOom,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "get", .arity = 2, .handler = GetCommand, .flags = kReadonly | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "incr", .arity = 2, .handler = IncrCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "incrby", .arity = 3, .handler = IncrbyCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "decr", .arity = 2, .handler = DecrCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "decrby", .arity = 3, .handler = DecrbyCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "incrbyfloat", .arity = 3, .handler = IncrbyfloatCommand,
     .flags = kWrite | kDenyOom | kFast, .acl = kAclString, .first_key = 1, .last_key = 1,
     .key_step = 1},
    {.name = "append", .arity = 3, .handler = AppendCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "strlen", .arity = 2, .handler = StrlenCommand, .flags = kReadonly | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "getset", .arity = 3, .handler = GetsetCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "getdel", .arity = 2, .handler = GetdelCommand, .flags = kWrite | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "setnx", .arity = 3, .handler = SetnxCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "setex", .arity = 4, .handler = SetexCommand, .flags = kWrite | kDenyOom,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "psetex", .arity = 4, .handler = PsetexCommand, .flags = kWrite | kDenyOom,
     .acl = kAclString, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "mget", .arity = -2, .handler = MgetCommand, .flags = kReadonly | kFast,
     .acl = kAclString, .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "mset", .arity = -3, .handler = MsetCommand, .flags = kWrite | kDenyOom,
     .acl = kAclString, .first_key = 1, .last_key = -1, .key_step = 2},
    {.name = "msetnx", .arity = -3, .handler = MsetnxCommand, .flags = kWrite | kDenyOom,
     .acl = kAclString, .first_key = 1, .last_key = -1, .key_step = 2},
};

}  // namespace

const CommandFamily kStringCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
