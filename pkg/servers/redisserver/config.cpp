// CONFIG GET, SET, RESETSTAT, REWRITE and HELP, and the server's own
// settings. Replies and error texts are redis-server's.
#include "pkg/servers/redisserver/config.h"

#include <strings.h>

#include <vector>

#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/glob.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

// Answers the CONFIG subcommands from static tables whose rows pair a setting's name with a getter
// and, where it can change, a setter. CONFIG GET matches patterns against the rows and calls their
// getters; CONFIG SET finds rows through FindSetting and hands each value to the row's setter. The
// numeric setters read the text through ParseBounded, which leaves memory amounts to ParseMemory,
// and then store the number in the server's atomics. An empty string from a setter means the value
// was accepted, and any other text is the reason for refusal.
bool ParseMemory(std::string_view s, int64_t* out) {
  // The text is split after its leading digits, so a sign or a blank in front leaves no digits and
  // is refused: "-1" is no memory amount.
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') digits++;
  if (digits == 0) return false;
  std::string_view unit = s.substr(digits);
  int64_t mul;
  // Units without "b" are decimal and units with it binary: "1k" is 1000, "1kb" is 1024. The whole
  // rest of the text must be the unit, so "1gbx" is refused.
  if (unit.empty() || EqualFold(unit, "b")) mul = 1;
  else if (EqualFold(unit, "k")) mul = 1000;
  else if (EqualFold(unit, "kb")) mul = 1024;
  else if (EqualFold(unit, "m")) mul = 1000 * 1000;
  else if (EqualFold(unit, "mb")) mul = 1024 * 1024;
  else if (EqualFold(unit, "g")) mul = 1000LL * 1000 * 1000;
  else if (EqualFold(unit, "gb")) mul = 1024LL * 1024 * 1024;
  else return false;
  int64_t n;
  if (!ParseRedisInt(s.substr(0, digits), &n)) return false;
  // An amount past INT64_MAX is refused, but the builtin still writes the wrapped product to *out,
  // so callers may read *out only after true.
  return !__builtin_mul_overflow(n, mul, out);
}

std::string ParseBounded(std::string_view s, int64_t lo, int64_t hi, int64_t* out, bool memory) {
  int64_t n;
  if (memory) {
    if (!ParseMemory(s, &n)) return "argument must be a memory value";
  } else if (!ParseRedisInt(s, &n)) {
    return "argument couldn't be parsed into an integer";
  }
  // Both ends belong to the range. *out is written only past this check, so a refused value leaves
  // the caller's variable as it was.
  if (n < lo || n > hi)
    return "argument must be between " + std::to_string(lo) + " and " + std::to_string(hi) +
           " inclusive";
  *out = n;
  return "";
}

namespace {

// ------------------------------------------------------ the settings ---

// A setting kept in one of Server::Settings' atomics.
template <std::atomic<int64_t> Server::Settings::*field, int64_t lo, int64_t hi, bool memory>
struct Number {
  static std::string Get(Server& s) { return std::to_string((s.settings().*field).load()); }
  // The number is stored only when ParseBounded gives no reason, so a refused value leaves the
  // setting alone; n has no value in that case and must not be read. For client-query-buffer-limit
  // the lower bound is 1048576, so "1mb" passes while "1m", which is 1000000, is refused.
  static std::string Set(Server& s, std::string_view v) {
    int64_t n;
    std::string why = ParseBounded(v, lo, hi, &n, memory);
    if (why.empty()) (s.settings().*field).store(n);
    return why;
  }
};

using QueryBufferLimit =
    Number<&Server::Settings::client_query_buffer_limit, 1024 * 1024, INT64_MAX, true>;
using SlowerThan = Number<&Server::Settings::slowlog_log_slower_than, -1, INT64_MAX, false>;
using SlowlogMaxLen = Number<&Server::Settings::slowlog_max_len, 0, INT64_MAX, false>;
using Maxmemory = Number<&Server::Settings::maxmemory, 0, INT64_MAX, true>;
using Timeout = Number<&Server::Settings::timeout, 0, INT32_MAX, false>;
using Maxclients = Number<&Server::Settings::maxclients, 1, INT32_MAX, false>;

std::string GetHz(Server& s) { return std::to_string(s.settings().hz.load()); }
std::string SetHz(Server& s, std::string_view v) {
  int64_t n;
  // The wide bounds leave it to the clamp to handle ordinary numbers out of range: "0" stores 1
  // and "1000" stores 500. Only text that is no integer, or one outside 32 bits, is refused.
  std::string why = ParseBounded(v, INT32_MIN, INT32_MAX, &n);
  if (!why.empty()) return why;
  s.settings().hz.store(std::clamp<int64_t>(n, 1, 500));  // clamped, as redis-server does
  return "";
}

std::string GetMaxmemoryPolicy(Server&) { return "noeviction"; }
// Accepts only the policy that the getter reports, in upper or lower case, and stores nothing. The
// other policy names in the refusal text are refused too.
std::string SetMaxmemoryPolicy(Server&, std::string_view v) {
  if (EqualFold(v, "noeviction")) return "";
  return "argument(s) must be one of the following: volatile-lru, volatile-lfu, "
         "volatile-random, volatile-ttl, allkeys-lru, allkeys-lfu, allkeys-random, noeviction";
}

// Getters for fixed values ignore the server, but keep the parameter because ConfigSetting::get is
// a plain function pointer of this signature.
std::string Zero(Server&) { return "0"; }
std::string Empty(Server&) { return ""; }
std::string Databases(Server&) { return std::to_string(Server::kDatabases); }
std::string Port(Server& s) { return std::to_string(s.config().TCPPort); }
// An empty configured path is answered as the default path, not as an empty value.
std::string Unixsocket(Server& s) {
  return s.config().UnixSocketPath.empty() ? kDefaultUnixSocketPath : s.config().UnixSocketPath;
}
std::string ProtectedMode(Server& s) { return s.config().ProtectedMode ? "yes" : "no"; }
std::string Requirepass(Server& s) { return s.config().Password; }
std::string ProtoMaxBulkLen(Server&) { return std::to_string(kMaxBulkLength); }
std::string IoThreads(Server&) { return "1"; }
std::string HashEntries(Server&) { return "512"; }
std::string HashValue(Server&) { return "64"; }
std::string Local(Server&) { return "local"; }

// Within this table a pattern's hits are answered in row order. A row that leaves out .set keeps
// the null default from ConfigSetting, which is how ConfigSetCommand recognises an immutable
// setting.
const ConfigSetting kSettings[] = {
    {.name = "client-query-buffer-limit", .get = QueryBufferLimit::Get,
     .set = QueryBufferLimit::Set},
    {.name = "slowlog-log-slower-than", .get = SlowerThan::Get, .set = SlowerThan::Set},
    {.name = "slowlog-max-len", .get = SlowlogMaxLen::Get, .set = SlowlogMaxLen::Set},
    {.name = "maxmemory", .get = Maxmemory::Get, .set = Maxmemory::Set},
    {.name = "maxmemory-policy", .get = GetMaxmemoryPolicy, .set = SetMaxmemoryPolicy},
    {.name = "timeout", .get = Timeout::Get, .set = Timeout::Set},
    {.name = "maxclients", .get = Maxclients::Get, .set = Maxclients::Set},
    {.name = "hz", .get = GetHz, .set = SetHz},
    {.name = "databases", .get = Databases},
    {.name = "port", .get = Port},
    {.name = "unixsocket", .get = Unixsocket},
    {.name = "protected-mode", .get = ProtectedMode},
    {.name = "requirepass", .get = Requirepass},
    {.name = "proto-max-bulk-len", .get = ProtoMaxBulkLen},
    {.name = "io-threads", .get = IoThreads},
    {.name = "latency-monitor-threshold", .get = Zero},
    {.name = "notify-keyspace-events", .get = Empty},
    {.name = "hash-max-listpack-entries", .get = HashEntries},
    {.name = "hash-max-listpack-value", .get = HashValue},
    {.name = "enable-debug-command", .get = Local},
};

// Lookup and pattern matching go through the families in this order; a family that is not listed
// here can be neither read nor set.
const ConfigFamily* const kConfigFamilies[] = {&kServerSettings, &kPersistenceSettings};

// Ignores case and returns null for an unknown name. The pointer leads into a static table, so it
// stays valid and can serve as the setting's identity.
const ConfigSetting* FindSetting(std::string_view name) {
  for (const ConfigFamily* f : kConfigFamilies)
    for (size_t i = 0; i < f->count; i++)
      if (EqualFold(name, f->settings[i].name)) return &f->settings[i];
  return nullptr;
}

// ------------------------------------------------------------- commands ---

// CONFIG GET pattern [pattern ...]: name/value pairs of the settings the
// patterns match (glob patterns, case-insensitive, each setting once).
void ConfigGetCommand(Call& c) {
  // A name without glob characters is answered under the spelling asked
  // for, a pattern under the settings' own names.
  std::vector<std::pair<std::string_view, const ConfigSetting*>> hits;
  // Arguments 0 and 1 are "config" and "get", so patterns start at 2.
  for (size_t i = 2; i < c.args.size(); i++) {
    bool glob = c.args[i].find_first_of("*?[\\") != std::string_view::npos;
    for (const ConfigFamily* f : kConfigFamilies)
      for (size_t j = 0; j < f->count; j++) {
        const ConfigSetting* s = &f->settings[j];
        bool taken = false;
        // Rows are compared by address, so a setting matched twice keeps the spelling of its first
        // match: "CONFIG GET MAXMEMORY max*" answers "MAXMEMORY" once, and the pattern then adds
        // maxmemory-policy and maxclients.
        for (const auto& h : hits) taken |= h.second == s;
        if (taken || !GlobMatch(c.args[i], s->name, /*nocase=*/true)) continue;
        hits.emplace_back(glob ? std::string_view(s->name) : c.args[i], s);
      }
  }
  // RESP puts the element count before the elements, which is why the hits are collected first;
  // each gives a name and a value.
  AppendArrayHeader(c.out, hits.size() * 2);
  for (const auto& [name, s] : hits) {
    AppendBulk(c.out, name);
    AppendBulk(c.out, s->get(c.server));
  }
}

// CONFIG SET name value [name value ...]: every name is checked first; the
// values are applied in order, the first refused one ending it.
void ConfigSetCommand(Call& c) {
  const Args& a = c.args;
  // With five arguments, three follow "config set", so one name has no value.
  if ((a.size() - 2) % 2 != 0) return AppendError(c.out, kSyntaxError);
  for (size_t i = 2; i < a.size(); i += 2)
    if (!FindSetting(a[i]))
      return AppendError(c.out, "ERR Unknown option or number of arguments for CONFIG SET - '" +
                                    std::string(a[i]) + "'");
  // Pairs before a refused one keep their new values: "CONFIG SET timeout 10 port 1" stores the
  // timeout and then fails, because port is known but has no setter.
  for (size_t i = 2; i < a.size(); i += 2) {
    const ConfigSetting* s = FindSetting(a[i]);
    std::string why = s->set ? s->set(c.server, a[i + 1]) : "can't set immutable config";
    if (!why.empty())
      return ReplyError(c.out, "ERR CONFIG SET failed (possibly related to argument '" +
                                   std::string(a[i]) + "') - " + why);
  }
  AppendSimple(c.out, "OK");
}

// CONFIG RESETSTAT: INFO's counters and the slow log's entries start over.
void ConfigResetstatCommand(Call& c) {
  auto& st = c.server.stats();
  // The list holds pointers to the live counters, which must all share one type for the loop to
  // compile. A new counter is reset only if it is added here.
  for (auto* n : {&st.connections_received, &st.rejected_connections, &st.keyspace_hits,
                  &st.keyspace_misses, &st.expired_keys, &st.net_input_bytes,
                  &st.net_output_bytes, &st.commands})
    n->store(0);
  ResetKeyspaceCounts();
  AppendSimple(c.out, "OK");
}

// Reads and writes no file, so values changed by CONFIG SET last only as long as the process.
void ConfigRewriteCommand(Call& c) {
  AppendError(c.out, "ERR The server is running without a config file");
}

void ConfigHelpCommand(Call& c) {
  static const char* const kHelp[] = {
      "CONFIG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "GET <pattern>",
      "    Return parameters matching the glob-like <pattern> and their values.",
      "SET <directive> <value>",
      "    Set the configuration <directive> to <value>.",
      "RESETSTAT",
      "    Reset statistics reported by the INFO command.",
      "REWRITE",
      "    Rewrite the configuration file.",
      "HELP",
      "    Prints this help.",
  };
  // The count comes from the array itself, so a line added to the help text cannot leave the
  // header wrong.
  AppendArrayHeader(c.out, std::size(kHelp));
  for (const char* line : kHelp) AppendSimple(c.out, line);
}

}  // namespace

const ConfigFamily kServerSettings = {kSettings, std::size(kSettings)};

// A const at namespace scope is private to its file unless it was first declared extern; without
// this line conn_commands.cpp could not link to the table.
extern const CommandFamily kConfigSubcommands;

// The CONFIG rows (conn_commands.cpp lists the parent row).
const Command kConfigRows[] = {
    {.name = "get", .arity = -3, .handler = ConfigGetCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale},
    {.name = "set", .arity = -4, .handler = ConfigSetCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale},
    {.name = "resetstat", .arity = 2, .handler = ConfigResetstatCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale},
    {.name = "rewrite", .arity = 2, .handler = ConfigRewriteCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale},
    {.name = "help", .arity = 2, .handler = ConfigHelpCommand, .flags = kLoading | kStale},
};
const CommandFamily kConfigSubcommands = {kConfigRows, std::size(kConfigRows)};

}  // namespace vorn::redisserver
