// Transactions seen from many clients at once: MULTI/EXEC applied whole
// across shards, WATCH's optimistic retries losing no update, and a watched
// key that expires.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// Writers move units between two keys (on different shards, most likely)
// inside MULTI/EXEC while readers look at both at once: the sum never
// changes, and a reader never sees a transfer half done.
TEST(RedisTransactions, ExecIsWholeForConcurrentReaders) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  {
    RawConn c(agent.port());
    ASSERT_EQ(c({"MSET", "acct:a", "1000", "acct:b", "1000"}), "+OK");
  }
  constexpr int kWriters = 4, kTransfers = 500;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++)
    readers.emplace_back([&, r] {
      RawConn c(agent.port());
      while (!done) {
        // Alternately one multi-key command and a transaction of two reads.
        std::string got;
        if (r % 2 == 0) {
          got = c({"MGET", "acct:a", "acct:b"});
        } else {
          c({"MULTI"});
          c({"GET", "acct:a"});
          c({"GET", "acct:b"});
          got = c({"EXEC"});
        }
        // got is ["x", "y"]
        auto q1 = got.find('"'), q2 = got.find('"', q1 + 1);
        auto q3 = got.find('"', q2 + 1), q4 = got.find('"', q3 + 1);
        long a = std::stol(got.substr(q1 + 1, q2 - q1 - 1));
        long b = std::stol(got.substr(q3 + 1, q4 - q3 - 1));
        if (a + b != 2000) bad++;
        reads++;
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] {
      RawConn c(agent.port());
      for (int i = 0; i < kTransfers; i++) {
        const char* from = (i + w) % 2 ? "acct:a" : "acct:b";
        const char* to = (i + w) % 2 ? "acct:b" : "acct:a";
        c({"MULTI"});
        c({"DECRBY", from, "7"});
        c({"INCRBY", to, "7"});
        std::string r = c({"EXEC"});
        if (r.front() != '[') bad++;
      }
    });
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  RawConn c(agent.port());
  std::string final_state = c({"MGET", "acct:a", "acct:b"});
  EXPECT_EQ(final_state, "[\"1000\", \"1000\"]");  // every writer moved as much each way
}

// Optimistic increments: WATCH, read, MULTI, write, EXEC, and again when
// EXEC answers nil. No increment may be lost.
TEST(RedisTransactions, WatchRetriesLoseNoUpdate) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  constexpr int kClients = 8, kEach = 200;
  std::atomic<int> retries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; t++)
    threads.emplace_back([&] {
      RawConn c(agent.port());
      for (int i = 0; i < kEach; i++) {
        for (;;) {
          ASSERT_EQ(c({"WATCH", "counter"}), "+OK");
          std::string v = c({"GET", "counter"});
          long n = v == "nil" ? 0 : std::stol(v.substr(1));
          ASSERT_EQ(c({"MULTI"}), "+OK");
          ASSERT_EQ(c({"SET", "counter", std::to_string(n + 1)}), "+QUEUED");
          std::string r = c({"EXEC"});
          if (r == "[+OK]") break;
          ASSERT_EQ(r, "nil-array");
          retries++;
        }
      }
    });
  for (auto& t : threads) t.join();
  RawConn c(agent.port());
  EXPECT_EQ(c({"GET", "counter"}), "\"" + std::to_string(kClients * kEach) + "\"");
  // With eight clients at once some transactions must have lost the race.
  EXPECT_GT(retries.load(), 0);
}

// Another client's change, a change by FLUSHDB, and a watched key that
// expires all make EXEC answer nil, as redis-server does.
TEST(RedisTransactions, WatchedKeyChangedElsewhereOrExpired) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  for (int port : {agent.port(), redis.port()}) {
    SCOPED_TRACE(port == agent.port() ? "agent" : "redis-server");
    RawConn a(port), b(port);
    struct Case {
      std::string name;
      std::vector<std::string> setup;
      std::vector<std::string> other;  // run by b between WATCH and EXEC
      int sleep_ms;
      std::vector<std::string> read;  // queued inside MULTI
      std::string want;
    } cases[] = {
        {"untouched", {"SET", "w", "1"}, {"GET", "w"}, 0, {"GET", "w"}, "[\"1\"]"},
        {"set by another client", {"SET", "w", "1"}, {"SET", "w", "2"}, 0, {"GET", "w"},
         "nil-array"},
        {"deleted by another client", {"SET", "w", "1"}, {"DEL", "w"}, 0, {"GET", "w"},
         "nil-array"},
        {"pushed onto", {"RPUSH", "w", "x"}, {"RPUSH", "w", "y"}, 0, {"LLEN", "w"},
         "nil-array"},
        {"list untouched", {"RPUSH", "w", "x"}, {"LLEN", "w"}, 0, {"LLEN", "w"}, "[:1]"},
        {"flushed", {"SET", "w", "1"}, {"FLUSHDB"}, 0, {"GET", "w"}, "nil-array"},
        {"expired", {"SET", "w", "1", "PX", "100"}, {"PING"}, 300, {"GET", "w"}, "nil-array"},
        {"another key changed", {"SET", "w", "1"}, {"SET", "other", "2"}, 0, {"GET", "w"},
         "[\"1\"]"},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      ASSERT_EQ(a({"DEL", "w"}).front(), ':');
      a(tc.setup);
      ASSERT_EQ(a({"WATCH", "w"}), "+OK");
      b(tc.other);
      std::this_thread::sleep_for(std::chrono::milliseconds(tc.sleep_ms));
      ASSERT_EQ(a({"MULTI"}), "+OK");
      ASSERT_EQ(a(tc.read), "+QUEUED");
      EXPECT_EQ(a({"EXEC"}), tc.want);
    }
  }
}

}  // namespace
}  // namespace vorn::testing
