// The Redis-compatible server: one in-memory keyspace of strings, hashes and
// lists with expiry, under one reader/writer lock, served over RESP2 on TCP
// and on a Unix-domain socket.
//
// Where things are:
//   server.cpp      NewServer, the listeners and the expiry sweeper
//   entry.h         how one key and its value are kept in memory
//   keyspace.cpp    expiry rules and the whole-key commands (SET, GET, ...)
//   t_hash.cpp      hash commands            t_list.cpp   list commands
//   scan.cpp        SCAN, HSCAN and the MATCH pattern language
//   keys_pattern.cpp  KEYS pattern to regular expression
//   info.cpp        INFO and humanizeBytes
//   commands.cpp    the command table and the handler frame
//   resp.cpp        RESP2 request parsing and reply encoding
//   connection.cpp  one client connection: read, dispatch, flush
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "pkg/servers/redisserver/entry.h"

namespace vorn::redisserver {

struct ServerConfig {
  int64_t TCPPort = 0;         // 0: no TCP listener
  std::string UnixSocketPath;  // empty: "/tmp/redis.sock"
};

inline constexpr const char* kDefaultUnixSocketPath = "/tmp/redis.sock";

class Server;

// Creates the server, starts the sweeper and the listeners on threads of
// their own and returns at once. Listeners are bound before it returns, so
// a client may connect as soon as it has; a listener that fails is only
// logged.
std::shared_ptr<Server> NewServer(const ServerConfig& config);

// Steady-clock nanoseconds: the clock of every expiration.
int64_t MonotonicNow();

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Exported thin wrappers; nothing in the system calls them.
  int64_t Del(const std::string& key) { return del(key); }
  std::optional<std::string> Get(const std::string& key);
  std::vector<std::string> HKeys(const std::string& key) { return hkeys(key); }
  int64_t HLen(const std::string& key) { return hlen(key); }
  std::vector<std::string> Keys(const std::string& pattern) { return keys(pattern); }

  // ---- keyspace operations; each takes the lock itself ----
  void set(std::string_view key, std::string_view value, int64_t duration_ns);
  enum class GetResult { kFound, kMissing, kWrongType };
  GetResult get(std::string_view key, std::string* value);
  int64_t del(std::string_view key);
  int64_t exists(const std::vector<std::string_view>& keys);
  // The new value, or the error reply text.
  std::variant<int64_t, std::string> incr(std::string_view key);
  bool expire(std::string_view key, int64_t duration_ns);
  int64_t getTTL(std::string_view key);
  std::string getType(std::string_view key);
  std::vector<std::string> keys(const std::string& pattern);
  void flushdb();

  int64_t hset(std::string_view key, std::string_view field, std::string_view value);
  std::optional<std::string> hget(std::string_view key, std::string_view field);
  int64_t hdel(std::string_view key, const std::vector<std::string_view>& fields);
  std::vector<std::string> hkeys(std::string_view key);
  int64_t hlen(std::string_view key);
  // Field/value pairs sorted by field name.
  std::vector<std::pair<std::string, std::string>> hgetall(std::string_view key);

  int64_t lpush(std::string_view key, const std::vector<std::string_view>& values);
  int64_t rpush(std::string_view key, const std::vector<std::string_view>& values);
  std::optional<std::string> lpop(std::string_view key);
  std::optional<std::string> rpop(std::string_view key);
  int64_t llen(std::string_view key);
  std::vector<std::string> lrange(std::string_view key, int64_t start, int64_t stop);

  struct ScanPage {
    int64_t next = 0;
    std::vector<std::string> names;
    std::vector<std::string> values;  // HSCAN only: the value of each name
  };
  ScanPage scan(int64_t cursor, std::string_view pattern, int64_t count);
  ScanPage hscan(std::string_view key, int64_t cursor, std::string_view pattern,
                 int64_t count);
  std::string getInfo();

  // Removes every expired entry; the sweeper calls it once a second.
  void cleanupExpiredKeys();

 private:
  // The entry of a key, or nullptr. mu_ must be held.
  Entry* find(std::string_view key) const;
  // Puts e in place of whatever the key held; returns the replaced entry
  // (to be deleted after the lock is released), or nullptr. Exclusive mu_.
  Entry* replace(Entry* e);
  // Removes the key's entry from the table and returns it. Exclusive mu_.
  Entry* remove(std::string_view key);
  // For the writers of hashes and lists: the key's entry made to hold the
  // wanted kind (an expired entry is dropped first, another kind replaced by
  // an empty value keeping its expiration). Exclusive mu_; the replaced
  // entry, if any, goes to *garbage.
  Entry* writable(std::string_view key, Kind kind, int64_t now, Entry** garbage);
  void trackExpiry(Entry* old_entry, Entry* new_entry);

  mutable std::shared_mutex mu_;
  Table data_;
  // Secondary views of data_, guarded by mu_ like it: every entry in key
  // order, and the entries that carry an expiration (all the sweeper has to
  // look at).
  SortedKeys sorted_;
  absl::flat_hash_set<Entry*> expiring_;
  // Moves on whenever a key is added, removed or replaced or an expiration
  // changes. Guarded by mu_.
  uint64_t version_ = 0;

  // The sorted names of the last SCAN, reused by the next call while the
  // keyspace has not changed (a full iteration then walks and sorts once
  // instead of once per page). The views point into entries, which stay
  // put while version_ is unchanged. Only lists without expiring keys are
  // kept, since those could drop out with the clock alone.
  struct ScanCache {
    std::mutex mu;
    bool valid = false;
    uint64_t version = 0;
    std::string pattern;
    std::vector<std::string_view> names;
  };
  ScanCache scan_cache_;
};

// Formats a byte count: 512B, 1.50KB, 1.00MB, 1024.00GB.
std::string humanizeBytes(uint64_t bytes);

}  // namespace vorn::redisserver
