/*
 * Drains a listener's queue of waiting connections, letting the errno of each failed accept decide
 * whether to stop as idle, stop as short of resources, skip one connection or give up on the
 * listener.
 */
#include "pkg/netio/accept.h"

#include <cerrno>

namespace vorn::netio {

namespace {

// Failures of accept(2) that concern the connection being taken rather
// than the listener: the next one may well succeed.
bool OneConnectionFailed(int e) {
  return e == ECONNABORTED || e == EINTR || e == EPROTO || e == EPERM || e == ENETDOWN ||
         e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH ||
         e == EOPNOTSUPP || e == ENETUNREACH || e == ETIMEDOUT;
}

}  // namespace

Result<AcceptStop> AcceptReady(const Socket& listener,
                               const std::function<void(Socket, std::string)>& admit, int max,
                               Error* shortage) {
  // Skipped failures count towards max as well, so a run of broken connections cannot hold the
  // caller here.
  for (int i = 0; i < max; i++) {
    std::string remote;
    auto c = Accept(listener, &remote);
    if (c) {
      admit(std::move(*c), std::move(remote));
      continue;
    }
    int e = c.error().sys_errno();
    // An empty queue is the normal way out, which is why the listener has to be non-blocking.
    if (e == EAGAIN || e == EWOULDBLOCK) return AcceptStop::kIdle;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      if (shortage) *shortage = std::move(c.error());
      return AcceptStop::kShort;
    }
    if (OneConnectionFailed(e)) continue;
    return std::unexpected(c.error());
  }
  return AcceptStop::kIdle;
}

}  // namespace vorn::netio
