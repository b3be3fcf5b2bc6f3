/*
 * Opens, accepts and connects TCP and Unix stream sockets, and moves bytes over them with either
 * kernel timeouts or a deadline. Listen and Dial split the address, resolve it and try the
 * candidates in turn, returning the first socket that works or the error of the last attempt.
 * Failures carry the errno, which callers of Accept use to tell an empty queue from a real fault.
 * The plain read and write calls expect a blocking descriptor, while the deadline variants switch
 * theirs to non-blocking and leave it so.
 */
#include "pkg/netio/netio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/common/strconv.h"

namespace vorn::netio {

namespace {

std::unexpected<Error> OpError(std::string_view op, std::string_view network,
                               std::string_view address, std::string_view call,
                               int err) {
  return std::unexpected(Error::FromErrno(
      fmt::format("{} {} {}: {}", op, network, address, call), err));
}

std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    // A client that never bound its socket has no path, and an abstract name starts with a zero
    // byte; both become "@". This relies on callers zeroing the structure first.
    return un->sun_path[0] ? un->sun_path : "@";
  }
  return "?";
}

Result<sockaddr_un> UnixAddr(std::string_view path) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // Using >= keeps one byte for the terminating zero, which the zeroed structure supplies. lstat
  // and unlink later read sun_path as a C string.
  if (path.size() >= sizeof un.sun_path) return Fail("socket path too long");
  std::memcpy(un.sun_path, path.data(), path.size());
  return un;
}

// True when the socket file at un's path had no listener behind it (the
// connection was refused) and was removed. A busy listener's full backlog
// (EAGAIN) counts as alive.
bool RemoveIfStale(const sockaddr_un& un) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is left alone even when it points
  // to a socket.
  if (::lstat(un.sun_path, &st) < 0 || !S_ISSOCK(st.st_mode)) return false;
  // Non-blocking, so that a live server with a full backlog answers EAGAIN at once instead of
  // stalling the probe.
  Socket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return false;
  int rc;
  do {
    rc = ::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&un), sizeof un);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 || errno != ECONNREFUSED) return false;
  // ENOENT means something else removed the file in between; the path is free either way.
  if (::unlink(un.sun_path) < 0 && errno != ENOENT) return false;
  LogLine(fmt::format("Removed the leftover socket file {} (nothing listened on it)", un.sun_path));
  return true;
}

// Resolves a TCP host and port for listening (passive) or dialling.
Result<addrinfo*> Resolve(std::string_view host, std::string_view port,
                          bool passive) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (passive) hints.ai_flags = AI_PASSIVE;
  // On success the caller owns this list and has to release it with freeaddrinfo.
  addrinfo* res = nullptr;
  std::string h(host), p(port);
  // getaddrinfo takes a null host as the wildcard address when passive and as loopback otherwise,
  // so dialling ":80" reaches the local machine.
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) return Failf("lookup {}: {}", host.empty() ? port : host, gai_strerror(rc));
  return res;
}

Status WaitWritable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLOUT, 0};
  // poll reads a negative timeout as no limit, so zero or less waits forever.
  int ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
  for (;;) {
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return FailErrno("poll", errno);
    if (rc == 0) return std::unexpected(Error("i/o timeout", ETIMEDOUT));
    return Ok();
  }
}

Result<Socket> ConnectWithTimeout(int family, const sockaddr* sa, socklen_t len,
                                  std::chrono::milliseconds timeout) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return FailErrno("socket", errno);
  if (timeout.count() > 0) {
    int flags = fcntl(s.fd(), F_GETFL);
    fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(s.fd(), sa, len) < 0) {
      // EINPROGRESS is the usual answer of a non-blocking connect: the attempt goes on in the
      // background and the socket turns writable when it ends.
      if (errno != EINPROGRESS) return FailErrno("connect", errno);
      if (auto st = WaitWritable(s.fd(), timeout); !st)
        return std::unexpected(st.error());
      // Writable only says that the attempt is over, not that it worked. SO_ERROR holds the
      // outcome, 0 for connected or an errno such as ECONNREFUSED.
      int err = 0;
      socklen_t elen = sizeof err;
      getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) return FailErrno("connect", err);
    }
    // Back to blocking mode, which ReadSome, WriteFull and the timeouts of SetTimeouts depend on.
    fcntl(s.fd(), F_SETFL, flags);
  } else {
    for (;;) {
      if (::connect(s.fd(), sa, len) == 0) break;
      if (errno == EINTR) continue;
      return FailErrno("connect", errno);
    }
  }
  if (family != AF_UNIX) {
    int one = 1;
    // Turns off Nagle's algorithm, so small writes leave without waiting for earlier data to be
    // acknowledged. A failure here is ignored because the connection works without it.
    setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return s;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    // In "[::1]:80" the bracket closes at index 4 and the colon must be at 5, giving host "::1"
    // and port "80". "[::1]" ends too early and fails.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':')
      return Failf("address {}: missing port in address", address);
    return std::pair{std::string(address.substr(1, close - 1)),
                     std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Failf("address {}: missing port in address", address);
  std::string host(address.substr(0, colon));
  // The split is at the last colon, so a bare "::1:80" would leave "::1" as host. It is refused,
  // since an IPv6 address has to be in brackets. ":80" passes with an empty host.
  if (host.find(':') != std::string::npos)
    return Failf("address {}: too many colons in address", address);
  return std::pair{host, std::string(address.substr(colon + 1))};
}

Result<Socket> Listen(std::string_view network, std::string_view address) {
  if (network == "unix") {
    auto un = UnixAddr(address);
    if (!un) return Wrap(fmt::format("listen unix {}", address), un.error());
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return OpError("listen", network, address, "socket", errno);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&*un), sizeof *un) < 0) {
      // Saved first, because the probing in RemoveIfStale makes system calls that overwrite errno,
      // and the original bind error is the one to report.
      int err = errno;
      // A socket file that nobody answers on is what an earlier process
      // left behind when it ended without removing it: take its place.
      // A live server keeps its path, and so does anything not a socket.
      if (err != EADDRINUSE || !RemoveIfStale(*un))
        return OpError("listen", network, address, "bind", err);
      // Tried only once more: if another process took the path meanwhile, its EADDRINUSE is
      // returned.
      if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&*un), sizeof *un) < 0)
        return OpError("listen", network, address, "bind", errno);
    }
    if (::listen(s.fd(), SOMAXCONN) < 0)
      return OpError("listen", network, address, "listen", errno);
    return s;
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Wrap(fmt::format("listen tcp {}", address), hp.error());
  auto& [host, port] = *hp;
  // Checked before the port is narrowed to 16 bits below. 0 is allowed and lets the kernel choose
  // a port.
  auto portnum = ParseInt64(port);
  if (!portnum || *portnum < 0 || *portnum > 65535)
    return Failf("listen tcp {}: address {}: invalid port", address, address);

  // An empty host listens on every interface: IPv6 with IPv4 mapped in,
  // or IPv4 alone where the machine has no IPv6.
  std::vector<std::pair<int, sockaddr_storage>> candidates;
  if (host.empty()) {
    sockaddr_storage ss{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(*portnum));
    candidates.emplace_back(AF_INET6, ss);
    sockaddr_storage ss4{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss4);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(static_cast<uint16_t>(*portnum));
    candidates.emplace_back(AF_INET, ss4);
  } else {
    auto res = Resolve(host, port, true);
    if (!res) return Wrap(fmt::format("listen tcp {}", address), res.error());
    for (addrinfo* ai = *res; ai; ai = ai->ai_next) {
      sockaddr_storage ss{};
      // The addresses are copied out, so the resolver's list can be freed before any socket is
      // opened.
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      candidates.emplace_back(ai->ai_family, ss);
    }
    freeaddrinfo(*res);
  }
  // Reported as it stands if there is no candidate to try.
  int last_err = EADDRNOTAVAIL;
  const char* last_call = "bind";
  // The first candidate that gets through socket, bind and listen is returned, so a name with
  // several addresses is listened on at just one of them.
  for (auto& [family, ss] : candidates) {
    Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
      last_err = errno;
      last_call = "socket";
      continue;
    }
    int one = 1, zero = 0;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set explicitly because the system default can be IPv6 only, which would shut IPv4 clients
    // out of the wildcard listener.
    if (family == AF_INET6 && host.empty())
      setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      last_err = errno;
      last_call = "bind";
      if (last_err == EADDRINUSE) break;  // the other family would only hide it
      continue;
    }
    if (::listen(s.fd(), SOMAXCONN) < 0) {
      last_err = errno;
      last_call = "listen";
      continue;
    }
    return s;
  }
  return OpError("listen", "tcp", address, last_call, last_err);
}

Result<Socket> Accept(const Socket& listener, std::string* remote) {
  for (;;) {
    // Zeroed on each pass, so an unnamed Unix peer reads as an empty path in SockaddrText.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The close-on-exec flag is set in the same call, leaving no moment in which a fork and exec
    // elsewhere could inherit the descriptor. On Linux the new socket does not inherit O_NONBLOCK,
    // so it blocks even when the listener does not.
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_CLOEXEC);
    if (fd < 0) {
      // Neither error says anything about the listener, so the next connection is tried. EAGAIN
      // from a non-blocking listener does go back to the caller.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return FailErrno("accept", errno);
    }
    Socket s(fd);
    if (ss.ss_family != AF_UNIX) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (remote) *remote = SockaddrText(reinterpret_cast<sockaddr*>(&ss));
    return s;
  }
}

Result<Socket> Dial(std::string_view network, std::string_view address,
                    std::chrono::milliseconds timeout) {
  if (network == "unix") {
    auto un = UnixAddr(address);
    if (!un) return Wrap(fmt::format("dial unix {}", address), un.error());
    auto s = ConnectWithTimeout(AF_UNIX, reinterpret_cast<sockaddr*>(&*un),
                                sizeof *un, timeout);
    if (!s) return Wrap(fmt::format("dial unix {}", address), s.error());
    return s;
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Wrap(fmt::format("dial tcp {}", address), hp.error());
  auto res = Resolve(hp->first, hp->second, false);
  if (!res) return Wrap(fmt::format("dial tcp {}", address), res.error());
  Error last("no address");
  for (addrinfo* ai = *res; ai; ai = ai->ai_next) {
    // Every address gets the full timeout: with two that do not answer and a limit of 1 s, Dial
    // can take 2 s, plus the name lookup, which the timeout does not cover.
    auto s = ConnectWithTimeout(ai->ai_family, ai->ai_addr, ai->ai_addrlen, timeout);
    if (s) {
      freeaddrinfo(*res);
      return s;
    }
    // Only the last address's error survives to be reported.
    last = s.error();
  }
  freeaddrinfo(*res);
  return Wrap(fmt::format("dial tcp {}", address), last);
}

// After a listen on port 0 this gives the port the kernel chose. An empty string means the query
// failed.
std::string LocalAddress(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

Status SetTimeouts(const Socket& s, std::chrono::nanoseconds read,
                   std::chrono::nanoseconds write) {
  auto to_tv = [](std::chrono::nanoseconds d) {
    timeval tv{};
    if (d.count() > 0) {
      tv.tv_sec = static_cast<time_t>(d.count() / 1000000000);
      tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000000000) / 1000);
      // The kernel takes an all-zero timeval as no timeout. 500 ns would round down to exactly
      // that and wait forever, so it becomes 1 microsecond; 1.5 s gives 1 and 500000.
      if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    }
    return tv;
  };
  timeval r = to_tv(read), w = to_tv(write);
  if (setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) < 0 ||
      setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) < 0)
    return FailErrno("setsockopt", errno);
  return Ok();
}

Result<size_t> ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    // A result of 0 for a non-empty buffer means the peer closed its side, and is not an error.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return FailErrno("read", errno);
  }
}

Status WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process. send works on sockets only, so fd cannot be a pipe or a file.
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write", errno);
    }
    // send may take only part of the data; the loop continues with the rest. After an error, an
    // earlier part may already be on its way.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

namespace {

// Waits until fd is ready for events or the deadline passes.
Status WaitBefore(int fd, short events, Deadline deadline) {
  for (;;) {
    // Recomputed on each pass, so interruptions do not lengthen the wait. Rounding up turns 0.3 ms
    // into 1 ms; rounding down would give 0 and a timeout before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(Error("i/o timeout", ETIMEDOUT));
    pollfd p{fd, events, 0};
    // A wait longer than an int can hold is capped; when poll then returns 0, the loop works out
    // what is left and goes on.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return FailErrno("poll", errno);
    // An error or hang-up on fd also counts as ready; the read or send that follows reports it.
    if (rc > 0) return Ok();
  }
}

Status SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return FailErrno("fcntl", errno);
  if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return FailErrno("fcntl", errno);
  return Ok();
}

}  // namespace

Result<size_t> ReadSomeBefore(int fd, char* buf, size_t n, Deadline deadline) {
  // The mode is not restored afterwards, so a later ReadSome on the same descriptor fails with
  // EAGAIN instead of waiting for data.
  if (auto st = SetNonBlocking(fd); !st) return std::unexpected(st.error());
  for (;;) {
    // Checked before the read, so a deadline already past fails even when data is waiting.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(Error("i/o timeout", ETIMEDOUT));
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno("read", errno);
    if (auto st = WaitBefore(fd, POLLIN, deadline); !st) return std::unexpected(st.error());
  }
}

Status WriteFullBefore(int fd, std::string_view data, Deadline deadline) {
  if (auto st = SetNonBlocking(fd); !st) return st;
  // Empty data succeeds even after the deadline, as the clock is looked at only inside the loop.
  while (!data.empty()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(Error("i/o timeout", ETIMEDOUT));
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w >= 0) {
      // Progress does not extend the deadline: it covers the whole of data, so a peer that reads
      // slowly cannot stretch the call.
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno("write", errno);
    if (auto st = WaitBefore(fd, POLLOUT, deadline); !st) return st;
  }
  return Ok();
}

}  // namespace vorn::netio
