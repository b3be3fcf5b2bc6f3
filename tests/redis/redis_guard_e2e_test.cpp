// What keeps the agent's Redis port safe from other protocols and its
// memory bounded by clients: an HTTP request sent to it closes the
// connection and runs nothing (as redis-server does), a client whose query
// buffer passes client-query-buffer-limit is closed and logged, and a
// client blocked in BLPOP is not read while it waits, so what it sends
// stays in the socket rather than in the server.
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "bench/redis_memory_probes.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

namespace probe = vorn::redisprobe;
using namespace std::chrono_literals;

// Reads until the peer closes or 5 s pass: what came, and whether it closed.
std::string ReadUntilClosed(int fd, bool* closed) {
  std::string got;
  *closed = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(RedisGuard, HttpRequestClosesTheConnectionAndRunsNothing) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  const std::string requests[] = {
      "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 17\r\n\r\nSET viahttp 1\r\n",
      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\nSET viahttp 1\r\n",
  };
  for (int port : {agent.port(), redis.port()}) {
    SCOPED_TRACE(port == agent.port() ? "agent" : "redis-server");
    for (const auto& req : requests) {
      int fd = probe::Dial(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(probe::SendAll(fd, req));
      bool closed;
      std::string got = ReadUntilClosed(fd, &closed);
      EXPECT_TRUE(closed) << req;
      // GET / HTTP/1.1 is an ordinary (wrong) GET first; POST gets nothing.
      if (req.starts_with("POST")) {
        EXPECT_EQ(got, "");
      }
      ::close(fd);
      RawConn c(port);
      EXPECT_EQ(c({"GET", "viahttp"}), "nil");
    }
  }
  EXPECT_TRUE(agent.proc().WaitForStderr("Possible SECURITY ATTACK detected"));
}

TEST(RedisGuard, QueryBufferPastTheLimitClosesTheClient) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  RawConn admin(agent.port());
  EXPECT_EQ(admin({"CONFIG", "SET", "client-query-buffer-limit", "1mb"}), "+OK");
  EXPECT_EQ(admin({"CONFIG", "GET", "client-query-buffer-limit"}),
            "[\"client-query-buffer-limit\", \"1048576\"]");
  int fd = probe::Dial(agent.port());
  ASSERT_GE(fd, 0);
  // A 3 MB value declared, 2 MB of it sent.
  probe::SendAll(fd, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3000000\r\n");
  probe::SendAll(fd, std::string(2u << 20, 'x'));
  bool closed;
  ReadUntilClosed(fd, &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(agent.proc().WaitForStderr("Closing client that reached max query buffer length"));
  EXPECT_EQ(admin({"EXISTS", "k"}), ":0");
  // A request within the limit is served.
  EXPECT_EQ(admin({"SET", "k", std::string(512 * 1024, 'y')}), "+OK");
}

TEST(RedisGuard, BlockedClientIsNotReadWhileItWaits) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  int pid = agent.proc().pid();
  RawConn admin(agent.port());
  int fd = probe::Dial(agent.port());
  ASSERT_GE(fd, 0);
  probe::SendAll(fd, "*3\r\n$5\r\nBLPOP\r\n$1\r\nq\r\n$1\r\n0\r\n");
  std::this_thread::sleep_for(150ms);
  long before = probe::SettledRss(pid);
  // Up to 256 MB of PINGs, as fast as the socket takes them: it stops
  // taking them once the kernel's buffers are full.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string pings;
  for (int i = 0; i < 16384; i++) pings += "PING\r\n";
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (sent < (256u << 20) && std::chrono::steady_clock::now() < deadline) {
    ssize_t w = ::send(fd, pings.data(), pings.size(), MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) break;  // no room for 200 ms: held back
  }
  EXPECT_LT(sent, 64u << 20);
  long during = probe::SettledRss(pid);
  EXPECT_LT(during - before, 16 * 1024) << "KiB; " << sent << " bytes sent";
  // The push serves it, and then its PINGs are answered.
  EXPECT_EQ(admin({"RPUSH", "q", "x"}), ":1");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string reply;
  ASSERT_TRUE(probe::ReadExactly(fd, &reply, 18));
  EXPECT_EQ(reply, "*2\r\n$1\r\nq\r\n$1\r\nx\r\n");
  ASSERT_TRUE(probe::ReadExactly(fd, &reply, 7));
  EXPECT_EQ(reply, "+PONG\r\n");
  ::close(fd);
  // A blocked client that goes away is seen going.
  int gone = probe::Dial(agent.port());
  probe::SendAll(gone, "*3\r\n$5\r\nBLPOP\r\n$1\r\nr\r\n$1\r\n0\r\n");
  std::this_thread::sleep_for(150ms);
  ::close(gone);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(admin({"RPUSH", "r", "y"}), ":1");
  EXPECT_EQ(admin({"LLEN", "r"}), ":1");  // nobody took it
}

}  // namespace
}  // namespace vorn::testing
