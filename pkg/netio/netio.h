// Sockets for the servers and clients of the system: listening on TCP or a
// Unix-domain socket, accepting, dialling, and blocking reads and writes
// with optional time limits. Plain POSIX underneath. How a server spreads
// its connections over threads is its own affair (the Redis server's event
// loops, redisserver/connection.h; the HTTP server's epoll sets and handler
// threads, http/server.cpp); how they accept and back off when short of
// descriptors is shared (accept.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/common/unique_fd.h"

namespace vorn::netio {

// Owns one socket descriptor (a UniqueFd); closes it when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  int Release() { return fd_.Release(); }
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Listens on network "tcp" at "host:port" or on network "unix" at a path.
// An empty host (":6378") means every local interface, IPv6 and IPv4. Error
// texts name the operation: "listen tcp :6378: bind: Address already in use".
// On "unix", a socket file already at the path is probed first: when the
// connection is refused (nobody listens, the file is left over from a
// process that ended) it is removed and the path bound, with a log line;
// a live listener, or a file that is not a socket, keeps the error.
Result<Socket> Listen(std::string_view network, std::string_view address);

// Waits for the next connection; remote receives the peer's address text.
Result<Socket> Accept(const Socket& listener, std::string* remote);

// Connects to "host:port" over "tcp" or to a path over "unix", giving up
// after timeout (zero means no limit).
Result<Socket> Dial(std::string_view network, std::string_view address,
                    std::chrono::milliseconds timeout = {});

// Splits "host:port" at the last colon; "[::1]:80" gives "::1" and "80".
// A host with colons outside brackets fails with "too many colons in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The address a listener is bound to ("127.0.0.1:40000", "[::]:6378").
std::string LocalAddress(const Socket& s);

// Per-call time limits for blocking reads and writes (zero: none). A read
// or write that waits longer fails with errno EAGAIN.
Status SetTimeouts(const Socket& s, std::chrono::nanoseconds read,
                   std::chrono::nanoseconds write);

// read(2) with EINTR retried: bytes read, 0 at end of stream.
Result<size_t> ReadSome(int fd, char* buf, size_t n);
// Writes every byte or fails.
Status WriteFull(int fd, std::string_view data);

// Reads and writes bounded by one point in time for a whole exchange,
// unlike SetTimeouts' limit per call: a peer that trickles bytes cannot
// stretch it. Both put fd in non-blocking mode. Past the deadline they fail
// with "i/o timeout" (sys_errno ETIMEDOUT).
using Deadline = std::chrono::steady_clock::time_point;
// Bytes read (0 at end of stream), waiting at most until deadline.
Result<size_t> ReadSomeBefore(int fd, char* buf, size_t n, Deadline deadline);
// Writes every byte before deadline or fails.
Status WriteFullBefore(int fd, std::string_view data, Deadline deadline);

}  // namespace vorn::netio
