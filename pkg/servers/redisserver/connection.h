// Client connections of the Redis-compatible server, and the listeners that
// accept them.
//
// Connections are spread over a few event-loop threads (one epoll set
// each, one per core the process may use). A loop reads what has arrived
// on a connection, runs its complete requests in order, up to a few per
// turn (the rest waits for the connection's next turn, after the loop's
// other ready clients, so that one long pipeline does not hold the loop),
// and writes their replies together before it reads that connection again.
// A malformed request is answered and the connection closed.
//
// Memory per connection is bounded: an idle connection holds no buffers (a
// loop reads into one buffer of its own and a connection keeps only the
// bytes of a request not yet complete, in a buffer grown to what that
// request needs and freed once it is done); a client whose unsent replies
// pass kOutputPauseBytes has its further requests held until they drain,
// and one whose replies pass kOutputLimitBytes is disconnected (logged).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/netio/netio.h"

namespace vorn::redisserver {

class Server;

inline constexpr size_t kOutputPauseBytes = 64u << 20;
inline constexpr size_t kOutputLimitBytes = 512u << 20;

// Gives the allocator's free memory back to the system if a large buffer
// was freed since the last time that was done, else what has aged; the
// sweeper calls it once a second.
void TrimFreedMemory();
// Asks for freed memory to go back to the system now, or with the
// sweeper's next tick when that was done less than 200 ms ago.
void ManyEntriesFreed();

class ConnectionLoops {
 public:
  // Starts the loop threads.
  explicit ConnectionLoops(Server& server);
  // Stop().
  ~ConnectionLoops();
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

  // Hands a newly accepted connection to one of the loops. Thread-safe; a
  // connection added after Stop() is closed.
  void Add(netio::Socket conn);
  // Closes every connection and joins the loop threads. Idempotent.
  void Stop();

 private:
  struct Loop;
  Server& server_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

// The serving side of a Server: its listeners, their accept threads and the
// connection loops. Owned by the Server; everything it starts is joined by
// Stop() (or the destructor).
class Serving {
 public:
  explicit Serving(Server& server);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Binds a listener now ("unix" network_type: a Unix-domain socket at
  // addr; anything else: TCP at addr) and accepts on a thread of its own;
  // or returns why it cannot bind.
  Status StartListener(const std::string& addr, const std::string& network_type);
  // Closes the listeners (removing the socket files they created), then
  // every connection, and joins all threads. Idempotent.
  void Stop();

 private:
  struct Listener;
  void AcceptLoop(Listener* l);

  ConnectionLoops loops_;
  int stop_fd_ = -1;  // an eventfd, readable once Stop() begins
  std::vector<std::unique_ptr<Listener>> listeners_;
  bool stopped_ = false;
};

}  // namespace vorn::redisserver
