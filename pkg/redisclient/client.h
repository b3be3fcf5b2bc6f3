// A Redis client over hiredis with a pool of connections, safe for use by
// many threads at once.
//
// Each command borrows a connection that no other thread uses until the
// reply has been read, then gives it back. A connection that failed (I/O
// error, time-out, protocol error) is closed rather than given back, and an
// idle connection that the server has closed in the meantime is noticed
// before it is lent out, so after the server went away and came back the
// client recovers on its own: the next command dials afresh. Connecting
// dials, then sends AUTH when a password is set and SELECT when the
// database is not 0; any of the three failing fails the command.
//
// Nothing is dialled by the constructor; Ping() is the way to find out
// whether the server can be reached. Error texts name the step:
// "dial tcp localhost:6378: connection refused",
// "tcp localhost:6378: i/o timeout", or the server's own error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/redisclient/reply.h"

struct redisContext;

namespace vorn::redisclient {

struct Options {
  std::string network = "tcp";             // "tcp" or "unix"
  std::string address = "localhost:6379";  // "host:port", or a socket path
  std::string username;                    // with a password: AUTH username password
  std::string password;                    // AUTH on connect when not empty
  int64_t db = 0;                          // SELECT on connect when not 0
  // Zero means no limit.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(3);
  // Most connections open at once; a command that finds them all busy waits
  // up to pool_timeout (zero: read_timeout + 1 s) for one to come back.
  int pool_size = 10;
  std::chrono::nanoseconds pool_timeout{0};
};

// The detail of an error that is the server's error reply rather than a
// failure to reach it: the reply's first word ("ERR", "WRONGTYPE", ...).
// Such an error is InvalidArgument, or Unavailable for a server that is
// busy or not ready (LOADING, BUSY, TRYAGAIN, MASTERDOWN, CLUSTERDOWN).
struct ServerReply {
  std::string code;
};
// The code of err's server reply, or "" when err is no error reply.
std::string_view ServerReplyCode(const Error& err);

class Client {
 public:
  explicit Client(Options options);
  ~Client();  // closes the idle connections; no command may still run
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (binary-safe arguments, the command name first) and
  // returns its reply; an error reply of the server becomes the Error.
  Result<Reply> Command(std::span<const std::string_view> args);
  Result<Reply> Command(std::initializer_list<std::string_view> args);
  Result<Reply> Command(const std::vector<std::string>& args);

  // Typed commands. A value of an unexpected reply kind is an error
  // ("redis: unexpected integer reply to GET").
  Status Ping();
  Result<std::optional<std::string>> Get(std::string_view key);  // nullopt: no such key
  Status Set(std::string_view key, std::string_view value);      // no expiry
  Result<int64_t> Del(std::string_view key);                     // keys removed
  Result<std::optional<std::string>> LPop(std::string_view key); // nullopt: empty or absent
  Result<std::vector<std::string>> Keys(std::string_view pattern);
  // Every key matching pattern (and of type, when given), by walking SCAN
  // a thousand at a time: many short commands instead of one KEYS that
  // holds the server. A key may appear twice if the keyspace changes
  // meanwhile (as SCAN promises); keys that stay are all found.
  Result<std::vector<std::string>> ScanAll(std::string_view pattern, std::string_view type = {});
  Result<int64_t> Exists(std::string_view key);                  // 1 or 0

  // Closes the idle connections; later commands fail with
  // "redis: client is closed". Connections in use are closed when returned.
  void Close();

  const Options& options() const { return options_; }
  // Connections open now (lent out or idle) and idle ones; for tests.
  int open_connections() const;
  int idle_connections() const;

 private:
  Result<redisContext*> Borrow();
  void Return(redisContext* c, bool healthy);
  Result<redisContext*> Dial();
  // "tcp localhost:6378" or "unix /tmp/redis.sock", the prefix of errors.
  std::string Where() const;

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<redisContext*> idle_;  // guarded by mu_; most recently used last
  int open_ = 0;                     // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

}  // namespace vorn::redisclient
