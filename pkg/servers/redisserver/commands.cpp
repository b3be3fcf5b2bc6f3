// The command table and the handler frame: the families' rows gathered
// into one map, name matching after lower-casing, the checks every request
// passes once (name, subcommand, arity, AUTH, MULTI) and the locking each
// row asks for; and the parsing helpers the handlers share.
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

#include "pkg/common/log.h"
#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/persistence.h"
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

bool ParseRedisDecimal(std::string_view s, int64_t* out) { return ParseRedisInt(s, out); }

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


namespace {

// Every family of rows; a new family file adds its own here.
const CommandFamily* const kFamilies[] = {
    &kConnectionCommands, &kServerCommands, &kIntrospectionCommands,      &kStringCommands,   &kKeyCommands,
    &kListCommands,       &kHashCommands,        &kTransactionCommands, &kBlockingCommands,
    &kSetCommands,        &kZSetCommands,        &kPubsubCommands,
    &kScriptCommands,     &kStreamCommands,      &kBitmapCommands,
    &kHyperLogLogCommands, &kSortCommands,
    &kPersistenceCommands, &kDumpCommands, &kFunctionCommands,
};

const absl::flat_hash_map<std::string_view, const Command*>& CommandTable() {
  static const auto* table = [] {
    auto* t = new absl::flat_hash_map<std::string_view, const Command*>();
    for (const CommandFamily* f : kFamilies)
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

uint32_t Command::categories() const {
  uint32_t c = acl;
  if (flags & kWrite) c |= kAclWrite;
  if ((flags & kReadonly) && !(acl & kAclScripting)) c |= kAclRead;
  if (flags & kAdmin) c |= kAclAdmin | kAclDangerous;
  if (flags & kPubsub) c |= kAclPubsub;
  if (flags & kFast) c |= kAclFast;
  if (flags & kBlocking) c |= kAclBlocking;
  if (!(c & kAclFast)) c |= kAclSlow;
  return c;
}

const Command* LookupCommand(std::string_view name) {
  const auto& table = CommandTable();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

size_t CommandCount() { return CommandTable().size(); }

std::vector<const Command*> AllCommands() {
  std::vector<const Command*> out;
  for (const auto& [name, cmd] : CommandTable()) out.push_back(cmd);
  return out;
}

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

const Command* FindSubcommand(const Command& parent, std::string_view raw) {
  if (!parent.subcommands) return nullptr;
  std::string name = LowerName(raw);
  for (size_t i = 0; i < parent.subcommands->count; i++)
    if (name == parent.subcommands->commands[i].name) return &parent.subcommands->commands[i];
  return nullptr;
}

const Command* ResolveCommand(const Args& args) {
  const Command* cmd = FindCommand(args[0]);
  if (cmd && cmd->subcommands && args.size() > 1) return FindSubcommand(*cmd, args[1]);
  return cmd;
}

std::vector<size_t> KeyPositions(const Command& cmd, const Args& args) {
  if (cmd.get_keys) return cmd.get_keys(args);
  std::vector<size_t> out;
  if (cmd.first_key <= 0) return out;
  int n = static_cast<int>(args.size());
  int last = cmd.last_key < 0 ? n + cmd.last_key : std::min(cmd.last_key, n - 1);
  int step = cmd.key_step > 0 ? cmd.key_step : 1;
  for (int i = cmd.first_key; i <= last; i += step) out.push_back(static_cast<size_t>(i));
  return out;
}

void ReplyError(std::string& out, std::string_view text) {
  std::string s(text);
  for (char& ch : s)
    if (ch == '\r' || ch == '\n') ch = ' ';
  AppendError(out, s);
}

bool RefuseWrongType(Call& c, std::string_view key, Kind kind) {
  Entry* e = c.l().findLive(key, MonotonicNow());
  // The lookups of the read commands count for INFO.
  if (!c.l().writable()) CountLookup(e != nullptr);
  if (!e || e->kind() == kind) return false;
  AppendError(c.out, kWrongType);
  return true;
}

void ReplyWrongArity(std::string& out, std::string_view name) {
  ReplyError(out, "ERR wrong number of arguments for '" + std::string(name) + "' command");
}

namespace {
// Runs the handler between the two halves of the persistence hook, which
// logs what a write command did while its locks are still held.
void Invoke(Call& call, const Command& cmd) {
  if (!call.server.persistence()) return cmd.handler(call);
  EffectsScope fx = BeginCommandEffects();
  size_t reply_at = call.out.size();
  cmd.handler(call);
  EndCommandEffects(call.server, cmd, call.args, call.client.db(), call.locked, fx, call.in_exec,
                    std::string_view(call.out).substr(reply_at));
}
}  // namespace

void RunCommand(Server& server, Client& client, const Command& cmd, const Args& args,
                std::string& out, Server::Locked* tx) {
  Server::KeptLock& keep = client.kept_lock();
  if (tx) {
    tx->selectDb(client.db());
    Call call{server, client, args, out, tx, true};
    Invoke(call, cmd);
    return;
  }
  Access access = (cmd.flags & kWrite) && !(cmd.flags & kReadFirst) ? Access::kWrite : Access::kRead;
  bool keyed = cmd.first_key > 0 || cmd.get_keys;
  if (!keyed || (cmd.flags & (kLockAll | kSelfLocking))) {
    // A row that takes locks any other way (or none) runs without the
    // client's kept lock, so that it never waits for one while holding it.
    server.release(keep);
    if (cmd.flags & kLockAll) {
      auto l = server.lockAll(access, client.db());
      Call call{server, client, args, out, &l, false};
      Invoke(call, cmd);
      return;
    }
    Call call{server, client, args, out, nullptr, false};
    Invoke(call, cmd);
    return;
  }
  absl::InlinedVector<std::string_view, 8> keys;
  if (cmd.get_keys) {
    for (size_t i : cmd.get_keys(args)) keys.push_back(args[i]);
  } else {
    int n = static_cast<int>(args.size());
    int last = cmd.last_key < 0 ? n + cmd.last_key : std::min(cmd.last_key, n - 1);
    int step = cmd.key_step > 0 ? cmd.key_step : 1;
    for (int i = cmd.first_key; i <= last; i += step) keys.push_back(args[i]);
  }
  if (keys.empty()) {
    server.release(keep);
    Call call{server, client, args, out, nullptr, false};
    Invoke(call, cmd);
    return;
  }
  auto l = server.lock(std::span<const std::string_view>(keys.data(), keys.size()), access, &keep,
                       client.db());
  Call call{server, client, args, out, &l, false};
  Invoke(call, cmd);
}

namespace {
Handler ExecHandler() {
  static const Handler exec = LookupCommand("exec")->handler;
  return exec;
}

// What redis-server shows of a request's arguments in an unknown-command
// error: each quoted, until the text passes 128 bytes.
std::string ArgsBeginning(const Args& args) {
  std::string s;
  for (size_t i = 1; i < args.size() && s.size() < 128; i++) {
    size_t room = 128 - s.size();
    s += "'";
    s.append(args[i].substr(0, room));
    s += "' ";
  }
  return s;
}

// A slow command for SLOWLOG, its arguments shortened as redis-server
// shortens them: at most 32 (the last saying how many more), each at most
// 128 bytes (then how many more).
void NoteSlow(Server& server, Client& client, const Args& args, int64_t micros) {
  Server::SlowEntry e;
  e.unix_time = WallClockMillis() / 1000;
  e.micros = micros;
  size_t n = std::min<size_t>(args.size(), 32);
  for (size_t i = 0; i < n; i++) {
    if (i == 31 && args.size() > 32) {
      e.args.push_back("... (" + std::to_string(args.size() - 31) + " more arguments)");
      break;
    }
    if (args[i].size() > 128)
      e.args.push_back(std::string(args[i].substr(0, 128)) + "... (" +
                       std::to_string(args[i].size() - 128) + " more bytes)");
    else
      e.args.emplace_back(args[i]);
  }
  e.addr = client.address();
  e.name = client.name();
  server.slowlogAdd(std::move(e));
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}
}  // namespace

namespace {
// Whether a pause in force holds cmd back: under WRITE, commands that
// write or may replicate (EVAL, PUBLISH, PFCOUNT, ...) and an EXEC whose
// transaction queued one.
bool PauseHolds(Server& server, const Client& client, const Command& cmd) {
  Server::PauseType type = server.pauseType();
  if (type == Server::PauseType::kNone) return false;
  if (type == Server::PauseType::kAll) return true;
  constexpr uint64_t kWrites = kWrite | kMayReplicate | kMayWrite;
  if (cmd.flags & kWrites) return true;
  if (cmd.handler != ExecHandler()) return false;
  for (const auto& queued : client.queued()) {
    Args q(queued.begin(), queued.end());
    if (const Command* c = ResolveCommand(q); c && (c->flags & kWrites)) return true;
  }
  return false;
}
}  // namespace

void HandleCommand(Server& server, Client& client, const Args& args, std::string& out) {
  if (args.empty()) return;  // "*0": nothing to run, no reply
  // An HTTP request sent to this port (a browser made to by some page):
  // its request line or a header line, as redis-server recognises them.
  if (Is(args[0], "post") || Is(args[0], "host:")) {
    static std::atomic<int64_t> last_warned{0};
    int64_t now = MonotonicNow(), last = last_warned.load();
    if ((last == 0 || now - last > 60'000'000'000LL) && last_warned.compare_exchange_strong(last, now))
      Logf("Possible SECURITY ATTACK detected. It looks like somebody is sending POST or Host: "
           "commands to Redis. This is likely due to an attacker attempting to use Cross "
           "Protocol Scripting to compromise your Redis instance. Connection aborted.");
    client.request_close();
    client.drop_pending_replies();
    return;
  }
  // A command held by a pause was counted when it came.
  bool counted = client.TakeResumed();
  if (!counted) server.stats().commands.fetch_add(1, std::memory_order_relaxed);
  const Command* found = FindCommand(args[0]);
  if (found && !counted) server.countCall(found);
  if (!found) {
    client.FlagTransaction();
    ReplyError(out, "ERR unknown command '" + std::string(args[0].substr(0, 128)) +
                        "', with args beginning with: " + ArgsBeginning(args));
    return;
  }
  // A refused command makes a pending EXEC fail; a refused EXEC itself
  // ends the transaction with the reason.
  auto refuse = [&](const std::string& error) {
    if (found->handler == ExecHandler()) {
      client.EndMulti();
      client.Unwatch();
      std::string_view reason = error;
      if (reason.starts_with("ERR ")) reason.remove_prefix(4);
      ReplyError(out, "EXECABORT Transaction discarded because of: " + std::string(reason));
      return;
    }
    client.FlagTransaction();
    ReplyError(out, error);
  };
  auto arity_ok = [&](const Command& c) {
    int n = static_cast<int>(args.size());
    return c.arity > 0 ? n == c.arity : n >= -c.arity;
  };
  if (!arity_ok(*found))
    return refuse(std::string("ERR wrong number of arguments for '") + found->name + "' command");
  const Command* cmd = found;
  if (found->subcommands && args.size() > 1) {
    cmd = FindSubcommand(*found, args[1]);
    if (!cmd)
      return refuse("ERR unknown subcommand '" + std::string(args[1].substr(0, 128)) + "'. Try " +
                    Upper(found->name) + " HELP.");
    if (!arity_ok(*cmd))
      return refuse(std::string("ERR wrong number of arguments for '") + found->name + "|" +
                    cmd->name + "' command");
  }
  // Before AUTH, a client gets nothing but this answer (the name and the
  // argument count are checked first, as redis-server does).
  if (!client.authenticated() && !(cmd->flags & kNoAuth))
    return refuse("NOAUTH Authentication required.");
  // A script past its time limit: only what may run beside it.
  if (!(cmd->flags & kAllowBusy) && ScriptBusy(server))
    return refuse(BusyReply(server));
  // In subscribed mode only the subscription commands, PING and QUIT run.
  if (client.subscribed() && !AllowedWhileSubscribed(*found))
    return refuse("ERR Can't execute '" + std::string(found->name) +
                  (cmd != found ? "|" + std::string(cmd->name) : std::string()) +
                  "': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed in "
                  "this context");
  // While the disk fails, writes are refused; reads go on.
  if ((cmd->flags & kWrite) && server.persistence())
    if (std::string why = server.persistence()->WriteRefusal(); !why.empty()) return refuse(why);
  // Held while clients are paused, queued ones too: the connection runs it
  // again when the pause ends, and nothing after it before.
  if (PauseHolds(server, client, *cmd)) {
    client.noted_command(found->name, cmd != found ? cmd->name : nullptr, WallClockMillis());
    client.Postpone(args);
    return;
  }
  if (client.in_multi() && !(found->flags & kNotQueued)) {
    client.Queue(args);
    AppendSimple(out, "QUEUED");
    return;
  }
  client.noted_command(found->name, cmd != found ? cmd->name : nullptr, WallClockMillis());
  int64_t slower_than = server.settings().slowlog_log_slower_than.load(std::memory_order_relaxed);
  if (slower_than < 0 || (found->flags & kSkipSlowlog)) {
    RunCommand(server, client, *cmd, args, out, nullptr);
    return;
  }
  int64_t start = MonotonicNow();
  RunCommand(server, client, *cmd, args, out, nullptr);
  int64_t micros = (MonotonicNow() - start) / 1000;
  if (micros >= slower_than) NoteSlow(server, client, args, micros);
}

}  // namespace vorn::redisserver
