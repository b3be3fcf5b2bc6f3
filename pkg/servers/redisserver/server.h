// The Redis-compatible server: an in-memory keyspace of strings, hashes and
// lists with expiry, split into shards by key hash (each with its own
// reader/writer lock), served over RESP2 on TCP and on a Unix-domain socket.
//
// Where things are:
//   server.cpp      NewServer, the listeners, the sweeper, locking of shards
//   entry.h         how one key and its value are kept in memory
//   keyspace.cpp    expiry rules and the whole-key commands (SET, GET, ...)
//   t_string.cpp    string commands beyond those (INCRBY, APPEND, MSET, ...)
//   t_keys.cpp      key commands beyond those (PEXPIRE, RENAME, DBSIZE, ...)
//   t_hash.cpp      hash commands            t_list.cpp   list commands
//   t_set.cpp       set commands (the value: set.h)
//   t_zset.cpp      sorted-set commands, BZPOPMIN and the like (the value:
//                   zset.h, a skip list with spans)
//   t_stream.cpp    stream commands (the value: stream.h)
//   pubsub.cpp      SUBSCRIBE, PUBLISH, PUBSUB and subscribers' mailboxes
//   script.cpp      EVAL, EVALSHA, SCRIPT; script_lua.cpp the Lua engine
//   value_access.h  lookups that answer WRONGTYPE, keys locked by a handler
//   blocking.cpp    BLPOP, BRPOP, BLMOVE and the clients they block
//   multi.cpp       MULTI, EXEC, WATCH
//   conn_commands.cpp  ECHO, SELECT, HELLO, CLIENT, AUTH, COMMAND, CONFIG, ...
//   scan.cpp        KEYS, SCAN, HSCAN: walks that merge the shards
//   match_pattern.cpp  SCAN's MATCH language; keys_pattern.cpp KEYS's
//   info.cpp        INFO and humanizeBytes
//   commands.cpp    the command table and the handler frame
//   resp.cpp        RESP2 request parsing and reply encoding
//   connection.cpp  the event loops that read, dispatch and flush connections
//   client.cpp      what the server keeps of one client between requests
//
// Locking, in short. A command locks the shards of the keys it names once,
// through lock(...) below, and runs its whole body on the Locked object it
// gets back; so a command is atomic however many keys or fields it touches.
// Several shards are always locked in ascending shard order, and lockAll()
// locks every shard in the same order, so no two commands can deadlock.
// The one exception is a script that has written and reaches a key it did
// not declare: it may wait out of order, under the script permit, and the
// threads that wait while holding shards give way to it (scriptPermit).
// A transaction takes lockAll(Access::kWrite) once and runs each queued
// command through the Locked-taking form of its operation: every operation
// below comes in two forms, op(Locked&, ...) that expects the locks held and
// op(...) that takes them itself and calls the first.
#pragma once

#include <unordered_map>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "pkg/common/error.h"
#include "pkg/servers/redisserver/entry.h"

namespace vorn::redisserver {

struct Command;  // commands.h

struct ServerConfig {
  int64_t TCPPort = 0;         // 0: no TCP listener
  std::string UnixSocketPath;  // empty: "/tmp/redis.sock"
  std::string Password;        // empty: clients need no AUTH
  // Without a password, TCP clients from addresses other than loopback are
  // refused (the Unix socket is always served).
  bool ProtectedMode = true;
  // Persistence (persistence.h): the directory of dump.rdb and
  // appendonlydir/; empty keeps nothing on disk.
  std::string Dir;
  bool AppendOnly = false;
  std::string AppendFsync = "everysec";  // always | everysec | no
  std::string Save;                      // "3600 1 300 100 60 10000"; "" none
  // What SHUTDOWN calls to stop the process (the agent raises SIGTERM);
  // unset, SHUTDOWN answers an error.
  std::function<void()> OnShutdown;
};

inline constexpr const char* kDefaultUnixSocketPath = "/tmp/redis.sock";

class Server;
class Client;
class BlockedClients;
class PubSub;
class ScriptEngine;
struct Shard;
class Serving;
class Persistence;

// Creates the server, starts the sweeper and the listeners on threads of
// their own and returns at once. Listeners are bound before it returns, so
// a client may connect as soon as it has; a listener that fails is only
// logged.
std::shared_ptr<Server> NewServer(const ServerConfig& config);
// NewServer for a server that must serve every listener it is given: the
// first listener that cannot bind (a port in use, a socket path a live
// server holds) stops what started and is the error. Both load what
// config.Dir holds (the append-only file or dump.rdb) before the listeners
// start; StartServer fails when a file cannot be loaded, with its name and
// offset, NewServer logs it and serves an empty keyspace kept nowhere.
Result<std::shared_ptr<Server>> StartServer(const ServerConfig& config);

// The number of changes (keys added, removed, replaced, changed in place or
// given an expiration) made on this thread so far: a command changed the
// keyspace when the count moved while it ran.
uint64_t ThreadChanges();
void CountChanges(uint64_t n);

// The registry of blocked clients a server starts with (blocking.cpp).
std::shared_ptr<BlockedClients> NewBlockedClients();
// The channels and patterns of publish/subscribe (pubsub.cpp).
std::shared_ptr<PubSub> NewPubSub();
// The Lua interpreter and script cache (script.cpp, script_lua.h).
std::shared_ptr<ScriptEngine> NewScriptEngine();

// Steady-clock nanoseconds: the clock of every expiration.
int64_t MonotonicNow();

// How a command uses the shards it locks.
enum class Access { kRead, kWrite };

class Server {
 public:
  // Shards per database, and databases (SELECT 0..15). A shard's global
  // index is db * kShardCount + its index within the database; locks are
  // always taken in ascending global order.
  static constexpr size_t kShardCount = 256;
  static constexpr int kDatabases = 16;
  static constexpr size_t kTotalShards = kShardCount * kDatabases;
  // The global index of key's shard in database db.
  static size_t globalShard(int db, std::string_view key) {
    return static_cast<size_t>(db) * kShardCount + shardIndex(key);
  }

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The clients blocked in BLPOP, BLMOVE and the like (blocking.h).
  BlockedClients& blockedClients() { return *blocked_clients_; }
  // The subscriptions of publish/subscribe (pubsub.h).
  PubSub& pubsub() { return *pubsub_; }
  // The scripts of EVAL (script_lua.h).
  ScriptEngine& scripts() { return *scripts_; }

  // The settings the server was created with; set once, before any client.
  const ServerConfig& config() const { return config_; }
  void setConfig(const ServerConfig& config) { config_ = config; }

  // ------------------------------------------------------------ locking ---

  // A lock one client's pipeline keeps from one command to the next, so
  // that consecutive commands on one shard take it once. Owned by the
  // client (Client::kept_lock()) and touched only by its loop thread.
  struct KeptLock {
    bool held = false;
    uint16_t shard = 0;
    Access access = Access::kRead;
    int live = 0;  // Locked objects using it right now
    int uses = 0;  // commands that used it since it was taken
  };
  // The shards one command (or one transaction) holds, and the primitives
  // that read and change entries in them. Move-only; the destructor
  // releases the locks and only then frees the entries the command removed
  // or replaced. Not shared between threads.
  class Locked {
   public:
    Locked(Locked&& other) noexcept;
    Locked& operator=(Locked&&) = delete;
    ~Locked();

    // The server whose shards these are.
    Server& server() const { return *server_; }
    // True when the shards are held for writing.
    bool writable() const { return access_ == Access::kWrite; }
    // The database the primitives below work in.
    int db() const { return db_; }
    // Switches to another database; its shards of the keys used next must
    // be held (a Locked of whole databases, or of a key in two of them).
    void selectDb(int db) { db_ = db; }
    // True when key's shard is one of those held.
    bool holds(std::string_view key) const;

    // The key's entry, expired or not, or nullptr.
    Entry* find(std::string_view key) const;
    // The key's entry if it is present and not expired at now, else nullptr
    // (an expired entry is left where it is). findLive counts as a use of
    // the key (its access clock, OBJECT IDLETIME, is set to now); peekLive,
    // for commands that only look at a key's metadata, does not.
    Entry* findLive(std::string_view key, int64_t now) const;
    Entry* peekLive(std::string_view key, int64_t now) const;

    // The primitives below need writable(). The entry they displace is
    // freed when the Locked is destroyed, so pointers to it stay valid for
    // the rest of the command.
    //
    // Puts e (a new entry) in place of whatever its key held.
    void replace(Entry* e);
    // Loading a snapshot: puts new entries in place as replace() does, a
    // shard at a time on up to threads threads. by_shard[i] holds the
    // entries of the shard of global index i (see globalShard) in the order
    // they were read; a key met twice keeps the later entry. Needs every
    // shard named held for writing; the entries displaced are freed at
    // once. Counts no changes: nothing else runs during a load.
    void insertLoaded(std::vector<std::vector<Entry*>>& by_shard, unsigned threads);
    // Removes the key's entry; true if there was one.
    bool remove(std::string_view key);
    // Takes the key's entry out of its tables without freeing it (MOVE puts
    // it in another database), or nullptr.
    Entry* detach(std::string_view key);
    // The key's entry made to hold the wanted kind, for the writers of
    // hashes and lists: an expired entry is dropped first; a missing key
    // gets a new empty value without expiration; another kind is replaced by
    // a new empty value that keeps the old expiration. Counts as a change
    // of the key (touched() need not be called again).
    Entry* writableAs(std::string_view key, Kind kind, int64_t now);
    // Sets e's expiration instant (0: none). e must belong to a held shard.
    void setExpireAt(Entry* e, int64_t expire_at);
    // Records that the value of the key's entry was changed in place (a
    // field set or removed, an element pushed or popped), for WATCH.
    void touched(std::string_view key);
    // Calls the server's list-push hook (setListPushHook) for the key; the
    // list writers call it after adding elements. Clients blocked on the
    // key (BLPOP, ...) are served when this Locked is released.
    void listPushed(std::string_view key);
    // Clients blocked on the key (BZPOPMIN, ...) are served when this
    // Locked is released: for writers of kinds other than lists.
    void keyReady(std::string_view key);

    // WATCH support. A watched key has a modification count that moves on
    // every time its key is added, removed, replaced, its value changed or
    // its expiration set, whether by a command, FLUSHDB, the sweeper or a
    // reader that drops an expired entry. watch() registers one watcher and
    // returns the count, watchVersion() reads it, unwatch() drops one
    // watcher (a key nobody watches costs nothing). Any access mode.
    uint64_t watch(std::string_view key);
    uint64_t watchVersion(std::string_view key) const;
    void unwatch(std::string_view key);

    // Read mode only: releases the shared locks and takes the same shards
    // exclusively. What was read before may have changed: look up again.
    // A no-op when already writable.
    void upgrade();

    // For scripts, which learn the keys they use as they run. A shard's
    // global index (db * kShardCount + index in the database) of key in
    // database db; whether that shard is held; taking one more shard in
    // this Locked's mode: tryTake never waits (false when another holds
    // it), take waits out of the ascending order and so may only be called
    // with the server's script write permit held (see ScriptPermit).
    static uint16_t globalShard(std::string_view key, int db);
    bool holdsShard(uint16_t shard) const;
    bool tryTake(uint16_t shard);
    void take(uint16_t shard);

   private:
    friend class Server;
    Shard& shardOf(std::string_view key) const;
    Locked(Server* server, Access access) : server_(server), access_(access) {}
    void acquire();
    void release();
    void trackExpiry(Shard& sh, Entry* old_entry, Entry* new_entry);
    void bump(Shard& sh, std::string_view key);

    Server* server_;
    Access access_;
    int db_ = 0;
    uint32_t all_dbs_ = 0;  // whole databases held, one bit each
    bool held_ = false;
    KeptLock* kept_ = nullptr;  // the lock belongs to a client's kept lock
    absl::InlinedVector<uint16_t, 4> shards_;  // ascending, unique
    // Shards taken later (tryTake, take), in the order they were taken.
    absl::InlinedVector<uint16_t, 2> taken_;
    absl::InlinedVector<Entry*, 2> garbage_;
    // Lists pushed onto that clients wait on (see listPushed), each as
    // BlockedKey(db, key).
    absl::InlinedVector<std::string, 1> pushed_;
  };

  // Locks the shards of the given keys (several keys may share a shard),
  // in ascending shard order. Call once per command with every key it
  // names.
  Locked lock(std::span<const std::string_view> keys, Access access, int db = 0);
  Locked lock(std::string_view key, Access access, int db = 0);
  // Locks the given shards by global index (ascending, unique), in any
  // databases: for scripts, which learn theirs as they run. The Locked
  // starts in database 0.
  Locked lockShards(std::span<const uint16_t> shards, Access access);
  // Locks every shard of database db, in ascending order: for commands on
  // the whole database (KEYS, SCAN, FLUSHDB).
  Locked lockAll(Access access, int db = 0);
  // Locks every shard of each database in db_mask (bit n: database n): for
  // transactions, FLUSHALL and SWAPDB. The Locked starts in the lowest.
  Locked lockDatabases(Access access, uint32_t db_mask);
  static constexpr uint32_t kAllDatabases = (1u << kDatabases) - 1;
  // Locks key's shard in databases db and other (MOVE), for writing; the
  // Locked starts in db.
  Locked lockInTwo(std::string_view key, int db, int other);
  // Locks the shards of key a in database db_a and of key b in db_b, for
  // writing (COPY ... DB); the Locked starts in db_a.
  Locked lockPair(std::string_view a, int db_a, std::string_view b, int db_b);

  // lock(key...) for a command of a client's pipeline: when the keys fall
  // in one shard, the lock kept in keep is reused if it is that shard's in
  // the same or a stronger mode (else it is given up and this one taken and
  // kept); otherwise keep is given up first and the keys locked as usual.
  // A kept lock is given up after a few hundred uses, so that a long
  // pipeline on one key lets other clients in now and then. The caller gives
  // it up (release) before anything that may wait: a write to a socket, a
  // lock taken any other way, the end of the pipeline's turn. So a thread
  // never waits for a lock while it keeps one, and the lock order stands.
  Locked lock(std::span<const std::string_view> keys, Access access, KeptLock* keep, int db);
  void release(KeptLock& keep);

  // Scripts lock only the shards of their declared keys and take others as
  // they reach them. A script that has to wait for a shard out of the
  // ascending order must not be able to give it up (it has written), so
  // it holds this permit, which it takes before its first write: one such
  // script at a time. While it waits (escalating() is true), a thread that
  // waits for a shard while holding others lets them go and starts over,
  // so the wait always ends. A script that has not written never waits out
  // of order: it lets its shards go and runs again from the start with
  // every shard it met locked in order.
  // Its holders keep it a few microseconds (the rest of a script after
  // its first write), so both ways of taking it spin first.
  class ScriptPermit {
   public:
    bool try_lock();  // spins a while, never sleeps
    void lock();
    void unlock() { mu_.unlock(); }

   private:
    std::mutex mu_;
  };
  ScriptPermit& scriptPermit() { return script_permit_; }
  bool escalating() const { return escalating_.load(std::memory_order_acquire) > 0; }

  // Sets the function called whenever elements are pushed onto a list
  // (LPUSH, RPUSH and anything that calls Locked::listPushed), with the key.
  // It runs on the pushing thread with the key's shard locked for writing,
  // so it must not lock shards itself: it is meant to note the key and
  // wake whoever waits for it. Set it before clients connect.
  void setListPushHook(std::function<void(std::string_view key)> hook) {
    push_hook_ = std::move(hook);
  }

  // ------------------------------------------------------- operations ---
  //
  // Each op(...) locks what it needs itself; each op(Locked&, ...) expects
  // the keys it names held in the mode stated (R: either mode, W: writable)
  // and, for the whole-keyspace ones, lockAll().

  // Exported thin wrappers; nothing in the system calls them.
  int64_t Del(const std::string& key) { return del(key); }
  std::optional<std::string> Get(const std::string& key);
  std::vector<std::string> HKeys(const std::string& key) { return hkeys(key); }
  int64_t HLen(const std::string& key) { return hlen(key); }
  std::vector<std::string> Keys(const std::string& pattern) { return keys(pattern); }

  // SET: W. A positive duration sets an expiration, saturated far in the
  // future when now + duration does not fit in 64 bits.
  void set(std::string_view key, std::string_view value, int64_t duration_ns);
  void set(Locked& l, std::string_view key, std::string_view value, int64_t duration_ns);

  enum class GetResult { kFound, kMissing, kWrongType };
  // GET: R. An expired entry is removed when the lock is writable (the
  // plain form upgrades to do so), else only answered as missing.
  GetResult get(std::string_view key, std::string* value);
  GetResult get(Locked& l, std::string_view key, std::string* value);

  // DEL: W. The keys that were in the map (expired or not), all removed
  // under one lock; a key named twice counts once.
  int64_t del(std::string_view key);
  int64_t del(std::span<const std::string_view> keys);
  int64_t del(Locked& l, std::span<const std::string_view> keys);

  // EXISTS: R. A key named twice counts twice.
  int64_t exists(std::span<const std::string_view> keys);
  int64_t exists(const std::vector<std::string_view>& keys) {
    return exists(std::span<const std::string_view>(keys));
  }
  int64_t exists(std::initializer_list<std::string_view> keys) {
    return exists(std::span<const std::string_view>(keys.begin(), keys.size()));
  }
  int64_t exists(Locked& l, std::span<const std::string_view> keys);

  // INCR, INCRBY: W. The new value, or the error reply text.
  std::variant<int64_t, std::string> incr(std::string_view key);
  std::variant<int64_t, std::string> incr(Locked& l, std::string_view key);
  std::variant<int64_t, std::string> incrBy(Locked& l, std::string_view key, int64_t delta);

  // EXPIRE: W. True if the key was in the map.
  bool expire(std::string_view key, int64_t duration_ns);
  bool expire(Locked& l, std::string_view key, int64_t duration_ns);
  // TTL: R. Whole seconds left, -1 without expiration, -2 missing.
  int64_t getTTL(std::string_view key);
  int64_t getTTL(Locked& l, std::string_view key);
  // TYPE: R.
  std::string getType(std::string_view key);
  std::string getType(Locked& l, std::string_view key);
  // KEYS: lockAll, R.
  std::vector<std::string> keys(const std::string& pattern);
  std::vector<std::string> keys(Locked& l, const std::string& pattern);
  // FLUSHDB: lockAll, W (the Locked's database).
  void flushdb();
  void flushdb(Locked& l);
  // SWAPDB: lockDatabases of both, W. The keys, their expirations and the
  // clients waiting on them change places; every key watched in either
  // counts as changed.
  void swapdb(Locked& l, int a, int b);

  // HSET of one field, or of field/value pairs (alternating, an even
  // number) under one lock: the number of fields that were new. W.
  int64_t hset(std::string_view key, std::string_view field, std::string_view value);
  int64_t hset(std::string_view key, std::span<const std::string_view> field_values);
  int64_t hset(Locked& l, std::string_view key, std::span<const std::string_view> field_values);
  // HGET: R.
  std::optional<std::string> hget(std::string_view key, std::string_view field);
  std::optional<std::string> hget(Locked& l, std::string_view key, std::string_view field);
  // HDEL: W.
  int64_t hdel(std::string_view key, const std::vector<std::string_view>& fields);
  int64_t hdel(Locked& l, std::string_view key, std::span<const std::string_view> fields);
  // HKEYS, HLEN, HGETALL (in the order the fields were set): R.
  std::vector<std::string> hkeys(std::string_view key);
  std::vector<std::string> hkeys(Locked& l, std::string_view key);
  int64_t hlen(std::string_view key);
  int64_t hlen(Locked& l, std::string_view key);
  std::vector<std::pair<std::string, std::string>> hgetall(std::string_view key);
  std::vector<std::pair<std::string, std::string>> hgetall(Locked& l, std::string_view key);

  // LPUSH, RPUSH: W; the new length.
  int64_t lpush(std::string_view key, const std::vector<std::string_view>& values);
  int64_t lpush(Locked& l, std::string_view key, std::span<const std::string_view> values);
  int64_t rpush(std::string_view key, const std::vector<std::string_view>& values);
  int64_t rpush(Locked& l, std::string_view key, std::span<const std::string_view> values);
  // LPOP, RPOP: W; one element.
  std::optional<std::string> lpop(std::string_view key);
  std::optional<std::string> lpop(Locked& l, std::string_view key);
  std::optional<std::string> rpop(std::string_view key);
  std::optional<std::string> rpop(Locked& l, std::string_view key);
  // LLEN, LRANGE: R.
  int64_t llen(std::string_view key);
  int64_t llen(Locked& l, std::string_view key);
  std::vector<std::string> lrange(std::string_view key, int64_t start, int64_t stop);
  std::vector<std::string> lrange(Locked& l, std::string_view key, int64_t start, int64_t stop);

  struct ScanPage {
    int64_t next = 0;
    std::vector<std::string> names;
    std::vector<std::string> values;  // HSCAN only: the value of each name
  };
  // SCAN: lockAll, R. HSCAN: R.
  ScanPage scan(int64_t cursor, std::string_view pattern, int64_t count);
  ScanPage scan(Locked& l, int64_t cursor, std::string_view pattern, int64_t count);
  ScanPage hscan(std::string_view key, int64_t cursor, std::string_view pattern,
                 int64_t count);
  ScanPage hscan(Locked& l, std::string_view key, int64_t cursor, std::string_view pattern,
                 int64_t count);
  // INFO: locks each shard in turn (shared) to count its keys.
  std::string getInfo();
  std::string getInfo(Locked& l);  // under lockDatabases(all)
  // INFO section (or "all", "everything", "default"); "" for an unknown
  // one. l: the transaction's lock, or nullptr.
  std::string infoReport(Locked* l, std::string_view section);
  // The number of entries of every database, expired ones still in the map
  // included; locks each shard in turn.
  size_t keyCount();
  // Entries and entries with an expiration in database db; locks each of
  // its shards in turn (or none: l holds them).
  struct DbCounts {
    size_t keys = 0;
    size_t expires = 0;
  };
  DbCounts dbCounts(int db, Locked* l = nullptr);
  // The entries of l's database (lockAll); and a live key of it picked at
  // random, if any.
  size_t keyCount(Locked& l);
  std::optional<std::string> randomKey(Locked& l);

  // Removes every expired entry, one shard at a time; the sweeper calls it
  // once a second.
  void cleanupExpiredKeys();

  // Figures for the console's dashboard, bumped as commands run and
  // connections come and go (relaxed atomics: counts, not a protocol).
  struct Stats {
    std::atomic<uint64_t> commands{0};
    std::atomic<int64_t> clients{0};
    // INFO stats (CONFIG RESETSTAT zeroes them).
    std::atomic<uint64_t> connections_received{0};
    std::atomic<uint64_t> rejected_connections{0};
    std::atomic<uint64_t> keyspace_hits{0};
    std::atomic<uint64_t> keyspace_misses{0};
    std::atomic<uint64_t> expired_keys{0};
    std::atomic<uint64_t> net_input_bytes{0};
    std::atomic<uint64_t> net_output_bytes{0};
    std::atomic<uint64_t> blocked_clients{0};
  };
  Stats& stats() { return stats_; }

  // Calls of each command (by its row; a subcommand counts for its
  // parent) since start, for the console's /metrics.
  void countCall(const Command* cmd);
  // Every command called at least once, by name, with its calls.
  std::vector<std::pair<std::string, uint64_t>> commandCalls() const;

  // Settings CONFIG GET and SET reach (config.cpp lists them); read by
  // the loops and commands as they go.
  struct Settings {
    std::atomic<int64_t> client_query_buffer_limit{1LL << 30};
    std::atomic<int64_t> slowlog_log_slower_than{10000};  // microseconds; -1: off
    std::atomic<int64_t> slowlog_max_len{128};
    std::atomic<int64_t> maxmemory{0};
    std::atomic<int64_t> timeout{0};
    std::atomic<int64_t> maxclients{10000};
    std::atomic<int64_t> hz{10};
  };
  Settings& settings() { return settings_; }

  // ------------------------------------------------------ client pause ---
  // CLIENT PAUSE: while a pause is on, the commands it covers wait
  // (kAll: every command; kWrite: those that write or may replicate, and an
  // EXEC whose transaction holds one), and keys whose time has passed are
  // not deleted (readers find them missing all the same).
  enum class PauseType : int { kNone = 0, kWrite = 1, kAll = 2 };
  // Extends the pause to last at least until end_ns (steady clock) and to
  // cover at least what type covers.
  void pauseClients(int64_t end_ns, PauseType type);
  // Ends the pause now.
  void unpauseClients();
  // The pause in force now; one whose time is up ends here.
  PauseType pauseType();
  bool expiryPaused() { return pauseType() != PauseType::kNone; }
  // When the pause in force ends (steady ns), or 0.
  int64_t pauseEnd() const { return pause_end_.load(std::memory_order_acquire); }
  // Counts the pauses that ended: a client held during one resumes once it
  // has moved on.
  uint64_t pausesEnded() const { return pauses_ended_.load(std::memory_order_acquire); }
  // Called, without any shard lock, whenever a pause ends, so that the
  // connection loops resume their held clients; it must not block. Set by
  // the serving side (nullptr to drop it).
  void setUnpauseHook(std::function<void()> hook);

  // Every connected client (CLIENT LIST, KILL, INFO clients); a client adds
  // itself when made and goes when destroyed. forEachClient calls f under
  // the registry's lock: f must not block or lock shards.
  void addClient(Client* c);
  void removeClient(Client* c);
  void forEachClient(const std::function<void(Client&)>& f);
  size_t clientCount();

  // SLOWLOG: commands that took longer than slowlog-log-slower-than, the
  // newest first, at most slowlog-max-len of them.
  struct SlowEntry {
    uint64_t id;
    int64_t unix_time;
    int64_t micros;
    std::vector<std::string> args;  // shortened as redis-server shortens them
    std::string addr, name;
  };
  void slowlogAdd(SlowEntry e);
  std::vector<SlowEntry> slowlogGet(size_t count);
  size_t slowlogLen();
  void slowlogReset();
  // When INFO's uptime starts (steady-clock nanoseconds).
  int64_t startedAt() const { return started_at_; }

  // One shard by its global index (database db is shards db * kShardCount
  // to db * kShardCount + kShardCount - 1), for the snapshot writer
  // (rdb.cpp): the caller holds every shard it reads (lockDatabases) or is
  // a child forked while they were held.
  const Shard& shard(size_t i) const;

  // Loads what config().Dir holds and keeps the keyspace there from now
  // on; NewServer and StartServer call it once, before any client.
  Status openPersistence();
  // What keeps the keyspace on disk, or nullptr when nothing does.
  Persistence* persistence() const { return persistence_.get(); }

  // ---------------------------------------------------------- lifecycle ---

  // Starts the expiry sweeper on a thread owned by the server (NewServer
  // does this). Stop() ends it.
  void startSweeper();
  // Stops the sweeper and everything serving clients (listeners, connection
  // loops, connections), joins their threads and removes the Unix socket
  // file this server created. Idempotent; the destructor calls it.
  void Stop();

 private:
  friend std::shared_ptr<Server> NewServer(const ServerConfig& config);
  friend Result<std::shared_ptr<Server>> StartServer(const ServerConfig& config);
  // Binds the TCP listener (when there is a port) and the Unix socket;
  // all_or_nothing: returns at the first that fails, else logs each one
  // that fails and goes on.
  Status bindListeners(bool all_or_nothing);
  friend class Locked;
  static size_t shardIndex(std::string_view key);
  Shard* dbShards(int db) const;
  Locked lockShard(uint16_t shard, Access access, KeptLock* keep);
  // INFO's text for a key count.


  Stats stats_;
  // Filled once at construction; only the counts change.
  std::unordered_map<const Command*, std::atomic<uint64_t>> calls_;
  std::mutex slowlog_mu_;
  std::deque<SlowEntry> slowlog_;
  uint64_t slowlog_next_id_ = 0;
  int64_t started_at_ = MonotonicNow();
  std::mutex clients_mu_;
  absl::flat_hash_map<uint64_t, Client*> clients_;
  Settings settings_;
  std::mutex pause_mu_;  // guards changes of the pause and the hook
  std::atomic<int> pause_type_{0};
  std::atomic<int64_t> pause_end_{0};
  std::atomic<uint64_t> pauses_ended_{0};
  std::function<void()> unpause_hook_;
  std::unique_ptr<Shard[]> shards_;
  std::function<void(std::string_view)> push_hook_;
  ScriptPermit script_permit_;
  std::atomic<int> escalating_{0};
  std::shared_ptr<BlockedClients> blocked_clients_ = NewBlockedClients();
  std::shared_ptr<PubSub> pubsub_ = NewPubSub();
  std::shared_ptr<ScriptEngine> scripts_ = NewScriptEngine();
  ServerConfig config_;

  // The sorted names of the last SCAN, reused by the next call while no
  // shard has changed (a full iteration then walks and sorts once instead
  // of once per page). The views point into entries, which stay put while
  // the versions are unchanged. Only lists without expiring keys are kept,
  // since those could drop out with the clock alone.
  struct ScanCache {
    std::mutex mu;
    bool valid = false;
    int db = 0;
    std::vector<uint64_t> versions;
    std::string pattern;
    std::vector<std::string_view> names;
  };
  ScanCache scan_cache_;

  // Lifecycle: the sweeper thread and the serving side (listeners and
  // connection loops, see server.cpp).
  std::mutex life_mu_;
  std::condition_variable life_cv_;
  bool stopping_ = false;
  std::thread sweeper_;
  std::unique_ptr<Serving> serving_;
  std::unique_ptr<Persistence> persistence_;
};

// One shard of the keyspace: the entries whose key hash selects it, with
// their secondary views, under one lock. Aligned so that neighbouring
// shards' locks do not share a cache line.
struct alignas(64) Shard {
  // Timed, so that a thread holding other shards can wait for this one
  // and still notice a script's out-of-order wait (Server::escalating).
  mutable std::shared_timed_mutex mu;
  Table data;
  // Secondary views of data, guarded by mu like it: the entries in key
  // order, and those that carry an expiration (all the sweeper looks at).
  SortedKeys sorted;
  absl::flat_hash_set<Entry*> expiring;
  // Moves on whenever a key is added, removed or replaced or an expiration
  // changes (not for in-place changes of a hash or list).
  uint64_t version = 0;
  // Watched keys: watchers and modification count.
  struct Watch {
    uint32_t watchers = 0;
    uint64_t version = 0;
  };
  absl::flat_hash_map<std::string, Watch> watched;
};

inline const Shard& Server::shard(size_t i) const { return shards_[i]; }

inline Shard* Server::dbShards(int db) const {
  return shards_.get() + static_cast<size_t>(db) * kShardCount;
}

// The name the registry of blocked clients and Locked::listPushed keep a
// key of a database under.
inline std::string BlockedKey(int db, std::string_view key) {
  std::string s(1, static_cast<char>(db));
  s.append(key);
  return s;
}

// Serves the clients blocked on the lists a command pushed onto (l still
// holds their shards for writing); blocking.cpp.
// The served clients' wake-ups go to *wakes, to be called once the locks
// are released.
void ServePushedLists(Server::Locked& l, Server& server,
                      const absl::InlinedVector<std::string, 1>& keys,
                      std::vector<std::function<void()>>* wakes);

// An integer the way redis-server reads a stored one (commands.cpp).
bool ParseRedisDecimal(std::string_view s, int64_t* out);

// Keyspace lookups of the read commands that found their key, and those
// that did not (INFO's keyspace_hits and keyspace_misses), counted per
// thread so that no cache line is shared.
void CountLookup(bool hit);
uint64_t KeyspaceHits();
uint64_t KeyspaceMisses();
void ResetKeyspaceCounts();
// Bytes of heap in live allocations, and resident bytes of the process.
// The allocator is jemalloc (linked with this library); PurgeFreedMemory
// gives its free pages back to the system at once (they go on their own
// as they age otherwise).
uint64_t HeapInUse();
void PurgeFreedMemory();
// Gives back the free pages older than their decay time; the sweeper calls
// it every second, so an idle server returns what it freed too.
void AgeFreedMemory();
uint64_t ResidentBytes();

// Formats a byte count: 512B, 1.50KB, 1.00MB, 1024.00GB.
std::string humanizeBytes(uint64_t bytes);

}  // namespace vorn::redisserver
