// Publish/subscribe against Debian's redis-server (the same transcript on
// both), many subscribers with a slow one, and subscribed mode's rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// What one connection sends and the replies it then reads.
struct Line {
  int conn;  // 0: the subscriber, 1: another client
  std::vector<std::string> cmd;  // empty: only read
  int replies = 1;
};

std::vector<std::string> Transcript(int port, const std::vector<Line>& lines) {
  RawConn sub(port), other(port);
  std::vector<std::string> out;
  for (const auto& l : lines) {
    RawConn& c = l.conn == 0 ? sub : other;
    if (!l.cmd.empty()) c.Send(l.cmd);
    std::string got;
    for (int i = 0; i < l.replies; i++) got += (i ? " " : "") + c.Read();
    out.push_back((l.conn == 0 ? "sub: " : "other: ") + got);
  }
  return out;
}

TEST(RedisPubSub, SameTranscriptAsRedisServer) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  const std::vector<Line> lines = {
      {0, {"UNSUBSCRIBE"}},
      {0, {"PUNSUBSCRIBE"}},
      {0, {"SUBSCRIBE", "news", "sport"}, 2},
      {0, {"SUBSCRIBE", "news"}},
      {0, {"GET", "x"}},
      {0, {"PUBSUB", "NUMPAT"}},
      {0, {"PING"}},
      {0, {"PING", "hi"}},
      {0, {"PSUBSCRIBE", "n?ws", "sp*", "[a-c]x"}, 3},
      {1, {"PUBLISH", "news", "hello"}},
      {0, {}, 2},  // the message, then the pattern's
      {1, {"PUBLISH", "sport", "goal"}},
      {0, {}, 2},
      {1, {"PUBLISH", "bx", "b"}},
      {0, {}},
      {1, {"PUBLISH", "nobody", "x"}},
      {1, {"PUBLISH", "news"}},
      {1, {"PUBSUB", "CHANNELS", "n*"}},
      {1, {"PUBSUB", "CHANNELS", "zz*"}},
      {1, {"PUBSUB", "NUMSUB", "news", "sport", "nobody"}},
      {1, {"PUBSUB", "NUMSUB"}},
      {1, {"PUBSUB", "NUMPAT"}},
      {1, {"PUBSUB", "SHARDCHANNELS"}},
      {1, {"PUBSUB", "NOPE"}},
      {0, {"UNSUBSCRIBE", "news", "nothere"}, 2},
      {0, {"UNSUBSCRIBE"}},  // sport, the one left
      {0, {"PUNSUBSCRIBE", "sp*"}},
      {0, {"PUNSUBSCRIBE", "n?ws"}},
      {0, {"GET", "x"}},
      {0, {"PUNSUBSCRIBE"}},
      {0, {"GET", "x"}},
      {0, {"PING"}},
      {1, {"PUBSUB", "NUMPAT"}},
      {1, {"PUBSUB", "CHANNELS"}},
      {0, {"SUBSCRIBE"}},
      {0, {"PUBLISH", "a"}},
  };
  EXPECT_EQ(Transcript(agent.port(), lines), Transcript(redis.port(), lines));
}

// A pipeline of publishes (one of them from a script) reaches a subscriber
// of the channels and a pattern in the order published, and all of it
// before a message that another client publishes once the pipeline's
// replies are in: the same stream as from redis-server.
TEST(RedisPubSub, PipelinedPublishesArriveInOrderBeforeTheirReplies) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  auto stream = [](int port) {
    RawConn sub(port), publisher(port), later(port);
    std::string seen = sub({"SUBSCRIBE", "a", "b"});
    seen += " " + sub.Read();
    seen += " " + sub({"PSUBSCRIBE", "*"}) + "\n";
    std::vector<std::vector<std::string>> pipeline;
    for (int i = 0; i < 40; i++) {
      pipeline.push_back({"PUBLISH", i % 3 ? "a" : "b", std::to_string(i)});
      if (i == 20) pipeline.push_back({"EVAL", "return redis.call('publish', 'b', 'from a script')", "0"});
    }
    for (const auto& r : pipeline) publisher.Send(r);
    std::string replies;
    for (size_t i = 0; i < pipeline.size(); i++) replies += publisher.Read() + " ";
    seen += replies + "\n";
    seen += later({"PUBLISH", "a", "after"}) + "\n";
    // Two messages (the channel's, the pattern's) per publish.
    for (size_t i = 0; i < 2 * (pipeline.size() + 1); i++) seen += sub.Read() + "\n";
    return seen;
  };
  std::string ours = stream(agent.port());
  std::string theirs = stream(redis.port());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.find("timeout"), std::string::npos) << ours;
  EXPECT_NE(ours.find("\"after\"]\n"), std::string::npos) << ours;
}

// One subscriber that never reads is disconnected once its messages pass
// the output limit; the others get every message and the publisher is
// never held up.
TEST(RedisPubSub, SlowSubscriberDroppedOthersServed) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  constexpr int kReaders = 8;
  // Three rounds of 300 messages of 64 KiB: 56 MiB for the slow one, far
  // past the limit and what the sockets hold; the readers are let catch up
  // between rounds, so none of them is ever near the limit.
  constexpr int kRounds = 3, kPerRound = 300;
  const std::string payload(64 * 1024, 'p');
  std::vector<std::unique_ptr<RawConn>> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.push_back(std::make_unique<RawConn>(agent.port()));
    ASSERT_EQ((*readers.back())({"SUBSCRIBE", "feed"}), "[\"subscribe\", \"feed\", :1]");
  }
  RawConn slow(agent.port());
  ASSERT_EQ(slow({"SUBSCRIBE", "feed"}), "[\"subscribe\", \"feed\", :1]");
  Conn pub(agent.port());
  int complete = 0, last = 0;
  double seconds = 0;
  for (int round = 0; round < kRounds; round++) {
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (auto& r : readers) {
      threads.emplace_back([&, c = r.get()] {
        int n = 0;
        for (; n < kPerRound; n++)
          if (c->Read() != "[\"message\", \"feed\", \"" + payload + "\"]") break;
        if (n == kPerRound) done++;
      });
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRound; i++) last = std::stoi(pub({"PUBLISH", "feed", payload}).substr(1));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : threads) t.join();
    if (done == kReaders) complete++;
  }
  EXPECT_EQ(complete, kRounds);
  EXPECT_EQ(last, kReaders);
  EXPECT_EQ(pub({"PUBSUB", "NUMSUB", "feed"}), "[\"feed\", :" + std::to_string(kReaders) + "]");
  EXPECT_LT(seconds, 30);
}

}  // namespace
}  // namespace vorn::testing
