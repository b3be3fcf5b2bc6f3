// What the server remembers about one client connection between its
// requests: its id and name, whether it has authenticated, and whether it
// asked for the connection to be closed. One Client lives inside each
// connection and is touched only by the loop thread that serves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/servers/redisserver/blocking.h"
#include "pkg/servers/redisserver/pubsub.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

class Client {
 public:
  // A client of server (which must outlive it); ids are unique within the
  // process and start at 1.
  explicit Client(Server* server);
  // Drops the client's watches and, if it is blocked, its place in line.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  uint64_t id() const { return id_; }
  Server& server() const { return *server_; }
  const ServerConfig& config() const;

  // The database SELECT chose (0 at first); the keys of its commands are
  // looked up there.
  int db() const { return db_.load(std::memory_order_relaxed); }
  void set_db(int db) { db_.store(db, std::memory_order_relaxed); }

  // Where the client connects from and to ("127.0.0.1:50000", or
  // "/tmp/redis.sock:0" on the Unix socket), and its descriptor.
  void set_endpoint(int fd, std::string addr, std::string laddr) {
    fd_ = fd;
    addr_ = std::move(addr);
    laddr_ = std::move(laddr);
  }
  int fd() const { return fd_; }
  const std::string& address() const { return addr_; }
  const std::string& local_address() const { return laddr_; }
  // Milliseconds of the wall clock when it connected and last ran a
  // command, and that command's name (CLIENT LIST).
  int64_t created_ms() const { return created_ms_; }
  int64_t last_active_ms() const { return last_active_ms_.load(std::memory_order_relaxed); }
  // "client|list" for a subcommand, as redis-server shows it.
  std::string last_command() const {
    std::string name = last_cmd_.load(std::memory_order_relaxed);
    if (const char* sub = last_sub_.load(std::memory_order_relaxed)) name.append("|").append(sub);
    return name;
  }
  // name, sub: the rows' names (static storage); sub null for a command
  // without subcommands.
  void noted_command(const char* name, const char* sub, int64_t now_ms) {
    last_cmd_.store(name, std::memory_order_relaxed);
    last_sub_.store(sub, std::memory_order_relaxed);
    last_active_ms_.store(now_ms, std::memory_order_relaxed);
  }
  bool no_evict() const { return no_evict_; }
  void set_no_evict(bool on) { no_evict_ = on; }
  // Set by CLIENT KILL from another client's thread: the connection closes
  // when its loop next looks at it.
  void kill() { killed_.store(true, std::memory_order_release); }
  bool killed() const { return killed_.load(std::memory_order_acquire); }

  // The name CLIENT SETNAME gave (a copy: other clients' CLIENT LIST reads
  // it from their threads).
  std::string name() const {
    std::lock_guard lk(name_mu_);
    return name_;
  }
  void set_name(std::string_view name) {
    std::lock_guard lk(name_mu_);
    name_.assign(name);
  }

  // True when no password is configured, or after a successful AUTH.
  bool authenticated() const { return authenticated_; }
  void set_authenticated() { authenticated_ = true; }

  // Set by QUIT: the connection closes once the replies so far have left,
  // and nothing after it in the same read is run.
  bool close_after_reply() const { return close_after_reply_; }
  void request_close() { close_after_reply_ = true; }
  // Set with request_close by a request that is no Redis command (the
  // cross-protocol guard): the connection closes without sending the
  // replies still pending in the same turn.
  void drop_pending_replies() { drop_replies_ = true; }
  bool dropping_replies() const { return drop_replies_; }

  // ---- CLIENT PAUSE: a command held until the pause ends ----
  // Keeps a copy of the command; nothing more of the connection runs until
  // it is taken back.
  void Postpone(const std::vector<std::string_view>& args) {
    postponed_.assign(args.begin(), args.end());
    held_.store(true, std::memory_order_release);
  }
  bool postponed() const { return held_.load(std::memory_order_acquire); }
  std::vector<std::string> TakePostponed() {
    held_.store(false, std::memory_order_release);
    resumed_ = true;
    return std::exchange(postponed_, {});
  }
  // True once, for the command run again after TakePostponed (it was
  // counted when it first came).
  bool TakeResumed() { return std::exchange(resumed_, false); }

  // True while a script's redis.call runs a command for this client.
  bool in_script() const { return in_script_; }
  void set_in_script(bool on) { in_script_ = on; }

  // ---- MULTI: commands queued until EXEC ----
  bool in_multi() const { return in_multi_; }
  void BeginMulti() { in_multi_ = true; }
  // A command refused while queueing (unknown, wrong arity) makes EXEC
  // abort; outside MULTI this does nothing.
  void FlagTransaction() {
    if (in_multi_) dirty_ = true;
  }
  bool dirty() const { return dirty_; }
  void Queue(const std::vector<std::string_view>& args);
  const std::vector<std::vector<std::string>>& queued() const { return queued_; }
  // Ends MULTI, handing over what was queued.
  std::vector<std::vector<std::string>> EndMulti();

  // ---- WATCH ----
  struct Watched {
    int db;
    std::string key;
    uint64_t version;  // the key's modification count when watched
    bool live;         // present and not expired then
  };
  const std::vector<Watched>& watched() const { return watched_; }
  // Watches key (no-op when already watched).
  void Watch(std::string_view key);
  // True when a watched key changed, or expired, since it was watched.
  // Every watched key's shard must be held by l (which is left in the
  // client's database).
  bool WatchedKeysChanged(Server::Locked& l) const;
  // The databases of the watched keys, one bit each.
  uint32_t watched_databases() const;
  // Drops every watch (taking each key's lock, unless l holds them all).
  void Unwatch(Server::Locked* l = nullptr);

  // ---- blocking (BLPOP, BLMOVE, ...) ----
  // What wakes the client's connection while it is blocked; set by the
  // connection, called from any thread.
  void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }
  // Asks the client's loop to look at it (after kill()); any thread.
  void wake() const {
    if (waker_) waker_();
  }
  bool blocked() const { return waiter_ != nullptr; }
  BlockedClients::Waiter* waiter() const { return waiter_.get(); }
  // Blocks the client: w is registered under its keys (whose shards the
  // caller holds for writing). Nothing of the connection runs until the
  // connection hears from WakeBlockedClient that the reply is there.
  void Block(std::unique_ptr<BlockedClients::Waiter> w);
  // Forgets the waiter once it is out of the registry.
  void Unblock() { waiter_.reset(); }

  // ---- publish/subscribe ----
  // The client's mailbox and subscriptions, made on first use (woken with
  // the connection's waker).
  const std::shared_ptr<Subscriber>& subscriber() {
    if (!sub_) sub_ = std::make_shared<Subscriber>(waker_);
    return sub_;
  }
  bool has_subscriber() const { return sub_ != nullptr; }
  // In subscribed mode: listening on a channel or pattern.
  bool subscribed() const { return sub_ && sub_->count() > 0; }

  // The shard lock the client's pipeline keeps between its commands
  // (Server::lock with a KeptLock). The connection gives it up before it
  // writes to the socket and when its turn in the loop ends.
  Server::KeptLock& kept_lock() { return kept_lock_; }

 private:
  Server* server_;
  uint64_t id_;
  mutable std::mutex name_mu_;
  std::string name_;
  int fd_ = -1;
  std::string addr_, laddr_;
  int64_t created_ms_ = 0;
  std::atomic<int64_t> last_active_ms_{0};
  std::atomic<const char*> last_cmd_{"NULL"};
  std::atomic<const char*> last_sub_{nullptr};
  bool no_evict_ = false;
  std::atomic<bool> killed_{false};
  std::atomic<int> db_{0};
  bool authenticated_;
  bool close_after_reply_ = false;
  bool drop_replies_ = false;
  bool in_multi_ = false;
  bool in_script_ = false;
  bool dirty_ = false;
  std::vector<std::vector<std::string>> queued_;
  std::vector<std::string> postponed_;
  std::atomic<bool> held_{false};
  bool resumed_ = false;
  std::vector<Watched> watched_;
  std::function<void()> waker_;
  std::unique_ptr<BlockedClients::Waiter> waiter_;
  std::shared_ptr<Subscriber> sub_;
  Server::KeptLock kept_lock_;
};

// The wall clock in milliseconds.
int64_t WallClockMillis();
// s with quotes, backslashes and bytes outside printable ASCII escaped
// (\n, \r, \xNN), as redis-server writes a client's bytes in its log.
std::string Escaped(std::string_view s);

// Compares a password with the configured one in time independent of where
// they differ.
bool PasswordMatches(std::string_view given, std::string_view configured);

// Protected mode: true when a TCP client at fd is to be refused because no
// password is set, protected mode is on and the peer is not a loopback
// address. The Unix socket and loopback peers are always served.
bool RefusedByProtectedMode(const ServerConfig& config, int fd);

// The answer a refused client gets before its connection is closed.
extern const std::string_view kProtectedModeDenied;

}  // namespace vorn::redisserver
