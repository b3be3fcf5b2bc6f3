#include "pkg/servers/redisserver/connection.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/log.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {

constexpr size_t kInitialBuffer = 16 * 1024;
// A buffer grown past this for one large request is given back afterwards.
constexpr size_t kKeepBuffer = 1024 * 1024;

// One client connection; owned by the loop it was added to.
struct Connection {
  Connection(int f, const ServerConfig* config) : fd(f), client(config) {}
  int fd;
  Client client;
  std::string in = std::string(kInitialBuffer, '\0');
  size_t start = 0, end = 0;  // unparsed bytes are in[start, end)
  std::string out;
  size_t out_sent = 0;
  bool close_after_flush = false;
  RequestParser parser;
  std::vector<std::string_view> args;
};

}  // namespace

struct ConnectionLoops::Loop {
  int epfd = -1;
  std::shared_ptr<Server> server;

  void Run();
  void OnReadable(Connection* c);
  void OnWritable(Connection* c);
  // Runs every complete request in the input buffer; false when the
  // connection is to be closed after its replies leave.
  void Process(Connection* c);
  // Writes pending replies; returns false when the connection is done for.
  bool Flush(Connection* c);
  void Watch(Connection* c, uint32_t events);
  void Close(Connection* c);
};

ConnectionLoops::ConnectionLoops(std::shared_ptr<Server> server) : server_(std::move(server)) {
  unsigned n = std::thread::hardware_concurrency();
  n = n == 0 ? 2 : std::min(n, 8u);
  for (unsigned i = 0; i < n; i++) {
    auto loop = std::make_unique<Loop>();
    loop->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    loop->server = server_;
    std::thread([l = loop.get()] { l->Run(); }).detach();
    loops_.push_back(std::move(loop));
  }
}

ConnectionLoops::~ConnectionLoops() = default;

void ConnectionLoops::Add(netio::Socket conn) {
  Loop& loop = *loops_[next_++ % loops_.size()];
  if (RefusedByProtectedMode(server_->config(), conn.fd())) {
    ::send(conn.fd(), kProtectedModeDenied.data(), kProtectedModeDenied.size(), MSG_NOSIGNAL);
    // A request the client already sent, left unread, would turn the close
    // into a reset that can destroy the answer before the client reads it.
    ::shutdown(conn.fd(), SHUT_WR);
    char drain[4096];
    while (::recv(conn.fd(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    return;
  }
  int fd = conn.Release();
  int flags = 1;
  ::ioctl(fd, FIONBIO, &flags);
  auto* c = new Connection(fd, &server_->config());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  // From here on only the loop's thread touches the connection.
  if (::epoll_ctl(loop.epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
    ::close(fd);
    delete c;
  }
}

void ConnectionLoops::Loop::Run() {
  epoll_event events[128];
  for (;;) {
    int n = ::epoll_wait(epfd, events, 128, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Logf("Error in Redis connection loop: {}", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; i++) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (events[i].events & EPOLLOUT) OnWritable(c);
      else OnReadable(c);
    }
  }
}

void ConnectionLoops::Loop::Watch(Connection* c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = c;
  ::epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
}

void ConnectionLoops::Loop::Close(Connection* c) {
  ::epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
  delete c;
}

void ConnectionLoops::Loop::OnReadable(Connection* c) {
  // Make room: move unparsed bytes to the front, grow when full.
  if (c->start == c->end) {
    c->start = c->end = 0;
    if (c->in.size() > kKeepBuffer) {
      c->in.resize(kInitialBuffer);
      c->in.shrink_to_fit();
    }
  } else if (c->start > 0 && c->in.size() - c->end < kInitialBuffer / 4) {
    std::memmove(c->in.data(), c->in.data() + c->start, c->end - c->start);
    c->end -= c->start;
    c->start = 0;
  }
  if (c->end == c->in.size()) c->in.resize(c->in.size() * 2);

  ssize_t n = ::read(c->fd, c->in.data() + c->end, c->in.size() - c->end);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    Close(c);
    return;
  }
  c->end += static_cast<size_t>(n);
  Process(c);
  if (!Flush(c)) Close(c);
}

void ConnectionLoops::Loop::Process(Connection* c) {
  while (c->start < c->end) {
    size_t consumed = 0;
    auto r = c->parser.Parse(std::string_view(c->in.data() + c->start, c->end - c->start),
                             &consumed, &c->args);
    if (r == RequestParser::Result::kIncomplete) return;
    if (r == RequestParser::Result::kError) {
      AppendError(c->out, "ERR Protocol error: " + c->parser.error());
      c->close_after_flush = true;
      c->start = c->end;
      return;
    }
    c->start += consumed;
    if (r == RequestParser::Result::kRequest) {
      HandleCommand(*server, c->client, c->args, c->out);
      if (c->client.close_after_reply()) {
        c->close_after_flush = true;
        c->start = c->end;
        return;
      }
    }
  }
}

bool ConnectionLoops::Loop::Flush(Connection* c) {
  while (c->out_sent < c->out.size()) {
    ssize_t w = ::send(c->fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent,
                       MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The client reads slowly: stop reading from it until its replies
        // have left.
        Watch(c, EPOLLOUT);
        return true;
      }
      return false;
    }
    c->out_sent += static_cast<size_t>(w);
  }
  c->out.clear();
  c->out_sent = 0;
  if (c->out.capacity() > kKeepBuffer) c->out.shrink_to_fit();
  return !c->close_after_flush;
}

void ConnectionLoops::Loop::OnWritable(Connection* c) {
  if (!Flush(c)) {
    Close(c);
    return;
  }
  if (c->out.empty()) {
    Watch(c, EPOLLIN);
    // Requests that arrived while the replies were waiting.
    Process(c);
    if (!Flush(c)) Close(c);
  }
}

}  // namespace vorn::redisserver
