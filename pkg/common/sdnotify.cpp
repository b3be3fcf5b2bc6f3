/*
 * Talks to the service manager through the environment and a Unix datagram socket. Notify builds
 * the address from the given path or the environment, then sends the state as one datagram through
 * a socket opened for that call alone. WatchdogInterval just reads variables and sends nothing;
 * the two share no state.
 */
#include "pkg/common/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/common/strconv.h"
#include "pkg/common/unique_fd.h"

namespace vorn::sdnotify {

Status Notify(std::string_view state, const char* notify_socket) {
  const char* path = notify_socket ? notify_socket : std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return Ok();
  std::string_view p(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must be shorter than sun_path, which leaves room for the terminating NUL that the
  // zeroed addr supplies.
  if (p.size() >= sizeof addr.sun_path || (p[0] != '/' && p[0] != '@'))
    return Failf(ErrorKind::InvalidArgument, "NOTIFY_SOCKET {:?}: not a socket path", p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
  if (p[0] == '@') addr.sun_path[0] = '\0';  // abstract: the length bounds the name
  else len += 1;                              // a path: with its terminating NUL
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return FailErrno("notify: socket", errno);
  ssize_t n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), len);
  if (n < 0) return FailErrno(fmt::format("notify {}: sendto", p), errno);
  return Ok();
}

std::chrono::microseconds WatchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec) return {};
  auto n = ParseInt64(usec);
  if (!n || *n <= 0) return {};
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
    auto p = ParseInt64(pid);
    if (!p || *p != ::getpid()) return {};
  }
  // Half the timeout leaves room for a late ping: 3000000 gives 1500000 microseconds.
  return std::chrono::microseconds(*n / 2);
}

}  // namespace vorn::sdnotify
