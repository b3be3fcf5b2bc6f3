// Client connections of the Redis-compatible server.
//
// Connections are spread over a few event-loop threads (one epoll set
// each). A loop reads what has arrived on a connection, runs every complete
// request in order, and writes all their replies together before it reads
// that connection again, so pipelined requests get their replies in one
// write. A malformed request is answered and the connection closed.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "pkg/netio/netio.h"

namespace vorn::redisserver {

class Server;

class ConnectionLoops {
 public:
  // Starts the loop threads; they run for the life of the process.
  explicit ConnectionLoops(std::shared_ptr<Server> server);
  ~ConnectionLoops();
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

  // Hands a newly accepted connection to one of the loops. Thread-safe.
  void Add(netio::Socket conn);

 private:
  struct Loop;
  std::shared_ptr<Server> server_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace vorn::redisserver
