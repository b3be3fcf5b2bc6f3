// FUNCTION and FCALL: libraries of named Lua functions, loaded once with
// FUNCTION LOAD ("#!lua name=lib" and redis.register_function calls) and
// called by name with FCALL or FCALL_RO, under the same locking as EVAL
// (script.cpp). FUNCTION DUMP and RESTORE move them as redis-server's
// payload: each library's code after the RDB function opcode, then the RDB
// version and a CRC-64, as DUMP's.
#include <algorithm>
#include <string>
#include <vector>

#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/crc64.h"
#include "pkg/servers/redisserver/match_pattern.h"
#include "pkg/servers/redisserver/rdb.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/script_lua.h"
#include "pkg/servers/redisserver/value_access.h"

namespace vorn::redisserver {

namespace {

// The trailer of a dump payload: 2 bytes of RDB version, then 8 bytes of CRC-64, both little
// endian. FunctionDumpCommand writes it byte by byte and FunctionRestoreCommand checks it and cuts
// it off, so the two and this size have to change together.
constexpr size_t kFooter = 10;

// Reads s as a little-endian number by walking from its last byte to its first, so the bytes 0b 00
// give 11. It holds for up to 8 bytes, and the callers pass 2 or 8; a longer input would lose its
// high bytes to the shift.
uint64_t GetLe(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = s.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// FCALL function numkeys key ... arg ..., and FCALL_RO.
void FcallGeneric(Call& c, bool read_only) {
  const Args& a = c.args;
  int64_t numkeys;
  // The arity of -3 in kRows asks for at least three arguments, so a[2] exists and a.size() - 3
  // below does not wrap.
  if (!ParseRedisInt(a[2], &numkeys)) return AppendError(c.out, "ERR Bad number of keys provided");
  if (numkeys < 0) return AppendError(c.out, "ERR Number of keys can't be negative");
  // The cast is sound because negative counts have been refused above. FCALL f 2 k1 has 4
  // arguments, so 2 > 1 and it is refused; without this check the subspans below would run past
  // the arguments.
  if (static_cast<uint64_t>(numkeys) > a.size() - 3)
    return AppendError(c.out, "ERR Number of keys can't be greater than number of args");
  ScriptEngine& engine = c.server.scripts();
  std::string name;
  std::vector<std::string> flags;
  // The lookup comes before any lock is taken: the function's flags decide whether the call may
  // proceed and in which mode it locks.
  if (!engine.FindFunction(a[1], &flags, &name)) return AppendError(c.out, "ERR Function not found");
  // The flag counts twice: FCALL_RO demands it, and a plain FCALL of a function that has it is
  // also run as a reader through the third argument of RunScriptUnderLocks.
  bool no_writes = std::find(flags.begin(), flags.end(), "no-writes") != flags.end();
  if (read_only && !no_writes)
    return AppendError(c.out, "ERR Can not execute a script with write flag using *_ro command.");
  // The spans only view c.args; nothing is copied. For FCALL f 1 k x y, keys is the one element at
  // index 3 and argv is the rest from index 4: x and y. With numkeys 0, keys is empty and argv
  // starts at index 3.
  auto all = std::span<const std::string_view>(a);
  auto keys = all.subspan(3, static_cast<size_t>(numkeys));
  auto argv = all.subspan(3 + static_cast<size_t>(numkeys));
  // The lambda captures locals by reference (name, keys, argv), so it must not be kept and run
  // after this function returns.
  bool found = RunScriptUnderLocks(c, keys, read_only || no_writes,
                                   [&](const ScriptCall& call, std::string& out, int64_t* started_ms) {
                                     return engine.RunFunction(name, keys, argv, call, out, started_ms, a);
                                   });
  // Finding the function and running it are separate steps, so the run can still report it as not
  // found; the client then gets the same error as from the lookup above.
  if (!found) AppendError(c.out, "ERR Function not found");
}

void FcallCommand(Call& c) { FcallGeneric(c, false); }
void FcallRoCommand(Call& c) { FcallGeneric(c, true); }

// FUNCTION LOAD [REPLACE] code: the library's name.
void FunctionLoadCommand(Call& c) {
  const Args& a = c.args;
  bool replace = false;
  size_t at = 2;
  // Stops before the last argument, which is taken as the code whatever it says. FUNCTION LOAD
  // REPLACE therefore treats the word REPLACE as the library's code, and only words before the
  // last are read as options.
  for (; at + 1 < a.size(); at++) {
    if (Is(a[at], "replace")) replace = true;
    else return AppendError(c.out, "ERR Unknown option given: " + std::string(a[at]));
  }
  if (at >= a.size()) return AppendError(c.out, "ERR Function code was not given");
  std::string name, error;
  // On failure the error text is sent unchanged, so LoadLibrary has to supply the ERR prefix
  // itself. The change is counted only once the load has succeeded.
  if (!c.server.scripts().LoadLibrary(a[at], replace, &name, &error)) return AppendError(c.out, error);
  CountChanges(1);
  AppendBulk(c.out, name);
}

void FunctionDeleteCommand(Call& c) {
  // An unknown library is an error and counts no change.
  if (!c.server.scripts().DeleteLibrary(c.args[2])) return AppendError(c.out, "ERR Library not found");
  CountChanges(1);
  AppendSimple(c.out, "OK");
}

void FunctionFlushCommand(Call& c) {
  // The size is tested first, so args[2] is read only when it exists. SYNC and ASYNC are both
  // accepted and lead to the same FlushLibraries call.
  if (c.args.size() > 3 || (c.args.size() == 3 && !Is(c.args[2], "async") && !Is(c.args[2], "sync")))
    return AppendError(c.out, "ERR FUNCTION FLUSH only supports SYNC|ASYNC option");
  c.server.scripts().FlushLibraries();
  CountChanges(1);
  AppendSimple(c.out, "OK");
}

// FUNCTION LIST [LIBRARYNAME pattern] [WITHCODE].
void FunctionListCommand(Call& c) {
  const Args& a = c.args;
  bool with_code = false;
  std::optional<MatchPattern> pattern;
  for (size_t i = 2; i < a.size(); i++) {
    if (Is(a[i], "withcode")) {
      with_code = true;
    } else if (Is(a[i], "libraryname")) {
      if (i + 1 >= a.size()) return AppendError(c.out, "ERR library name argument was not given");
      // LIBRARYNAME may be given once, while repeating WITHCODE is harmless. The two may come in
      // either order.
      if (pattern) return AppendError(c.out, "ERR Unknown argument " + std::string(a[i]));
      // Stepping i here consumes the pattern, so it is not read as an option on the next pass:
      // LIST LIBRARYNAME withcode filters by the name "withcode" and does not turn the code on.
      pattern.emplace(a[++i]);
    } else {
      return AppendError(c.out, "ERR Unknown argument " + std::string(a[i]));
    }
  }
  // The filter works on this local vector, so the engine keeps its libraries. It has to run before
  // the array header, which states how many entries follow.
  std::vector<ScriptEngine::Library> libs = c.server.scripts().Libraries();
  std::erase_if(libs, [&](const ScriptEngine::Library& l) { return pattern && !pattern->Matches(l.name); });
  AppendArrayHeader(c.out, libs.size());
  for (const auto& lib : libs) {
    // Each library is a flat list of names and values: three pairs make 6 elements, and
    // library_code makes it 8. The count must match what is appended below, or the client misreads
    // everything after it.
    AppendArrayHeader(c.out, with_code ? 8 : 6);
    AppendBulk(c.out, "library_name");
    AppendBulk(c.out, lib.name);
    AppendBulk(c.out, "engine");
    AppendBulk(c.out, "LUA");
    AppendBulk(c.out, "functions");
    AppendArrayHeader(c.out, lib.functions.size());
    for (const auto& f : lib.functions) {
      // Three pairs: name, description and flags.
      AppendArrayHeader(c.out, 6);
      AppendBulk(c.out, "name");
      AppendBulk(c.out, f.name);
      AppendBulk(c.out, "description");
      // A function registered without a description gets a null, which keeps it apart from one
      // whose description is empty.
      if (f.has_description) AppendBulk(c.out, f.description);
      else AppendNull(c.out);
      AppendBulk(c.out, "flags");
      AppendArrayHeader(c.out, f.flags.size());
      for (const auto& flag : f.flags) AppendSimple(c.out, flag);
    }
    if (with_code) {
      AppendBulk(c.out, "library_code");
      AppendBulk(c.out, lib.code);
    }
  }
}

// FUNCTION STATS: the function running (one of them, when several run on
// their own shards), and the Lua engine's counts. While EVAL's script is
// past its time, BUSY, as redis-server answers.
void FunctionStatsCommand(Call& c) {
  ScriptEngine& engine = c.server.scripts();
  // Refused before the first header is written: once a header is out, an error would become an
  // element of the array instead of the reply.
  if (engine.busy() && !engine.busyWithFunction()) return AppendError(c.out, BusyReply(c.server));
  std::vector<ScriptEngine::Library> libs = engine.Libraries();
  size_t functions = 0;
  for (const auto& lib : libs) functions += lib.functions.size();
  // Two pairs, running_script and engines, whose values are themselves nested: a list or null, and
  // a list per engine.
  AppendArrayHeader(c.out, 4);
  AppendBulk(c.out, "running_script");
  std::string name;
  std::vector<std::string> command;
  int64_t duration_ms;
  // duration_ms has no initial value, so it may be read only when this returns true.
  if (engine.RunningFunction(&name, &command, &duration_ms)) {
    AppendArrayHeader(c.out, 6);
    AppendBulk(c.out, "name");
    AppendBulk(c.out, name);
    AppendBulk(c.out, "command");
    ReplyStrings(c.out, command);
    AppendBulk(c.out, "duration_ms");
    AppendInteger(c.out, duration_ms);
  } else {
    AppendNull(c.out);
  }
  AppendBulk(c.out, "engines");
  // One engine, so one name followed by its own list of two counts.
  AppendArrayHeader(c.out, 2);
  AppendBulk(c.out, "LUA");
  AppendArrayHeader(c.out, 4);
  AppendBulk(c.out, "libraries_count");
  AppendInteger(c.out, static_cast<int64_t>(libs.size()));
  AppendBulk(c.out, "functions_count");
  AppendInteger(c.out, static_cast<int64_t>(functions));
}

void FunctionDumpCommand(Call& c) {
  std::string out;
  // The writer hands its output to the lambda piece by piece, and the lambda appends it to out.
  RdbWriter w(
      [&out](std::string_view piece) -> Status {
        out.append(piece);
        return {};
      },
      true);
  // Only the source of each library is written. Its name and functions are not stored apart,
  // because RESTORE gets them back by loading the code again.
  for (const auto& lib : c.server.scripts().Libraries()) {
    w.byte(rdb::kOpFunction2);
    w.string(lib.code);
  }
  (void)w.drain();  // the sink cannot fail
  // The footer is pushed straight into out and bypasses the writer, so the drain above must come
  // first or bytes still held by w would land behind it. The low byte goes first, as GetLe
  // expects.
  for (int i = 0; i < 2; i++) out.push_back(static_cast<char>((kRdbVersion >> (8 * i)) & 0xff));
  // The checksum covers the libraries and the version but not itself, so it is taken after the
  // version is appended and before its own bytes are.
  uint64_t crc = Crc64(0, out.data(), out.size());
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  AppendBulk(c.out, out);
}

// FUNCTION RESTORE payload [FLUSH|APPEND|REPLACE]: all or nothing.
void FunctionRestoreCommand(Call& c) {
  const Args& a = c.args;
  enum { kAppend, kFlush, kReplace } policy = kAppend;
  if (a.size() > 4) return AppendError(c.out, kSyntaxError);
  if (a.size() == 4) {
    // The policy is read and refused before the payload is looked at; with no fourth argument it
    // stays APPEND.
    if (Is(a[3], "flush")) policy = kFlush;
    else if (Is(a[3], "append")) policy = kAppend;
    else if (Is(a[3], "replace")) policy = kReplace;
    else
      return AppendError(c.out,
                         "ERR Wrong restore policy given, value should be either FLUSH, APPEND or REPLACE.");
  }
  std::string_view payload = a[2];
  // The size test must stay first, since the subtractions after it would wrap on a shorter
  // payload. For 50 bytes, the libraries are bytes 0 to 39, the version 40 and 41, and the
  // checksum 42 to 49, taken over the first 42. A version newer than kRdbVersion is refused, an
  // older one is accepted.
  bool footer_ok = payload.size() >= kFooter &&
                   GetLe(payload.substr(payload.size() - kFooter, 2)) <= static_cast<uint64_t>(kRdbVersion) &&
                   Crc64(0, payload.data(), payload.size() - 8) == GetLe(payload.substr(payload.size() - 8));
  if (!footer_ok) return AppendError(c.out, "ERR DUMP payload version or checksum are wrong");
  // The whole payload is parsed before the engine is touched, so a malformed one changes nothing.
  auto codes = LoadRdbFunctions(payload.substr(0, payload.size() - kFooter));
  if (!codes) return AppendError(c.out, "ERR " + codes.error().text());
  ScriptEngine& engine = c.server.scripts();
  // Taken before the flush, so that a failed load can bring back the libraries the flush removed
  // as well.
  std::vector<ScriptEngine::Library> before = engine.Libraries();
  if (policy == kFlush) engine.FlushLibraries();
  for (const auto& code : *codes) {
    std::string name, error;
    // FLUSH also loads with replace on. The set starts out empty then, so this matters only when
    // the payload itself holds two libraries of one name.
    if (!engine.LoadLibrary(code, policy != kAppend, &name, &error)) {
      // Undoes the flush and the libraries loaded on earlier passes. Moving from before is fine
      // inside the loop because this branch returns.
      engine.SetLibraries(std::move(before));
      // RESTORE names a library that exists without quotes.
      if (error == "ERR Library '" + name + "' already exists") error = "ERR Library " + name + " already exists";
      return AppendError(c.out, error);
    }
  }
  // A restore counts as one change, however many libraries it brought.
  CountChanges(1);
  AppendSimple(c.out, "OK");
}

void FunctionKillCommand(Call& c) {
  // Kill gets true because a function is meant. When the thing running is of the other kind, the
  // answer is the same BUSY reply that STATS gives. There is no default case, so a compiler can
  // warn when a new KillResult is not handled.
  switch (c.server.scripts().Kill(true)) {
    case ScriptEngine::KillResult::kOtherKind: return AppendError(c.out, BusyReply(c.server));
    case ScriptEngine::KillResult::kKilled: return AppendSimple(c.out, "OK");
    case ScriptEngine::KillResult::kNotBusy:
      return AppendError(c.out, "NOTBUSY No scripts in execution right now.");
    case ScriptEngine::KillResult::kUnkillable:
      return AppendError(c.out,
                         "UNKILLABLE The busy script was sent by a master instance in the context of "
                         "replication and cannot be killed.");
  }
}

void FunctionHelpCommand(Call& c) {
  static const char* const kLines[] = {
      "FUNCTION <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "LOAD [REPLACE] <FUNCTION CODE>",
      "    Create a new library with the given library name and code.",
      "DELETE <LIBRARY NAME>",
      "    Delete the given library.",
      "LIST [LIBRARYNAME PATTERN] [WITHCODE]",
      "    Return general information on all the libraries:",
      "    * Library name",
      "    * The engine used to run the Library",
      "    * Library description",
      "    * Functions list",
      "    * Library code (if WITHCODE is given)",
      "    It also possible to get only function that matches a pattern using LIBRARYNAME argument.",
      "STATS",
      "    Return information about the current function running:",
      "    * Function name",
      "    * Command used to run the function",
      "    * Duration in MS that the function is running",
      "    If no function is running, return nil",
      "    In addition, returns a list of available engines.",
      "KILL",
      "    Kill the current running function.",
      "FLUSH [ASYNC|SYNC]",
      "    Delete all the libraries.",
      "    When called without the optional mode argument, the behavior is determined by the",
      "    lazyfree-lazy-user-flush configuration directive. Valid modes are:",
      "    * ASYNC: Asynchronously flush the libraries.",
      "    * SYNC: Synchronously flush the libraries.",
      "DUMP",
      "    Return a serialized payload representing the current libraries, can be restored using FUNCTION RESTORE command",
      "RESTORE <PAYLOAD> [FLUSH|APPEND|REPLACE]",
      "    Restore the libraries represented by the given payload, it is possible to give a restore policy to",
      "    control how to handle existing libraries (default APPEND):",
      "    * FLUSH: delete all existing libraries.",
      "    * APPEND: appends the restored libraries to the existing libraries. On collision, abort.",
      "    * REPLACE: appends the restored libraries to the existing libraries, On collision, replace the old",
      "      libraries with the new libraries (notice that even on this option there is a chance of failure",
      "      in case of functions name collision with another library).",
      "HELP",
      "    Prints this help.",
  };
  // The count comes from the array, so help lines can be added or removed freely. Each must stay
  // free of line breaks, since a simple string ends at the first one.
  AppendArrayHeader(c.out, std::size(kLines));
  for (const char* l : kLines) AppendSimple(c.out, l);
}

// Arity counts the word FUNCTION and the subcommand, and a negative one means "at least". LOAD and
// RESTORE add libraries and carry kDenyOom; DELETE and FLUSH leave it out, as they free memory.
// STATS and KILL carry kAllowBusy because they are of use just while a function is running too
// long.
const Command kFunctionRows[] = {
    {.name = "load", .arity = -3, .handler = FunctionLoadCommand, .flags = kWrite | kDenyOom | kNoScript,
     .acl = kAclScripting},
    {.name = "delete", .arity = 3, .handler = FunctionDeleteCommand, .flags = kWrite | kNoScript,
     .acl = kAclScripting},
    {.name = "flush", .arity = -2, .handler = FunctionFlushCommand, .flags = kWrite | kNoScript,
     .acl = kAclScripting},
    {.name = "list", .arity = -2, .handler = FunctionListCommand, .flags = kNoScript, .acl = kAclScripting},
    {.name = "stats", .arity = 2, .handler = FunctionStatsCommand, .flags = kNoScript | kAllowBusy,
     .acl = kAclScripting},
    {.name = "dump", .arity = 2, .handler = FunctionDumpCommand, .flags = kNoScript, .acl = kAclScripting},
    {.name = "restore", .arity = -3, .handler = FunctionRestoreCommand,
     .flags = kWrite | kDenyOom | kNoScript, .acl = kAclScripting},
    {.name = "kill", .arity = 2, .handler = FunctionKillCommand, .flags = kNoScript | kAllowBusy,
     .acl = kAclScripting},
    {.name = "help", .arity = 2, .handler = FunctionHelpCommand, .flags = kLoading | kStale,
     .acl = kAclScripting},
};
const CommandFamily kFunctionSubcommands = {kFunctionRows, std::size(kFunctionRows)};

// FCALL's keys start at index 3 and their number depends on numkeys, so the rows name get_keys
// instead of fixed key positions. kSelfLocking goes with FcallGeneric, which leaves the locking to
// RunScriptUnderLocks. The function row has no handler of its own and works through its
// subcommands.
const Command kRows[] = {
    {.name = "fcall", .arity = -3, .handler = FcallCommand,
     .flags = kNoScript | kStale | kSkipMonitor | kNoMandatoryKeys | kMovableKeys | kSelfLocking |
              kMayWrite,
     .acl = kAclScripting, .get_keys = ScriptCallKeys},
    {.name = "fcall_ro", .arity = -3, .handler = FcallRoCommand,
     .flags = kReadonly | kNoScript | kStale | kSkipMonitor | kNoMandatoryKeys | kMovableKeys |
              kSelfLocking,
     .acl = kAclScripting, .get_keys = ScriptCallKeys},
    {.name = "function", .arity = -2, .subcommands = &kFunctionSubcommands},
};

}  // namespace

const CommandFamily kFunctionCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
