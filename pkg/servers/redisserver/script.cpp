// EVAL EVALSHA EVAL_RO EVALSHA_RO and SCRIPT: scripts run in the Lua
// engine (script_lua.h) holding the shards of their declared keys; inside
// EXEC they run under the transaction's lock.
//
// A script may reach keys it did not declare. Each redis.call checks that
// the shards its keys (or its whole database) fall in are held. One that is
// not is taken at once when free; otherwise a script that has changed
// nothing yet stops, lets its shards go and runs again from the start with
// every shard it met locked in ascending order. A script that has written
// cannot start over, so before its first write it takes the server's
// script permit (Server::scriptPermit), under which it may wait for a
// shard out of order: one such script at a time, and the threads that wait
// while holding shards give way to it. So a script is atomic whatever keys
// it touches, and no two clients deadlock.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include <absl/container/inlined_vector.h>
#include <fmt/core.h>

#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/script_lua.h"
#include "pkg/servers/redisserver/value_access.h"

namespace vorn::redisserver {

std::shared_ptr<ScriptEngine> NewScriptEngine() { return std::make_shared<ScriptEngine>(); }

bool ScriptBusy(Server& server) { return server.scripts().busy(); }

std::string BusyReply(Server& server) {
  return fmt::format("BUSY Redis is busy running a script. You can only call {} KILL or SHUTDOWN NOSAVE.",
                     server.scripts().busyWithFunction() ? "FUNCTION" : "SCRIPT");
}

namespace {

// What a script run holds and has learnt of the keys it uses.
struct ScriptRun {
  Server::Locked* l = nullptr;
  bool own = false;   // l is the script's own lock (not EXEC's)
  bool wrote = false;  // a command with effects ran
  std::unique_lock<Server::ScriptPermit> permit;
  // For the next attempt, after RunAgain: shards met and whole databases
  // (bit n: database n) to lock, and whether to take the permit first.
  std::vector<uint16_t> met;
  uint32_t whole_dbs = 0;
  bool permit_first = false;
};

// Makes sure the shards cmd reaches are held, taking or waiting for them as
// the rules above say; false when the script must run again.
bool HoldForCommand(Call& c, ScriptRun& run, const Command& cmd, const Args& views) {
  Server::Locked& l = *run.l;
  int db = c.client.db();
  bool effects = (cmd.flags & (kWrite | kPubsub | kMayReplicate)) != 0;
  if (effects && !run.wrote && !run.permit.owns_lock() &&
      !run.permit.try_lock()) {
    // Another script that wrote may be waiting for a shard held here.
    run.permit_first = true;
    return false;
  }
  bool keyed = cmd.first_key > 0 || cmd.get_keys;
  uint32_t whole = 0;
  if (cmd.flags & kAllDatabases) whole = Server::kAllDatabases;
  else if (cmd.flags & kLockAll) whole = 1u << db;
  else if (!keyed && !(cmd.flags & (kFast | kPubsub))) whole = Server::kAllDatabases;  // INFO, ...
  auto need = [&](uint16_t shard) {
    if (l.holdsShard(shard)) return true;
    if (!run.wrote) {
      run.met.push_back(shard);
      return l.tryTake(shard);
    }
    l.take(shard);
    return true;
  };
  if (whole) {
    for (int d = 0; d < Server::kDatabases; d++) {
      if (!(whole & (1u << d))) continue;
      auto first = static_cast<uint16_t>(static_cast<size_t>(d) * Server::kShardCount);
      bool held = true;
      for (size_t i = 0; i < Server::kShardCount && held; i++)
        held = l.holdsShard(static_cast<uint16_t>(first + i));
      if (held) continue;
      if (!run.wrote) {
        run.whole_dbs |= whole;
        return false;
      }
      for (size_t i = 0; i < Server::kShardCount; i++) l.take(static_cast<uint16_t>(first + i));
    }
  } else if (keyed) {
    for (size_t i : KeyPositions(cmd, views))
      if (!need(Server::Locked::globalShard(views[i], db))) return false;
  }
  if (effects) run.wrote = true;
  return true;
}

// Runs one redis.call for the script.
std::string ScriptCommand(Call& c, ScriptRun& run, bool read_only,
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
  if ((cmd->flags & kWrite) && read_only)
    return "-ERR Write commands are not allowed from read-only scripts.\r\n";
  if (run.own && !HoldForCommand(c, run, *cmd, views)) {
    c.server.scripts().RunAgain();
    return std::string();
  }
  if (cmd->flags & kWrite) c.server.scripts().noteWrite();
  std::string out;
  c.client.set_in_script(true);
  RunCommand(c.server, c.client, *cmd, views, out, run.l);
  c.client.set_in_script(false);
  return out;
}

}  // namespace

bool RunScriptUnderLocks(Call& c, std::span<const std::string_view> keys, bool read_only,
                         const ScriptRunner& runner) {
  Access access = read_only ? Access::kRead : Access::kWrite;
  const int db = c.client.db();
  // The shards to lock, ascending: the declared keys', then what the
  // attempts before met.
  absl::InlinedVector<uint16_t, 8> shards;
  for (auto k : keys) shards.push_back(Server::Locked::globalShard(k, db));
  uint32_t whole_dbs = 0;
  bool permit_first = false;
  int64_t started_ms = 0;
  for (;;) {
    std::sort(shards.begin(), shards.end());
    shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
    ScriptRun run;
    if (permit_first) run.permit = std::unique_lock(c.server.scriptPermit());
    else run.permit = std::unique_lock(c.server.scriptPermit(), std::defer_lock);
    std::optional<Server::Locked> own;
    if (c.locked) {
      run.l = c.locked;
    } else {
      own.emplace(whole_dbs ? c.server.lockDatabases(access, whole_dbs)
                            : c.server.lockShards(shards, access));
      own->selectDb(db);
      run.l = &*own;
      run.own = true;
    }
    // One pointer, so that the std::function keeps it inline.
    struct Frame {
      Call& c;
      ScriptRun& run;
      bool read_only;
    } frame{c, run, read_only};
    ScriptCall call = [f = &frame](const std::vector<std::string>& args) {
      return ScriptCommand(f->c, f->run, f->read_only, args);
    };
    size_t reply_at = c.out.size();
    auto result = runner(call, c.out, &started_ms);
    if (result == ScriptEngine::RunResult::kNoScript) return false;
    if (result == ScriptEngine::RunResult::kDone) return true;
    // Nothing changed: start over with more held.
    c.out.resize(reply_at);
    c.client.set_db(db);
    shards.insert(shards.end(), run.met.begin(), run.met.end());
    whole_dbs |= run.whole_dbs;
    if (whole_dbs) {
      // Whole databases cover the shards met in them; a shard met in
      // another database makes that one whole as well.
      for (uint16_t s : shards) whole_dbs |= 1u << (s / Server::kShardCount);
    }
    permit_first = permit_first || run.permit_first;
  }
}

namespace {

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
    sha.resize(a[1].size());
    for (size_t i = 0; i < a[1].size(); i++) {
      char ch = a[1][i];
      sha[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
  } else {
    std::string error;
    if (!engine.Load(a[1], &sha, &error)) return AppendError(c.out, error);
  }
  auto all = std::span<const std::string_view>(a);
  auto keys = all.subspan(3, static_cast<size_t>(numkeys));
  auto argv = all.subspan(3 + static_cast<size_t>(numkeys));
  bool found = RunScriptUnderLocks(c, keys, read_only,
                                   [&](const ScriptCall& call, std::string& out, int64_t* started_ms) {
                                     return engine.Run(sha, keys, argv, call, out, started_ms);
                                   });
  if (!found) AppendError(c.out, "NOSCRIPT No matching script. Please use EVAL.");
}

void EvalCommand(Call& c) { EvalGeneric(c, false, false); }
void EvalshaCommand(Call& c) { EvalGeneric(c, true, false); }
void EvalRoCommand(Call& c) { EvalGeneric(c, false, true); }
void EvalshaRoCommand(Call& c) { EvalGeneric(c, true, true); }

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
  switch (c.server.scripts().Kill(false)) {
    case ScriptEngine::KillResult::kOtherKind: return AppendError(c.out, BusyReply(c.server));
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

// The script commands take their locks themselves (kSelfLocking: the
// shards of their declared keys, and those of other keys as they reach
// them); the declared keys are what COMMAND GETKEYS reports.
const Command kRows[] = {
    {.name = "eval", .arity = -3, .handler = EvalCommand,
     .flags = kNoScript | kStale | kSkipMonitor | kNoMandatoryKeys | kMovableKeys | kSelfLocking |
              kMayWrite,
     .acl = kAclScripting, .get_keys = ScriptCallKeys},
    {.name = "evalsha", .arity = -3, .handler = EvalshaCommand,
     .flags = kNoScript | kStale | kSkipMonitor | kNoMandatoryKeys | kMovableKeys | kSelfLocking |
              kMayWrite,
     .acl = kAclScripting, .get_keys = ScriptCallKeys},
    {.name = "eval_ro", .arity = -3, .handler = EvalRoCommand,
     .flags = kReadonly | kNoScript | kStale | kSkipMonitor | kNoMandatoryKeys | kMovableKeys |
              kSelfLocking,
     .acl = kAclScripting, .get_keys = ScriptCallKeys},
    {.name = "evalsha_ro", .arity = -3, .handler = EvalshaRoCommand,
     .flags = kReadonly | kNoScript | kStale | kSkipMonitor | kNoMandatoryKeys | kMovableKeys |
              kSelfLocking,
     .acl = kAclScripting, .get_keys = ScriptCallKeys},
    {.name = "script", .arity = -2, .subcommands = &kScriptSubcommands},
};

}  // namespace

const CommandFamily kScriptCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
