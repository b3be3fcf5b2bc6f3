// The Redis-compatible server: one in-memory keyspace of strings, hashes and
// lists with expiry, under one reader/writer lock, served over RESP2 on TCP
// and on a Unix-domain socket.
//
// Where things are:
//   server.cpp      NewServer, listeners, the expiry sweeper
//   keyspace.cpp    entries, expiry and the whole-key commands (SET, GET, ...)
//   t_hash.cpp      hash commands            t_list.cpp   list commands
//   scan.cpp        SCAN, HSCAN and the MATCH pattern language
//   info.cpp        INFO and humanizeBytes
//   commands.cpp    the command table and the handler frame
//   resp.cpp        RESP2 request parsing and reply encoding
//   connection.cpp  one client connection: read, dispatch, flush
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace vorn::redisserver {

struct ServerConfig {
  int64_t TCPPort = 0;         // 0: no TCP listener
  std::string UnixSocketPath;  // empty: "/tmp/redis.sock"
};

class Server;

// Creates the server, starts the sweeper and the listeners on threads of
// their own and returns at once. The TCP listener is bound before it
// returns, so a client may connect as soon as it has; listener failures are
// only logged.
std::shared_ptr<Server> NewServer(const ServerConfig& config);

using Clock = std::chrono::steady_clock;
using Hash = absl::flat_hash_map<std::string, std::string>;
using List = std::vector<std::string>;  // index 0 is the head

struct Entry {
  std::variant<std::string, Hash, List> value;
  // Clock::time_point{} means no expiration.
  Clock::time_point expiration{};
  bool Expired(Clock::time_point now) const {
    return expiration != Clock::time_point{} && now > expiration;
  }
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Exported thin wrappers; nothing in the system calls them.
  int64_t Del(const std::string& key) { return del(key); }
  std::optional<std::string> Get(const std::string& key);
  std::vector<std::string> HKeys(const std::string& key) { return hkeys(key); }
  int64_t HLen(const std::string& key) { return hlen(key); }
  std::vector<std::string> Keys(const std::string& pattern) { return keys(pattern); }

  // ---- keyspace operations; each takes the lock itself ----
  void set(const std::string& key, std::string value, int64_t duration_ns);
  enum class GetStatus { kFound, kMissing, kWrongType };
  GetStatus get(const std::string& key, std::string* value);
  int64_t del(const std::string& key);
  int64_t exists(const std::vector<std::string_view>& keys);
  // The new value, or the error reply text.
  std::variant<int64_t, std::string> incr(const std::string& key);
  bool expire(const std::string& key, int64_t duration_ns);
  int64_t getTTL(const std::string& key);
  std::string getType(const std::string& key);
  std::vector<std::string> keys(const std::string& pattern);
  void flushdb();

  int64_t hset(const std::string& key, const std::string& field, std::string value);
  std::optional<std::string> hget(const std::string& key, const std::string& field);
  int64_t hdel(const std::string& key, const std::vector<std::string_view>& fields);
  std::vector<std::string> hkeys(const std::string& key);
  int64_t hlen(const std::string& key);
  // Field/value pairs sorted by field name.
  std::vector<std::pair<std::string, std::string>> hgetall(const std::string& key);

  int64_t lpush(const std::string& key, const std::vector<std::string_view>& values);
  int64_t rpush(const std::string& key, const std::vector<std::string_view>& values);
  std::optional<std::string> lpop(const std::string& key);
  std::optional<std::string> rpop(const std::string& key);
  int64_t llen(const std::string& key);
  std::vector<std::string> lrange(const std::string& key, int64_t start, int64_t stop);

  struct ScanPage {
    int64_t next = 0;
    std::vector<std::string> names;
    std::vector<std::string> values;  // HSCAN only, one per name
  };
  ScanPage scan(int64_t cursor, const std::string& pattern, int64_t count);
  ScanPage hscan(const std::string& key, int64_t cursor, const std::string& pattern,
                 int64_t count);
  std::string getInfo();

  // Removes every expired entry; the sweeper calls it once a second.
  void cleanupExpiredKeys();
  // Number of entries with an expiration (expired or not).
  size_t expiringKeys() const;

 private:
  // Must be called with mu_ held exclusively.
  Entry* liveForWrite(const std::string& key, Clock::time_point now);

  mutable std::shared_mutex mu_;
  absl::flat_hash_map<std::string, Entry> data_;
  // How many entries carry an expiration; lets the sweeper skip the walk
  // when none does. Guarded by mu_.
  size_t expiring_ = 0;
};

// Formats a byte count: 512B, 1.50KB, 1.00MB, 1024.00GB.
std::string humanizeBytes(uint64_t bytes);

}  // namespace vorn::redisserver
