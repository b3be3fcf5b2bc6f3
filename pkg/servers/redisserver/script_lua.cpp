/*
 * Runs Lua scripts and library functions for a Redis-style server, with one interpreter per thread
 * and engine. Script bodies and libraries live in the engine behind a mutex, and generation
 * counters tell each thread's interpreter when its copies are stale, so it refreshes them itself
 * before its next run. Both kinds of run push an error handler and a callable, then meet in
 * execute, which publishes the running state, calls Lua and turns the result into RESP text.
 * Commands the script issues travel back through the caller's callback, found by a thread-local
 * pointer. Other threads reach a running script only through its atomic flags and a mutex-guarded
 * description.
 */
#include "pkg/servers/redisserver/script_lua.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

int luaopen_cjson(lua_State* L);
int luaopen_bit(lua_State* L);
}

#include "pkg/common/log.h"
#include "pkg/servers/redisserver/lua_libs.h"
#include "pkg/servers/redisserver/resp.h"

#include <absl/container/inlined_vector.h>

namespace vorn::redisserver {

namespace {

// Registry key of the table from SHA-1 hex to compiled chunk. The registry is out of reach of
// script code, so scripts can't look up each other's chunks through it.
constexpr const char* kScriptsKey = "vorn_scripts";
// The leading "@" is part of the source name Lua reports, so ErrorHandler can compare it whole,
// and it also appears in the error text that execute builds.
constexpr const char* kChunkName = "@user_script";
constexpr const char* kFunctionChunk = "@user_function";
constexpr const char* kFunctionsKey = "vorn_functions";  // name -> callback
// Holds a table only while RunLibrary runs a library's code and is nil otherwise, which is how
// LuaRegisterFunction tells loading from ordinary execution.
constexpr const char* kLoadingKey = "vorn_loading";      // what a library registers

// The steady clock has no relation to the time of day. Its values are meant for differences such
// as a script's running time, which a change of the wall clock then can't disturb.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Passes the line from ErrorHandler to execute on the same thread. It has to be saved there
// because the Lua call stack is already unwound when lua_pcall returns.
thread_local int t_error_line = 0;

// What raises out of a script that is to run again; a pcall in the script
// may catch it, so the state remembers the request as well.
char kRunAgainTag;

}  // namespace

// One thread's interpreter and the script running on it.
struct ScriptState {
  // Used by the owning thread alone; other threads touch only the atomics and the fields under
  // info_mu. Closed by the destructor.
  lua_State* L = nullptr;
  uint64_t generation = 0;                // the engine's, when compiled was right
  // Mirrors the keys of the registry's script table, so a lookup needs no Lua calls. compile
  // changes both together; if they drifted apart, Run would fetch a nil instead of a chunk.
  absl::flat_hash_set<std::string> compiled;  // in L's registry
  std::atomic<bool> running{false};
  // Set by the hook once the time limit has passed, and cleared by execute. The engine's busy_
  // counter goes up and down with it, so each state counts at most once.
  std::atomic<bool> busy{false};
  // A request from another thread, polled by the hook. It stays set until execute clears it, so a
  // script that catches the error with pcall meets it again at a later hook call.
  std::atomic<bool> kill{false};
  // Set once a run has written. Kill then refuses to stop it, since ending it halfway would leave
  // part of its writes in place.
  std::atomic<bool> wrote{false};
  // The run is to be abandoned and started afresh. A plain bool is enough, as it is set and read
  // on the script's own thread.
  bool again = false;
  uint64_t fn_generation = 0;  // the engine's, when the functions were loaded
  std::atomic<bool> function{false};  // what runs is a function, not EVAL's script
  std::mutex info_mu;                 // guards the two below
  std::string fn_name;
  std::vector<std::string> fn_command;
  int64_t started_ms = 0;
  // Borrowed from the caller of Run or RunFunction, and set only while execute is running the
  // script.
  const ScriptCall* call = nullptr;
  ScriptEngine* engine = nullptr;

  ~ScriptState() {
    if (L) lua_close(L);
  }
};

namespace {
// The state whose script runs on this thread (for the hook and the redis
// table's functions).
thread_local ScriptState* t_state = nullptr;
}  // namespace

// The hooks into the engine for the C functions below.
struct LuaHooks {
  // Static members of a struct rather than free functions, so that one name can be given access to
  // the engine's internals, such as busy_ in Hook.
  static const ScriptCall* Call() { return t_state ? t_state->call : nullptr; }
  static bool Again() { return t_state && t_state->again; }
  // Called by Lua on the script's own thread every 10000 instructions, as execute arranges. Time
  // spent inside one long C function or command isn't interrupted; the checks wait until Lua
  // instructions run again.
  static void Hook(lua_State* L, lua_Debug*) {
    ScriptState* st = t_state;
    if (!st) return;
    // Testing busy first makes the log line and the counter increment happen once per run.
    // started_ms may come from an earlier attempt of the same script, so the limit covers all
    // attempts together.
    if (!st->busy.load(std::memory_order_relaxed) && NowMs() - st->started_ms > kScriptTimeLimitMs) {
      Logf("Lua slow script detected: still in execution after {} milliseconds", kScriptTimeLimitMs);
      st->busy.store(true, std::memory_order_release);
      st->engine->busy_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (st->kill.load(std::memory_order_acquire)) {
      // The error is a table with err, the same shape redis.call raises, so execute uses its text
      // without adding another "ERR ".
      lua_newtable(L);
      lua_pushstring(L, "ERR Script killed by user with SCRIPT KILL...");
      lua_setfield(L, -2, "err");
      lua_error(L);
    }
  }
};

namespace {

// ------------------------------------------------ replies into Lua ---

// Pushes the RESP2 value at s[*pos] as redis-server gives it to scripts;
// false when the text is not one whole value.
bool PushReply(lua_State* L, std::string_view s, size_t* pos) {
  // Calls itself for array items, with *pos carrying the place from one item to the next. On
  // false, half-built tables may remain on the Lua stack, so the caller has to drop them or return
  // only what it pushes on top.
  if (*pos >= s.size()) return false;
  size_t eol = s.find("\r\n", *pos);
  if (eol == std::string_view::npos) return false;
  char type = s[*pos];
  std::string_view line = s.substr(*pos + 1, eol - *pos - 1);
  *pos = eol + 2;
  switch (type) {
    case '+':
    case '-':
      lua_newtable(L);
      lua_pushlstring(L, line.data(), line.size());
      lua_setfield(L, -2, type == '+' ? "ok" : "err");
      return true;
    case ':':
      // Lua numbers are floating point here, so the integer is converted on the way in.
      lua_pushnumber(L, static_cast<lua_Number>(std::strtoll(std::string(line).c_str(), nullptr, 10)));
      return true;
    case '$': {
      long long n = std::strtoll(std::string(line).c_str(), nullptr, 10);
      // A negative length is the RESP2 null, which scripts see as false. A nil would not do, as it
      // would end an array early when its items are counted.
      if (n < 0) {
        lua_pushboolean(L, 0);
        return true;
      }
      // The data and its closing line end must both be there. For "$3\r\nfoo\r\n", *pos is 4 after
      // the header and 4 + 3 + 2 = 9 equals the size, so it passes; one byte less and the reply is
      // refused.
      if (*pos + static_cast<size_t>(n) + 2 > s.size()) return false;
      lua_pushlstring(L, s.data() + *pos, static_cast<size_t>(n));
      *pos += static_cast<size_t>(n) + 2;
      return true;
    }
    case '*': {
      long long n = std::strtoll(std::string(line).c_str(), nullptr, 10);
      if (n < 0) {
        lua_pushboolean(L, 0);
        return true;
      }
      lua_createtable(L, static_cast<int>(n), 0);
      for (long long i = 1; i <= n; i++) {
        // Each level of nesting keeps its unfinished table on the stack, so room is asked for
        // before going deeper. lua_rawseti then pops the item and stores it at i, counted from 1.
        if (!lua_checkstack(L, 4) || !PushReply(L, s, pos)) return false;
        lua_rawseti(L, -2, static_cast<int>(i));
      }
      return true;
    }
  }
  return false;
}

// ------------------------------------------------ Lua into replies ---

std::string OneLine(std::string s) {
  for (char& ch : s)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return s;
}

// Appends the value at the top of the stack as redis-server answers a
// script's result (numbers truncated to integers, tables with err or ok as
// errors or statuses, arrays up to their first nil).
void AppendLuaValue(lua_State* L, std::string& out, int depth = 0) {
  // The value is left on the stack for the caller to pop, and each branch restores the stack
  // height it found. The array loop relies on this when it pops exactly one item.
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      size_t n;
      const char* p = lua_tolstring(L, -1, &n);
      AppendBulk(out, std::string_view(p, n));
      return;
    }
    case LUA_TBOOLEAN:
      // True answers 1 and false answers null, so a null that PushReply turned into false goes
      // back to the client as null.
      if (lua_toboolean(L, -1)) AppendInteger(out, 1);
      else AppendNull(out);
      return;
    // The cast cuts towards zero: 3.99 answers 3 and -3.99 answers -3. A script that needs the
    // fraction has to return a string.
    case LUA_TNUMBER: AppendInteger(out, static_cast<int64_t>(lua_tonumber(L, -1))); return;
    case LUA_TTABLE: {
      // err is looked at before ok and before the array part, so a table with several of them
      // answers as an error. Only a real string counts; an err that holds a number is passed over.
      lua_getfield(L, -1, "err");
      if (lua_type(L, -1) == LUA_TSTRING) {
        AppendError(out, OneLine(lua_tostring(L, -1)));
        lua_pop(L, 1);
        return;
      }
      lua_pop(L, 1);
      lua_getfield(L, -1, "ok");
      if (lua_type(L, -1) == LUA_TSTRING) {
        AppendSimple(out, OneLine(lua_tostring(L, -1)));
        lua_pop(L, 1);
        return;
      }
      lua_pop(L, 1);
      // Stops runaway recursion, for instance on a table that contains itself. The error takes the
      // place of the nested value, while the outer arrays are still completed around it.
      if (depth > 100 || !lua_checkstack(L, 4)) return AppendError(out, "ERR reached lua stack limit");
      // Items are gathered apart because the header with their count must come first, and the
      // count is known only when the first nil is met. {1, 2, nil, 4} gives a header of 2 and the
      // items 1 and 2.
      std::string items;
      size_t n = 0;
      for (int i = 1;; i++) {
        lua_rawgeti(L, -1, i);
        if (lua_isnil(L, -1)) {
          lua_pop(L, 1);
          break;
        }
        AppendLuaValue(L, items, depth + 1);
        lua_pop(L, 1);
        n++;
      }
      AppendArrayHeader(out, n);
      out += items;
      return;
    }
    default: AppendNull(out); return;
  }
}

// ------------------------------------------------------ redis table ---

// redis.call and redis.pcall: an error reply raises (call) or comes back
// as a table with err (pcall). C++ objects live in the inner block only,
// so that lua_error's long jump passes no destructor.
int RedisCall(lua_State* L, bool raise) {
  bool failed = false, again = false;
  {
    int argc = lua_gettop(L);
    std::string reply;
    if (argc == 0) {
      reply = "-ERR Please specify at least one argument for this redis lib call\r\n";
    } else {
      std::vector<std::string> args;
      args.reserve(static_cast<size_t>(argc));
      for (int i = 1; i <= argc; i++) {
        int t = lua_type(L, i);
        // Numbers are accepted and lua_tolstring below turns them into text, so 3 is sent as "3".
        // Booleans, nil and tables make the whole call fail before any command runs.
        if (t != LUA_TSTRING && t != LUA_TNUMBER) {
          // Emptying args is what keeps the command from being sent: the test after the loop skips
          // the callback and the error text in reply is used instead.
          args.clear();
          reply = "-ERR Lua redis lib command arguments must be strings or integers\r\n";
          break;
        }
        size_t n;
        const char* p = lua_tolstring(L, i, &n);
        args.emplace_back(p, n);
      }
      // Once a rerun was asked for, no further command is issued, even if the script caught the
      // first raise with pcall and carries on. Reply then stays empty, and the rerun branch below
      // discards what is pushed for it.
      if (!args.empty() && !LuaHooks::Again()) reply = (*LuaHooks::Call())(args);
    }
    lua_settop(L, 0);
    // Asked after the callback has returned, as the callback itself may be what requested the
    // rerun through RunAgain.
    if (LuaHooks::Again()) again = true;
    size_t pos = 0;
    if (!PushReply(L, reply, &pos)) {
      lua_newtable(L);
      lua_pushstring(L, "ERR reply not understood");
      lua_setfield(L, -2, "err");
    }
    // Only a reply that starts with "-" raises. An error nested in an array, or a reply that
    // couldn't be parsed, comes back as a value even from redis.call.
    failed = raise && !reply.empty() && reply[0] == '-';
  }
  // The rerun applies to redis.pcall too, so it is handled before the raise flag matters. The
  // raised value is just the address of the tag; execute goes by the state's again flag and not by
  // this value.
  if (again) {
    lua_settop(L, 0);
    lua_pushlightuserdata(L, &kRunAgainTag);
    return lua_error(L);
  }
  if (failed) return lua_error(L);
  return 1;
}

int LuaCall(lua_State* L) { return RedisCall(L, true); }
int LuaPcall(lua_State* L) { return RedisCall(L, false); }

// redis.error_reply(text): {err = text}, "ERR " first when text names no
// error code (a single word), a leading "-" dropped.
int LuaErrorReply(lua_State* L) {
  if (lua_gettop(L) != 1 || lua_type(L, 1) != LUA_TSTRING)
    return luaL_error(L, "wrong number or type of arguments");
  size_t n;
  const char* p = lua_tolstring(L, 1, &n);
  std::string_view s(p, n);
  // The view points into the string at stack index 1, which stays there until the function
  // returns, so no copy is needed. "-oops" becomes "ERR oops", while "-MYERR bad thing" becomes
  // "MYERR bad thing".
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  bool coded = s.find(' ') != std::string_view::npos;
  lua_newtable(L);
  if (coded) {
    lua_pushlstring(L, s.data(), s.size());
  } else {
    lua_pushstring(L, "ERR ");
    lua_pushlstring(L, s.data(), s.size());
    lua_concat(L, 2);
  }
  lua_setfield(L, -2, "err");
  return 1;
}

int LuaStatusReply(lua_State* L) {
  if (lua_gettop(L) != 1 || lua_type(L, 1) != LUA_TSTRING)
    return luaL_error(L, "wrong number or type of arguments");
  lua_newtable(L);
  lua_pushvalue(L, 1);
  lua_setfield(L, -2, "ok");
  return 1;
}

int LuaSha1hex(lua_State* L) {
  if (lua_gettop(L) != 1) return luaL_error(L, "wrong number of arguments");
  size_t n;
  const char* p = lua_tolstring(L, 1, &n);
  // A plain array, so the std::string is already destroyed when lua_pushstring runs, which may
  // itself raise and jump past destructors. The 41 bytes are 40 hex digits and the terminating
  // zero.
  char hex[41];
  {
    std::string h = ScriptEngine::Sha1Hex(std::string_view(p ? p : "", p ? n : 0));
    std::memcpy(hex, h.data(), 41);
  }
  lua_pushstring(L, hex);
  return 1;
}

// redis.log(level, message ...): one line on standard error.
int LuaLog(lua_State* L) {
  int argc = lua_gettop(L);
  if (argc < 2) return luaL_error(L, "redis.log() requires two arguments or more.");
  if (!lua_isnumber(L, 1)) return luaL_error(L, "First argument must be a number (log level).");
  {
    std::string msg;
    for (int i = 2; i <= argc; i++) {
      size_t n;
      const char* p = lua_tolstring(L, i, &n);
      // Tables, booleans and nil have no text form in lua_tolstring and are left out of the line;
      // numbers and strings are joined by one space.
      if (!p) continue;
      if (!msg.empty()) msg += ' ';
      msg.append(p, n);
    }
    Logf("Lua script: {}", msg);
  }
  return 0;
}

// Finds the script's line where an error arose, for the error text.
int ErrorHandler(lua_State* L) {
  lua_Debug ar;
  t_error_line = 0;
  // Walks from the innermost call outwards and stops at the first frame of user code. An error
  // raised inside a C function such as redis.call is thus put down to the script line that called
  // it. With no such frame the line stays 0.
  for (int level = 0; lua_getstack(L, level, &ar); level++) {
    lua_getinfo(L, "Sl", &ar);
    if (std::strcmp(ar.source, kChunkName) == 0 || std::strcmp(ar.source, kFunctionChunk) == 0) {
      t_error_line = ar.currentline;
      break;
    }
  }
  return 1;  // the error object, as it is
}

// ------------------------------------------------------- functions ---

bool ValidName(std::string_view s) {
  // Used for library names and function names alike: "my_lib1" passes, while "my-lib" and the
  // empty name don't.
  if (s.empty()) return false;
  for (char ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return false;
  return true;
}

// Raises the text as given. luaL_error would put the source position in front of it, and the reply
// would then carry that as well.
int RaiseText(lua_State* L, const char* text) {
  lua_pushstring(L, text);
  return lua_error(L);
}

// redis.register_function(name, callback) or
// redis.register_function{function_name=, callback=, flags=, description=}:
// appends {name, callback, flags, description} to the registry's loading
// list, while a library loads.
int LuaRegisterFunction(lua_State* L) {
  int argc = lua_gettop(L);
  if (argc < 1 || argc > 2) return RaiseText(L, "wrong number of arguments to redis.register_function");
  lua_newtable(L);  // the record, at argc + 1
  // An absolute index, since the pushes below keep shifting the negative ones.
  int rec = argc + 1;
  if (argc == 2) {
    if (!lua_isstring(L, 1)) return RaiseText(L, "first argument to redis.register_function must be a string");
    if (!lua_isfunction(L, 2))
      return RaiseText(L, "second argument to redis.register_function must be a function");
    lua_pushvalue(L, 1);
    lua_setfield(L, rec, "name");
    lua_pushvalue(L, 2);
    lua_setfield(L, rec, "callback");
  } else {
    if (!lua_istable(L, 1))
      return RaiseText(L,
                       "calling redis.register_function with a single argument is only applicable to "
                       "Lua table (representing named arguments).");
    // lua_next needs the previous key on top of the stack for each step. Each branch therefore
    // copies the value before storing it, and the pop at the end of the loop removes the value
    // alone.
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
      // key at -2, value at -1
      if (lua_type(L, -2) != LUA_TSTRING) return RaiseText(L, "named argument key given to redis.register_function is not a string");
      // Reached only for keys that are strings already. lua_tostring would change a number key in
      // place, and lua_next could then no longer find its position.
      std::string_view k = lua_tostring(L, -2);
      if (k == "function_name") {
        if (!lua_isstring(L, -1))
          return RaiseText(L, "function_name argument given to redis.register_function must be a string");
        lua_pushvalue(L, -1);
        lua_setfield(L, rec, "name");
      } else if (k == "callback") {
        if (!lua_isfunction(L, -1))
          return RaiseText(L, "callback argument given to redis.register_function must be a function");
        lua_pushvalue(L, -1);
        lua_setfield(L, rec, "callback");
      } else if (k == "description") {
        if (!lua_isstring(L, -1))
          return RaiseText(L, "description argument given to redis.register_function must be a string");
        lua_pushvalue(L, -1);
        lua_setfield(L, rec, "description");
      } else if (k == "flags") {
        if (!lua_istable(L, -1))
          return RaiseText(L, "flags argument to redis.register_function must be a table representing function flags");
        // Flags are checked one by one up to the table's length, and a single unknown or
        // non-string entry refuses the registration. The table itself is then stored, not a copy
        // of its entries.
        int n = static_cast<int>(lua_objlen(L, -1));
        for (int i = 1; i <= n; i++) {
          lua_rawgeti(L, -1, i);
          const char* f = lua_isstring(L, -1) ? lua_tostring(L, -1) : nullptr;
          std::string_view fv = f ? f : "";
          bool known = fv == "no-writes" || fv == "allow-oom" || fv == "allow-stale" ||
                       fv == "no-cluster" || fv == "allow-cross-slot-keys";
          lua_pop(L, 1);
          if (!known) return RaiseText(L, "unknown flag given");
        }
        lua_pushvalue(L, -1);
        lua_setfield(L, rec, "flags");
      } else {
        return RaiseText(L, "unknown argument given to redis.register_function");
      }
      lua_pop(L, 1);
    }
    // Both lookups leave a value on the stack, hence the pop of two. The two-argument form skips
    // this, since its checks have already guaranteed a name and a callback.
    lua_getfield(L, rec, "name");
    bool named = !lua_isnil(L, -1);
    lua_getfield(L, rec, "callback");
    bool callback = !lua_isnil(L, -1);
    lua_pop(L, 2);
    if (!named) return RaiseText(L, "redis.register_function must get a function name argument");
    if (!callback) return RaiseText(L, "redis.register_function must get a callback argument");
  }
  lua_getfield(L, rec, "name");
  bool valid = ValidName(lua_tostring(L, -1));
  lua_pop(L, 1);
  if (!valid)
    return RaiseText(L,
                     "Library names can only contain letters, numbers, or underscores(_) and must be at "
                     "least one character long");
  // The list exists only during RunLibrary. A callback that kept register_function in a local
  // variable and calls it later finds nil here and gets the error.
  lua_getfield(L, LUA_REGISTRYINDEX, kLoadingKey);
  if (!lua_istable(L, -1)) return RaiseText(L, "redis.register_function can only be called on FUNCTION LOAD command");
  lua_pushvalue(L, rec);
  // Appends: the list is at -2 under the copied record, and its length plus one is the next free
  // slot. With two functions registered, the third goes to index 3.
  lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
  return 0;
}

// Runs a library's chunk (the argument) in an environment of its own that
// reads through to the script globals, with a redis table that only
// registers and logs while the code runs; the callbacks keep the
// environment, where redis then reads through to the full table.
constexpr const char* kLibraryRunner = R"(
local register_function, log, chunk = ...
local env = setmetatable({}, {__index = _G,
  __newindex = function() error('Attempt to modify a readonly table', 2) end})
local r = setmetatable({register_function = register_function, log = log, LOG_DEBUG = 0,
  LOG_VERBOSE = 1, LOG_NOTICE = 2, LOG_WARNING = 3},
  {__index = function(t, k)
    error("Script attempted to access nonexistent global variable '" .. tostring(k) .. "'", 2)
  end})
rawset(env, 'redis', r)
setfenv(chunk, env)
chunk()
rawset(env, 'redis', nil)
)";

// Runs a library's code in L. On success the registered functions are in
// *infos and a table of their callbacks (name -> callback) is left at the
// top of the stack; else *error has the reply text and the stack is as it
// was.
bool RunLibrary(lua_State* L, std::string_view code, std::vector<ScriptEngine::FunctionInfo>* infos,
                std::string* error) {
  // The height to return to on failure. syncFunctions depends on it, as it keeps its own table
  // below while libraries load one after another.
  int base = lua_gettop(L);
  // The text is built from the Lua stack before the call, so the message is copied by the time the
  // stack is cut back. Clearing the loading key here ends registration on each failure path.
  auto fail = [&](std::string text) {
    *error = OneLine(std::move(text));
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kLoadingKey);
    lua_settop(L, base);
    return false;
  };
  if (luaL_loadbuffer(L, kLibraryRunner, std::strlen(kLibraryRunner), "=library") != 0)
    return fail(std::string("ERR ") + lua_tostring(L, -1));
  // The runner, these two functions and the chunk compiled below lie on the stack in that order,
  // which makes the last three the arguments it unpacks from "...".
  lua_pushcfunction(L, LuaRegisterFunction);
  lua_pushcfunction(L, LuaLog);
  // The "#!" line is left out, its line end kept so that lines count as
  // in the code.
  std::string_view body = code.substr(std::min(code.find('\n'), code.size()));
  // This only compiles the code, so syntax errors are reported apart from errors raised while it
  // runs.
  if (luaL_loadbuffer(L, body.data(), body.size(), kFunctionChunk) != 0)
    return fail(std::string("ERR Error compiling function: ") +
                (lua_tostring(L, -1) ? lua_tostring(L, -1) : ""));
  // A fresh list for each library, put in place just before its code runs, so records of different
  // libraries can't mix.
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kLoadingKey);
  if (lua_pcall(L, 3, 0, 0) != 0) {
    std::string msg;
    // A raised table gives its err text unchanged, and a plain string gets "ERR " first. An
    // unknown flag thus ends as "ERR Error registering functions: ERR unknown flag given".
    if (lua_istable(L, -1)) {
      lua_getfield(L, -1, "err");
      msg = lua_isstring(L, -1) ? lua_tostring(L, -1) : "unknown error";
      lua_pop(L, 1);
    } else {
      msg = std::string("ERR ") + (lua_isstring(L, -1) ? lua_tostring(L, -1) : "unknown error");
    }
    return fail("ERR Error registering functions: " + msg);
  }
  lua_getfield(L, LUA_REGISTRYINDEX, kLoadingKey);
  int list = lua_gettop(L);
  lua_newtable(L);
  int out = lua_gettop(L);
  infos->clear();
  int n = static_cast<int>(lua_objlen(L, list));
  // Records are read in the order of registration, so infos keeps that order, while the callbacks
  // table is keyed by name and has none.
  for (int i = 1; i <= n; i++) {
    lua_rawgeti(L, list, i);
    int rec = lua_gettop(L);
    ScriptEngine::FunctionInfo info;
    lua_getfield(L, rec, "name");
    info.name = lua_tostring(L, -1);
    lua_pop(L, 1);
    // Has to come before the callback is stored, since a second function of the same name would
    // silently take the first one's place in the table.
    for (const auto& other : *infos)
      if (other.name == info.name) return fail("ERR Error registering functions: ERR Function already exists in the library");
    lua_getfield(L, rec, "description");
    if (lua_isstring(L, -1)) {
      info.has_description = true;
      info.description = lua_tostring(L, -1);
    }
    lua_pop(L, 1);
    lua_getfield(L, rec, "flags");
    if (lua_istable(L, -1)) {
      int m = static_cast<int>(lua_objlen(L, -1));
      for (int j = 1; j <= m; j++) {
        lua_rawgeti(L, -1, j);
        info.flags.emplace_back(lua_tostring(L, -1));
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
    lua_getfield(L, rec, "callback");
    lua_setfield(L, out, info.name.c_str());
    lua_pop(L, 1);  // rec
    infos->push_back(std::move(info));
  }
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kLoadingKey);
  // Takes the list out from under the callbacks table, which moves down to base + 1 as the only
  // value left for the caller.
  lua_remove(L, list);
  // A library that registers nothing is refused. The failure path cuts the stack back, which drops
  // the empty callbacks table too.
  if (infos->empty()) return fail("ERR No functions registered");
  return true;
}

// Reading an unknown global raises instead of giving nil, so a misspelt name is noticed at once.
// Level 2 in error() puts the blame on the line that used the name, not on this handler.
constexpr const char* kProtectGlobals = R"(
local mt = {}
mt.__index = function(t, k)
  error("Script attempted to access nonexistent global variable '" .. tostring(k) .. "'", 2)
end
mt.__newindex = function(t, k, v)
  error("Attempt to modify a readonly table", 2)
end
setmetatable(_G, mt)
)";

}  // namespace

// Gives lowercase hex, high half of each byte first, so the byte 0x0a becomes "0a". SHA-1 has 20
// bytes, hence 40 characters, and the script cache uses them as keys.
std::string ScriptEngine::Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

namespace {
// A new interpreter with the libraries and the redis table, globals made
// read-only.
lua_State* NewLuaState() {
  lua_State* L = luaL_newstate();
  // Base, table, string, math; no io, os, package or file loading.
  const luaL_Reg libs[] = {{"", luaopen_base},       {LUA_TABLIBNAME, luaopen_table},
                           {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},
                           {"cjson", luaopen_cjson}, {"bit", luaopen_bit}};
  for (const auto& lib : libs) {
    lua_pushcfunction(L, lib.func);
    lua_pushstring(L, lib.name);
    lua_call(L, 1, 0);
  }
  // cjson registers itself as a global only through require.
  lua_getglobal(L, "cjson");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    luaopen_cjson(L);
    lua_setglobal(L, "cjson");
  } else {
    lua_pop(L, 1);
  }
  OpenStructLibrary(L);
  OpenCmsgpackLibrary(L);
  // Setting a global to nil removes it. These come with the base library and would let scripts
  // read files or write to the server's standard output.
  for (const char* name : {"loadfile", "dofile", "print"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_newtable(L);
  const luaL_Reg redis[] = {{"call", LuaCall},           {"pcall", LuaPcall},
                            {"error_reply", LuaErrorReply}, {"status_reply", LuaStatusReply},
                            {"sha1hex", LuaSha1hex},     {"log", LuaLog}};
  for (const auto& f : redis) {
    lua_pushcfunction(L, f.func);
    lua_setfield(L, -2, f.name);
  }
  const std::pair<const char*, int> levels[] = {
      {"LOG_DEBUG", 0}, {"LOG_VERBOSE", 1}, {"LOG_NOTICE", 2}, {"LOG_WARNING", 3}};
  for (const auto& [name, v] : levels) {
    lua_pushnumber(L, v);
    lua_setfield(L, -2, name);
  }
  lua_setglobal(L, "redis");
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kScriptsKey);
  // Goes last: from here on, adding a global the usual way raises an error, so everything the
  // interpreter offers must be in place by now. SetArgs gets round this with a raw write.
  if (luaL_dostring(L, kProtectGlobals) != 0) lua_pop(L, 1);
  return L;
}

// Source of engine ids. Threads find their state by id rather than by the engine's address, which
// a later engine could be given again.
std::atomic<uint64_t> g_engine_ids{1};

// This thread's states, by engine id (a thread may serve several servers
// in a test process; ids are never reused).
struct ThreadStates {
  absl::InlinedVector<std::pair<uint64_t, ScriptState*>, 2> by_engine;
};
thread_local ThreadStates t_states;
}  // namespace

ScriptEngine::ScriptEngine() : id_(g_engine_ids.fetch_add(1)) {}

ScriptEngine::~ScriptEngine() = default;

// Gives the calling thread's own state and creates it on first use. The engine owns it through
// states_, while the thread keeps a raw pointer for quick lookup without a lock.
ScriptState& ScriptEngine::threadState() {
  for (auto& [id, st] : t_states.by_engine)
    if (id == id_) return *st;
  auto st = std::make_unique<ScriptState>();
  st->L = NewLuaState();
  st->engine = this;
  ScriptState* raw = st.get();
  {
    // The lock is for Kill and the other methods that walk states_ from different threads.
    // Building the interpreter above is done outside it, so that they needn't wait.
    std::lock_guard lk(states_mu_);
    states_.push_back(std::move(st));
  }
  t_states.by_engine.emplace_back(id_, raw);
  return *raw;
}

bool ScriptEngine::compile(ScriptState& st, const std::string& sha, std::string_view body,
                           std::string* error) {
  uint64_t gen = generation_.load(std::memory_order_acquire);
  // The flushing thread only raises the counter, as it may not touch another thread's interpreter.
  // Each thread drops its own chunks here, when it next compiles something.
  if (st.generation != gen) {
    // SCRIPT FLUSH ran since: this interpreter forgets its scripts too.
    st.compiled.clear();
    lua_newtable(st.L);
    lua_setfield(st.L, LUA_REGISTRYINDEX, kScriptsKey);
    lua_gc(st.L, LUA_GCCOLLECT, 0);
    st.generation = gen;
  }
  if (st.compiled.contains(sha)) return true;
  if (luaL_loadbuffer(st.L, body.data(), body.size(), kChunkName) != 0) {
    if (error)
      *error = std::string("ERR Error compiling script (new function): ") +
               OneLine(lua_tostring(st.L, -1) ? lua_tostring(st.L, -1) : "");
    lua_pop(st.L, 1);
    return false;
  }
  // The chunk is on top of the stack. The script table is fetched and slipped under it, so that
  // lua_setfield can store the chunk under its hash and pop it.
  lua_getfield(st.L, LUA_REGISTRYINDEX, kScriptsKey);
  lua_insert(st.L, -2);
  lua_setfield(st.L, -2, sha.c_str());
  lua_pop(st.L, 1);
  st.compiled.insert(sha);
  return true;
}

bool ScriptEngine::Load(std::string_view body, std::string* sha, std::string* error) {
  *sha = Sha1Hex(body);
  ScriptState& st = threadState();
  // Compiling comes before storing, so a body with a syntax error never enters the shared cache.
  // Only this thread's interpreter has the chunk now; others compile it from bodies_ when they
  // first run it.
  if (!compile(st, *sha, body, error)) return false;
  std::lock_guard lk(cache_mu_);
  bodies_.try_emplace(*sha, body);
  return true;
}

bool ScriptEngine::Exists(std::string_view sha) {
  std::lock_guard lk(cache_mu_);
  return bodies_.contains(absl::string_view(sha.data(), sha.size()));
}

void ScriptEngine::Flush() {
  std::lock_guard lk(cache_mu_);
  bodies_.clear();
  // Raised under the same lock that clears the bodies. Run compares it on each call, so chunks
  // compiled earlier stop being used even though they still sit in the interpreters.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Stops scripts, or functions when functions is true. It only sets a flag; the script ends when
// its own hook next sees it, so kKilled doesn't mean that it has stopped already.
ScriptEngine::KillResult ScriptEngine::Kill(bool functions) {
  std::lock_guard lk(states_mu_);
  // The scripts past their time if there are any, else every running one.
  bool any_busy = false, any_running = false;
  for (auto& st : states_) {
    if (!st->running.load(std::memory_order_acquire)) continue;
    any_running = true;
    if (st->busy.load(std::memory_order_acquire)) any_busy = true;
  }
  if (!any_running) return KillResult::kNotBusy;
  // With one script past its limit and another just started, only the first is a target. If none
  // is past it, all running ones are.
  auto target = [&](ScriptState& st) {
    return st.running.load(std::memory_order_acquire) &&
           (!any_busy || st.busy.load(std::memory_order_acquire));
  };
  bool mine = false, other = false;
  for (auto& st : states_) {
    if (!target(*st)) continue;
    (st->function.load(std::memory_order_acquire) == functions ? mine : other) = true;
  }
  // kOtherKind says that something is overdue, but of the kind not asked for, for example a
  // function when scripts were to be killed.
  if (!mine) return other && any_busy ? KillResult::kOtherKind : KillResult::kNotBusy;
  auto kind_target = [&](ScriptState& st) {
    return target(st) && st.function.load(std::memory_order_acquire) == functions;
  };
  // All targets are checked before the first flag is set, so one that has written keeps the others
  // from being flagged too.
  for (auto& st : states_)
    if (kind_target(*st) && st->wrote.load(std::memory_order_relaxed)) return KillResult::kUnkillable;
  for (auto& st : states_)
    if (kind_target(*st)) st->kill.store(true, std::memory_order_release);
  return KillResult::kKilled;
}

bool ScriptEngine::busyWithFunction() {
  std::lock_guard lk(states_mu_);
  for (auto& st : states_)
    if (st->busy.load(std::memory_order_acquire) && st->function.load(std::memory_order_acquire)) return true;
  return false;
}

bool ScriptEngine::RunningFunction(std::string* name, std::vector<std::string>* command,
                                   int64_t* duration_ms) {
  std::lock_guard lk(states_mu_);
  for (auto& st : states_) {
    if (!st->running.load(std::memory_order_acquire) || !st->function.load(std::memory_order_acquire))
      continue;
    // Taken inside states_mu_, so code holding info_mu must not go on to take states_mu_.
    // RunFunction holds info_mu alone while it replaces the two fields.
    std::lock_guard il(st->info_mu);
    *name = st->fn_name;
    *command = st->fn_command;
    *duration_ms = NowMs() - st->started_ms;
    return true;
  }
  return false;
}

// Goes by the thread-local state, so it has to be called on the thread that runs the script, and
// does nothing when none is running there.
void ScriptEngine::noteWrite() {
  if (t_state) t_state->wrote.store(true, std::memory_order_relaxed);
}

// Meant for the command callback during a script. Nothing stops at this point: RedisCall sees the
// flag when the callback returns and raises, and execute then answers kAgain.
void ScriptEngine::RunAgain() {
  if (t_state) t_state->again = true;
}

namespace {
void SetArgs(lua_State* L, const char* name, std::span<const std::string_view> values) {
  lua_pushstring(L, name);
  lua_createtable(L, static_cast<int>(values.size()), 0);
  for (size_t i = 0; i < values.size(); i++) {
    lua_pushlstring(L, values[i].data(), values[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  // A raw write skips the __newindex handler that refuses new globals. Without it the first KEYS
  // or ARGV would raise, and outside a protected call at that.
  lua_rawset(L, LUA_GLOBALSINDEX);
}
}  // namespace

ScriptEngine::RunResult ScriptEngine::Run(std::string_view sha,
                                          std::span<const std::string_view> keys,
                                          std::span<const std::string_view> argv,
                                          const ScriptCall& call, std::string& out,
                                          int64_t* started_ms) {
  ScriptState& st = threadState();
  lua_State* L = st.L;
  const absl::string_view key(sha.data(), sha.size());
  // The common case needs no lock: the chunk is compiled here and nothing was flushed since.
  // Otherwise the body is copied under the lock and compiled after it is released.
  if (st.generation != generation_.load(std::memory_order_acquire) || !st.compiled.contains(key)) {
    std::string name(sha), body;
    {
      std::lock_guard lk(cache_mu_);
      auto it = bodies_.find(name);
      if (it == bodies_.end()) return RunResult::kNoScript;
      body = it->second;
    }
    if (!compile(st, name, body, nullptr)) return RunResult::kNoScript;
  }
  lua_settop(L, 0);
  // Must be at index 1, where execute tells lua_pcall to look for the handler. The chunk then
  // follows at index 2, once the script table has been removed from between them.
  lua_pushcfunction(L, ErrorHandler);
  lua_getfield(L, LUA_REGISTRYINDEX, kScriptsKey);
  lua_pushlstring(L, sha.data(), sha.size());
  lua_rawget(L, -2);
  lua_remove(L, -2);
  SetArgs(L, "KEYS", keys);
  SetArgs(L, "ARGV", argv);
  st.function.store(false, std::memory_order_release);
  return execute(st, 0, sha, kChunkName, call, out, started_ms);
}

// Expects the handler at stack index 1, then the callable and its nargs arguments. Leaves the
// stack empty and the state idle whatever the outcome. On kAgain nothing has been added to out.
ScriptEngine::RunResult ScriptEngine::execute(ScriptState& st, int nargs, std::string_view label,
                                              const char* chunk, const ScriptCall& call,
                                              std::string& out, int64_t* started_ms) {
  lua_State* L = st.L;
  st.call = &call;
  // Remembered and put back afterwards, so a run started on this thread within another one gives
  // the outer script its state back.
  ScriptState* outer = t_state;
  t_state = &st;
  // Zero means a first attempt. On a rerun the caller passes the same variable again and the clock
  // goes on, so repeated attempts can't put off the time limit.
  if (*started_ms == 0) *started_ms = NowMs();
  st.started_ms = *started_ms;
  st.again = false;
  st.kill.store(false);
  st.wrote.store(false);
  // Set after the flags of the previous run are cleared, because Kill picks its targets by
  // running. Clearing kill later than this could lose a request.
  st.running.store(true, std::memory_order_release);
  lua_sethook(L, LuaHooks::Hook, LUA_MASKCOUNT, 10000);
  int rc = lua_pcall(L, nargs, 1, 1);
  lua_sethook(L, nullptr, 0, 0);
  st.running.store(false, std::memory_order_release);
  // exchange tells whether the hook had marked this run, so busy_ goes down exactly when it went
  // up.
  if (st.busy.exchange(false, std::memory_order_acq_rel))
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  st.kill.store(false);
  t_state = outer;
  st.call = nullptr;
  // Checked before rc, since a script may have caught the raise and returned normally. Its result
  // is dropped in that case too.
  if (st.again) {
    st.again = false;
    lua_settop(L, 0);
    return RunResult::kAgain;
  }
  if (rc == 0) {
    AppendLuaValue(L, out);
  } else {
    std::string msg;
    if (lua_istable(L, -1)) {
      lua_getfield(L, -1, "err");
      if (lua_isstring(L, -1)) msg = lua_tostring(L, -1);
      lua_pop(L, 1);
    } else if (lua_isstring(L, -1)) {
      msg = std::string("ERR ") + lua_tostring(L, -1);
    }
    if (msg.empty()) msg = "ERR unknown error";
    msg += " script: " + std::string(label) + ", on " + chunk + ":" + std::to_string(t_error_line) + ".";
    AppendError(out, OneLine(msg));
  }
  lua_settop(L, 0);
  return RunResult::kDone;
}

// ------------------------------------------------------- functions ---

namespace {
// The "#!lua name=lib" line of a library: its name, or the error text.
bool ParseLibraryHeader(std::string_view code, std::string* name, std::string* error) {
  // For "#!lua name=mylib" and a line end, the line after "#!" is "lua name=mylib", and parts
  // holds "lua" and "name=mylib". The first part names the engine and the rest must be name=.
  // *name may be set even when a later check fails.
  if (!code.starts_with("#!")) {
    *error = "ERR Missing library metadata";
    return false;
  }
  size_t nl = code.find('\n');
  // A header without a line end is refused, since no code could follow it.
  if (nl == std::string_view::npos) {
    *error = "ERR Invalid library metadata";
    return false;
  }
  std::string_view line = code.substr(2, nl - 2);
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
    if (j > i) parts.push_back(line.substr(i, j - i));
    i = j;
  }
  if (parts.empty()) {
    *error = "ERR Invalid library metadata";
    return false;
  }
  bool named = false;
  for (size_t i = 1; i < parts.size(); i++) {
    if (parts[i].starts_with("name=")) {
      if (named) {
        *error = "ERR Invalid metadata value, name argument was given multiple times";
        return false;
      }
      named = true;
      *name = std::string(parts[i].substr(5));
    } else {
      *error = "ERR Invalid metadata value given: " + std::string(parts[i]);
      return false;
    }
  }
  if (!named) {
    *error = "ERR Library name was not given";
    return false;
  }
  std::string engine(parts[0]);
  // Only a lowered copy is compared, so "LUA" is accepted too, while the error text shows the
  // engine as it was written.
  for (char& ch : engine) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (engine != "lua") {
    *error = "ERR Engine '" + std::string(parts[0]) + "' not found";
    return false;
  }
  if (!ValidName(*name)) {
    *error =
        "ERR Library names can only contain letters, numbers, or underscores(_) and must be at least "
        "one character long";
    return false;
  }
  return true;
}
}  // namespace

bool ScriptEngine::LoadLibrary(std::string_view code, bool replace, std::string* name, std::string* error) {
  if (!ParseLibraryHeader(code, name, error)) return false;
  {
    // An early look that spares running the code of a library that would be refused anyway. The
    // lock isn't held while Lua runs, as that may take long and other threads need the cache.
    std::lock_guard lk(cache_mu_);
    for (const auto& lib : libraries_)
      if (lib.name == *name && !replace) {
        *error = "ERR Library '" + *name + "' already exists";
        return false;
      }
  }
  ScriptState& st = threadState();
  Library lib{*name, std::string(code), {}};
  if (!RunLibrary(st.L, code, &lib.functions, error)) return false;
  // The run served to check the code and collect the function list; its callbacks are thrown away.
  // Each thread, this one included, builds its own in syncFunctions.
  lua_pop(st.L, 1);
  std::lock_guard lk(cache_mu_);
  // Function names must be unique across libraries, because all callbacks end up in one table
  // keyed by name. The library being replaced is skipped, since its functions are about to go.
  for (const auto& other : libraries_) {
    if (other.name == *name) continue;
    for (const auto& f : lib.functions)
      for (const auto& g : other.functions)
        if (f.name == g.name) {
          *error = "ERR Function " + f.name + " already exists";
          return false;
        }
  }
  bool replaced = false;
  for (auto& other : libraries_)
    if (other.name == *name) {
      // The name is the same, so the sorted order holds without sorting again.
      other = std::move(lib);
      replaced = true;
      break;
    }
  if (!replaced) {
    libraries_.push_back(std::move(lib));
    std::sort(libraries_.begin(), libraries_.end(),
              [](const Library& x, const Library& y) { return x.name < y.name; });
  }
  // Raised under the lock together with the change to the list, which lets syncFunctions read a
  // list and a counter that belong together.
  fn_generation_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool ScriptEngine::DeleteLibrary(std::string_view name) {
  std::lock_guard lk(cache_mu_);
  for (auto it = libraries_.begin(); it != libraries_.end(); ++it)
    if (it->name == name) {
      libraries_.erase(it);
      fn_generation_.fetch_add(1, std::memory_order_acq_rel);
      return true;
    }
  return false;
}

void ScriptEngine::FlushLibraries() {
  std::lock_guard lk(cache_mu_);
  libraries_.clear();
  fn_generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Returns a copy, so the caller can go through it without the lock while other threads change the
// list.
std::vector<ScriptEngine::Library> ScriptEngine::Libraries() {
  std::lock_guard lk(cache_mu_);
  return libraries_;
}

// Takes the list as it is, without running or checking any code. Each library must therefore come
// with its functions filled in, as FindFunction reads those, and in the order wanted.
void ScriptEngine::SetLibraries(std::vector<Library> libs) {
  std::lock_guard lk(cache_mu_);
  libraries_ = std::move(libs);
  fn_generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Letter case is ignored, so "MyFunc" finds "myfunc". registered returns the spelling used at
// registration, which matters because RunFunction looks up its name exactly.
bool ScriptEngine::FindFunction(std::string_view name, std::vector<std::string>* flags,
                                std::string* registered) {
  auto same = [](std::string_view x, std::string_view y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); i++)
      if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i])))
        return false;
    return true;
  };
  std::lock_guard lk(cache_mu_);
  for (const auto& lib : libraries_)
    for (const auto& f : lib.functions)
      if (same(f.name, name)) {
        *flags = f.flags;
        *registered = f.name;
        return true;
      }
  return false;
}

// Loads the libraries again into st when they changed since it last did.
void ScriptEngine::syncFunctions(ScriptState& st) {
  uint64_t gen = fn_generation_.load(std::memory_order_acquire);
  if (st.fn_generation == gen) return;
  std::vector<Library> libs;
  {
    std::lock_guard lk(cache_mu_);
    libs = libraries_;
    // Read again under the lock to match the copied list. If the counter was 5 above and a library
    // came in before the copy, this gives 6, and the next call won't load the same list a second
    // time.
    gen = fn_generation_.load(std::memory_order_acquire);
  }
  lua_State* L = st.L;
  lua_newtable(L);
  int all = lua_gettop(L);
  for (const auto& lib : libs) {
    std::vector<FunctionInfo> infos;
    std::string error;
    if (!RunLibrary(L, lib.code, &infos, &error)) {
      // One failing library doesn't hold up the others. Its functions are simply absent from the
      // new table, so RunFunction answers kNoScript for them.
      Logf("library {} did not load again: {}", lib.name, error);
      continue;
    }
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      // Turns key, value into key, key, value. lua_settable takes the upper two, and the remaining
      // key is what lua_next needs to go on.
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_settable(L, all);
    }
    lua_pop(L, 1);
  }
  // Replaces the whole table instead of adding to the old one, so functions of deleted libraries
  // disappear. The collection that follows frees them and their environments.
  lua_setfield(L, LUA_REGISTRYINDEX, kFunctionsKey);
  lua_gc(L, LUA_GCCOLLECT, 0);
  st.fn_generation = gen;
}

ScriptEngine::RunResult ScriptEngine::RunFunction(std::string_view name,
                                                  std::span<const std::string_view> keys,
                                                  std::span<const std::string_view> argv,
                                                  const ScriptCall& call, std::string& out,
                                                  int64_t* started_ms,
                                                  std::span<const std::string_view> command) {
  ScriptState& st = threadState();
  // Must come before the lookup, and before the stack is set up for the call, because loading
  // libraries uses the same stack.
  syncFunctions(st);
  {
    // Written before running is set, so RunningFunction doesn't pair this run with the previous
    // one's name. The strings are copied, as other threads may read them at any point of the run.
    std::lock_guard il(st.info_mu);
    st.fn_name = std::string(name);
    st.fn_command.assign(command.begin(), command.end());
  }
  st.function.store(true, std::memory_order_release);
  lua_State* L = st.L;
  lua_settop(L, 0);
  lua_pushcfunction(L, ErrorHandler);
  lua_getfield(L, LUA_REGISTRYINDEX, kFunctionsKey);
  lua_pushlstring(L, name.data(), name.size());
  lua_rawget(L, -2);
  lua_remove(L, -2);
  if (!lua_isfunction(L, -1)) {
    lua_settop(L, 0);
    return RunResult::kNoScript;
  }
  // A function gets its keys and arguments as two table parameters, in this order, where a script
  // finds them in the globals KEYS and ARGV. This is why execute is told of 2 arguments here and 0
  // in Run.
  for (auto values : {keys, argv}) {
    lua_createtable(L, static_cast<int>(values.size()), 0);
    for (size_t i = 0; i < values.size(); i++) {
      lua_pushlstring(L, values[i].data(), values[i].size());
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
  }
  return execute(st, 2, name, kFunctionChunk, call, out, started_ms);
}

}  // namespace vorn::redisserver
