// Lua scripting against Debian's redis-server (compat.h tables), and what
// only the agent is asked: atomicity against concurrent clients, the time
// limit with BUSY and SCRIPT KILL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

TEST(RedisCompat, Scripting) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  auto eval = [](std::string body, std::vector<std::string> rest = {"0"}) {
    std::vector<std::string> cmd = {"EVAL", std::move(body)};
    cmd.insert(cmd.end(), rest.begin(), rest.end());
    return cmd;
  };
  const std::vector<Group> groups = {
      {"replies both ways",
       {
           {eval("return 1")},
           {eval("return 3.99")},
           {eval("return 'x'")},
           {eval("return true")},
           {eval("return false")},
           {eval("return nil")},
           {eval("return {1, 2, {3, 'x'}, nil, 5}")},
           {eval("return {1, {err='E1 in'}, 3}")},
           {eval("return {ok='fine'}")},
           {eval("return {err='x y'}")},
           {eval("return redis.status_reply('FINE')")},
           {eval("return redis.error_reply('MY err')")},
           {eval("return redis.error_reply('noprefix')")},
           {eval("return redis.error_reply('-MY err')")},
           {eval("return redis.sha1hex('abc')")},
           {eval("return KEYS[1] .. ARGV[1] .. #KEYS .. #ARGV", {"1", "k1", "a1", "a2"})},
           {{"SET", "s", "x"}},
           {{"RPUSH", "l", "a", "b"}},
           {eval("return redis.call('get', 's')")},
           {eval("return redis.call('get', 'nokey')")},
           {eval("return redis.call('lrange', 'l', 0, -1)")},
           {eval("return redis.call('ping')")},
           {eval("return type(redis.call('ping'))")},
           {eval("return redis.call('ping')['ok']")},
           {eval("return redis.call('incr', 's')")},
           {eval("return redis.pcall('incr', 's')")},
           {eval("return redis.pcall('nosuch')")},
           {eval("return redis.call('nosuch')")},
           {eval("return redis.call('get')")},
           {eval("return redis.call()")},
           {eval("return redis.call({})")},
           {eval("return redis.call('subscribe', 'x')")},
           {eval("return redis.call('blpop', 'l', 0)")},
           {eval("return redis.call('set', 'n', 5) and redis.call('incrby', 'n', 2)")},
           {{"GET", "n"}},
           {eval("return cjson.encode({a=1})")},
           {eval("return cjson.decode('[1,2,3]')[2]")},
           {eval("return bit.band(7, 3)")},
           {eval("return bit.bxor(5, 1)")},
           {eval("redis.log(redis.LOG_WARNING, 'from a test') return 1")},
       }},
      {"errors and the sandbox",
       {
           {eval("return 1 +")},
           {eval("error('x')")},
           {eval("error({err='MINE bad'})")},
           {eval("return 'x' .. nil")},
           {eval("return os")},
           {eval("return loadfile")},
           {eval("return dofile")},
           {eval("return io")},
           {eval("x = 5")},
           {eval("return 1", {"-1"})},
           {eval("return 1", {"2", "a"})},
           {eval("return 1", {"x"})},
           {{"EVAL_RO", "return redis.call('set', 'a', '1')", "0"}},
           {{"EVAL_RO", "return redis.call('get', 'a')", "0"}},
           {{"EVALSHA", "abc", "0"}},
       }},
      {"the cache",
       {
           {{"SCRIPT", "FLUSH"}},
           {{"SCRIPT", "EXISTS", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "abc"}},
           {{"SCRIPT", "LOAD", "return 1"}},
           {{"SCRIPT", "EXISTS", "E0E1F9FABFC9D4800C877A703B823AC0578FF8DB"}},
           {{"EVALSHA", "E0E1F9FABFC9D4800C877A703B823AC0578FF8DB", "0"}},
           {{"EVALSHA_RO", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "0"}},
           {{"SCRIPT", "LOAD", "return +"}},
           {{"SCRIPT", "FLUSH", "ASYNC"}},
           {{"SCRIPT", "FLUSH", "X"}},
           {{"EVALSHA", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "0"}},
           {{"SCRIPT", "KILL"}},
           {{"MULTI"}},
           {eval("return redis.call('incr', 'm')")},
           {{"EXEC"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

// A script's read and write of keys it did not declare are one step for
// every other client: concurrent scripts and INCRs never lose an update.
TEST(RedisScripting, ScriptsAreAtomicAgainstOtherClients) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  constexpr int kClients = 6, kRounds = 300;
  const std::string script =
      "local v = tonumber(redis.call('get', 'counter') or '0') "
      "redis.call('set', 'counter', v + 1) "
      "redis.call('sadd', 'seen', ARGV[1]) return v + 1";
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kClients; t++) {
    threads.emplace_back([&, t] {
      Conn c(agent.port());
      for (int i = 0; i < kRounds; i++) {
        std::string r = t % 2 ? c({"EVAL", script, "0", std::to_string(t * kRounds + i)})
                              : c({"INCR", "counter"});
        if (r.empty() || r[0] != ':') bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  Conn c(agent.port());
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(c({"GET", "counter"}), "\"" + std::to_string(kClients * kRounds) + "\"");
  EXPECT_EQ(c({"SCARD", "seen"}), ":" + std::to_string(kClients / 2 * kRounds));
}

// Past the time limit other clients are answered BUSY until SCRIPT KILL
// stops a script that has not written; one that wrote cannot be killed.
TEST(RedisScripting, TimeLimitBusyAndKill) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  RawConn runner(agent.port()), other(agent.port());
  runner.Send({"EVAL", "local i = 0 while true do i = i + 1 end", "0"});
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  EXPECT_EQ(other({"GET", "x"}),
            "-BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN "
            "NOSAVE.");
  EXPECT_EQ(other({"SCRIPT", "KILL"}), "+OK");
  std::string r = runner.Read();
  EXPECT_EQ(r.rfind("-ERR Script killed by user with SCRIPT KILL...", 0), 0u) << r;
  EXPECT_EQ(other({"SET", "x", "1"}), "+OK");
  EXPECT_EQ(other({"SCRIPT", "KILL"}), "-NOTBUSY No scripts in execution right now.");

  // This one ends by itself after 7 seconds of the server's clock.
  runner.Send({"EVAL",
               "redis.call('set', 'w', 1) local t0 = tonumber(redis.call('time')[1]) "
               "while tonumber(redis.call('time')[1]) - t0 < 7 do end return 'done'",
               "0"});
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  EXPECT_EQ(other({"SCRIPT", "KILL"}).rfind("-UNKILLABLE", 0), 0u);
  EXPECT_EQ(runner.Read(), "\"done\"");
  EXPECT_EQ(other({"GET", "w"}), "\"1\"");
}

}  // namespace
}  // namespace vorn::testing
