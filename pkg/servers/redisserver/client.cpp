/*
 * Ties a connection's state to the structures it shares with other threads: the server's client
 * table, the blocked-client registry, and the shards' watched keys. A client enters the table when
 * constructed, and its destructor withdraws it from all of them. Watch records a key's version,
 * WatchedKeysChanged compares it later, and Unwatch drops the records. The rest are helpers for
 * the wall clock, log escaping, password comparison and protected mode.
 */
#include "pkg/servers/redisserver/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {
std::atomic<uint64_t> next_client_id{1};
}  // namespace

// addClient comes last: from then on other threads can reach the client through forEachClient, so
// its id and times must be set.
Client::Client(Server* server)
    : server_(server),
      id_(next_client_id.fetch_add(1, std::memory_order_relaxed)),
      authenticated_(server->config().Password.empty()) {
  created_ms_ = WallClockMillis();
  last_active_ms_ = created_ms_;
  server_->addClient(this);
}

// Leaving the table first stops forEachClient from finding a dying client. The kept shard lock is
// released before Unwatch and Remove, which lock shards themselves. The registry holds a raw
// pointer to the waiter, so Remove must run before waiter_ is freed.
Client::~Client() {
  server_->removeClient(this);
  server_->release(kept_lock_);
  Unwatch();
  if (waiter_) server_->blockedClients().Remove(*server_, waiter_.get());
  if (sub_) server_->pubsub().Forget(sub_);
}

// The waker is set before Add, because a registered waiter can be woken from another thread.
void Client::Block(std::unique_ptr<BlockedClients::Waiter> w) {
  w->wake = waker_;
  server_->blockedClients().Add(w.get());
  waiter_ = std::move(w);
}

const ServerConfig& Client::config() const { return server_->config(); }

void Server::addClient(Client* c) {
  std::lock_guard lk(clients_mu_);
  clients_[c->id()] = c;
}

void Server::removeClient(Client* c) {
  std::lock_guard lk(clients_mu_);
  clients_.erase(c->id());
}

// f runs under clients_mu_, which keeps each client alive meanwhile, as its destructor waits in
// removeClient. f must not create or destroy a client or call clientCount: the mutex is not
// recursive.
void Server::forEachClient(const std::function<void(Client&)>& f) {
  std::lock_guard lk(clients_mu_);
  for (auto& [id, c] : clients_) f(*c);
}

size_t Server::clientCount() {
  std::lock_guard lk(clients_mu_);
  return clients_.size();
}

int64_t WallClockMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Bytes are read as unsigned so that 0xe9 prints as \xe9; a negative char would be widened to
// ffffffe9.
std::string Escaped(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch == '\\' || ch == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch < 0x20 || ch >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

void Client::Queue(const std::vector<std::string_view>& args) {
  queued_.emplace_back(args.begin(), args.end());
}

std::vector<std::vector<std::string>> Client::EndMulti() {
  in_multi_ = dirty_ = false;
  return std::exchange(queued_, {});
}

// Watching a key again keeps the first version, so a change between the two calls still counts.
void Client::Watch(std::string_view key) {
  for (const auto& w : watched_)
    if (w.db == db_ && w.key == key) return;
  // Registering a watcher changes the shard's table of watched keys: that
  // needs the shard exclusively.
  auto l = server_->lock(key, Access::kWrite, db_);
  watched_.push_back(
      {db_, std::string(key), l.watch(key), l.peekLive(key, MonotonicNow()) != nullptr});
}

// Databases 0 and 3 give binary 1001, or 9. The shift needs database numbers below 32.
uint32_t Client::watched_databases() const {
  uint32_t mask = 0;
  for (const auto& w : watched_) mask |= 1u << w.db;
  return mask;
}

// A key that was absent when watched has live false, so only its version can mark it as changed.
bool Client::WatchedKeysChanged(Server::Locked& l) const {
  int64_t now = MonotonicNow();
  bool changed = false;
  for (const auto& w : watched_) {
    l.selectDb(w.db);
    // A key that expires after WATCH counts as changed, as in redis-server.
    if (l.watchVersion(w.key) != w.version || (w.live && !l.peekLive(w.key, now))) {
      changed = true;
      break;
    }
  }
  l.selectDb(db_);
  return changed;
}

// Without l, each key's lock is released before the next is taken, so this loop holds one at a
// time.
void Client::Unwatch(Server::Locked* l) {
  int was = l ? l->db() : 0;
  for (const auto& w : watched_) {
    if (l) {
      l->selectDb(w.db);
      l->unwatch(w.key);
    } else {
      auto own = server_->lock(w.key, Access::kWrite, w.db);
      own.unwatch(w.key);
    }
  }
  if (l) l->selectDb(was);
  watched_.clear();
}

bool PasswordMatches(std::string_view given, std::string_view configured) {
  // Every byte of the longer text is looked at whatever the others hold.
  size_t n = std::max(given.size(), configured.size());
  // The length difference is noted up front, because the padding with 0 would otherwise make "abc"
  // equal to "abc" plus a zero byte.
  unsigned char diff = given.size() == configured.size() ? 0 : 1;
  for (size_t i = 0; i < n; i++) {
    unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char b = i < configured.size() ? static_cast<unsigned char>(configured[i]) : 0;
    diff |= static_cast<unsigned char>(a ^ b);
  }
  return diff == 0;
}

bool RefusedByProtectedMode(const ServerConfig& config, int fd) {
  if (!config.ProtectedMode || !config.Password.empty()) return false;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  switch (peer.ss_family) {
    case AF_INET: {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
      return (ntohl(a->sin_addr.s_addr) >> 24) != 127;
    }
    case AF_INET6: {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
      if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return false;
      // An IPv4 peer of a dual-stack listener: ::ffff:127.x.y.z is loopback.
      if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return a->sin6_addr.s6_addr[12] != 127;
      return true;
    }
    default:  // the Unix socket
      return false;
  }
}

// A complete RESP error, from the leading minus to the final CRLF, so it needs no further
// encoding.
const std::string_view kProtectedModeDenied =
    "-DENIED Redis is running in protected mode because protected mode is enabled and no "
    "password is set for the default user. In this mode connections are only accepted from "
    "the loopback interface. If you want to connect from external computers to Redis you may "
    "adopt one of the following solutions: 1) Just disable protected mode sending the command "
    "'CONFIG SET protected-mode no' from the loopback interface by connecting to Redis from "
    "the same host the server is running, however MAKE SURE Redis is not publicly accessible "
    "from internet if you do so. Use CONFIG REWRITE to make this change permanent. 2) "
    "Alternatively you can just disable the protected mode by editing the Redis configuration "
    "file, and setting the protected mode option to 'no', and then restarting the server. 3) "
    "If you started the server manually just for testing, restart it with the "
    "'--protected-mode no' option. 4) Setup a an authentication password for the default "
    "user. NOTE: You only need to do one of the above things in order for the server to start "
    "accepting connections from the outside.\r\n";

}  // namespace vorn::redisserver
