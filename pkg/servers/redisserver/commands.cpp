// The command table and the handler frame: name matching after lower-casing,
// minimum argument counts, integer syntax, and the reply of each command.
// Arguments after the last one a command reads are ignored.
#include "pkg/servers/redisserver/commands.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <climits>

#include <limits>
#include <span>

#include <absl/container/flat_hash_map.h>

#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {


constexpr int64_t kNanosPerSecond = 1000000000;

// seconds x 10^9, or false when that does not fit in 64 bits.
bool SecondsToNanos(int64_t seconds, int64_t* out) {
  return !__builtin_mul_overflow(seconds, kNanosPerSecond, out);
}

void ReplyStrings(std::string& out, const std::vector<std::string>& items) {
  AppendArrayHeader(out, items.size());
  for (const auto& s : items) AppendBulk(out, s);
}

// -------------------------------------------------------- whole keys ---

// PING: always PONG; an argument is not echoed.
void PingCommand(Server&, const Args&, std::string& out) { AppendSimple(out, "PONG"); }

// SET key value [EX seconds]: EX is looked at only as the fourth argument
// with a fifth after it; every other option is ignored.
void SetCommand(Server& s, const Args& a, std::string& out) {
  int64_t duration = 0;
  if (a.size() > 3) {
    std::string opt(a[3]);
    for (char& c : opt) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (opt == "ex" && a.size() > 4) {
      auto n = ParseInt64(a[4]);
      if (!n || !SecondsToNanos(*n, &duration)) {
        AppendError(out, "ERR invalid expire time");
        return;
      }
    }
  }
  s.set(a[1], a[2], duration);
  AppendSimple(out, "OK");
}

void GetCommand(Server& s, const Args& a, std::string& out) {
  std::string v;
  switch (s.get(a[1], &v)) {
    case Server::GetResult::kFound: AppendBulk(out, v); break;
    case Server::GetResult::kMissing: AppendNull(out); break;
    case Server::GetResult::kWrongType:
      AppendError(out, "WRONGTYPE Operation against a key holding the wrong kind of value");
      break;
  }
}

// DEL key...: all keys under one lock; a key named twice counts once.
void DelCommand(Server& s, const Args& a, std::string& out) {
  AppendInteger(out, s.del(std::span<const std::string_view>(a).subspan(1)));
}

// EXISTS key...: a key named twice counts twice.
void ExistsCommand(Server& s, const Args& a, std::string& out) {
  AppendInteger(out, s.exists(std::span<const std::string_view>(a).subspan(1)));
}

void IncrCommand(Server& s, const Args& a, std::string& out) {
  auto r = s.incr(a[1]);
  if (auto* n = std::get_if<int64_t>(&r)) AppendInteger(out, *n);
  else AppendError(out, std::get<std::string>(r));
}

void TypeCommand(Server& s, const Args& a, std::string& out) { AppendBulk(out, s.getType(a[1])); }

void KeysCommand(Server& s, const Args& a, std::string& out) {
  ReplyStrings(out, s.keys(std::string(a[1])));
}

void ExpireCommand(Server& s, const Args& a, std::string& out) {
  auto n = ParseInt64(a[2]);
  int64_t duration;
  if (!n || !SecondsToNanos(*n, &duration)) {
    AppendError(out, "ERR value is not an integer or out of range");
    return;
  }
  AppendInteger(out, s.expire(a[1], duration) ? 1 : 0);
}

void TtlCommand(Server& s, const Args& a, std::string& out) { AppendInteger(out, s.getTTL(a[1])); }

void FlushdbCommand(Server& s, const Args&, std::string& out) {
  s.flushdb();
  AppendSimple(out, "OK");
}

// ------------------------------------------------------------- hashes ---

// HSET key field value [field value ...]: all pairs under one lock.
void HsetCommand(Server& s, const Args& a, std::string& out) {
  if (a.size() % 2 != 0) {
    AppendError(out, "ERR wrong number of arguments for 'hset' command");
    return;
  }
  AppendInteger(out, s.hset(a[1], std::span<const std::string_view>(a).subspan(2)));
}

void HgetCommand(Server& s, const Args& a, std::string& out) {
  auto v = s.hget(a[1], a[2]);
  if (v) AppendBulk(out, *v);
  else AppendNull(out);
}

void HdelCommand(Server& s, const Args& a, std::string& out) {
  AppendInteger(out, s.hdel(a[1], Args(a.begin() + 2, a.end())));
}

void HkeysCommand(Server& s, const Args& a, std::string& out) { ReplyStrings(out, s.hkeys(a[1])); }

void HlenCommand(Server& s, const Args& a, std::string& out) { AppendInteger(out, s.hlen(a[1])); }

void HgetallCommand(Server& s, const Args& a, std::string& out) {
  auto pairs = s.hgetall(a[1]);
  AppendArrayHeader(out, pairs.size() * 2);
  for (const auto& [f, v] : pairs) {
    AppendBulk(out, f);
    AppendBulk(out, v);
  }
}

// -------------------------------------------------------------- lists ---

void LpushCommand(Server& s, const Args& a, std::string& out) {
  AppendInteger(out, s.lpush(a[1], Args(a.begin() + 2, a.end())));
}

void RpushCommand(Server& s, const Args& a, std::string& out) {
  AppendInteger(out, s.rpush(a[1], Args(a.begin() + 2, a.end())));
}

// LPOP/RPOP key: one element, whatever count follows.
void LpopCommand(Server& s, const Args& a, std::string& out) {
  auto v = s.lpop(a[1]);
  if (v) AppendBulk(out, *v);
  else AppendNull(out);
}

void RpopCommand(Server& s, const Args& a, std::string& out) {
  auto v = s.rpop(a[1]);
  if (v) AppendBulk(out, *v);
  else AppendNull(out);
}

void LlenCommand(Server& s, const Args& a, std::string& out) { AppendInteger(out, s.llen(a[1])); }

void LrangeCommand(Server& s, const Args& a, std::string& out) {
  auto start = ParseInt64(a[2]);
  auto stop = ParseInt64(a[3]);
  if (!start || !stop) {
    AppendError(out, "ERR value is not an integer or out of range");
    return;
  }
  ReplyStrings(out, s.lrange(a[1], *start, *stop));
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
    std::string word(a[i]);
    for (char& ch : word) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (word == "match" && i + 1 < a.size()) {
      *pattern = std::string(a[++i]);
    } else if (word == "count" && i + 1 < a.size()) {
      auto n = ParseInt64(a[++i]);
      if (!n || *n < 0) {
        AppendError(out, "ERR value is not an integer or out of range");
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

void ScanCommand(Server& s, const Args& a, std::string& out) {
  int64_t cursor, count;
  std::string pattern;
  if (!ParseScanArgs(a, 1, &cursor, &pattern, &count, out)) return;
  ReplyScanPage(out, s.scan(cursor, pattern, count), false);
}

void HscanCommand(Server& s, const Args& a, std::string& out) {
  int64_t cursor, count;
  std::string pattern;
  if (!ParseScanArgs(a, 2, &cursor, &pattern, &count, out)) return;
  ReplyScanPage(out, s.hscan(a[1], cursor, pattern, count), true);
}

void InfoCommand(Server& s, const Args&, std::string& out) { AppendBulk(out, s.getInfo()); }

// ------------------------------------------------------------- table ---

const Command kCommands[] = {
    {"ping", 1, PingCommand},       {"set", 3, SetCommand},
    {"get", 2, GetCommand},         {"del", 2, DelCommand},
    {"exists", 2, ExistsCommand},   {"incr", 2, IncrCommand},
    {"type", 2, TypeCommand},       {"keys", 2, KeysCommand},
    {"expire", 3, ExpireCommand},   {"ttl", 2, TtlCommand},
    {"flushdb", 1, FlushdbCommand}, {"hset", 4, HsetCommand},
    {"hget", 3, HgetCommand},       {"hdel", 3, HdelCommand},
    {"hkeys", 2, HkeysCommand},     {"hlen", 2, HlenCommand},
    {"hgetall", 2, HgetallCommand}, {"lpush", 3, LpushCommand},
    {"rpush", 3, RpushCommand},     {"lpop", 2, LpopCommand},
    {"rpop", 2, RpopCommand},       {"llen", 2, LlenCommand},
    {"lrange", 4, LrangeCommand},   {"scan", 2, ScanCommand},
    {"hscan", 3, HscanCommand},     {"info", 1, InfoCommand},
};

const absl::flat_hash_map<std::string_view, const Command*>& CommandTable() {
  static const auto* table = [] {
    auto* t = new absl::flat_hash_map<std::string_view, const Command*>();
    for (const Command& c : kCommands) (*t)[c.name] = &c;
    for (const CommandFamily* f : {&kConnectionCommands})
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

void HandleCommand(Server& server, Client& client, const Args& args, std::string& out) {
  if (args.empty()) {
    AppendError(out, "ERR empty command");
    return;
  }
  // Fast path: most names arrive in one case; avoid the allocation for the
  // common lower-case and upper-case ASCII spellings.
  char small[16];
  std::string_view name;
  std::string lowered;
  if (args[0].size() < sizeof small) {
    bool ascii = true;
    for (size_t i = 0; i < args[0].size(); i++) {
      unsigned char c = static_cast<unsigned char>(args[0][i]);
      if (c >= 0x80) ascii = false;
      small[i] = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    if (ascii) name = std::string_view(small, args[0].size());
  }
  if (name.data() == nullptr) {
    lowered = LowerName(args[0]);
    name = lowered;
  }
  const Command* found = LookupCommand(name);
  if (!found) {
    AppendError(out, "ERR unknown command '" + std::string(name) + "'");
    return;
  }
  const Command& cmd = *found;
  if (args.size() < cmd.min_args || (cmd.max_args != 0 && args.size() > cmd.max_args)) {
    AppendError(out, std::string("ERR wrong number of arguments for '") + cmd.name + "' command");
    return;
  }
  // Before AUTH, a client gets nothing but this answer (the name and the
  // argument count are checked first, as redis-server does).
  if (!client.authenticated() && !(cmd.flags & kNoAuth)) {
    AppendError(out, "NOAUTH Authentication required.");
    return;
  }
  if (cmd.client_handler) cmd.client_handler(server, client, args, out);
  else cmd.handler(server, args, out);
}

}  // namespace vorn::redisserver
