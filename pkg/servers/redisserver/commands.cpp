// The command table and the handler frame: name matching after lower-casing,
// minimum argument counts, integer syntax, and the reply of each command.
// Arguments after the last one a command reads are ignored.
#include "pkg/servers/redisserver/commands.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>

#include <absl/container/inlined_vector.h>

#include <absl/container/flat_hash_map.h>

#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

// ------------------------------------------------------------ helpers ---

bool ParseRedisInt(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  size_t i = 0;
  bool negative = s[0] == '-';
  if (negative) i = 1;
  if (i == s.size()) return false;
  if (s[i] == '0') {
    if (s.size() != 1) return false;  // "0" only: no "-0", no leading zeros
    *out = 0;
    return true;
  }
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (negative) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
  }
  return true;
}

bool ParseRedisFloat(std::string_view s, long double* out) {
  if (s.empty() || s.size() > 5 * 1024) return false;
  std::string text(s);
  if (isspace(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  long double v = std::strtold(text.c_str(), &end);
  if (*end != '\0' || std::isnan(v)) return false;
  if (errno == ERANGE && (v == HUGE_VALL || v == -HUGE_VALL || v == 0)) return false;
  *out = v;
  return true;
}

std::string FormatRedisFloat(long double v) {
  char buf[5 * 1024];
  int n = std::snprintf(buf, sizeof buf, "%.17Lf", v);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "0";
  std::string s(buf, static_cast<size_t>(n));
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

bool Is(std::string_view arg, std::string_view lower_word) {
  if (arg.size() != lower_word.size()) return false;
  for (size_t i = 0; i < arg.size(); i++)
    if (tolower(static_cast<unsigned char>(arg[i])) != lower_word[i]) return false;
  return true;
}

void ReplyStrings(std::string& out, const std::vector<std::string>& items) {
  AppendArrayHeader(out, items.size());
  for (const auto& s : items) AppendBulk(out, s);
}

void AppendNullArray(std::string& out) { out.append("*-1\r\n"); }

int64_t WallMillis();  // t_string.cpp

// Extended forms of the original commands, in their families' files.
void SetWithOptions(Call& c);      // t_string.cpp
void ExpireWithOptions(Call& c);   // t_keys.cpp
void PopWithCount(Call& c, bool head);  // t_list.cpp

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// seconds x 10^9, or false when that does not fit in 64 bits.
bool SecondsToNanos(int64_t seconds, int64_t* out) {
  return !__builtin_mul_overflow(seconds, kNanosPerSecond, out);
}

// -------------------------------------------------------- whole keys ---
//
// The original command set. Their replies are kept exactly as they were,
// with the ignored options that clients do send (SET NX/XX/GET/PX/...,
// EXPIRE NX/XX/GT/LT, LPOP/RPOP count) now answered as redis-server does.

// PING: always PONG; an argument is not echoed.
void PingCommand(Call& c) { AppendSimple(c.out, "PONG"); }

// SET key value [EX seconds]: a lone EX keeps its original meaning (a count
// of 0 or less stores no expiration, a malformed one is "ERR invalid expire
// time"); any other option takes redis-server's SET (t_string.cpp).
void SetCommand(Call& c) {
  const Args& a = c.args;
  int64_t duration = 0;
  if (a.size() > 3) {
    if (!Is(a[3], "ex") || a.size() > 5) return SetWithOptions(c);
    if (a.size() == 5) {
      auto n = ParseInt64(a[4]);
      if (!n) {
        AppendError(c.out, "ERR invalid expire time");
        return;
      }
      if (!SecondsToNanos(*n, &duration)) {
        // Beyond what nanoseconds hold: redis-server's limits, within them
        // a time that never comes in practice.
        if (*n > 0 && (*n > INT64_MAX / 1000 || *n * 1000 > INT64_MAX - WallMillis())) {
          AppendError(c.out, "ERR invalid expire time in 'set' command");
          return;
        }
        duration = *n > 0 ? INT64_MAX : 0;
      }
    }
  }
  if (c.locked) c.server.set(c.l(), a[1], a[2], duration);
  else c.server.set(a[1], a[2], duration);
  AppendSimple(c.out, "OK");
}

// GET: an expired entry is removed, the lock upgraded for that (and the
// entry looked up again).
void GetCommand(Call& c) {
  Entry* e = c.l().find(c.args[1]);
  if (e && e->Expired(MonotonicNow())) c.l().upgrade();
  std::string v;
  switch (c.server.get(c.l(), c.args[1], &v)) {
    case Server::GetResult::kFound: AppendBulk(c.out, v); break;
    case Server::GetResult::kMissing: AppendNull(c.out); break;
    case Server::GetResult::kWrongType: AppendError(c.out, kWrongType); break;
  }
}

// DEL key...: all keys under one lock; a key named twice counts once.
void DelCommand(Call& c) {
  AppendInteger(c.out, c.server.del(c.l(), std::span<const std::string_view>(c.args).subspan(1)));
}

// EXISTS key...: a key named twice counts twice.
void ExistsCommand(Call& c) {
  AppendInteger(c.out,
                c.server.exists(c.l(), std::span<const std::string_view>(c.args).subspan(1)));
}

void IncrCommand(Call& c) {
  auto r = c.server.incr(c.l(), c.args[1]);
  if (auto* n = std::get_if<int64_t>(&r)) AppendInteger(c.out, *n);
  else AppendError(c.out, std::get<std::string>(r));
}

void TypeCommand(Call& c) { AppendBulk(c.out, c.server.getType(c.l(), c.args[1])); }

void KeysCommand(Call& c) { ReplyStrings(c.out, c.server.keys(c.l(), std::string(c.args[1]))); }

// EXPIRE key seconds: with an option after it, redis-server's EXPIRE.
void ExpireCommand(Call& c) {
  if (c.args.size() > 3) return ExpireWithOptions(c);
  auto n = ParseInt64(c.args[2]);
  int64_t duration;
  if (!n) {
    AppendError(c.out, kNotInteger);
    return;
  }
  if (!SecondsToNanos(*n, &duration)) {
    // Beyond what nanoseconds hold: redis-server's limits, within them the
    // far end of the clock.
    if (*n > INT64_MAX / 1000 || *n < INT64_MIN / 1000) {
      AppendError(c.out, "ERR invalid expire time in 'expire' command");
      return;
    }
    duration = *n > 0 ? INT64_MAX : INT64_MIN;
  }
  AppendInteger(c.out, c.server.expire(c.l(), c.args[1], duration) ? 1 : 0);
}

void TtlCommand(Call& c) { AppendInteger(c.out, c.server.getTTL(c.l(), c.args[1])); }

void FlushdbCommand(Call& c) {
  c.server.flushdb(c.l());
  AppendSimple(c.out, "OK");
}

// ------------------------------------------------------------- hashes ---

// HSET key field value [field value ...]: all pairs under one lock.
void HsetCommand(Call& c) {
  if (c.args.size() % 2 != 0) {
    AppendError(c.out, "ERR wrong number of arguments for 'hset' command");
    return;
  }
  AppendInteger(c.out, c.server.hset(c.l(), c.args[1],
                                     std::span<const std::string_view>(c.args).subspan(2)));
}

void HgetCommand(Call& c) {
  auto v = c.server.hget(c.l(), c.args[1], c.args[2]);
  if (v) AppendBulk(c.out, *v);
  else AppendNull(c.out);
}

void HdelCommand(Call& c) {
  AppendInteger(c.out, c.server.hdel(c.l(), c.args[1],
                                     std::span<const std::string_view>(c.args).subspan(2)));
}

void HkeysCommand(Call& c) { ReplyStrings(c.out, c.server.hkeys(c.l(), c.args[1])); }

void HlenCommand(Call& c) { AppendInteger(c.out, c.server.hlen(c.l(), c.args[1])); }

void HgetallCommand(Call& c) {
  auto pairs = c.server.hgetall(c.l(), c.args[1]);
  AppendArrayHeader(c.out, pairs.size() * 2);
  for (const auto& [f, v] : pairs) {
    AppendBulk(c.out, f);
    AppendBulk(c.out, v);
  }
}

// -------------------------------------------------------------- lists ---

void LpushCommand(Call& c) {
  AppendInteger(c.out, c.server.lpush(c.l(), c.args[1],
                                      std::span<const std::string_view>(c.args).subspan(2)));
}

void RpushCommand(Call& c) {
  AppendInteger(c.out, c.server.rpush(c.l(), c.args[1],
                                      std::span<const std::string_view>(c.args).subspan(2)));
}

// LPOP/RPOP key: one element; with a count, redis-server's reply.
void LpopCommand(Call& c) {
  if (c.args.size() > 2) return PopWithCount(c, true);
  auto v = c.server.lpop(c.l(), c.args[1]);
  if (v) AppendBulk(c.out, *v);
  else AppendNull(c.out);
}

void RpopCommand(Call& c) {
  if (c.args.size() > 2) return PopWithCount(c, false);
  auto v = c.server.rpop(c.l(), c.args[1]);
  if (v) AppendBulk(c.out, *v);
  else AppendNull(c.out);
}

void LlenCommand(Call& c) { AppendInteger(c.out, c.server.llen(c.l(), c.args[1])); }

void LrangeCommand(Call& c) {
  auto start = ParseInt64(c.args[2]);
  auto stop = ParseInt64(c.args[3]);
  if (!start || !stop) {
    AppendError(c.out, kNotInteger);
    return;
  }
  ReplyStrings(c.out, c.server.lrange(c.l(), c.args[1], *start, *stop));
}

// ------------------------------------------------------ scans and info ---

// Parses the cursor at a[cursor_at] and the MATCH/COUNT options after it.
// A negative cursor is answered "ERR invalid cursor" and a negative COUNT
// "ERR value is not an integer or out of range", like malformed ones.
bool ParseScanArgs(const Args& a, size_t cursor_at, int64_t* cursor, std::string* pattern,
                   int64_t* count, std::string& out) {
  auto c = ParseInt64(a[cursor_at]);
  if (!c || *c < 0) {
    AppendError(out, "ERR invalid cursor");
    return false;
  }
  *cursor = *c;
  *pattern = "*";
  *count = 10;
  for (size_t i = cursor_at + 1; i < a.size(); i++) {
    if (Is(a[i], "match") && i + 1 < a.size()) {
      *pattern = std::string(a[++i]);
    } else if (Is(a[i], "count") && i + 1 < a.size()) {
      auto n = ParseInt64(a[++i]);
      if (!n || *n < 0) {
        AppendError(out, kNotInteger);
        return false;
      }
      *count = *n;
    }
  }
  return true;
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
  if (!ParseScanArgs(c.args, 1, &cursor, &pattern, &count, c.out)) return;
  ReplyScanPage(c.out, c.server.scan(c.l(), cursor, pattern, count), false);
}

void HscanCommand(Call& c) {
  int64_t cursor, count;
  std::string pattern;
  if (!ParseScanArgs(c.args, 2, &cursor, &pattern, &count, c.out)) return;
  ReplyScanPage(c.out, c.server.hscan(c.l(), c.args[1], cursor, pattern, count), true);
}

// INFO counts the keys shard by shard, or under the transaction's locks.
void InfoCommand(Call& c) {
  AppendBulk(c.out, c.locked ? c.server.getInfo(c.l()) : c.server.getInfo());
}

// ------------------------------------------------------------- table ---

constexpr uint32_t W = kWrite;
constexpr uint32_t kAllRead = kAllKeys;
constexpr uint32_t kAllWrite = kAllKeys | kWrite;

const Command kCommands[] = {
    {.name = "ping", .min_args = 1, .handler = PingCommand},
    {.name = "set", .min_args = 3, .handler = SetCommand, .flags = W | kSelfLocking,
     .first_key = 1, .last_key = 1},
    {.name = "get", .min_args = 2, .handler = GetCommand, .first_key = 1, .last_key = 1},
    {.name = "del", .min_args = 2, .handler = DelCommand, .flags = W, .first_key = 1,
     .last_key = -1},
    {.name = "exists", .min_args = 2, .handler = ExistsCommand, .first_key = 1, .last_key = -1},
    {.name = "incr", .min_args = 2, .handler = IncrCommand, .flags = W, .first_key = 1,
     .last_key = 1},
    {.name = "type", .min_args = 2, .handler = TypeCommand, .first_key = 1, .last_key = 1},
    {.name = "keys", .min_args = 2, .handler = KeysCommand, .flags = kAllRead},
    {.name = "expire", .min_args = 3, .handler = ExpireCommand, .flags = W, .first_key = 1,
     .last_key = 1},
    {.name = "ttl", .min_args = 2, .handler = TtlCommand, .first_key = 1, .last_key = 1},
    {.name = "flushdb", .min_args = 1, .handler = FlushdbCommand, .flags = kAllWrite},
    {.name = "hset", .min_args = 4, .handler = HsetCommand, .flags = W, .first_key = 1,
     .last_key = 1},
    {.name = "hget", .min_args = 3, .handler = HgetCommand, .first_key = 1, .last_key = 1},
    {.name = "hdel", .min_args = 3, .handler = HdelCommand, .flags = W, .first_key = 1,
     .last_key = 1},
    {.name = "hkeys", .min_args = 2, .handler = HkeysCommand, .first_key = 1, .last_key = 1},
    {.name = "hlen", .min_args = 2, .handler = HlenCommand, .first_key = 1, .last_key = 1},
    {.name = "hgetall", .min_args = 2, .handler = HgetallCommand, .first_key = 1,
     .last_key = 1},
    {.name = "lpush", .min_args = 3, .handler = LpushCommand, .flags = W, .first_key = 1,
     .last_key = 1},
    {.name = "rpush", .min_args = 3, .handler = RpushCommand, .flags = W, .first_key = 1,
     .last_key = 1},
    {.name = "lpop", .min_args = 2, .handler = LpopCommand, .flags = W, .first_key = 1,
     .last_key = 1},
    {.name = "rpop", .min_args = 2, .handler = RpopCommand, .flags = W, .first_key = 1,
     .last_key = 1},
    {.name = "llen", .min_args = 2, .handler = LlenCommand, .first_key = 1, .last_key = 1},
    {.name = "lrange", .min_args = 4, .handler = LrangeCommand, .first_key = 1, .last_key = 1},
    {.name = "scan", .min_args = 2, .handler = ScanCommand, .flags = kAllRead},
    {.name = "hscan", .min_args = 3, .handler = HscanCommand, .first_key = 1, .last_key = 1},
    {.name = "info", .min_args = 1, .handler = InfoCommand, .flags = kSelfLocking},
};

const absl::flat_hash_map<std::string_view, const Command*>& CommandTable() {
  static const auto* table = [] {
    auto* t = new absl::flat_hash_map<std::string_view, const Command*>();
    for (const Command& c : kCommands) (*t)[c.name] = &c;
    for (const CommandFamily* f :
         {&kConnectionCommands, &kStringCommands, &kKeyCommands, &kListCommands, &kHashCommands,
          &kTransactionCommands, &kBlockingCommands})
      for (size_t i = 0; i < f->count; i++) (*t)[f->commands[i].name] = &f->commands[i];
    return t;
  }();
  return *table;
}

// Lower-cases a command name. ASCII is mapped directly; other UTF-8
// characters through the C library's Unicode case mapping.
std::string LowerName(std::string_view name) {
  std::string out(name);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return out;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (!utf8) return out;
  std::string res;
  locale_t previous = uselocale(utf8);
  mbstate_t in_state{}, out_state{};
  const char* p = out.data();
  const char* end = p + out.size();
  while (p < end) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, p, static_cast<size_t>(end - p), &in_state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
      res.push_back(*p++);  // invalid byte: kept as it is
      in_state = {};
      continue;
    }
    char buf[MB_LEN_MAX];
    size_t m = wcrtomb(buf, static_cast<wchar_t>(towlower(static_cast<wint_t>(wc))), &out_state);
    if (m == static_cast<size_t>(-1)) res.append(p, n);
    else res.append(buf, m);
    p += n;
  }
  uselocale(previous);
  return res;
}

}  // namespace

const Command* LookupCommand(std::string_view name) {
  const auto& table = CommandTable();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

size_t CommandCount() { return CommandTable().size(); }

const Command* FindCommand(std::string_view raw) {
  // Fast path: most names arrive in one case; avoid the allocation for the
  // common lower-case and upper-case ASCII spellings.
  char small[16];
  if (raw.size() < sizeof small) {
    bool ascii = true;
    for (size_t i = 0; i < raw.size(); i++) {
      unsigned char c = static_cast<unsigned char>(raw[i]);
      if (c >= 0x80) ascii = false;
      small[i] = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    if (ascii) return LookupCommand(std::string_view(small, raw.size()));
  }
  return LookupCommand(LowerName(raw));
}

void RunCommand(Server& server, Client& client, const Command& cmd, const Args& args,
                std::string& out, Server::Locked* tx) {
  if (tx || (!(cmd.flags & (kAllKeys | kSelfLocking)) && cmd.first_key == 0)) {
    Call call{server, client, args, out, tx, tx != nullptr};
    cmd.handler(call);
    return;
  }
  Access access = (cmd.flags & kWrite) ? Access::kWrite : Access::kRead;
  if (cmd.flags & kSelfLocking) {
    Call call{server, client, args, out, nullptr, false};
    cmd.handler(call);
    return;
  }
  if (cmd.flags & kAllKeys) {
    auto l = server.lockAll(access);
    Call call{server, client, args, out, &l, false};
    cmd.handler(call);
    return;
  }
  int n = static_cast<int>(args.size());
  int first = cmd.first_key;
  int last = cmd.last_key < 0 ? n + cmd.last_key : std::min(cmd.last_key, n - 1);
  if (first == last) {
    auto l = server.lock(args[first], access);
    Call call{server, client, args, out, &l, false};
    cmd.handler(call);
    return;
  }
  absl::InlinedVector<std::string_view, 8> keys;
  for (int i = first; i <= last; i += cmd.key_step) keys.push_back(args[i]);
  auto l = server.lock(std::span<const std::string_view>(keys.data(), keys.size()), access);
  Call call{server, client, args, out, &l, false};
  cmd.handler(call);
}

namespace {
Handler ExecHandler() {
  static const Handler exec = LookupCommand("exec")->handler;
  return exec;
}
}  // namespace

void HandleCommand(Server& server, Client& client, const Args& args, std::string& out) {
  server.stats().commands.fetch_add(1, std::memory_order_relaxed);
  if (args.empty()) {
    AppendError(out, "ERR empty command");
    return;
  }
  const Command* found = FindCommand(args[0]);
  if (!found) {
    std::string name = LowerName(args[0]);
    client.FlagTransaction();
    AppendError(out, "ERR unknown command '" + name + "'");
    return;
  }
  const Command& cmd = *found;
  // A refused command makes a pending EXEC fail; a refused EXEC itself
  // ends the transaction with the reason.
  auto refuse = [&](const std::string& error) {
    if (cmd.handler == ExecHandler()) {
      client.EndMulti();
      client.Unwatch();
      std::string_view reason = error;
      if (reason.starts_with("ERR ")) reason.remove_prefix(4);
      AppendError(out, "EXECABORT Transaction discarded because of: " + std::string(reason));
      return;
    }
    client.FlagTransaction();
    AppendError(out, error);
  };
  if (args.size() < cmd.min_args || (cmd.max_args != 0 && args.size() > cmd.max_args))
    return refuse(std::string("ERR wrong number of arguments for '") + cmd.name + "' command");
  // Before AUTH, a client gets nothing but this answer (the name and the
  // argument count are checked first, as redis-server does).
  if (!client.authenticated() && !(cmd.flags & kNoAuth))
    return refuse("NOAUTH Authentication required.");
  if (client.in_multi() && !(cmd.flags & kNotQueued)) {
    client.Queue(args);
    AppendSimple(out, "QUEUED");
    return;
  }
  RunCommand(server, client, cmd, args, out, nullptr);
}

}  // namespace vorn::redisserver
