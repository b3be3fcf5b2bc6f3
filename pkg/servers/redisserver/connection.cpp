#include "pkg/servers/redisserver/connection.h"

#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "pkg/common/log.h"
#include "pkg/common/thread_name.h"
#include "pkg/netio/accept.h"
#include "pkg/servers/redisserver/blocking.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/pubsub.h"
#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {

// What a loop reads at once into its own buffer.
constexpr size_t kReadChunk = 64 * 1024;
// The least free room a connection's own buffer offers a read when the
// length of what is still to come is not known.
constexpr size_t kMinRead = 16 * 1024;
// Replies queued during one batch are sent early once they pass this, so a
// pipeline of many large replies does not pile up before its first write.
constexpr size_t kFlushEarly = 1u << 20;
// Commands one connection runs in one turn of its loop; the rest of what
// it sent waits for the next turn, after the loop's other ready clients.
constexpr int kTurnCommands = 16;
// Arguments of a request above this many slots are not kept after it.
constexpr size_t kKeepArgs = 1024;

// A buffer at least this large, once freed, asks for the allocator's free
// memory to be handed back to the system.
constexpr size_t kTrimAfter = 1u << 20;

std::atomic<int64_t> last_trim_ns{0};
std::atomic<bool> trim_wanted{false};

// The allocator keeps freed memory inside its heaps for reuse; after a
// large request or reply that is memory a burst took and nothing needs, so
// it is given back, at most every 200 ms (the sweeper catches the rest,
// see TrimFreedMemory).
void LargeBufferFreed() {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = last_trim_ns.load();
  if (now - last >= 200'000'000 && last_trim_ns.compare_exchange_strong(last, now)) {
    trim_wanted = false;
    PurgeFreedMemory();
  } else {
    trim_wanted = true;
  }
}

// Bytes of a request that is not complete yet, or of requests held while
// the client's replies drain. Grown with realloc (no zero fill; large
// blocks are remapped, not copied) and freed as soon as it is empty.
class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { std::free(data_); }

  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t room() const { return cap_ - size_; }
  bool empty() const { return size_ == 0; }
  char* end() { return data_ + size_; }
  void grew(size_t n) { size_ += n; }

  // Makes room for at least min_room more bytes: the capacity at least
  // doubles, but never past size() + max_room (what the request is known to
  // need).
  void Reserve(size_t min_room, size_t max_room) {
    if (room() >= min_room) return;
    size_t cap = std::clamp(cap_ * 2, size_ + min_room, size_ + std::max(min_room, max_room));
    void* p = std::realloc(data_, cap);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = cap;
  }
  // Holds a copy of p[0, n), with room for need more bytes when need is
  // known (else a little).
  void Assign(const char* p, size_t n, size_t need) {
    size_ = 0;
    Reserve(n + (need > 0 ? need : kMinRead), n + (need > 0 ? need : kMinRead));
    std::memcpy(data_, p, n);
    size_ = n;
  }
  // Drops the first n bytes; an empty buffer gives its memory back.
  void Consume(size_t n) {
    if (n >= size_) {
      Release();
      return;
    }
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }
  void Release() {
    if (cap_ >= kTrimAfter) {
      std::free(data_);
      data_ = nullptr;
      size_ = cap_ = 0;
      LargeBufferFreed();
      return;
    }
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

// One client connection; owned by the loop it was added to and touched
// only by that loop's thread.
struct Connection {
  Connection(int f, Server* server) : fd(f), client(server) {}
  int fd;
  Client client;
  Connection* prev = nullptr;  // the loop's list of its connections
  Connection* next = nullptr;
  uint32_t events = EPOLLIN;  // what epoll watches for
  bool close_after_flush = false;
  // Its replies wait in out for the append-only file's sync at the end of
  // the loop's turn (appendfsync always).
  bool held = false;
  InputBuffer in;
  std::string out;  // replies not sent yet start at out_sent
  size_t out_sent = 0;
  RequestParser parser;

  size_t pending() const { return out.size() - out_sent; }
};

// "ip:port" of a socket's peer or its own end ("[ip6]:port"; a Unix
// socket's path and 0).
std::string SocketName(int fd, bool peer) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0) return "?:0";
  char host[INET6_ADDRSTRLEN] = "";
  switch (sa.ss_family) {
    case AF_INET: {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    case AF_INET6: {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    case AF_UNIX: {
      // The peer of a Unix socket has no name: redis-server shows the
      // listening path for both ends.
      sockaddr_un own{};
      socklen_t own_len = sizeof own;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len);
      return std::string(own.sun_path) + ":0";
    }
  }
  return "?:0";
}

}  // namespace

struct ConnectionLoops::Loop {
  Server* server = nullptr;
  int epfd = -1;
  int wake_fd = -1;  // an eventfd: new connections or Stop()
  std::thread thread;

  std::mutex mu;  // guards incoming, ready and stop
  std::vector<int> incoming;
  std::vector<uint64_t> ready;  // ids of blocked clients to look at
  bool stop = false;
  // This loop's blocked clients by id (BLPOP and the like).
  absl::flat_hash_map<uint64_t, Connection*> blocked;
  // Its clients that have subscribed at some point, by id: their messages
  // arrive through the same wake-ups.
  absl::flat_hash_map<uint64_t, Connection*> subscribers;
  // Every connection of this loop by client id (CLIENT KILL wakes a loop
  // with the id of the client to close).
  absl::flat_hash_map<uint64_t, Connection*> by_id;
  // Its clients holding a command until a pause ends (CLIENT PAUSE), and
  // the count of ended pauses when they were last looked at.
  std::vector<Connection*> postponed;  // in the order they were held
  // Connections with complete requests left over from their last turn.
  std::vector<Connection*> more;
  // Gives each connection of `more` another turn.
  void ServeMore();
  uint64_t pauses_seen = 0;

  Connection* conns = nullptr;  // every connection of this loop
  std::unique_ptr<char[]> read_buf{new char[kReadChunk]};
  std::string batch_out;  // replies of a batch, before they are known to be pending
  std::vector<std::string_view> args;
  // appendfsync always: the connections whose replies wait for the file to
  // be synced as far as hold asks. Every client served in one turn of the
  // loop shares one sync, done when the turn ends (ReleaseHeld).
  std::vector<Connection*> held;
  ReplyWait hold;

  void Run();
  void TakeIncoming();
  void OnReadable(Connection* c);
  void OnWritable(Connection* c);
  // Runs the complete requests in buf[0, len), which is either the loop's
  // read buffer or c->in, and leaves what it did not run in c->in. Returns
  // false when the connection is to be closed now.
  bool Process(Connection* c, const char* buf, size_t len, bool own_buffer);
  // Tries to send c->out; false when the connection is done for.
  bool Flush(Connection* c);
  // What the replies made on this thread so far wait for (see
  // Persistence::ReplyBarrier).
  ReplyWait Barrier(bool served_by_others = false) {
    Persistence* p = server->persistence();
    return p ? p->ReplyBarrier(served_by_others) : ReplyWait{};
  }
  // Keeps c's replies (in c->out) until the file is synced as w asks.
  void Hold(Connection* c, const ReplyWait& w) {
    hold.merge(w);
    if (c->held) return;
    c->held = true;
    held.push_back(c);
  }
  // Syncs the file for the held replies, then sends them and watches each
  // connection for what comes next.
  void ReleaseHeld();
  // After c's replies were sent as far as the socket takes them: what epoll
  // watches next. False when c is to be closed now.
  bool WatchAfterReplies(Connection* c);
  void Watch(Connection* c, uint32_t events);
  void Close(Connection* c);

  // Blocked clients. Ready: a client was served or may retry (any thread).
  void Ready(uint64_t id);
  // Looks at the clients made ready and those whose time is up.
  void ServeBlocked();
  // Runs the held commands once the pause they waited for has ended.
  void ServePostponed();
  // Wakes the loop to look at its held clients (any thread).
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  // The epoll time-out: milliseconds until the first blocked client's time
  // is up, or -1.
  int NextTimeout() const;
  // Sends a blocked client its reply, if it has one now, and runs what it
  // sent meanwhile.
  void Resume(Connection* c, bool time_is_up);
  // Moves a subscriber's messages into its output and sends them;
  // disconnects it past the output limits.
  void DeliverMessages(Connection* c);
  // Tells c's mailbox how much output is unsent, for the hard limit.
  static void NoteUnsent(Connection* c) {
    if (c->client.has_subscriber()) c->client.subscriber()->set_unsent(c->pending());
  }
};

namespace {
// One loop per core the process may run on (its affinity mask, which
// taskset or a cgroup narrow; hardware_concurrency counts the machine's),
// at most 8: more loops than cores means a loop preempted while it holds a
// shard lock or has read a pipeline, and everyone behind it waits out a
// time slice.
unsigned LoopCount() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : std::min(n, 8u);
}
}  // namespace

ConnectionLoops::ConnectionLoops(Server& server) : server_(server) {
  unsigned n = LoopCount();
  for (unsigned i = 0; i < n; i++) {
    auto loop = std::make_unique<Loop>();
    loop->server = &server_;
    loop->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    loop->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // marks the wake-up descriptor
    ::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wake_fd, &ev);
    loop->thread = std::thread([l = loop.get(), i] {
      NameThisThread("redis-loop-" + std::to_string(i));
      SetThreadLogService("redis");
      l->Run();
    });
    loops_.push_back(std::move(loop));
  }
  server_.setUnpauseHook([this] {
    for (auto& l : loops_) l->Wake();
  });
}

ConnectionLoops::~ConnectionLoops() { Stop(); }

void ConnectionLoops::Stop() {
  server_.setUnpauseHook(nullptr);
  for (auto& l : loops_) {
    {
      std::lock_guard lk(l->mu);
      l->stop = true;
    }
    uint64_t one = 1;
    (void)!::write(l->wake_fd, &one, sizeof one);
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
    if (l->epfd >= 0) ::close(l->epfd);
    if (l->wake_fd >= 0) ::close(l->wake_fd);
    l->epfd = l->wake_fd = -1;
  }
}

void ConnectionLoops::Add(netio::Socket conn) {
  if (RefusedByProtectedMode(server_.config(), conn.fd())) {
    ::send(conn.fd(), kProtectedModeDenied.data(), kProtectedModeDenied.size(), MSG_NOSIGNAL);
    // A request the client already sent, left unread, would turn the close
    // into a reset that can destroy the answer before the client reads it.
    ::shutdown(conn.fd(), SHUT_WR);
    char drain[4096];
    while (::recv(conn.fd(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    return;
  }
  Loop& loop = *loops_[next_++ % loops_.size()];
  {
    std::lock_guard lk(loop.mu);
    if (loop.stop) return;  // conn closes as it goes out of scope
    loop.incoming.push_back(conn.Release());
  }
  uint64_t one = 1;
  (void)!::write(loop.wake_fd, &one, sizeof one);
}

void ConnectionLoops::Loop::TakeIncoming() {
  uint64_t n;
  (void)!::read(wake_fd, &n, sizeof n);
  std::vector<int> fds;
  {
    std::lock_guard lk(mu);
    fds.swap(incoming);
  }
  for (int fd : fds) {
    int on = 1;
    ::ioctl(fd, FIONBIO, &on);
    auto* c = new Connection(fd, server);
    c->client.set_waker([this, id = c->client.id()] { Ready(id); });
    c->client.set_endpoint(fd, SocketName(fd, true), SocketName(fd, false));
    server->stats().connections_received.fetch_add(1, std::memory_order_relaxed);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
      ::close(fd);
      delete c;
      continue;
    }
    c->next = conns;
    if (conns) conns->prev = c;
    conns = c;
    by_id[c->client.id()] = c;
    server->stats().clients.fetch_add(1, std::memory_order_relaxed);
  }
}

void ConnectionLoops::Loop::Run() {
  epoll_event events[128];
  for (;;) {
    int n = ::epoll_wait(epfd, events, 128, more.empty() ? NextTimeout() : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Logf("ERROR: Redis connection loop: {}", std::strerror(errno));
      break;
    }
    bool stopping = false;
    for (int i = 0; i < n; i++) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (!c) {
        TakeIncoming();
        std::lock_guard lk(mu);
        stopping = stop;
        continue;
      }
      // A blocked client is not read (what it sends waits in the socket,
      // and TCP holds the sender back); only its going away is watched.
      bool waiting = c->client.blocked() || c->client.postponed();
      if (waiting && (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        Close(c);
        continue;
      }
      if (events[i].events & EPOLLOUT) OnWritable(c);
      else if (!waiting) OnReadable(c);
    }
    if (stopping) {
      ReleaseHeld();
      break;
    }
    ServeBlocked();
    ServePostponed();
    ServeMore();
    ReleaseHeld();
  }
  while (conns) Close(conns);
  std::lock_guard lk(mu);
  for (int fd : incoming) ::close(fd);
  incoming.clear();
}

void ConnectionLoops::Loop::Watch(Connection* c, uint32_t events) {
  if (c->events == events) return;
  c->events = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = c;
  ::epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
}

void ConnectionLoops::Loop::Ready(uint64_t id) {
  // One wake-up per batch: while ready is not empty, the loop has been
  // woken already and takes every id with the first in ServeBlocked (a
  // PUBLISH to many subscribers of one loop writes the eventfd once).
  bool first;
  {
    std::lock_guard lk(mu);
    first = ready.empty();
    ready.push_back(id);
  }
  if (!first) return;
  uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

int ConnectionLoops::Loop::NextTimeout() const {
  int64_t first = 0;
  for (const auto& [id, c] : blocked) {
    int64_t d = c->client.waiter()->deadline;
    if (d != 0 && (first == 0 || d < first)) first = d;
  }
  // Held clients wait for the pause's end (UNPAUSE wakes the loop).
  if (!postponed.empty()) {
    int64_t end = server->pauseEnd();
    if (end == 0) return 0;
    if (first == 0 || end < first) first = end;
  }
  if (first == 0) return -1;
  int64_t left = first - MonotonicNow();
  if (left <= 0) return 0;
  // Rounded up, so that the wait does not end just before the time.
  return static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 60000));
}

void ConnectionLoops::Loop::ServeBlocked() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lk(mu);
    ids.swap(ready);
  }
  for (uint64_t id : ids) {
    auto conn = by_id.find(id);
    if (conn != by_id.end() && conn->second->client.killed()) {
      Close(conn->second);
      continue;
    }
    if (auto it = blocked.find(id); it != blocked.end()) Resume(it->second, false);
    else if (auto s = subscribers.find(id); s != subscribers.end()) DeliverMessages(s->second);
  }
  if (blocked.empty()) return;
  int64_t now = MonotonicNow();
  std::vector<Connection*> due;
  for (const auto& [id, c] : blocked) {
    int64_t d = c->client.waiter()->deadline;
    if (d != 0 && d <= now) due.push_back(c);
  }
  for (Connection* c : due) Resume(c, true);
}

void ConnectionLoops::Loop::ServeMore() {
  if (more.empty()) return;
  std::vector<Connection*> turn;
  turn.swap(more);
  for (Connection* c : turn) {
    // Replies waiting for the file's sync leave when this turn ends; its
    // next requests run in the turn after.
    if (c->held) {
      more.push_back(c);
      continue;
    }
    // A blocked or held-back client runs its rest when it resumes, one
    // with unsent replies once they have left (OnWritable).
    if (c->client.blocked() || c->client.postponed() || c->in.empty() || c->pending() > 0)
      continue;
    if (!Process(c, c->in.data(), c->in.size(), true)) Close(c);
  }
}

void ConnectionLoops::Loop::ServePostponed() {
  if (postponed.empty()) return;
  // A pause still on holds its clients, unless it is a new one that began
  // after the one they waited for ended (they run, and may be held again).
  bool on = server->pauseType() != Server::PauseType::kNone;
  uint64_t ended = server->pausesEnded();
  if (on && ended == pauses_seen) return;
  pauses_seen = ended;
  std::vector<Connection*> waited;
  waited.swap(postponed);
  for (Connection* c : waited) {
    // The held command goes back in front of what the client sent after
    // it, and the whole runs as if it had just arrived.
    std::vector<std::string> args = c->client.TakePostponed();
    std::string req = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) {
      req += "$" + std::to_string(a.size()) + "\r\n";
      req += a;
      req += "\r\n";
    }
    req.append(c->in.data(), c->in.size());
    c->in.Assign(req.data(), req.size(), c->parser.needed());
    if (!Process(c, c->in.data(), c->in.size(), true)) Close(c);
  }
}

void ConnectionLoops::Loop::Resume(Connection* c, bool time_is_up) {
  auto reply = WakeBlockedClient(c->client, time_is_up);
  if (!reply) return;
  blocked.erase(c->client.id());
  c->out.append(*reply);
  // What serving it changed (a pop, a claim) was recorded by the thread
  // that served it: with appendfsync always the reply waits until that is
  // on disk (a time-out's null reply is no write).
  if (ReplyWait w = Barrier(*reply != "*-1\r\n"); w.any()) Hold(c, w);
  if (!c->in.empty()) {
    if (!Process(c, c->in.data(), c->in.size(), true)) Close(c);
    return;
  }
  if (c->held) return;
  if (!Flush(c)) {
    Close(c);
    return;
  }
  Watch(c, c->pending() > 0 ? EPOLLOUT : EPOLLIN);
}

void ConnectionLoops::Loop::DeliverMessages(Connection* c) {
  const auto& sub = c->client.subscriber();
  bool overflow;
  std::string messages = sub->Take(&overflow);
  if (overflow) {
    Logf("Closing Redis subscriber connection: messages past the output limit of {} bytes",
         kPubsubHardLimit);
    Close(c);
    return;
  }
  if (messages.empty()) return;
  if (c->out.empty()) c->out = std::move(messages);
  else c->out.append(messages);
  if (!Flush(c)) {
    Close(c);
    return;
  }
  size_t unsent = c->pending();
  sub->set_unsent(unsent);
  if (unsent > kPubsubSoftLimit) {
    int64_t now = MonotonicNow();
    if (sub->soft_since == 0) {
      sub->soft_since = now;
    } else if (now - sub->soft_since > kPubsubSoftSeconds * 1000000000) {
      Logf("Closing Redis subscriber connection: {} bytes of messages unread for {} seconds",
           unsent, kPubsubSoftSeconds);
      Close(c);
      return;
    }
  } else {
    sub->soft_since = 0;
  }
  if (unsent > 0) Watch(c, EPOLLOUT);
}

void ConnectionLoops::Loop::Close(Connection* c) {
  if (c->held) held.erase(std::find(held.begin(), held.end(), c));
  blocked.erase(c->client.id());
  std::erase(postponed, c);
  std::erase(more, c);
  subscribers.erase(c->client.id());
  by_id.erase(c->client.id());
  server->stats().clients.fetch_sub(1, std::memory_order_relaxed);
  ::epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
  if (c->prev) c->prev->next = c->next;
  else conns = c->next;
  if (c->next) c->next->prev = c->prev;
  bool large = c->out.capacity() >= kTrimAfter;
  c->in.Release();
  delete c;
  if (large) LargeBufferFreed();
}

void ConnectionLoops::Loop::OnReadable(Connection* c) {
  // A client killed from another loop (CLIENT KILL) runs nothing more: it
  // ends here, before its next request is read.
  if (c->client.killed()) {
    Close(c);
    return;
  }
  ssize_t n;
  if (c->in.empty()) {
    // Most requests arrive whole: they are run straight from the loop's
    // buffer, and only the unfinished tail of a read is kept.
    n = ::read(c->fd, read_buf.get(), kReadChunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      Close(c);
      return;
    }
    if (!Process(c, read_buf.get(), static_cast<size_t>(n), false)) Close(c);
    return;
  }
  // The rest of an unfinished request: room for what its current bulk
  // still needs when that is known.
  size_t need = c->parser.needed();
  if (need > 0) c->in.Reserve(std::min(need, kMinRead), need);
  else c->in.Reserve(kMinRead, SIZE_MAX / 2);
  n = ::read(c->fd, c->in.end(), c->in.room());
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    Close(c);
    return;
  }
  c->in.grew(static_cast<size_t>(n));
  if (static_cast<int64_t>(c->in.size()) >
      server->settings().client_query_buffer_limit.load(std::memory_order_relaxed)) {
    std::string_view head(c->in.data(), std::min<size_t>(c->in.size(), 64));
    Logf("Closing client that reached max query buffer length: id={} addr={} qbuf={} "
         "(qbuf initial bytes: \"{}\")",
         c->client.id(), c->client.address(), c->in.size(), Escaped(head));
    Close(c);
    return;
  }
  if (!Process(c, c->in.data(), c->in.size(), true)) Close(c);
}

bool ConnectionLoops::Loop::Process(Connection* c, const char* buf, size_t len, bool own_buffer) {
  // Replies go to the loop's batch buffer while nothing of this client is
  // pending, else behind what is.
  std::string* out = c->pending() > 0 ? &c->out : &batch_out;
  batch_out.clear();
  size_t sent = 0;  // bytes of batch_out already written
  size_t flush_mark = kFlushEarly;
  int turn = 0;  // commands run this turn
  size_t off = 0;
  bool paused = false;
  auto pending = [&] { return out == &batch_out ? batch_out.size() - sent : c->pending(); };
  // Messages this client publishes reach their receivers before any of
  // its replies leaves (in send_some) and when the turn ends.
  HoldPublished hold_published;
  // Consecutive commands on one shard take its lock once (see
  // Server::KeptLock); it is let go before every write to the socket and
  // when this turn ends.
  Server::KeptLock& kept = c->client.kept_lock();
  struct ReleaseKept {
    Server& s;
    Server::KeptLock& k;
    ~ReleaseKept() { s.release(k); }
  } release_kept{*server, kept};
  // Writes what it can now; replies the socket does not take move to c->out.
  // With appendfsync always the batch's writes (and those its replies may
  // show) are synced first; at the end of the batch (last) its replies are
  // held for the sync at the end of the loop's turn instead.
  bool held_now = false;
  auto send_some = [&](bool last) -> bool {
    server->release(kept);
    DeliverHeld();
    ReplyWait target = Barrier();
    if (last && (target.any() || c->held)) {
      if (out == &batch_out) {
        c->out.assign(batch_out, sent);
        c->out_sent = 0;
        out = &c->out;
        batch_out.clear();
        sent = 0;
      }
      Hold(c, target);
      held_now = true;
      return true;
    }
    if (c->held) target.merge(hold);
    if (target.any()) server->persistence()->SyncTo(target);
    if (out == &batch_out) {
      while (sent < batch_out.size()) {
        ssize_t w = ::send(c->fd, batch_out.data() + sent, batch_out.size() - sent, MSG_NOSIGNAL);
        if (w < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) return false;
          break;
        }
        sent += static_cast<size_t>(w);
      }
      if (sent < batch_out.size()) {
        c->out.assign(batch_out, sent);
        c->out_sent = 0;
        out = &c->out;
      }
      batch_out.clear();
      sent = 0;
      return true;
    }
    return Flush(c);
  };

  while (off < len && !c->close_after_flush && !c->client.blocked() && !c->client.postponed()) {
    if (turn >= kTurnCommands) {
      if (std::find(more.begin(), more.end(), c) == more.end()) more.push_back(c);
      break;
    }
    if (pending() >= kOutputPauseBytes) {
      if (!send_some(false)) return false;
      if (pending() >= kOutputPauseBytes) {
        paused = true;  // resumed by OnWritable once the replies drain
        break;
      }
    }
    size_t consumed = 0;
    auto r = c->parser.Parse(std::string_view(buf + off, len - off), &consumed, &args);
    if (r == RequestParser::Result::kIncomplete) break;
    if (r == RequestParser::Result::kError) {
      AppendError(*out, "ERR Protocol error: " + c->parser.error());
      c->close_after_flush = true;
      off = len;
      break;
    }
    off += consumed;
    if (r != RequestParser::Result::kRequest) continue;
    HandleCommand(*server, c->client, args, *out);
    turn++;
    // QUIT: nothing after it runs; the connection closes once the replies
    // so far have left.
    if (c->client.close_after_reply()) c->close_after_flush = true;
    if (c->client.dropping_replies()) {
      batch_out.clear();
      return false;
    }
    // A blocking command that has to wait: what follows waits with it.
    if (c->client.blocked()) blocked[c->client.id()] = c;
    if (c->client.postponed()) postponed.push_back(c);
    if (c->client.has_subscriber()) subscribers.emplace(c->client.id(), c);
    if (args.capacity() > kKeepArgs) {
      std::vector<std::string_view>().swap(args);
      LargeBufferFreed();
    }
    if (pending() > kOutputLimitBytes) {
      Logf("Closing Redis client connection: {} bytes of replies not read (limit {})", pending(),
           kOutputLimitBytes);
      batch_out.clear();
      if (batch_out.capacity() > kReadChunk) std::string().swap(batch_out);
      return false;
    }
    if (out->size() >= flush_mark) {
      if (!send_some(false)) return false;
      flush_mark = out->size() + kFlushEarly;
    }
  }

  // Keep what was not run: the start of an unfinished request, or the
  // requests held back by a pause.
  if (own_buffer) {
    c->in.Consume(off);
  } else if (off < len) {
    c->in.Assign(buf + off, len - off, c->parser.needed());
  }
  if (c->close_after_flush) c->in.Release();

  bool ok = send_some(true);
  if (batch_out.capacity() > kReadChunk) {
    bool large = batch_out.capacity() >= kTrimAfter;
    std::string().swap(batch_out);
    if (large) LargeBufferFreed();
  }
  if (!ok) return false;
  (void)paused;
  if (held_now) return true;  // ReleaseHeld sends them and goes on
  return WatchAfterReplies(c);
}

bool ConnectionLoops::Loop::WatchAfterReplies(Connection* c) {
  if (c->client.blocked() || c->client.postponed()) {
    Watch(c, c->pending() > 0 ? EPOLLOUT | EPOLLRDHUP : EPOLLRDHUP);
    return true;
  }
  if (c->pending() > 0) {
    Watch(c, EPOLLOUT);  // stop reading until the replies have left
    return true;
  }
  if (!c->close_after_flush) Watch(c, EPOLLIN);
  return !c->close_after_flush;
}

void ConnectionLoops::Loop::ReleaseHeld() {
  if (held.empty()) return;
  // Replies made since (a blocked client's, served in this turn) wait too.
  hold.merge(Barrier());
  if (hold.any()) server->persistence()->SyncTo(hold);
  hold = {};
  std::vector<Connection*> list;
  list.swap(held);
  for (Connection* c : list) c->held = false;
  for (Connection* c : list) {
    if (!Flush(c) || !WatchAfterReplies(c)) Close(c);
  }
  if (held.capacity() < list.capacity()) held.swap(list);
  held.clear();
}

bool ConnectionLoops::Loop::Flush(Connection* c) {
  while (c->out_sent < c->out.size()) {
    ssize_t w = ::send(c->fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent,
                       MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Sent bytes are dropped from the front once they are most of the
        // buffer, so a slow reader does not grow it without end.
        if (c->out_sent > (1u << 20) && c->out_sent > c->out.size() / 2) {
          c->out.erase(0, c->out_sent);
          c->out_sent = 0;
        }
        return true;
      }
      return false;
    }
    c->out_sent += static_cast<size_t>(w);
  }
  bool large = c->out.capacity() >= kTrimAfter;
  std::string().swap(c->out);  // an idle connection holds no buffer
  c->out_sent = 0;
  if (large) LargeBufferFreed();
  return true;
}

void ConnectionLoops::Loop::OnWritable(Connection* c) {
  if (c->held) return;  // sent when the loop's turn ends
  if (!Flush(c)) {
    Close(c);
    return;
  }
  NoteUnsent(c);
  if (c->pending() > 0) return;
  if (c->close_after_flush) {
    Close(c);
    return;
  }
  if (c->client.blocked() || c->client.postponed()) {
    Watch(c, EPOLLRDHUP);
    return;
  }
  Watch(c, EPOLLIN);
  // Requests that arrived, or were held, while the replies were waiting.
  if (!c->in.empty() && !Process(c, c->in.data(), c->in.size(), true)) Close(c);
}

void TrimFreedMemory() {
  if (trim_wanted.exchange(false)) PurgeFreedMemory();
  else AgeFreedMemory();
}

void ManyEntriesFreed() { LargeBufferFreed(); }

// ------------------------------------------------------------ listeners ---

struct Serving::Listener {
  netio::Socket socket;
  std::string unix_path;  // the socket file this listener created, if any
  // Its identity: a file removed and made again may get the same inode
  // number at once, but not the same change time.
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime{};
  std::thread thread;
};

Serving::Serving(Server& server)
    : loops_(server), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Serving::~Serving() {
  Stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

Status Serving::StartListener(const std::string& addr, const std::string& network_type) {
  bool unix_socket = network_type == "unix";
  const char* description = unix_socket ? "Unix socket" : "TCP";
  Logf("Starting Redis-like server on {} ({})", addr, description);
  auto listener = netio::Listen(unix_socket ? "unix" : "tcp", addr);
  if (!listener) return std::unexpected(listener.error());
  auto l = std::make_unique<Listener>();
  l->socket = std::move(*listener);
  int on = 1;
  ::ioctl(l->socket.fd(), FIONBIO, &on);
  if (unix_socket) {
    // Remembered by identity, so that Stop() removes this file and not one
    // that another process put at the path since.
    struct stat st{};
    if (::stat(addr.c_str(), &st) == 0) {
      l->unix_path = addr;
      l->dev = st.st_dev;
      l->ino = st.st_ino;
      l->ctime = st.st_ctim;
    }
  }
  Listener* raw = l.get();
  l->thread = std::thread([this, raw] {
    NameThisThread("redis-accept");
    SetThreadLogService("redis");
    AcceptLoop(raw);
  });
  listeners_.push_back(std::move(l));
  return Ok();
}

// Accepts connections until Stop(). Running out of descriptors or memory
// is waited out with netio's back-off; a failure of one connection skips
// it; a failure of the listener ends it.
void Serving::AcceptLoop(Listener* l) {
  netio::AcceptBackoff backoff;
  for (;;) {
    pollfd fds[2] = {{l->socket.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Logf("ERROR: starting Redis server: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    bool admitted = false;
    auto stop = netio::AcceptReady(l->socket, [&](netio::Socket s, std::string) {
      admitted = true;
      loops_.Add(std::move(s));
    });
    if (!stop) {
      Logf("ERROR: starting Redis server: {}", stop.error());
      return;
    }
    if (*stop == netio::AcceptStop::kShort) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(backoff.Next());
      pollfd stop_only = {stop_fd_, POLLIN, 0};
      if (::poll(&stop_only, 1, static_cast<int>(wait.count())) > 0) return;
    } else if (admitted) {
      backoff.Reset();
    }
  }
}

void Serving::Stop() {
  if (stopped_) return;
  stopped_ = true;
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  for (auto& l : listeners_) {
    if (l->thread.joinable()) l->thread.join();
    l->socket.Close();
    if (!l->unix_path.empty()) {
      struct stat st{};
      if (::stat(l->unix_path.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino &&
          st.st_ctim.tv_sec == l->ctime.tv_sec && st.st_ctim.tv_nsec == l->ctime.tv_nsec)
        ::unlink(l->unix_path.c_str());
    }
  }
  loops_.Stop();
}

}  // namespace vorn::redisserver
