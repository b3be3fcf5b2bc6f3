// BLPOP, BRPOP, BLMOVE and BRPOPLPUSH: clients that block, get woken by a
// push, time out, or go away while blocked. Each scenario runs against the
// agent and against Debian's redis-server, and both must give the replies
// written in it.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

// Lets a command sent by one client reach the server (and block there)
// before another client acts.
void Settle() { std::this_thread::sleep_for(150ms); }

class BlockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.ready() && redis_.ready());
  }
  // Runs body once per server, with its port.
  template <typename Body>
  void OnBoth(Body body) {
    for (int port : {agent_.port(), redis_.port()}) {
      SCOPED_TRACE(port == agent_.port() ? "agent" : "redis-server");
      RawConn admin(port);
      ASSERT_EQ(admin({"FLUSHALL"}), "+OK");
      body(port);
    }
  }
  AgentRedisProcess agent_;
  RedisServerPeer redis_;
};

TEST_F(BlockingTest, AnswersAtOnceWhenThereIsSomething) {
  OnBoth([](int port) {
    RawConn c(port);
    const std::pair<V, std::string> steps[] = {
        {{"RPUSH", "a", "1", "2"}, ":2"},
        {{"BLPOP", "empty", "a", "1"}, "[\"a\", \"1\"]"},
        {{"BRPOP", "a", "1"}, "[\"a\", \"2\"]"},
        {{"EXISTS", "a"}, ":0"},
        {{"SET", "s", "v"}, "+OK"},
        {{"BLPOP", "s", "1"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"BLPOP", "empty", "s", "1"},
         "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"BLPOP", "a", "x"}, "-ERR timeout is not a float or out of range"},
        {{"BLPOP", "a", "-1"}, "-ERR timeout is negative"},
        {{"BLPOP", "a"}, "-ERR wrong number of arguments for 'blpop' command"},
        {{"RPUSH", "src", "x", "y"}, ":2"},
        {{"BLMOVE", "src", "dst", "RIGHT", "LEFT", "1"}, "\"y\""},
        {{"BLMOVE", "src", "dst", "UP", "LEFT", "1"}, "-ERR syntax error"},
        {{"BRPOPLPUSH", "src", "dst", "1"}, "\"x\""},
        {{"LRANGE", "dst", "0", "-1"}, "[\"x\", \"y\"]"},
        {{"BLMOVE", "dst", "s", "LEFT", "LEFT", "1"},
         "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        // Inside a transaction nothing waits.
        {{"MULTI"}, "+OK"},
        {{"BLPOP", "empty", "0"}, "+QUEUED"},
        {{"BLMOVE", "empty", "dst", "LEFT", "LEFT", "0"}, "+QUEUED"},
        {{"EXEC"}, "[nil-array, nil]"},
    };
    for (const auto& [cmd, want] : steps) EXPECT_EQ(c(cmd), want) << cmd[0];
  });
}

TEST_F(BlockingTest, TimesOutWithNil) {
  OnBoth([](int port) {
    RawConn c(port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c({"BLPOP", "q", "0.3"}), "nil-array");
    // A move that times out answers a null array too (inside MULTI: nil).
    EXPECT_EQ(c({"BLMOVE", "q", "d", "LEFT", "LEFT", "0.2"}), "nil-array");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 450ms);  // neither answered before its time
    EXPECT_EQ(c({"PING"}), "+PONG");
  });
}

TEST_F(BlockingTest, PushWakesTheWaitersInTheOrderTheyBlocked) {
  OnBoth([](int port) {
    RawConn first(port), second(port), third(port), pusher(port);
    first.Send({"BLPOP", "q", "other", "5"});
    Settle();
    second.Send({"BRPOP", "other", "q", "5"});
    Settle();
    third.Send({"BLPOP", "q", "5"});
    Settle();
    // One push of three (its reply counts them all), and the waiters take
    // from their ends in turn.
    EXPECT_EQ(pusher({"RPUSH", "q", "a", "b", "c"}), ":3");
    EXPECT_EQ(first.Read(), "[\"q\", \"a\"]");
    EXPECT_EQ(second.Read(), "[\"q\", \"c\"]");
    EXPECT_EQ(third.Read(), "[\"q\", \"b\"]");
    EXPECT_EQ(pusher({"EXISTS", "q"}), ":0");
  });
}

// A waiter waits on its own database's key: a push onto the same name in
// another database does not serve it; one in its database, a MOVE into it
// or a SWAPDB that brings a list there does.
TEST_F(BlockingTest, WaitersWaitInTheirOwnDatabase) {
  OnBoth([](int port) {
    RawConn waiter(port), pusher(port);
    EXPECT_EQ(waiter({"SELECT", "1"}), "+OK");
    waiter.Send({"BLPOP", "q", "5"});
    Settle();
    EXPECT_EQ(pusher({"RPUSH", "q", "in0"}), ":1");
    EXPECT_EQ(pusher({"MOVE", "q", "1"}), ":1");
    EXPECT_EQ(waiter.Read(), "[\"q\", \"in0\"]");
    waiter.Send({"BLPOP", "r", "5"});
    Settle();
    EXPECT_EQ(pusher({"RPUSH", "r", "x"}), ":1");
    EXPECT_EQ(pusher({"SWAPDB", "0", "1"}), "+OK");
    EXPECT_EQ(waiter.Read(), "[\"r\", \"x\"]");
    EXPECT_EQ(pusher({"SELECT", "1"}), "+OK");
    EXPECT_EQ(pusher({"EXISTS", "r"}), ":0");
    EXPECT_EQ(pusher({"FLUSHALL"}), "+OK");
  });
}

TEST_F(BlockingTest, RequestsBehindABlockedOneWait) {
  OnBoth([](int port) {
    RawConn c(port), pusher(port);
    c.Send({"BLPOP", "q", "5"});
    c.Send({"INCR", "n"});
    Settle();
    EXPECT_EQ(pusher({"GET", "n"}), "nil");  // INCR has not run
    EXPECT_EQ(pusher({"RPUSH", "q", "x"}), ":1");
    EXPECT_EQ(c.Read(), "[\"q\", \"x\"]");
    EXPECT_EQ(c.Read(), ":1");
  });
}

TEST_F(BlockingTest, DisconnectWhileBlockedLosesNothing) {
  OnBoth([](int port) {
    {
      RawConn gone(port);
      gone.Send({"BLPOP", "q", "0"});
      Settle();
    }  // closed while blocked
    Settle();
    RawConn waiting(port), pusher(port);
    waiting.Send({"BRPOP", "q", "5"});
    Settle();
    EXPECT_EQ(pusher({"RPUSH", "q", "x", "y"}), ":2");
    EXPECT_EQ(waiting.Read(), "[\"q\", \"y\"]");
    EXPECT_EQ(pusher({"LRANGE", "q", "0", "-1"}), "[\"x\"]");
  });
}

TEST_F(BlockingTest, BlmoveWaitersAcrossKeysAndInLineWithPops) {
  OnBoth([](int port) {
    RawConn mover(port), popper(port), pusher(port);
    // Source and destination are far apart in the keyspace (different
    // shards in the agent, most likely).
    mover.Send({"BLMOVE", "jobs:queue", "jobs:processing:agent-7", "LEFT", "RIGHT", "5"});
    Settle();
    popper.Send({"BLPOP", "jobs:queue", "5"});
    Settle();
    EXPECT_EQ(pusher({"RPUSH", "jobs:queue", "j1", "j2", "j3"}), ":3");
    EXPECT_EQ(mover.Read(), "\"j1\"");
    EXPECT_EQ(popper.Read(), "[\"jobs:queue\", \"j2\"]");
    EXPECT_EQ(pusher({"LRANGE", "jobs:queue", "0", "-1"}), "[\"j3\"]");
    EXPECT_EQ(pusher({"LRANGE", "jobs:processing:agent-7", "0", "-1"}), "[\"j1\"]");
    // A move onto a list another client waits on wakes that one in turn.
    RawConn chained(port);
    chained.Send({"BLPOP", "stage2", "5"});
    Settle();
    mover.Send({"BRPOPLPUSH", "stage1", "stage2", "5"});
    Settle();
    EXPECT_EQ(pusher({"RPUSH", "stage1", "item"}), ":1");
    EXPECT_EQ(mover.Read(), "\"item\"");
    EXPECT_EQ(chained.Read(), "[\"stage2\", \"item\"]");
    EXPECT_EQ(pusher({"EXISTS", "stage1", "stage2"}), ":0");
  });
}

TEST_F(BlockingTest, WokenByTransactionsRenamesAndMoves) {
  OnBoth([](int port) {
    RawConn waiter(port), other(port);
    waiter.Send({"BLPOP", "q", "5"});
    Settle();
    EXPECT_EQ(other({"MULTI"}), "+OK");
    EXPECT_EQ(other({"RPUSH", "q", "a"}), "+QUEUED");
    EXPECT_EQ(other({"RPUSH", "q", "b"}), "+QUEUED");
    EXPECT_EQ(other({"EXEC"}), "[:1, :2]");
    EXPECT_EQ(waiter.Read(), "[\"q\", \"a\"]");
    waiter.Send({"BLPOP", "renamed", "5"});
    Settle();
    EXPECT_EQ(other({"RENAME", "q", "renamed"}), "+OK");
    EXPECT_EQ(waiter.Read(), "[\"renamed\", \"b\"]");
    waiter.Send({"BLPOP", "target", "5"});
    Settle();
    EXPECT_EQ(other({"RPUSH", "from", "m"}), ":1");
    EXPECT_EQ(other({"LMOVE", "from", "target", "LEFT", "LEFT"}), "\"m\"");
    EXPECT_EQ(waiter.Read(), "[\"target\", \"m\"]");
    // A copy into the waiter's database, directly and from a transaction.
    EXPECT_EQ(waiter({"SELECT", "3"}), "+OK");
    EXPECT_EQ(other({"RPUSH", "orig", "c1"}), ":1");
    for (std::string_view via : {"direct", "exec"}) {
      waiter.Send({"BLPOP", "copied", "5"});
      Settle();
      if (via == "direct") {
        EXPECT_EQ(other({"COPY", "orig", "copied", "DB", "3"}), ":1");
      } else {
        EXPECT_EQ(other({"MULTI"}), "+OK");
        EXPECT_EQ(other({"COPY", "orig", "copied", "DB", "3"}), "+QUEUED");
        EXPECT_EQ(other({"EXEC"}), "[:1]");
      }
      EXPECT_EQ(waiter.Read(), "[\"copied\", \"c1\"]") << via;
    }
    EXPECT_EQ(other({"LRANGE", "orig", "0", "-1"}), "[\"c1\"]");
  });
}

// Many blocked clients hold no loop thread: others are served meanwhile, and
// a queue fed by producers reaches blocked consumers exactly once.
TEST(BlockingAgent, ManyBlockedClientsAndAJobQueue) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 100; i++) {
    idle.push_back(std::make_unique<RawConn>(agent.port()));
    idle.back()->Send({"BLPOP", "idle:" + std::to_string(i), "0"});
  }
  Settle();
  {
    RawConn c(agent.port());
    for (int i = 0; i < 20; i++) EXPECT_EQ(c({"PING"}), "+PONG");
  }

  constexpr int kProducers = 4, kConsumers = 8, kEach = 500;
  std::vector<std::vector<std::string>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int k = 0; k < kConsumers; k++)
    threads.emplace_back([&, k] {
      RawConn c(agent.port());
      for (;;) {
        std::string r = c({k % 2 ? "BRPOP" : "BLPOP", "work", "1"});
        if (r == "nil-array") break;  // a second without work: all done
        got[k].push_back(r);
      }
    });
  for (int p = 0; p < kProducers; p++)
    threads.emplace_back([&, p] {
      RawConn c(agent.port());
      for (int i = 0; i < kEach; i++)
        c({"RPUSH", "work", std::to_string(p) + ":" + std::to_string(i)});
    });
  for (auto& t : threads) t.join();
  std::multiset<std::string> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kProducers * kEach));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size())
      << "an element was delivered twice";
  // The idle ones are still waiting, and still get what is pushed for them.
  RawConn c(agent.port());
  EXPECT_EQ(c({"RPUSH", "idle:42", "x"}), ":1");
  EXPECT_EQ(idle[42]->Read(), "[\"idle:42\", \"x\"]");
}

}  // namespace
}  // namespace vorn::testing
