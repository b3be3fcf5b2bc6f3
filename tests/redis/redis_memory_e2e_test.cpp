// The agent's memory under hostile or careless Redis clients: resident
// memory stays within bounds while they are connected and goes back once
// they leave. The same probes run against redis-server in
// bench/redis_bench.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "bench/redis_memory_probes.h"
#include "pkg/testing/process.h"
#include "pkg/testing/redis_server.h"

namespace vorn::testing {
namespace {

namespace probe = vorn::redisprobe;
constexpr long kMiB = 1024;  // in KiB

// Under AddressSanitizer the agent's allocator is the sanitizer's, which
// keeps freed memory in quarantine: the probes still run (every reply is
// checked, and the sanitizer watches the server), but resident memory says
// nothing there.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kRealAllocator = false;
#else
constexpr bool kRealAllocator = true;
#endif
#define EXPECT_RSS_LT(a, b) \
  if (!kRealAllocator) {            \
  } else                            \
    EXPECT_LT(a, b)

class MemoryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<AgentRedisProcess>(
        std::vector<std::string>{"-redis-socket", TempDir("redis-memory") + "/redis.sock"});
    ASSERT_TRUE(agent_->ready());
    port_ = agent_->port();
    // Every loop thread serves a few clients first, so that the allocator's
    // per-thread heaps exist before anything is measured.
    std::vector<int> fds;
    std::string reply;
    for (int i = 0; i < 64; i++) {
      fds.push_back(probe::Dial(port_));
      probe::SendAll(fds.back(), "PING\r\n");
      probe::ReadExactly(fds.back(), &reply, 7);
    }
    for (int fd : fds) ::close(fd);
  }
  int port_ = 0;
  std::unique_ptr<AgentRedisProcess> agent_;
};

TEST_F(MemoryE2E, UnfinishedHugeBulksCostWhatWasSentAndGoBack) {
  // 8 clients declare 512 MiB values and send 65 MiB of each.
  auto f = probe::BigBulk(port_, agent_->proc().pid(), 8, 536870912, 65u << 20);
  EXPECT_RSS_LT(f.peak_kib - f.base_kib, 8 * 65 * kMiB * 5 / 4) << f.Text();
  EXPECT_RSS_LT(f.after_kib - f.base_kib, 16 * kMiB) << f.Text();
}

TEST_F(MemoryE2E, DeclaredArgumentCountsReserveNothing) {
  auto f = probe::ArgHeaders(port_, agent_->proc().pid(), 200, 1048576);
  EXPECT_RSS_LT(f.peak_kib - f.base_kib, 16 * kMiB) << f.Text();
  EXPECT_RSS_LT(f.virt_growth_kib, 256 * kMiB) << "virtual KiB " << f.virt_growth_kib;
  EXPECT_RSS_LT(f.after_kib - f.base_kib, 8 * kMiB) << f.Text();
}

TEST_F(MemoryE2E, TrickledRequestIsParsedOnceAndItsSlotsGoBack) {
  auto f = probe::Trickle(port_, agent_->proc().pid(), 1048576, 1000);
  EXPECT_TRUE(f.replies_ok);
  // The request's bytes (7 MiB) and its argument views (16 MiB) at most,
  // twice over for growth.
  EXPECT_RSS_LT(f.peak_kib - f.base_kib, 64 * kMiB) << f.Text();
  EXPECT_RSS_LT(f.after_kib - f.base_kib, 16 * kMiB) << f.Text();
  std::printf("trickle: server CPU %.2f s, PING p99 %.2f ms, %s\n", f.cpu_s, f.p99_ms, f.Text().c_str());
}

TEST_F(MemoryE2E, IdleConnectionsCostLittleAndGoBack) {
  constexpr int kConns = 5000;
  auto f = probe::Idle(port_, agent_->proc().pid(), kConns);
  ASSERT_TRUE(f.replies_ok);
  EXPECT_RSS_LT((f.peak_kib - f.base_kib) * 1024 / kConns, 2048) << f.Text();
  EXPECT_RSS_LT(f.after_kib - f.base_kib, 4 * kMiB) << f.Text();
}

TEST_F(MemoryE2E, UnreadRepliesAreBoundedNotQueuedWhole) {
  // 170,000 GETs of a 4 KiB value in one packet: 666 MiB of replies.
  auto f = probe::ReplyFlood(port_, agent_->proc().pid(), 4096, 170000);
  EXPECT_TRUE(f.replies_ok) << "every reply arrives, in order";
  EXPECT_RSS_LT(f.peak_kib - f.base_kib, 160 * kMiB) << f.Text();
  EXPECT_RSS_LT(f.after_kib - f.base_kib, 16 * kMiB) << f.Text();
}

// Fills a server with n small string keys through one pipelined
// connection; false when a reply is missing.
bool Fill(int port, int n) {
  int fd = probe::Dial(port);
  if (fd < 0) return false;
  constexpr int kBatch = 10000;
  std::string reply;
  for (int b = 0; b < n; b += kBatch) {
    std::string req;
    int end = std::min(n, b + kBatch);
    for (int i = b; i < end; i++) {
      std::string key = "key:" + std::to_string(i);
      req += "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key +
             "\r\n$10\r\nvalue" + std::to_string(10000 + i % 90000) + "\r\n";
    }
    if (!probe::SendAll(fd, req) || !probe::ReadExactly(fd, &reply, 5u * (end - b))) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// After FLUSHALL of a million keys, the agent's resident memory is within
// twice redis-server's after the same.
TEST(MemoryAgainstRedisServer, FlushallOfAMillionKeysGivesTheMemoryBack) {
  AgentRedisProcess agent(
      std::vector<std::string>{"-redis-socket", TempDir("redis-flush") + "/redis.sock"});
  RedisServerProcess redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  long after[2];
  long full[2];
  int i = 0;
  for (auto [port, pid] : {std::pair{agent.port(), agent.proc().pid()},
                           std::pair{redis.port(), redis.pid()}}) {
    ASSERT_TRUE(Fill(port, 1000000));
    full[i] = probe::SettledRss(pid);
    int fd = probe::Dial(port);
    std::string reply;
    ASSERT_TRUE(probe::SendAll(fd, "FLUSHALL\r\n") && probe::ReadExactly(fd, &reply, 5));
    EXPECT_EQ(reply, "+OK\r\n");
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    after[i++] = probe::SettledRss(pid);
  }
  std::printf("RSS KiB full/after FLUSHALL: agent %ld/%ld, redis-server %ld/%ld\n", full[0],
              after[0], full[1], after[1]);
  EXPECT_RSS_LT(after[0], 2 * after[1]);
}

}  // namespace
}  // namespace vorn::testing
