// The accept side of a listener, shared by every server: which accept(2)
// failures end a listener and which do not, and how long to wait when the
// process is short of descriptors or memory. The HTTP server and the Redis
// server both accept through AcceptReady and wait with AcceptBackoff.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pkg/common/error.h"
#include "pkg/netio/netio.h"

namespace vorn::netio {

// What AcceptReady stopped at.
enum class AcceptStop {
  kIdle,   // no connection waits (or max were taken): poll the listener again
  kShort,  // out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
           // wait AcceptBackoff::Next() before accepting again
};

// Accepts the connections waiting on a non-blocking listener, at most max,
// and hands each to admit with its peer's address text. A failure that is
// the one connection's (ECONNABORTED, EPROTO, EPERM from a firewall, a
// network or host that went away, ETIMEDOUT, ...) skips it. Fails, with
// the accept error, only when the listener itself failed (EBADF, EINVAL,
// ENOTSOCK, ...): the caller ends that listener. At kShort the accept
// error is stored in *shortage when given.
Result<AcceptStop> AcceptReady(const Socket& listener,
                               const std::function<void(Socket, std::string)>& admit,
                               int max = 1024, Error* shortage = nullptr);

// The wait after accepting failed for a shortage: 5 ms, doubled after every
// shortage in a row up to 1 s, back to 5 ms once a connection was accepted.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  std::chrono::milliseconds Next() {
    std::chrono::milliseconds d = next_;
    next_ = std::min(next_ * 2, kMax);
    return d;
  }
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace vorn::netio
