// The server's connection layer over loopback: refusals that do not wait
// for a body, Stop, many idle connections on few threads, and the caps on
// connections.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/http/http.h"
#include "pkg/http/test_util.h"
#include "pkg/testing/process.h"

namespace vorn::http {
namespace {

using testing::DialOrDie;
using testing::RawExchange;
using testing::ReadToEnd;
using testing::StartServer;

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// A connection whose reads give up after `limit`, so that a server that
// waits for a body which never comes fails the test instead of answering.
netio::Socket DialWithReadLimit(const std::string& addr, std::chrono::milliseconds limit) {
  netio::Socket s = DialOrDie(addr);
  (void)netio::SetTimeouts(s, limit, std::chrono::seconds(10));
  return s;
}

// A screen in the manner of the WebDAV one: authentication first, then a
// method check and the declared length; the handler then reads the body.
void Screen(Request& r, ResponseWriter& w) {
  if (r.headers.Get("Authorization") != "Basic dTpw") {
    w.header().Set("WWW-Authenticate", "Basic realm=\"t\"");
    ReplyError(w, "Unauthorized", 401);
    return;
  }
  if (r.method == "DELETE") {
    ReplyError(w, "Method Not Allowed", 405);
    return;
  }
  if (r.content_length > (1 << 20)) ReplyError(w, "Request Entity Too Large", 413);
}

void Guarded(Request& r, ResponseWriter& w) {
  auto body = ReadAll(*r.body, 1 << 20);
  if (!body) {
    ReplyError(w, body.error().text(), body.error().code() ? body.error().code() : 400);
    return;
  }
  (void)w.Write("got " + std::to_string(body->size()));
}

// Each refusal arrives although the body it declares is never sent (the
// read limit of 5 s is far below the server's 60 s), says the connection
// closes, and is followed by the close; a client that asked for
// "100 Continue" is not told to go on.
TEST(ServerConn, RefusalsAnswerAtOnceWithoutTheBody) {
  ServerOptions o;
  o.read_timeout = std::chrono::seconds(60);
  o.screen = Screen;
  auto srv = StartServer(Guarded, o);
  const std::string auth = "Authorization: Basic dTpw\r\n";
  struct Case {
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n", "HTTP/1.1 401 "},
      {"PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 401 "},
      {"PROPFIND /x HTTP/1.1\r\nHost: h\r\n" + auth + "Content-Length: 10000000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"PROPFIND /x HTTP/1.1\r\nHost: h\r\n" + auth +
           "Content-Length: 2000000\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 "},
      {"DELETE /x HTTP/1.1\r\nHost: h\r\n" + auth + "Content-Length: 5000000\r\n\r\n",
       "HTTP/1.1 405 "},
      {"PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\nabc", "HTTP/1.1 401 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    netio::Socket s = DialWithReadLimit(srv->address, std::chrono::seconds(5));
    ASSERT_TRUE(netio::WriteFull(s.fd(), c.head));
    std::string out = ReadToEnd(s);
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  }
  // An authorised request within the limit still gets "100 Continue" and is
  // read.
  netio::Socket s = DialWithReadLimit(srv->address, std::chrono::seconds(5));
  ASSERT_TRUE(netio::WriteFull(s.fd(), "PUT /x HTTP/1.1\r\nHost: h\r\n" + auth +
                                           "Content-Length: 3\r\nExpect: 100-continue\r\n"
                                           "Connection: close\r\n\r\n"));
  EXPECT_EQ(testing::ReadUntil(s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(netio::WriteFull(s.fd(), "abc"));
  std::string out = ReadToEnd(s);
  EXPECT_NE(out.find("got 3"), std::string::npos) << out;
}

// A request whose body has not all come takes no thread: with the one
// thread of three in its own code and twenty uploads stalled half-way, the
// set still serves its other connections, and the uploads are served once
// their bodies are there.
TEST(ServerConn, AWaitingBodyTakesNoThread) {
  std::atomic<bool> release{false};
  std::atomic<int> latched{0}, bodies{0};
  ServerOptions o;
  o.handler_threads = 3;  // one epoll set of three threads
  auto srv = StartServer(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/body") {
          bodies++;
          auto body = ReadAll(*r.body, 1 << 20);
          (void)w.Write(body ? "got " + *body : "no body");
        } else if (r.path == "/latch") {
          latched++;
          for (int i = 0; i < 3000 && !release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          (void)w.Write("released");
        } else {
          (void)w.Write("quick");
        }
      },
      o);
  netio::Socket latch = DialWithReadLimit(srv->address, std::chrono::seconds(20));
  ASSERT_TRUE(netio::WriteFull(latch.fd(), "GET /latch HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  for (int i = 0; i < 1000 && latched < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(latched.load(), 1);
  std::vector<netio::Socket> uploads;
  for (int i = 0; i < 20; i++) {
    uploads.push_back(DialWithReadLimit(srv->address, std::chrono::seconds(20)));
    ASSERT_TRUE(netio::WriteFull(uploads.back().fd(), "PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                                                      "Connection: close\r\n\r\na"));
  }
  for (int i = 0; i < 5; i++) {
    std::string out = RawExchange(srv->address, "GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find("quick"), std::string::npos) << i << ": " << out;
  }
  EXPECT_EQ(bodies.load(), 0);  // no handler has begun on a body that is not there
  for (auto& u : uploads) ASSERT_TRUE(netio::WriteFull(u.fd(), "bc"));
  for (auto& u : uploads) EXPECT_NE(ReadToEnd(u).find("got abc"), std::string::npos);
  EXPECT_EQ(bodies.load(), 20);
  release = true;
  EXPECT_NE(ReadToEnd(latch).find("released"), std::string::npos);
}

// A handler that steps out of the handler threads before it waits holds
// none of them: with one epoll set of three threads, three handlers
// waiting on something slow leave the set serving at once (without
// stepping out they would take all three), a fourth beyond the limit of
// stepped-out threads is told so and stays, and each waiting one still
// answers when it is done; the threads started for them go with the
// server.
TEST(ServerConn, HandlersThatStepOutHoldNoHandlerThread) {
  size_t before = ThreadCount();
  std::atomic<bool> release{false};
  std::atomic<int> waiting{0};
  {
    ServerOptions o;
    o.handler_threads = 3;
    o.max_stepped_out = 3;
    auto srv = StartServer(
        [&](Request& r, ResponseWriter& w) {
          if (r.path != "/slow") {
            (void)w.Write("quick");
            return;
          }
          if (!r.threads || !r.threads->StepOut()) {
            (void)w.Write("stayed");
            return;
          }
          EXPECT_TRUE(r.threads->StepOut());  // once out, out
          waiting++;
          for (int i = 0; i < 3000 && !release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          (void)w.Write("released");
        },
        o);
    std::vector<netio::Socket> slow;
    for (int i = 0; i < 3; i++) {
      slow.push_back(DialWithReadLimit(srv->address, std::chrono::seconds(20)));
      ASSERT_TRUE(netio::WriteFull(slow.back().fd(), "GET /slow HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    }
    for (int i = 0; i < 1000 && waiting < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(waiting.load(), 3);
    for (int i = 0; i < 5; i++) {
      auto start = std::chrono::steady_clock::now();
      std::string out = RawExchange(srv->address, "GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      EXPECT_NE(out.find("quick"), std::string::npos) << i << ": " << out;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    std::string fourth = RawExchange(srv->address, "GET /slow HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(fourth.find("stayed"), std::string::npos) << fourth;
    release = true;
    for (auto& c : slow) EXPECT_NE(ReadToEnd(c).find("released"), std::string::npos);
    // The threads that stepped out came back as spares: more waits still
    // step out, up to the limit again.
    release = false;
    waiting = 0;
    slow.clear();
    for (int i = 0; i < 3; i++) {
      slow.push_back(DialWithReadLimit(srv->address, std::chrono::seconds(20)));
      ASSERT_TRUE(netio::WriteFull(slow.back().fd(), "GET /slow HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    }
    for (int i = 0; i < 1000 && waiting < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(waiting.load(), 3);
    EXPECT_NE(RawExchange(srv->address, "GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("quick"),
              std::string::npos);
    EXPECT_LE(ThreadCount(), before + 1 + 3 + 3);  // Serve's caller, the handlers, the spares
    release = true;
    for (auto& c : slow) EXPECT_NE(ReadToEnd(c).find("released"), std::string::npos);
  }
  for (int i = 0; i < 100 && ThreadCount() > before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ThreadCount(), before);
}

// Stop ends a server with an idle connection, one in the middle of a header,
// one in the middle of a body and a handler in its own code: Serve returns
// success, every client sees its connection end, and the threads the server
// started are gone.
TEST(ServerConn, StopClosesEverythingAndJoinsItsThreads) {
  size_t before = ThreadCount();
  std::atomic<bool> in_handler{false};
  std::atomic<bool> body_handled{false};
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.handler_threads = 4;
  auto server = std::make_unique<Server>(o, [&](Request& r, ResponseWriter& w) {
    if (r.method == "PUT") {
      body_handled = true;  // its body never comes: never here
      return;
    }
    in_handler = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)w.Write("late");
  });
  ASSERT_TRUE(server->Listen());
  std::string addr = server->address();
  Status served = Fail("not returned");
  std::thread serving([&] { served = server->Serve(); });

  netio::Socket idle = DialOrDie(addr);
  netio::Socket partial = DialOrDie(addr);
  ASSERT_TRUE(netio::WriteFull(partial.fd(), "GET / HTTP/1.1\r\nHo"));
  netio::Socket uploading = DialOrDie(addr);
  ASSERT_TRUE(netio::WriteFull(uploading.fd(), "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab"));
  netio::Socket busy = DialOrDie(addr);
  ASSERT_TRUE(netio::WriteFull(busy.fd(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 500 && !in_handler; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(in_handler);
  EXPECT_GT(ThreadCount(), before);

  server->Stop();
  serving.join();
  EXPECT_TRUE(served) << served.error().text();
  EXPECT_FALSE(body_handled);
  EXPECT_EQ(ReadToEnd(idle), "");
  EXPECT_EQ(ReadToEnd(partial), "");
  EXPECT_EQ(ReadToEnd(uploading), "");
  (void)ReadToEnd(busy);  // ends (the handler's answer may or may not get out)
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_FALSE(netio::Dial("tcp", addr));  // the listener is closed
  server.reset();  // a second Stop, from the destructor, is harmless
}

// Shutdown with a grace: the listener closes and waiting connections end at
// once, while a request being served finishes its answer (and its
// connection then closes) if it does so within the grace, and is cut off when
// it outlasts it; every thread is joined either way.
TEST(ServerConn, ShutdownLetsRunningRequestsFinishWithinTheGrace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool finishes;  // the handler's answer is whole
  };
  const Case cases[] = {
      {"within the grace", std::chrono::seconds(20), true},
      {"outlasting the grace", std::chrono::milliseconds(300), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = ThreadCount();
    std::atomic<bool> in_handler{false}, release{false}, write_failed{false};
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.handler_threads = 4;
    auto server = std::make_unique<Server>(o, [&](Request& r, ResponseWriter& w) {
      if (r.path == "/first") {
        (void)w.Write("first");
        return;
      }
      in_handler = true;
      w.header().Set("Content-Length", "100000");
      // Half the answer (the header goes out with it); then the rest, at
      // once when the test lets it, or a piece every 40 ms (1 s in all).
      if (!w.Write(std::string(50000, 'a'))) write_failed = true;
      if (c.finishes)
        for (int i = 0; i < 3000 && !release; i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (int i = 0; i < 25 && !write_failed; i++) {
        if (!c.finishes) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        if (!w.Write(std::string(2000, 'b'))) write_failed = true;
      }
    });
    ASSERT_TRUE(server->Listen());
    std::string addr = server->address();
    Status served = Fail("not returned");
    std::thread serving([&] { served = server->Serve(); });

    // A kept-alive connection after one answer, one in the middle of a
    // header, and the request in progress.
    netio::Socket idle = DialOrDie(addr);
    ASSERT_TRUE(netio::WriteFull(idle.fd(), "GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string first = testing::ReadUntil(idle, "first");
    ASSERT_NE(first.find("first"), std::string::npos) << first;
    netio::Socket partial = DialOrDie(addr);
    ASSERT_TRUE(netio::WriteFull(partial.fd(), "GET / HTTP/1.1\r\nHo"));
    netio::Socket busy = DialOrDie(addr);
    ASSERT_TRUE(netio::WriteFull(busy.fd(), "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    for (int i = 0; i < 500 && !in_handler; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(in_handler);

    std::thread shutting([&] { server->Shutdown(c.grace); });
    // New connections are refused while the request is still in progress.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; i++) {
      if (!netio::Dial("tcp", addr)) {
        refused = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(!c.finishes || !release.load());
    // The waiting connections end without another byte.
    EXPECT_EQ(ReadToEnd(idle), "");
    EXPECT_EQ(ReadToEnd(partial), "");
    if (c.finishes) release = true;
    std::string out = ReadToEnd(busy);
    shutting.join();
    serving.join();
    release = true;
    EXPECT_TRUE(served) << served.error().text();
    size_t body = out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << out;
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.substr(0, body);
    if (c.finishes) {
      // (Its header went out before the shutdown began, without
      // "Connection: close"; the close came after the whole answer.)
      EXPECT_EQ(out.size() - body - 4, 100000u);
      EXPECT_FALSE(write_failed.load());
    } else {
      EXPECT_LT(out.size() - body - 4, 100000u);
      EXPECT_TRUE(write_failed.load());
    }
    EXPECT_EQ(ThreadCount(), before);
  }
}

// Two thousand idle connections, some with half a header, take no thread
// each; other clients are served all the while, and nothing is logged about
// accepting.
TEST(ServerConn, ManyIdleConnectionsCostNoThreads) {
  ::testing::internal::CaptureStderr();
  ServerOptions o;
  o.handler_threads = 8;
  auto srv = StartServer([](Request& r, ResponseWriter& w) { (void)w.Write("ok " + r.path); }, o);
  // Once a request was served, every thread of the server runs.
  ASSERT_NE(RawExchange(srv->address, "GET / HTTP/1.0\r\n\r\n"), "");
  size_t before = ThreadCount();
  std::vector<netio::Socket> idle;
  for (int i = 0; i < 2000; i++) {
    auto s = netio::Dial("tcp", srv->address);
    ASSERT_TRUE(s) << i << ": " << s.error().text();
    if (i % 2) { ASSERT_TRUE(netio::WriteFull(s->fd(), "GET /idle HTTP/1.1\r\nHost:")); }
    idle.push_back(std::move(*s));
  }
  for (int i = 0; i < 20; i++) {
    std::string out = RawExchange(srv->address, "GET /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("ok /other"), std::string::npos);
  }
  EXPECT_LE(ThreadCount(), before + 2);
  // The half-sent headers are still taken up where they stopped.
  ASSERT_TRUE(netio::WriteFull(idle[1].fd(), " h\r\nConnection: close\r\n\r\n"));
  std::string out = ReadToEnd(idle[1]);
  EXPECT_NE(out.find("ok /idle"), std::string::npos) << out;
  idle.clear();
  srv.reset();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("ccept"), std::string::npos) << log;
}

// At the cap, connections that never sent a byte make room for new ones;
// with a cap per address, connections beyond it are closed at once while
// those within it are served.
TEST(ServerConn, ConnectionCapsShedSilentConnections) {
  ServerOptions o;
  o.max_connections = 50;
  o.handler_threads = 4;
  auto srv = StartServer([](Request& r, ResponseWriter& w) { (void)w.Write("ok"); }, o);
  std::vector<netio::Socket> silent;
  for (int i = 0; i < 60; i++) {
    auto s = netio::Dial("tcp", srv->address);
    ASSERT_TRUE(s);
    silent.push_back(std::move(*s));
  }
  for (int i = 0; i < 10; i++) {
    // A refused connection is closed at once; a client tries again.
    std::string out;
    for (int attempt = 0; attempt < 50 && out.empty(); attempt++) {
      out = RawExchange(srv->address, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i;
  }
  // Silent connections were closed by the server to make room.
  size_t shed = 0;
  for (auto& s : silent) {
    (void)netio::SetTimeouts(s, std::chrono::milliseconds(100), std::chrono::seconds(1));
    char b;
    auto n = netio::ReadSome(s.fd(), &b, 1);
    if (n && *n == 0) shed++;
  }
  EXPECT_GE(shed, 10u);

  ServerOptions p;
  p.max_connections_per_address = 3;
  auto per = StartServer([](Request& r, ResponseWriter& w) { (void)w.Write("ok"); }, p);
  std::vector<netio::Socket> held;
  for (int i = 0; i < 3; i++) held.push_back(DialOrDie(per->address));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all three admitted
  EXPECT_EQ(RawExchange(per->address, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  ASSERT_TRUE(netio::WriteFull(held[0].fd(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(ReadToEnd(held[0]).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A body that stops, or comes slower than the least rate, is answered 408
// and its handler never runs; one that keeps to the rate is served.
TEST(ServerConn, StalledOrSlowBodiesGet408) {
  struct Case {
    const char* name;
    std::chrono::milliseconds body_timeout;
    size_t min_rate;                 // bytes a second
    size_t piece;                    // bytes of the 60-byte body sent at once,
    int pieces;                      // how many such pieces are sent,
    std::chrono::milliseconds gap;   // how far apart
    const char* status;
  };
  const Case cases[] = {
      {"stalled after a byte", std::chrono::milliseconds(300), 0, 1, 1, std::chrono::milliseconds(0),
       "HTTP/1.1 408 "},
      {"a byte per 100 ms under 1000 B/s", std::chrono::seconds(5), 1000, 1, 60,
       std::chrono::milliseconds(100), "HTTP/1.1 408 "},
      {"six bytes per 50 ms over 20 B/s", std::chrono::seconds(5), 20, 6, 10, std::chrono::milliseconds(50),
       "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> handled{0};
    ServerOptions o;
    o.read_timeout = std::chrono::seconds(30);
    o.body_timeout = c.body_timeout;
    o.min_body_rate = c.min_rate;
    o.body_rate_window = std::chrono::milliseconds(200);
    auto srv = StartServer(
        [&](Request& r, ResponseWriter& w) {
          handled++;
          auto body = ReadAll(*r.body, 1 << 20);
          (void)w.Write(body ? "got " + std::to_string(body->size()) : "no body");
        },
        o);
    netio::Socket s = DialWithReadLimit(srv->address, std::chrono::seconds(10));
    ASSERT_TRUE(netio::WriteFull(s.fd(), "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 60\r\n"
                                         "Connection: close\r\n\r\n"));
    const std::string body(60, 'b');
    const size_t piece = c.piece;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.pieces; i++) {
      // Once the server has answered and closed, the rest is refused.
      if (!netio::WriteFull(s.fd(), body.substr(static_cast<size_t>(i) * piece, piece))) break;
      std::this_thread::sleep_for(c.gap);
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
    }
    std::string out = ReadToEnd(s);
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (std::string_view(c.status) == "HTTP/1.1 408 ") {
      EXPECT_EQ(handled.load(), 0);
      EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("got 60"), std::string::npos) << out;
    }
  }
}

// A body over the memory part of the spool is handed to the handler as an
// unnamed file that holds exactly its bytes (chunked or not); a small one
// stays in memory; the spool directory is left empty.
TEST(ServerConn, LargeBodiesAreSpooledToAnUnnamedFile) {
  std::string dir = vorn::testing::TempDir("http-spool");
  ServerOptions o;
  o.spool_dir = dir;
  o.spool_memory = 1024;
  auto srv = StartServer(
      [](Request& r, ResponseWriter& w) {
        int fd = r.body->file();
        std::string from_file;
        if (fd >= 0) {
          struct stat st {};
          ::fstat(fd, &st);
          from_file.resize(static_cast<size_t>(st.st_size));
          if (::pread(fd, from_file.data(), from_file.size(), 0) != st.st_size) from_file = "short";
        }
        auto body = ReadAll(*r.body, 1 << 20);
        bool same = fd < 0 || (body && from_file == *body);
        (void)w.Write(fmt::format("file={} size={} same={} sum={}", fd >= 0, body ? body->size() : 0, same,
                                  body ? std::hash<std::string>()(*body) : 0));
      },
      o);
  std::string big;
  for (int i = 0; i < 20000; i++) big += static_cast<char>('a' + i % 26);
  const std::string hash = std::to_string(std::hash<std::string>()(big));
  struct Case {
    std::string request;
    std::string want;
  };
  std::string chunked;
  for (size_t off = 0; off < big.size(); off += 3000) {
    std::string part = big.substr(off, 3000);
    chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  chunked += "0\r\n\r\n";
  const Case cases[] = {
      {"PUT /s HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nsmall",
       "file=false size=5 same=true"},
      {fmt::format("PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                   big.size(), big),
       "file=true size=20000 same=true sum=" + hash},
      {"PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked,
       "file=true size=20000 same=true sum=" + hash},
  };
  for (const Case& c : cases) {
    std::string out = RawExchange(srv->address, c.request);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.want << "\n" << out;
  }
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  size_t names = 0;
  while (dirent* e = readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names++;
  closedir(d);
  EXPECT_EQ(names, 0u);
}

// A header of more fields than the limit is answered 431.
TEST(ServerConn, HeaderFieldCountIsLimited) {
  ServerOptions o;
  o.max_header_fields = 100;
  auto srv = StartServer([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, o);
  for (int fields : {99, 100, 1000}) {
    SCOPED_TRACE(fields);
    std::string req = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
    for (int i = 2; i < fields; i++) req += fmt::format("X-F{}: v\r\n", i);
    std::string out = RawExchange(srv->address, req + "\r\n");
    EXPECT_EQ(out.rfind(fields <= 100 ? "HTTP/1.1 200 " : "HTTP/1.1 431 ", 0), 0u) << out.substr(0, 100);
  }
}

// Near the cap, kept-alive connections that have waited longest for their
// next request make room, never one in the middle of a request: with 95
// idle ones and 5 half-sent headers against a cap of 100, every new client
// is served at its first try, the idle connections closed are the
// longest-idle ones, and the half-sent headers are still served.
TEST(ServerConn, NearTheCapLongestIdleKeepAlivesGoFirst) {
  ServerOptions o;
  o.max_connections = 100;
  o.handler_threads = 4;
  auto srv = StartServer([](Request& r, ResponseWriter& w) { (void)w.Write("ok " + r.path); }, o);
  std::vector<netio::Socket> idle;
  for (int i = 0; i < 95; i++) {
    idle.push_back(DialOrDie(srv->address));
    ASSERT_TRUE(netio::WriteFull(idle.back().fd(), "GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_NE(testing::ReadUntil(idle.back(), "ok /first").find("ok /first"), std::string::npos);
  }
  std::vector<netio::Socket> partial;
  for (int i = 0; i < 5; i++) {
    partial.push_back(DialOrDie(srv->address));
    ASSERT_TRUE(netio::WriteFull(partial.back().fd(), "GET /partial HTTP/1.1\r\nHo"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // none of them is new
  for (int i = 0; i < 30; i++) {
    std::string out = RawExchange(srv->address, "GET /new HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find("ok /new"), std::string::npos) << i << ": " << out;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<bool> closed;
  for (auto& s : idle) {
    pollfd p{s.fd(), POLLIN, 0};
    char b;
    closed.push_back(::poll(&p, 1, 0) == 1 && ::recv(s.fd(), &b, 1, MSG_DONTWAIT) == 0);
  }
  size_t n = static_cast<size_t>(std::count(closed.begin(), closed.end(), true));
  EXPECT_GE(n, 4u);
  EXPECT_LT(n, idle.size());
  // The closed ones are those idle longest: the first ones served.
  for (size_t i = 0; i < n; i++) EXPECT_TRUE(closed[i]) << i;
  for (auto& s : partial) {
    ASSERT_TRUE(netio::WriteFull(s.fd(), "st: h\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(ReadToEnd(s).find("ok /partial"), std::string::npos);
  }
}

// Large file answers to clients that do not read take no thread: with one
// set of three threads, twelve downloads of 8 MiB (more than the socket
// buffers hold) stalled at the client
// leave quick requests answered at once; each download then arrives whole,
// and a request pipelined behind one is answered after it.
TEST(ServerConn, SlowDownloadsTakeNoThread) {
  std::string dir = vorn::testing::TempDir("http-download");
  const std::string path = dir + "/big";
  std::string content(8 << 20, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + (i * 7) % 26);
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ServerOptions o;
  o.handler_threads = 3;
  o.write_timeout = std::chrono::seconds(30);
  auto srv = StartServer(
      [&](Request& r, ResponseWriter& w) {
        if (r.path != "/big") {
          (void)w.Write("quick " + r.path);
          return;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        w.header().Set("Content-Length", std::to_string(content.size()));
        (void)w.SendFile(fd, 0, static_cast<int64_t>(content.size()));
        ::close(fd);  // the server keeps its own descriptor for the rest
      },
      o);
  std::vector<netio::Socket> downloads;
  for (int i = 0; i < 12; i++) {
    downloads.push_back(DialWithReadLimit(srv->address, std::chrono::seconds(20)));
    std::string req = "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
    if (i == 0) req += "GET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    else req = "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(netio::WriteFull(downloads.back().fd(), req));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    std::string out = RawExchange(srv->address, "GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find("quick /quick"), std::string::npos) << i << ": " << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  for (size_t i = 0; i < downloads.size(); i++) {
    std::string out = ReadToEnd(downloads[i]);
    size_t head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << i;
    std::string body = out.substr(head_end + 4, content.size());
    EXPECT_TRUE(body == content) << i << ": " << body.size() << " bytes";
    if (i == 0) {
      EXPECT_NE(out.find("quick /after", head_end + 4 + content.size()), std::string::npos) << i;
    }
  }
}

}  // namespace
}  // namespace vorn::http
