// EVAL EVALSHA EVAL_RO EVALSHA_RO and SCRIPT: scripts run in the Lua
// engine (script_lua.h) with every shard of the client's database held for
// writing, so a script is atomic whatever keys it touches, declared or
// not; inside EXEC they run under the transaction's lock.
#include <cctype>
#include <optional>

#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/script_lua.h"
#include "pkg/servers/redisserver/value_access.h"

namespace vorn::redisserver {

std::shared_ptr<ScriptEngine> NewScriptEngine() { return std::make_shared<ScriptEngine>(); }

bool ScriptBusy(Server& server) { return server.scripts().busy(); }

namespace {

// Runs one redis.call for the script under l.
std::string ScriptCommand(Call& c, Server::Locked& l, bool read_only,
                          const std::vector<std::string>& args) {
  const Command* cmd = FindCommand(args[0]);
  if (!cmd) return "-ERR Unknown Redis command called from script\r\n";
  Args views(args.begin(), args.end());
  auto arity_ok = [&](const Command& k) {
    int n = static_cast<int>(views.size());
    return k.arity > 0 ? n == k.arity : n >= -k.arity;
  };
  if (!arity_ok(*cmd)) return "-ERR Wrong number of args calling Redis command from script\r\n";
  if (cmd->subcommands) {
    const Command* sub = views.size() > 1 ? FindSubcommand(*cmd, views[1]) : nullptr;
    if (!sub) return "-ERR Unknown Redis command called from script\r\n";
    if (!arity_ok(*sub)) return "-ERR Wrong number of args calling Redis command from script\r\n";
    cmd = sub;
  }
  if (cmd->flags & kNoScript) return "-ERR This Redis command is not allowed from script\r\n";
  if (cmd->flags & kWrite) {
    if (read_only) return "-ERR Write commands are not allowed from read-only scripts.\r\n";
    c.server.scripts().noteWrite();
  }
  std::string out;
  RunCommand(c.server, c.client, *cmd, views, out, &l);
  return out;
}

// EVAL script numkeys key ... arg ..., and the SHA and read-only forms.
void EvalGeneric(Call& c, bool by_sha, bool read_only) {
  const Args& a = c.args;
  int64_t numkeys;
  if (!ParseRedisInt(a[2], &numkeys)) return AppendError(c.out, kNotInteger);
  if (numkeys < 0) return AppendError(c.out, "ERR Number of keys can't be negative");
  if (static_cast<uint64_t>(numkeys) > a.size() - 3)
    return AppendError(c.out, "ERR Number of keys can't be greater than number of args");
  ScriptEngine& engine = c.server.scripts();
  std::string sha;
  if (by_sha) {
    sha.assign(a[1]);
    for (char& ch : sha) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  } else {
    std::string error;
    if (!engine.Load(a[1], &sha, &error)) return AppendError(c.out, error);
  }
  auto all = std::span<const std::string_view>(a);
  auto keys = all.subspan(3, static_cast<size_t>(numkeys));
  auto argv = all.subspan(3 + static_cast<size_t>(numkeys));
  std::optional<Server::Locked> own;
  Server::Locked* l = c.locked;
  if (!l) {
    own.emplace(c.server.lockAll(Access::kWrite, c.client.db()));
    l = &*own;
  }
  ScriptCall call = [&](const std::vector<std::string>& args) {
    return ScriptCommand(c, *l, read_only, args);
  };
  if (!engine.Run(sha, keys, argv, call, c.out))
    AppendError(c.out, "NOSCRIPT No matching script. Please use EVAL.");
}

void EvalCommand(Call& c) { EvalGeneric(c, false, false); }
void EvalshaCommand(Call& c) { EvalGeneric(c, true, false); }
void EvalRoCommand(Call& c) { EvalGeneric(c, false, true); }
void EvalshaRoCommand(Call& c) { EvalGeneric(c, true, true); }

std::vector<size_t> EvalKeys(const Args& a) { return KeysAfterCount(a, 2); }
std::vector<size_t> EvalshaKeys(const Args& a) { return KeysAfterCount(a, 2); }
std::vector<size_t> EvalRoKeys(const Args& a) { return KeysAfterCount(a, 2); }
std::vector<size_t> EvalshaRoKeys(const Args& a) { return KeysAfterCount(a, 2); }

// SCRIPT LOAD script: its SHA1.
void ScriptLoadCommand(Call& c) {
  std::string sha, error;
  if (!c.server.scripts().Load(c.args[2], &sha, &error)) return AppendError(c.out, error);
  AppendBulk(c.out, sha);
}

// SCRIPT EXISTS sha ...: 1 or 0 for each.
void ScriptExistsCommand(Call& c) {
  AppendArrayHeader(c.out, c.args.size() - 2);
  for (size_t i = 2; i < c.args.size(); i++) {
    std::string sha(c.args[i]);
    for (char& ch : sha) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    AppendInteger(c.out, c.server.scripts().Exists(sha) ? 1 : 0);
  }
}

// SCRIPT FLUSH [ASYNC|SYNC].
void ScriptFlushCommand(Call& c) {
  if (c.args.size() > 3 || (c.args.size() == 3 && !Is(c.args[2], "async") && !Is(c.args[2], "sync")))
    return AppendError(c.out, "ERR SCRIPT FLUSH only support SYNC|ASYNC option");
  c.server.scripts().Flush();
  AppendSimple(c.out, "OK");
}

// SCRIPT KILL: stops a script past its time that has not written.
void ScriptKillCommand(Call& c) {
  switch (c.server.scripts().Kill()) {
    case ScriptEngine::KillResult::kKilled: return AppendSimple(c.out, "OK");
    case ScriptEngine::KillResult::kNotBusy:
      return AppendError(c.out, "NOTBUSY No scripts in execution right now.");
    case ScriptEngine::KillResult::kUnkillable:
      return AppendError(c.out,
                         "UNKILLABLE Sorry the script already executed write commands against the "
                         "dataset. You can either wait the script termination or kill the server "
                         "in a hard way using the SHUTDOWN NOSAVE command.");
  }
}

void ScriptHelpCommand(Call& c) {
  static const char* const kLines[] = {
      "SCRIPT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "EXISTS <sha1> [<sha1> ...]",
      "    Return information about the existence of the scripts in the script cache.",
      "FLUSH [ASYNC|SYNC]",
      "    Flush the Lua scripts cache. Very dangerous on replicas.",
      "    When called without the optional mode argument, the behavior is determined by the",
      "    lazyfree-lazy-user-flush configuration directive. Valid modes are:",
      "    * ASYNC: Asynchronously flush the scripts cache.",
      "    * SYNC: Synchronously flush the scripts cache.",
      "KILL",
      "    Kill the currently executing Lua script.",
      "LOAD <script>",
      "    Load a script into the scripts cache without executing it.",
      "HELP",
      "    Prints this help.",
  };
  AppendArrayHeader(c.out, std::size(kLines));
  for (const char* l : kLines) AppendSimple(c.out, l);
}

const Command kScriptRows[] = {
    {.name = "load", .arity = 3, .handler = ScriptLoadCommand, .flags = kNoScript | kStale,
     .acl = kAclScripting},
    {.name = "exists", .arity = -3, .handler = ScriptExistsCommand, .flags = kNoScript,
     .acl = kAclScripting},
    {.name = "flush", .arity = -2, .handler = ScriptFlushCommand, .flags = kNoScript,
     .acl = kAclScripting},
    {.name = "kill", .arity = 2, .handler = ScriptKillCommand, .flags = kNoScript | kAllowBusy,
     .acl = kAclScripting},
    {.name = "help", .arity = 2, .handler = ScriptHelpCommand, .flags = kLoading | kStale,
     .acl = kAclScripting},
};
const CommandFamily kScriptSubcommands = {kScriptRows, std::size(kScriptRows)};

// The script commands lock every shard themselves (kSelfLocking); their
// declared keys are what COMMAND GETKEYS reports.
const Command kRows[] = {
    {.name = "eval", .arity = -3, .handler = EvalCommand,
     .flags = kNoScript | kStale | kSkipMonitor | kNoMandatoryKeys | kMovableKeys | kSelfLocking,
     .acl = kAclScripting, .get_keys = EvalKeys},
    {.name = "evalsha", .arity = -3, .handler = EvalshaCommand,
     .flags = kNoScript | kStale | kSkipMonitor | kNoMandatoryKeys | kMovableKeys | kSelfLocking,
     .acl = kAclScripting, .get_keys = EvalshaKeys},
    {.name = "eval_ro", .arity = -3, .handler = EvalRoCommand,
     .flags = kReadonly | kNoScript | kStale | kSkipMonitor | kNoMandatoryKeys | kMovableKeys |
              kSelfLocking,
     .acl = kAclScripting, .get_keys = EvalRoKeys},
    {.name = "evalsha_ro", .arity = -3, .handler = EvalshaRoCommand,
     .flags = kReadonly | kNoScript | kStale | kSkipMonitor | kNoMandatoryKeys | kMovableKeys |
              kSelfLocking,
     .acl = kAclScripting, .get_keys = EvalshaRoKeys},
    {.name = "script", .arity = -2, .subcommands = &kScriptSubcommands},
};

}  // namespace

const CommandFamily kScriptCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
