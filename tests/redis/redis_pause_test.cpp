// CLIENT PAUSE and UNPAUSE, run the same way on the agent and on Debian's
// redis-server: which commands a pause holds back (WRITE: those that write
// or may replicate, ALL: everything, the pausing client and UNPAUSE
// included), what they answer once it ends, and keys that expire during a
// pause staying until it ends. Timings are generous: a held command is one
// whose reply has not come 400 ms into a pause of seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

using std::chrono::milliseconds;

struct Outcome {
  bool held;
  std::string reply;
  bool operator==(const Outcome&) const = default;
};

// Each command on a connection of its own, sent 100 ms into a pause of
// `mode` lasting pause_ms; whether its reply waited, and the reply.
std::vector<Outcome> UnderPause(int port, const std::string& mode, int pause_ms,
                                const std::vector<std::vector<std::string>>& setup,
                                const std::vector<std::vector<std::string>>& cmds,
                                std::string* blocked_clients = nullptr) {
  RawConn admin(port);
  admin({"FLUSHALL"});
  admin({"SCRIPT", "FLUSH"});
  for (const auto& s : setup) admin(s);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < cmds.size(); i++) {
    conns.push_back(std::make_unique<RawConn>(port));
    (*conns.back())({"PING"});
  }
  EXPECT_EQ(admin({"CLIENT", "PAUSE", std::to_string(pause_ms), mode}), "+OK");
  std::this_thread::sleep_for(milliseconds(100));
  for (size_t i = 0; i < cmds.size(); i++) conns[i]->Send(cmds[i]);
  std::this_thread::sleep_for(milliseconds(400));
  std::vector<Outcome> out;
  for (auto& c : conns) out.push_back({!c->Ready(0), ""});
  if (blocked_clients) {
    // Asked from a connection of its own, which a pause of reads holds too.
    RawConn info(port);
    std::string s = info({"INFO", "clients"});
    size_t at = s.find("blocked_clients:");
    *blocked_clients = at == std::string::npos ? s : s.substr(at, s.find('\r', at) - at);
  }
  for (size_t i = 0; i < cmds.size(); i++) out[i].reply = conns[i]->Read();
  return out;
}

TEST(RedisPause, HoldsWhatRedisServerHolds) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  struct Case {
    std::vector<std::string> cmd;
    bool held_by_write;
  };
  // The readers read s and h, each writer a key of its own: the held
  // clients of different connections may run in any order once the pause
  // ends.
  const Case cases[] = {
      {{"GET", "s"}, false},
      {{"MGET", "s", "h"}, false},
      {{"HGETALL", "h"}, false},
      {{"EXISTS", "s"}, false},
      {{"TYPE", "h"}, false},
      {{"PING"}, false},
      {{"EVAL_RO", "return 1", "0"}, false},
      {{"SCRIPT", "LOAD", "return 2"}, false},
      {{"SUBSCRIBE", "ch"}, false},
      {{"SET", "s2", "2"}, true},
      {{"DEL", "d"}, true},
      {{"INCR", "n"}, true},
      {{"EXPIRE", "e", "100"}, true},
      {{"HSET", "h2", "g", "v"}, true},
      {{"RPUSH", "l", "x"}, true},
      {{"SWAPDB", "1", "2"}, true},
      {{"PUBLISH", "ch", "m"}, true},
      {{"EVAL", "return 1", "0"}, true},
      {{"EVALSHA", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "0"}, true},
  };
  const std::vector<std::vector<std::string>> setup = {
      {"SET", "s", "1"}, {"HSET", "h", "f", "v"}, {"SET", "d", "1"}, {"SET", "e", "1"},
      {"SCRIPT", "LOAD", "return 1"}};
  std::vector<std::vector<std::string>> cmds;
  for (const Case& c : cases) cmds.push_back(c.cmd);
  for (const std::string mode : {"WRITE", "ALL"}) {
    std::string ours_blocked, theirs_blocked;
    auto ours = UnderPause(agent.port(), mode, 1500, setup, cmds, &ours_blocked);
    auto theirs = UnderPause(redis.port(), mode, 1500, setup, cmds, &theirs_blocked);
    size_t held = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
      bool want = mode == "ALL" || cases[i].held_by_write;
      held += want ? 1 : 0;
      EXPECT_EQ(ours[i].held, want) << mode << ": " << Line(cases[i].cmd);
      EXPECT_EQ(theirs[i].held, want) << "redis-server, " << mode << ": " << Line(cases[i].cmd);
      EXPECT_EQ(ours[i].reply, theirs[i].reply) << mode << ": " << Line(cases[i].cmd);
    }
    // Held clients count as blocked (a pause of everything holds INFO too).
    if (mode == "WRITE") {
      EXPECT_EQ(ours_blocked, "blocked_clients:" + std::to_string(held));
      EXPECT_EQ(ours_blocked, theirs_blocked);
    }
  }
}

TEST(RedisPause, TransactionsPipelinesAndTheEnd) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  struct Observed {
    std::vector<std::string> seen;
    bool operator==(const Observed&) const = default;
  };
  auto run = [](int port) {
    std::vector<std::string> seen;
    RawConn admin(port), c(port);
    auto timed = [&](RawConn& conn, const std::vector<std::string>& cmd) {
      auto start = std::chrono::steady_clock::now();
      std::string r = conn(cmd);
      bool waited = std::chrono::steady_clock::now() - start > milliseconds(300);
      seen.push_back(Line(cmd) + " -> " + r + (waited ? " (held)" : ""));
    };
    admin({"FLUSHALL"});
    // A write queued in MULTI waits, and its EXEC runs after it.
    admin({"CLIENT", "PAUSE", "800", "WRITE"});
    timed(c, {"MULTI"});
    timed(c, {"SET", "a", "1"});
    timed(c, {"EXEC"});
    // A transaction of reads goes on.
    admin({"CLIENT", "PAUSE", "800", "WRITE"});
    timed(c, {"MULTI"});
    timed(c, {"GET", "a"});
    timed(c, {"EXEC"});
    // In a pipeline, what follows a held write waits behind it, in order.
    admin({"CLIENT", "PAUSE", "800", "WRITE"});
    c.Send({"GET", "a"});
    c.Send({"SET", "a", "2"});
    c.Send({"GET", "a"});
    std::this_thread::sleep_for(milliseconds(300));
    seen.push_back("pipeline, first reply " + c.Read());
    seen.push_back(std::string("pipeline, second reply waits: ") + (c.Ready(0) ? "no" : "yes"));
    seen.push_back("pipeline, then " + c.Read() + " " + c.Read());
    // UNPAUSE ends a WRITE pause at once; a pause of everything holds even
    // UNPAUSE and the pausing client itself.
    admin({"CLIENT", "PAUSE", "5000", "WRITE"});
    c.Send({"SET", "a", "3"});
    std::this_thread::sleep_for(milliseconds(200));
    timed(admin, {"CLIENT", "UNPAUSE"});
    seen.push_back("the held SET, at UNPAUSE: " + (c.Ready(300) ? c.Read() : "still held"));
    timed(c, {"GET", "a"});
    timed(admin, {"CLIENT", "PAUSE", "800", "ALL"});
    timed(admin, {"PING"});
    admin({"CLIENT", "PAUSE", "800", "ALL"});
    timed(c, {"CLIENT", "UNPAUSE"});
    // A wider pause over a narrower one holds everything until the later end.
    admin({"CLIENT", "PAUSE", "800", "WRITE"});
    admin({"CLIENT", "PAUSE", "100", "ALL"});
    timed(c, {"GET", "a"});
    // The arguments.
    for (const char* bad : {"-1", "1.5", "x", "99999999999999999999"})
      timed(admin, {"CLIENT", "PAUSE", bad});
    timed(admin, {"CLIENT", "PAUSE", "10", "bogus"});
    timed(admin, {"CLIENT", "PAUSE", "0", "all"});
    timed(admin, {"GET", "a"});
    return Observed{seen};
  };
  Observed ours = run(agent.port());
  Observed theirs = run(redis.port());
  ASSERT_EQ(ours.seen.size(), theirs.seen.size());
  for (size_t i = 0; i < ours.seen.size(); i++)
    EXPECT_EQ(ours.seen[i], theirs.seen[i]) << "step " << i;
  // What the table above shows, stated.
  EXPECT_EQ(ours.seen[1], "SET a 1 -> +QUEUED (held)");
  EXPECT_EQ(ours.seen[5], "EXEC -> [\"1\"]");
  EXPECT_EQ(ours.seen[7], "pipeline, second reply waits: yes");
}

// Keys whose time passes during a pause are found missing but not deleted
// until it ends (DBSIZE and INFO still count them).
TEST(RedisPause, ExpiredKeysStayUntilThePauseEnds) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  for (int port : {agent.port(), redis.port()}) {
    RawConn c(port), admin(port);
    c({"FLUSHALL"});
    c({"SET", "keep", "v"});
    for (int i = 0; i < 20; i++) c({"SET", "e" + std::to_string(i), "v", "PX", "100"});
    ASSERT_EQ(admin({"CLIENT", "PAUSE", "2500", "WRITE"}), "+OK");
    std::this_thread::sleep_for(milliseconds(1300));  // past a sweep of the agent (1 s)
    EXPECT_EQ(c({"GET", "e0"}), "nil") << port;
    EXPECT_EQ(c({"EXISTS", "e1"}), ":0") << port;
    EXPECT_EQ(c({"DBSIZE"}), ":21") << port;
    EXPECT_NE(c({"INFO", "keyspace"}).find("db0:keys=21,expires=20"), std::string::npos) << port;
    EXPECT_EQ(admin({"CLIENT", "UNPAUSE"}), "+OK");
    std::string n;
    for (int i = 0; i < 40 && (n = c({"DBSIZE"})) != ":1"; i++)
      std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(n, ":1") << port << ": the expired keys go once the pause is over";
  }
}

}  // namespace
}  // namespace vorn::testing
