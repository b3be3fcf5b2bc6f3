// Clients blocked in BLPOP, BRPOP, BLMOVE and BRPOPLPUSH.
//
// A blocking command that finds nothing registers its client under its keys
// while it still holds their shards' write locks, so no push can come in
// between. A push onto a list then serves the waiters of that key in the
// order they blocked, inside the pushing command's own lock: the element
// goes to the waiter at once and its loop thread is woken only to send the
// reply. A BLMOVE waiter whose destination lies in a shard the pusher does
// not hold is woken to make the move on its own thread, and the waiters
// behind it wait their turn. Nothing ever blocks a loop thread: a blocked
// client is a connection whose requests are held until its reply is known
// or its time is up.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

class Client;

class BlockedClients {
 public:
  // What one blocked client waits for. Owned by the client; the fields
  // below `wake` are guarded by the registry's lock.
  struct Waiter {
    bool move = false;      // BLMOVE/BRPOPLPUSH, else BLPOP/BRPOP
    bool head = true;       // BLPOP (true) or BRPOP; for a move, the source end
    bool to_head = true;    // a move's destination end
    std::vector<std::string> keys;  // BLPOP's keys in order; a move's {source, destination}
    // For the waiters of other kinds (sorted sets, ...): takes what the
    // client waits for from the first of keys that has it, under l (which
    // holds at least the key that became ready), making the reply; false
    // when none has anything yet.
    std::function<bool(Server::Locked& l, std::span<const std::string> keys, std::string* reply)>
        take;
    int64_t deadline = 0;   // steady-clock nanoseconds; 0: none
    int db = 0;             // the database of the keys
    // Asks the client's loop to look at it; any thread. A copy of the
    // connection's waker, so it may outlive the waiter.
    std::function<void()> wake;

    bool registered = false;
    bool served = false;  // reply holds the whole answer
    bool ready = false;   // a move to make on the client's own thread
    std::string reply;
  };

  BlockedClients() = default;
  BlockedClients(const BlockedClients&) = delete;
  BlockedClients& operator=(const BlockedClients&) = delete;

  // Registers w under its keys (the first key only, for a move). The
  // caller holds their shards for writing.
  void Add(Waiter* w);
  // Takes w out; true when it had been served meanwhile. If w was the one
  // whose turn it was, the waiters behind it get theirs.
  bool Remove(Server& server, Waiter* w);
  // Serves the waiters of key in order while its list has elements. l holds
  // key's shard for writing. Called after every push onto a list. The
  // waiters' wake-ups are called now, or put in *wakes when given.
  void Serve(Server::Locked& l, std::string_view key,
             std::vector<std::function<void()>>* wakes = nullptr);
  // Called on the waiter's own thread after wake(): the reply when it was
  // served or could now make its move, else nothing (still blocked).
  std::optional<std::string> Retry(Server& server, Waiter* w);

  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

 private:
  void Unregister(Waiter* w);  // mu_ held

  std::mutex mu_;
  absl::flat_hash_map<std::string, std::deque<Waiter*>> by_key_;
  std::atomic<int> count_{0};
};

// Connection side: what a blocked client's loop thread calls when the
// client was woken, or when its time is up. Returns the reply to send, or
// nothing when the client stays blocked.
std::optional<std::string> WakeBlockedClient(Client& client, bool time_is_up);

// A blocking command's timeout in seconds (possibly fractional) as
// redis-server reads it, as a deadline (0: forever); false with the error
// replied.
bool ParseBlockTimeout(std::string_view text, int64_t* deadline, std::string& out);

}  // namespace vorn::redisserver
