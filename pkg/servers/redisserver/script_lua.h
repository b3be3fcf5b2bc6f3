// The Lua 5.1 interpreters scripts run in: one state per thread that runs
// scripts (so scripts on different connection loops run side by side),
// each with the libraries redis-server gives scripts (base without file
// access, table, string, math, cjson, bit) and the redis table (call,
// pcall, error_reply, status_reply, sha1hex, log); the script cache shared
// by all of them, the conversion of replies both ways, and the time limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

struct lua_State;

namespace vorn::redisserver {

// Runs one command for a script and returns its RESP2 reply; the error
// text instead (without "-") when the script may not run it.
using ScriptCall = std::function<std::string(const std::vector<std::string>& args)>;

inline constexpr int64_t kScriptTimeLimitMs = 5000;  // redis-server's lua-time-limit

struct ScriptState;  // one thread's interpreter (script_lua.cpp)

class ScriptEngine {
 public:
  ScriptEngine();
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  static std::string Sha1Hex(std::string_view data);

  // Compiles body into the cache under its SHA1 (*sha); false with the
  // error reply text in *error.
  bool Load(std::string_view body, std::string* sha, std::string* error);
  bool Exists(std::string_view sha);
  void Flush();

  enum class RunResult {
    kDone,      // the reply is in out
    kNoScript,  // sha is not cached
    kAgain,     // call asked for the script to run again (RunAgain)
  };
  // Runs the cached script sha with KEYS and ARGV on this thread's
  // interpreter, calling call for each redis.call/pcall, and appends its
  // reply (RESP2) to out. The caller holds whatever the script's commands
  // need. *started_ms is when the script's time began; 0: now (it is set).
  RunResult Run(std::string_view sha, std::span<const std::string_view> keys,
                std::span<const std::string_view> argv, const ScriptCall& call,
                std::string& out, int64_t* started_ms);
  // Called from inside call: the script stops at once (a Lua pcall in it
  // cannot catch this), nothing of what it did is answered, and Run
  // returns kAgain. Only for a script that has changed nothing.
  void RunAgain();

  // ---- functions: libraries of named functions (FUNCTION, FCALL) ----
  struct FunctionInfo {
    std::string name;
    std::string description;  // "" with has_description false: none given
    bool has_description = false;
    std::vector<std::string> flags;  // as given: "no-writes", ...
  };
  struct Library {
    std::string name;
    std::string code;
    std::vector<FunctionInfo> functions;
  };
  // FUNCTION LOAD: checks the "#!lua name=lib" line, runs the code once to
  // learn what it registers and keeps the library (replacing one of the
  // same name when replace); false with the error reply text in *error.
  bool LoadLibrary(std::string_view code, bool replace, std::string* name, std::string* error);
  bool DeleteLibrary(std::string_view name);
  void FlushLibraries();
  // Every library, by name.
  std::vector<Library> Libraries();
  // Puts libs (from Libraries) back in place of all (FUNCTION RESTORE
  // undoing what it did).
  void SetLibraries(std::vector<Library> libs);
  // The flags of function name (in any case) and the name as registered;
  // false when no library registers it.
  bool FindFunction(std::string_view name, std::vector<std::string>* flags, std::string* registered);
  // Runs function name with its keys and arguments, as Run runs a script.
  // command is the FCALL request, for FUNCTION STATS.
  RunResult RunFunction(std::string_view name, std::span<const std::string_view> keys,
                        std::span<const std::string_view> argv, const ScriptCall& call,
                        std::string& out, int64_t* started_ms,
                        std::span<const std::string_view> command = {});

  // Past the time limit: other clients are answered BUSY.
  bool busy() const { return busy_.load(std::memory_order_acquire) > 0; }
  // True when the scripts past their time limit include a function (the
  // BUSY reply then names FUNCTION KILL).
  bool busyWithFunction();
  // SCRIPT KILL (functions false) or FUNCTION KILL (true): kNotBusy when
  // no script of that kind runs, kOtherKind when the one past its time is
  // of the other kind. A script that wrote already cannot be killed
  // (UNKILLABLE), as in redis-server.
  enum class KillResult { kKilled, kNotBusy, kUnkillable, kOtherKind };
  KillResult Kill(bool functions = false);
  // The function running now (FUNCTION STATS): its name, the command that
  // called it and how long it has run; false when none runs.
  bool RunningFunction(std::string* name, std::vector<std::string>* command, int64_t* duration_ms);
  // Marks that the script running on this thread has written.
  void noteWrite();

 private:
  friend struct LuaHooks;
  ScriptState& threadState();
  bool compile(ScriptState& st, const std::string& sha, std::string_view body,
               std::string* error);
  void syncFunctions(ScriptState& st);
  RunResult execute(ScriptState& st, int nargs, std::string_view label, const char* chunk,
                    const ScriptCall& call, std::string& out, int64_t* started_ms);

  const uint64_t id_;  // tells this engine's thread states from another's
  std::mutex cache_mu_;
  absl::flat_hash_map<std::string, std::string> bodies_;  // by SHA1
  std::atomic<uint64_t> generation_{0};  // moves on at every Flush
  std::mutex states_mu_;
  std::vector<std::unique_ptr<ScriptState>> states_;
  std::atomic<int> busy_{0};  // scripts past the time limit
  // Libraries by name, under cache_mu_; the generation moves on at every
  // change, and each interpreter loads them again when it sees it moved.
  std::vector<Library> libraries_;
  std::atomic<uint64_t> fn_generation_{1};
};

struct Call;

// Runs a script (EVAL's, FCALL's) for the command c: holds the shards of
// keys, or c's transaction lock, and whatever more the script's commands
// reach (see script.cpp), running runner again from the start when it
// asks to. read_only refuses write commands. False when runner answered
// kNoScript (nothing was appended).
using ScriptRunner =
    std::function<ScriptEngine::RunResult(const ScriptCall& call, std::string& out, int64_t* started_ms)>;
bool RunScriptUnderLocks(Call& c, std::span<const std::string_view> keys, bool read_only,
                         const ScriptRunner& runner);

}  // namespace vorn::redisserver
