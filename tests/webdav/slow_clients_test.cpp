// Slow clients against the agent's WebDAV server: hundreds of connections
// that send their headers or their upload bodies a byte a second take no
// handler thread, so other clients are answered at once all the while; a
// body that stalls is answered 408.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/netio/netio.h"
#include "tests/webdav/dav_agent.h"

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;

netio::Socket Connect(int port) {
  auto s = netio::Dial("tcp", "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return {};
  (void)netio::SetTimeouts(*s, std::chrono::seconds(10), std::chrono::seconds(10));
  return std::move(*s);
}

std::string ReadAnswer(const netio::Socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = netio::ReadSome(s.fd(), buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string Exchange(int port, const std::string& request) {
  netio::Socket s = Connect(port);
  EXPECT_TRUE(netio::WriteFull(s.fd(), request));
  return ReadAnswer(s);
}

TEST(SlowClients, TricklingHeadersAndBodiesDoNotDelayOthers) {
  DavAgent a = StartDavAgent("dav-slow-clients");
  ASSERT_EQ(Exchange(a.port, "PUT /probe.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                             "Connection: close\r\n\r\nhello")
                .rfind("HTTP/1.1 201 ", 0),
            0u);
  // 200 uploads that declared 1000 bytes, and 200 headers, each then sent a
  // byte a second.
  struct Slow {
    netio::Socket s;
    std::string rest;
    size_t sent = 0;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 400; i++) {
    Slow c{Connect(a.port), "", 0};
    std::string path = "/slow" + std::to_string(i) + ".bin";
    if (i % 2 == 0) {
      ASSERT_TRUE(netio::WriteFull(c.s.fd(), "PUT " + path +
                                                 " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n"));
      c.rest = std::string(1000, 'x');
    } else {
      c.rest = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: slow\r\n\r\n";
    }
    slow.push_back(std::move(c));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (Slow& c : slow) {
        if (c.sent < c.rest.size() && netio::WriteFull(c.s.fd(), c.rest.substr(c.sent, 1))) c.sent++;
      }
      for (int i = 0; i < 10 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Probes while the slow clients trickle: every one answered in full, and
  // none of them late.
  Clock::duration worst{};
  for (int i = 0; i < 30; i++) {
    auto start = Clock::now();
    std::string out = Exchange(a.port, "GET /probe.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    worst = std::max(worst, Clock::now() - start);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << i << ": " << out;
    EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  done = true;
  trickle.join();
  EXPECT_LT(worst, std::chrono::seconds(1));
  // The slow ones are still there, waiting, not answered or cut off.
  size_t open = 0;
  for (Slow& c : slow) {
    pollfd p{c.s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) open++;
  }
  EXPECT_EQ(open, slow.size());
}

// A body that stops is answered 408 once the body time-out passes, not 400,
// and nothing is written at its path.
TEST(SlowClients, StalledUploadGets408) {
  DavAgent a;
  a.tmp = TempDir("dav-stalled-upload");
  a.served = a.tmp + "/vornagent";
  a.port = FreePort();
  a.proc = std::make_unique<Process>(
      std::vector<std::string>{BinaryPath("vornagent"), "-redis=false", "-ui=false", "-jobs=false",
                               "-webdavport", std::to_string(a.port), "-webdav-body-timeout", "1"},
      std::map<std::string, std::string>{{"TMPDIR", a.tmp}}, a.tmp);
  WaitForPort(a.port, std::chrono::seconds(20));
  netio::Socket s = Connect(a.port);
  auto start = Clock::now();
  ASSERT_TRUE(netio::WriteFull(s.fd(), "PUT /stalled.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc"));
  std::string out = ReadAnswer(s);
  EXPECT_EQ(out.rfind("HTTP/1.1 408 ", 0), 0u) << out;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Exchange(a.port, "GET /stalled.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 404 ", 0),
            0u);
}

}  // namespace
}  // namespace vorn::testing
