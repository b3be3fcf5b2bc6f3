// The Lua 5.1 interpreter scripts run in: one state for the server, the
// libraries redis-server gives scripts (base without file access, table,
// string, math, cjson, bit) and the redis table (call, pcall, error_reply,
// status_reply, sha1hex, log), the script cache, the conversion of replies
// both ways, and the time limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

struct lua_State;

namespace vorn::redisserver {

// Runs one command for a script and returns its RESP2 reply; the error
// text instead (without "-") when the script may not run it.
using ScriptCall = std::function<std::string(const std::vector<std::string>& args)>;

inline constexpr int64_t kScriptTimeLimitMs = 5000;  // redis-server's lua-time-limit

class ScriptEngine {
 public:
  ScriptEngine();
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  static std::string Sha1Hex(std::string_view data);

  // Compiles body into the cache under its SHA1 (*sha); false with the
  // error reply text in *error. Takes the engine's lock.
  bool Load(std::string_view body, std::string* sha, std::string* error);
  bool Exists(std::string_view sha);
  void Flush();

  // Runs the cached script sha with KEYS and ARGV, calling call for each
  // redis.call/pcall, and appends its reply (RESP2) to out. False when sha
  // is not cached. The caller holds whatever the script's commands need.
  bool Run(std::string_view sha, std::span<const std::string_view> keys,
           std::span<const std::string_view> argv, const ScriptCall& call, std::string& out);

  // Past the time limit: other clients are answered BUSY.
  bool busy() const { return busy_.load(std::memory_order_acquire); }
  // SCRIPT KILL: false when no script runs. A script that wrote already
  // cannot be killed (UNKILLABLE), as in redis-server.
  enum class KillResult { kKilled, kNotBusy, kUnkillable };
  KillResult Kill();
  // Marks that the running script has written.
  void noteWrite() { wrote_.store(true, std::memory_order_relaxed); }

 private:
  friend struct LuaHooks;
  std::mutex mu_;  // one script (or load) at a time
  lua_State* L_ = nullptr;
  absl::flat_hash_set<std::string> cached_;
  std::atomic<bool> running_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> kill_{false};
  std::atomic<bool> wrote_{false};
  int64_t started_ms_ = 0;
  const ScriptCall* call_ = nullptr;
};

}  // namespace vorn::redisserver
