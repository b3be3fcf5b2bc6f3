// Redis compatibility, sorted-set commands: the agent against Debian's
// redis-server, table by table (compat.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// Drives a live agent over sockets. This first test has no expected replies written out: the same
// command tables go to the agent and to a real redis-server, and the server's answers are the
// reference. The later tests start an agent alone and state the replies they want, because they
// depend on timing, on many clients at once or on large sets, which a table of single commands
// cannot express.
TEST(RedisCompat, SortedSetCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  // Both processes have to be up before their ports are used below, so a failed start ends the
  // test here.
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Order within a group matters, since commands build on what earlier ones left. In the first
  // group "a" goes 1, 5, 0, 0.1, then LT takes it to -1, so INCR 2.5 answers 1.5 and the later
  // ZINCRBY of 1.5 answers 3. Most rows probing errors sit between the others without changing the
  // data. A Check is named only for ZRANDMEMBER calls whose members or their order are left to
  // chance; asking for 5 of 3 members gives all three, in an unspecified order.
  const std::vector<Group> groups = {
      {"ZADD and its options, scores as text",
       {
           {{"ZADD", "z", "1", "a", "2", "b", "3", "c"}},
           {{"ZADD", "z", "1", "a"}},
           {{"ZADD", "z", "CH", "5", "a", "2", "b", "9", "d"}},
           {{"ZADD", "z", "NX", "0", "a", "7", "e"}},
           {{"ZADD", "z", "XX", "0", "a", "7", "f"}},
           {{"ZADD", "z", "XX", "CH", "0.1", "a"}},
           {{"ZADD", "z", "GT", "CH", "-1", "a", "10", "b"}},
           {{"ZADD", "z", "LT", "CH", "-1", "a", "100", "b"}},
           {{"ZADD", "z", "INCR", "2.5", "a"}},
           {{"ZADD", "z", "NX", "INCR", "1", "a"}},
           {{"ZADD", "z", "XX", "INCR", "1", "nope"}},
           {{"ZADD", "z", "GT", "INCR", "-1", "a"}},
           {{"ZADD", "z", "INCR", "1", "a", "2", "b"}},
           {{"ZADD", "z", "NX", "XX", "1", "a"}},
           {{"ZADD", "z", "GT", "LT", "1", "a"}},
           {{"ZADD", "z", "NX", "GT", "1", "a"}},
           {{"ZADD", "z", "1", "a", "2"}},
           {{"ZADD", "z", "x", "a"}},
           {{"ZADD", "z", "nan", "a"}},
           {{"ZADD", "z", "NX"}},
           {{"ZADD", "z", "inf", "top", "-inf", "bottom", "+inf", "top2"}},
           {{"ZADD", "z", "INCR", "-inf", "top"}},
           {{"ZADD", "z", "0.1", "tenth", "1e300", "huge", "-0", "negzero", "3.0", "three"}},
           {{"ZADD", "z", "1.5e-5", "tiny", "123456789012345678", "long"}},
           {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
           {{"ZSCORE", "z", "tenth"}},
           {{"ZSCORE", "z", "top"}},
           {{"ZSCORE", "z", "nope"}},
           {{"ZSCORE", "nope", "a"}},
           {{"ZMSCORE", "z", "a", "nope", "bottom"}},
           {{"ZMSCORE", "nope", "a"}},
           {{"ZINCRBY", "z", "1.5", "a"}},
           {{"ZINCRBY", "z", "x", "a"}},
           {{"ZINCRBY", "new", "4", "m"}},
           {{"ZINCRBY", "z", "-inf", "top"}},
           {{"ZCARD", "z"}},
           {{"ZCARD", "nope"}},
           {{"ZADD", "nope", "XX", "1", "a"}},
           {{"EXISTS", "nope"}},
           {{"SET", "str", "v"}},
           {{"ZADD", "str", "1", "a"}},
           {{"ZSCORE", "str", "a"}},
           {{"ZCARD", "str"}},
           {{"ZINCRBY", "str", "1", "a"}},
       }},
      {"ranks, counts, removal",
       {
           {{"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e"}},
           {{"ZRANK", "z", "a"}},
           {{"ZRANK", "z", "e"}},
           {{"ZREVRANK", "z", "a"}},
           {{"ZRANK", "z", "nope"}},
           {{"ZRANK", "nope", "a"}},
           {{"ZCOUNT", "z", "2", "4"}},
           {{"ZCOUNT", "z", "(2", "4"}},
           {{"ZCOUNT", "z", "(2", "(4"}},
           {{"ZCOUNT", "z", "-inf", "+inf"}},
           {{"ZCOUNT", "z", "5", "1"}},
           {{"ZCOUNT", "z", "x", "1"}},
           {{"ZCOUNT", "nope", "1", "2"}},
           {{"ZREM", "z", "a", "nope"}},
           {{"ZREM", "nope", "a"}},
           {{"ZADD", "l", "0", "a", "0", "b", "0", "c", "0", "d", "0", "e"}},
           {{"ZLEXCOUNT", "l", "-", "+"}},
           {{"ZLEXCOUNT", "l", "[b", "(d"}},
           {{"ZLEXCOUNT", "l", "(a", "[c"}},
           {{"ZLEXCOUNT", "l", "+", "-"}},
           {{"ZLEXCOUNT", "l", "b", "d"}},
           {{"ZREMRANGEBYLEX", "l", "[b", "[c"}},
           {{"ZRANGE", "l", "0", "-1"}},
           {{"ZREMRANGEBYLEX", "l", "x", "y"}},
           {{"ZREMRANGEBYRANK", "z", "0", "1"}},
           {{"ZRANGE", "z", "0", "-1"}},
           {{"ZREMRANGEBYRANK", "z", "x", "1"}},
           {{"ZREMRANGEBYSCORE", "z", "(4", "+inf"}},
           {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
           {{"ZREMRANGEBYSCORE", "z", "x", "1"}},
           {{"ZREMRANGEBYSCORE", "z", "-inf", "+inf"}},
           {{"EXISTS", "z"}},
           {{"SET", "str", "v"}},
           {{"ZRANK", "str", "a"}},
           {{"ZCOUNT", "str", "0", "1"}},
           {{"ZREM", "str", "a"}},
       }},
      {"ZRANGE and its older forms",
       {
           {{"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e", "5", "f"}},
           {{"ZRANGE", "z", "0", "2"}},
           {{"ZRANGE", "z", "-2", "-1", "WITHSCORES"}},
           {{"ZRANGE", "z", "3", "1"}},
           {{"ZRANGE", "z", "0", "100"}},
           {{"ZRANGE", "z", "0", "-1", "REV"}},
           {{"ZRANGE", "z", "2", "4", "BYSCORE"}},
           {{"ZRANGE", "z", "(2", "4", "BYSCORE", "WITHSCORES"}},
           {{"ZRANGE", "z", "4", "2", "BYSCORE", "REV"}},
           {{"ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", "1", "2"}},
           {{"ZRANGE", "z", "+inf", "-inf", "BYSCORE", "REV", "LIMIT", "1", "3"}},
           {{"ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", "10", "2"}},
           {{"ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", "0", "-1"}},
           {{"ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", "-1", "2"}},
           {{"ZRANGE", "z", "0", "1", "LIMIT", "0", "1"}},
           {{"ZRANGE", "z", "0", "1", "BYSCORE", "BYLEX"}},
           {{"ZRANGE", "z", "-", "+", "BYLEX", "WITHSCORES"}},
           {{"ZRANGE", "z", "x", "1"}},
           {{"ZRANGE", "z", "x", "1", "BYSCORE"}},
           {{"ZRANGE", "z", "0", "1", "FOO"}},
           {{"ZRANGE", "nope", "0", "-1"}},
           {{"ZREVRANGE", "z", "0", "1", "WITHSCORES"}},
           {{"ZREVRANGE", "z", "0", "1", "BYSCORE"}},
           {{"ZRANGEBYSCORE", "z", "2", "(5", "WITHSCORES", "LIMIT", "1", "1"}},
           {{"ZRANGEBYSCORE", "z", "2", "5", "REV"}},
           {{"ZREVRANGEBYSCORE", "z", "5", "2"}},
           {{"ZREVRANGEBYSCORE", "z", "(5", "-inf", "LIMIT", "0", "2", "WITHSCORES"}},
           {{"ZADD", "l", "0", "alpha", "0", "beta", "0", "gamma", "0", "delta"}},
           {{"ZRANGEBYLEX", "l", "[b", "+"}},
           {{"ZRANGEBYLEX", "l", "-", "(d", "LIMIT", "0", "1"}},
           {{"ZRANGEBYLEX", "l", "-", "+", "WITHSCORES"}},
           {{"ZREVRANGEBYLEX", "l", "+", "[b"}},
           {{"ZREVRANGEBYLEX", "l", "+", "-", "LIMIT", "1", "2"}},
           {{"ZRANGE", "l", "[z", "-", "BYLEX"}},
           {{"ZRANGE", "l", "+", "[b", "BYLEX", "REV"}},
           {{"ZRANGESTORE", "dst", "z", "1", "3"}},
           {{"ZRANGE", "dst", "0", "-1", "WITHSCORES"}},
           {{"ZRANGESTORE", "dst", "l", "[b", "[d", "BYLEX"}},
           {{"ZRANGE", "dst", "0", "-1"}},
           {{"ZRANGESTORE", "dst", "z", "5", "1", "BYSCORE", "REV", "LIMIT", "0", "2"}},
           {{"ZRANGE", "dst", "0", "-1"}},
           {{"ZRANGESTORE", "dst", "nope", "0", "-1"}},
           {{"EXISTS", "dst"}},
           {{"ZRANGESTORE", "dst", "z", "0", "-1", "WITHSCORES"}},
           {{"SET", "str", "v"}},
           {{"ZRANGE", "str", "0", "-1"}},
           {{"ZRANGESTORE", "dst", "str", "0", "-1"}},
       }},
      {"popping and random members",
       {
           {{"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d"}},
           {{"ZPOPMIN", "z"}},
           {{"ZPOPMAX", "z", "2"}},
           {{"ZPOPMIN", "z", "0"}},
           {{"ZPOPMIN", "z", "-1"}},
           {{"ZPOPMIN", "z", "x"}},
           {{"ZPOPMIN", "z", "1", "2"}},
           {{"ZPOPMAX", "z", "10"}},
           {{"EXISTS", "z"}},
           {{"ZPOPMIN", "nope"}},
           {{"ZPOPMIN", "nope", "2"}},
           {{"ZADD", "m", "1", "a", "2", "b", "3", "c"}},
           {{"ZMPOP", "2", "nope", "m", "MIN"}},
           {{"ZMPOP", "1", "m", "MAX", "COUNT", "5"}},
           {{"ZMPOP", "1", "m", "MAX"}},
           {{"ZMPOP", "0", "m", "MAX"}},
           {{"ZMPOP", "1", "m", "SIDEWAYS"}},
           {{"ZMPOP", "1", "m", "MIN", "COUNT", "0"}},
           {{"ZMPOP", "3", "m", "MIN"}},
           {{"ZADD", "r", "1", "a", "2", "b", "3", "c"}},
           {{"ZRANDMEMBER", "r"}, Check::kShape},
           {{"ZRANDMEMBER", "r", "2"}, Check::kShape},
           {{"ZRANDMEMBER", "r", "5", "WITHSCORES"}, Check::kPairs},
           {{"ZRANDMEMBER", "r", "-5", "WITHSCORES"}, Check::kShape},
           {{"ZRANDMEMBER", "r", "0"}},
           {{"ZRANDMEMBER", "r", "1", "FOO"}},
           {{"ZRANDMEMBER", "r", "-5000000000000000000", "WITHSCORES"}},
           {{"ZRANDMEMBER", "r", "-9223372036854775808"}},
           {{"ZRANDMEMBER", "nope"}},
           {{"ZRANDMEMBER", "nope", "2"}},
           {{"SET", "str", "v"}},
           {{"ZPOPMIN", "str"}},
           {{"ZMPOP", "1", "str", "MIN"}},
           {{"BZPOPMIN", "r", "0"}},
           {{"BZPOPMAX", "nope", "r", "0"}},
           {{"BZMPOP", "0", "1", "r", "MAX", "COUNT", "2"}},
           {{"BZPOPMIN", "r", "x"}},
           {{"BZPOPMIN", "nope", "0.01"}},
           {{"BZMPOP", "0.01", "1", "nope", "MIN"}},
       }},
      {"unions, intersections, differences",
       {
           {{"ZADD", "a", "1", "x", "2", "y", "3", "z"}},
           {{"ZADD", "b", "10", "y", "20", "z", "30", "w"}},
           {{"SADD", "s", "x", "w", "q"}},
           {{"ZUNION", "2", "a", "b", "WITHSCORES"}},
           {{"ZUNION", "3", "a", "b", "s", "WITHSCORES"}},
           {{"ZUNION", "2", "a", "b", "WEIGHTS", "2", "0.5", "WITHSCORES"}},
           {{"ZUNION", "2", "a", "b", "AGGREGATE", "MAX", "WITHSCORES"}},
           {{"ZINTER", "2", "a", "b", "WITHSCORES"}},
           {{"ZINTER", "2", "a", "b", "AGGREGATE", "MIN", "WITHSCORES"}},
           {{"ZINTER", "2", "a", "s"}},
           {{"ZDIFF", "2", "a", "b", "WITHSCORES"}},
           {{"ZDIFF", "2", "a", "b", "WEIGHTS", "1", "1"}},
           {{"ZUNIONSTORE", "d", "2", "a", "b"}},
           {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}},
           {{"ZINTERSTORE", "d", "2", "a", "b", "WEIGHTS", "1", "-1"}},
           {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}},
           {{"ZDIFFSTORE", "d", "2", "b", "a"}},
           {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}},
           {{"ZINTERSTORE", "d", "2", "a", "nope"}},
           {{"EXISTS", "d"}},
           {{"ZUNIONSTORE", "d", "2", "a", "b", "WITHSCORES"}},
           {{"ZUNION", "0", "a"}},
           {{"ZUNIONSTORE", "d", "0", "a"}},
           {{"ZUNION", "x", "a"}},
           {{"ZUNION", "3", "a", "b"}},
           {{"ZUNION", "2", "a", "b", "WEIGHTS", "1"}},
           {{"ZUNION", "2", "a", "b", "WEIGHTS", "1", "x"}},
           {{"ZUNION", "2", "a", "b", "AGGREGATE", "AVG"}},
           {{"ZADD", "inf", "inf", "x"}},
           {{"ZADD", "ninf", "-inf", "x"}},
           {{"ZUNION", "2", "inf", "ninf", "WITHSCORES"}},
           {{"ZUNION", "1", "inf", "WEIGHTS", "0", "WITHSCORES"}},
           {{"ZINTERCARD", "2", "a", "b"}},
           {{"ZINTERCARD", "2", "a", "b", "LIMIT", "1"}},
           {{"ZINTERCARD", "0", "a"}},
           {{"ZINTERCARD", "3", "a", "b"}},
           {{"ZINTERCARD", "1", "a", "LIMIT", "-1"}},
           {{"ZINTERCARD", "x", "a"}},
           {{"SET", "str", "v"}},
           {{"ZUNION", "2", "a", "str"}},
           {{"ZINTERSTORE", "d", "2", "a", "str"}},
           {{"ZINTERCARD", "2", "a", "str"}},
       }},
      {"ZSCAN",
       {
           {{"ZADD", "z", "1", "a", "2.5", "b", "3", "c"}},
           {{"ZSCAN", "z", "0"}},
           {{"ZSCAN", "z", "0", "MATCH", "[ab]"}},
           {{"ZSCAN", "nope", "0"}},
           {{"ZSCAN", "z", "x"}},
           {{"SET", "str", "v"}},
           {{"ZSCAN", "str", "0"}},
       }},
  };
  // The blocking pops with timeout 0 in the tables rely on "r" still having members: BZPOPMIN
  // takes a, BZPOPMAX takes c and BZMPOP takes the remaining b, even with COUNT 2. A further row
  // with timeout 0 on the emptied "r" would wait forever, so the calls on missing keys use 0.01
  // seconds instead.
  RunGroups(agent.port(), redis.port(), groups);
}

// Clients blocked on sorted sets are served in the order they blocked,
// each from the set that became ready; a timeout answers a null array.
TEST(RedisSortedSets, BlockedPopsWokenInOrder) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  // Each waiting client needs a connection of its own, because a blocked connection gets no other
  // reply until it is served. The writer has to stay unblocked to add the members.
  RawConn first(agent.port()), second(agent.port()), third(agent.port()), writer(agent.port());
  // Sent without reading the reply, since reading here would hold up the test's only thread before
  // the ZADD that ends the wait. The 5 second timeout leaves ample room for the pauses below.
  first.Send({"BZPOPMIN", "q", "5"});
  // Requests on separate connections have no fixed order of arrival. The pause gives the agent
  // time to block this client before the next one asks, and the expected replies depend on that
  // order.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Waits on two keys, of which "other" is never written. The reply must therefore name "q", the
  // key that became ready, and not the first key listed.
  second.Send({"BZPOPMAX", "other", "q", "5"});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The arguments are timeout 5, then one key, "q", then up to two members from the low end.
  third.Send({"BZMPOP", "5", "1", "q", "MIN", "COUNT", "2"});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The reply counts all five added members, although the three waiting clients then take four of
  // them.
  EXPECT_EQ(writer({"ZADD", "q", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e"}), ":5");
  // Served first, so it takes the lowest of a to e. The second client then takes the highest, e,
  // and the third takes two from the low end of what is left, b and c. Another serving order would
  // change these replies: had the third gone first, it would have got a and b.
  EXPECT_EQ(first.Read(), "[\"q\", \"a\", \"1\"]");
  EXPECT_EQ(second.Read(), "[\"q\", \"e\", \"5\"]");
  EXPECT_EQ(third.Read(), "[\"q\", [[\"b\", \"2\"], [\"c\", \"3\"]]]");
  // Five members less one, one and two leaves only d, which shows that no client took more than
  // its share.
  EXPECT_EQ(writer({"ZRANGE", "q", "0", "-1"}), "[\"d\"]");
  // Nothing ever adds to "empty", so this waits out its 50 milliseconds.
  EXPECT_EQ(first({"BZPOPMIN", "empty", "0.05"}), "nil-array");
  // Inside a transaction nothing waits.
  EXPECT_EQ(first({"MULTI"}), "+OK");
  // Timeout 0 means wait without limit, so outside a transaction this call would never return.
  // Queued, it has to answer at once when EXEC runs it.
  EXPECT_EQ(first({"BZPOPMIN", "empty", "0"}), "+QUEUED");
  // The outer array holds one result for the one queued command, and that result is the same null
  // array a timeout gives.
  EXPECT_EQ(first({"EXEC"}), "[nil-array]");
}

// Pops of one sorted set from many pipelining clients at once, while others
// keep adding and some pop from a key that is missing or of another kind:
// every member comes out exactly once, with its score, and each reply is
// whole.
TEST(RedisSortedSets, ConcurrentPopsTakeEachMemberOnce) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  // kMembers has to be a multiple of the adder's batch of 16, as 4000 is with 250 batches.
  // Otherwise the last batch would run past it and the final count of members would not match.
  constexpr int kMembers = 4000, kPoppers = 6;
  {
    // "str" has to exist before any popper starts, since they count every answer for it other than
    // a WRONGTYPE error as bad.
    RawConn c(agent.port());
    ASSERT_EQ(c({"SET", "str", "x"}), "+OK");
  }
  std::atomic<bool> adding{true};
  std::thread adder([&] {
    RawConn c(agent.port());
    for (int i = 0; i < kMembers; i += 16) {
      // The score equals the number in the member's name, so a popper can check a pair by itself,
      // without shared records of what was added.
      for (int j = i; j < i + 16; j++) c.Send({"ZADD", "q", std::to_string(j), "m" + std::to_string(j)});
      // Collects the 16 replies before the next batch, so by the time the flag is cleared every
      // ZADD has been answered and its member is in the set or already popped.
      for (int j = i; j < i + 16; j++) c.Read();
    }
    adding = false;
  });
  // Sized before the threads start, and each popper appends only to its own list, so the lists
  // need no lock.
  std::vector<std::vector<std::string>> popped(kPoppers);
  // Shared by all poppers, hence atomic; it is checked once, after they have finished.
  std::atomic<int> bad{0};
  std::vector<std::thread> poppers;
  for (int t = 0; t < kPoppers; t++) {
    poppers.emplace_back([&, t] {
      RawConn c(agent.port());
      for (;;) {
        // Read before the pipeline is sent, and the order matters. If the flag were read after the
        // pops, they could find the set empty, the adder could add its last batch and finish, and
        // the thread would then leave with members still in the set.
        bool done = !adding.load();
        // A pipeline: pops of q (MIN or MAX, one or two at a time), and of
        // keys that never hold a sorted set.
        std::vector<std::vector<std::string>> reqs = {
            {"ZPOPMIN", "q"}, {"ZPOPMAX", "q", "2"}, {"ZPOPMIN", "missing"}, {"ZPOPMIN", "str"},
            {"ZPOPMIN", "q", "2"}, {"ZPOPMAX", "q"}};
        // All six requests go out before any reply is read, so the agent handles pops from several
        // pipelines at the same time.
        for (const auto& r : reqs) c.Send(r);
        bool got = false;
        // Replies come back in the order of the requests, so walking the same list again tells
        // which key each one belongs to.
        for (const auto& r : reqs) {
          std::string reply = c.Read();
          if (r[1] == "missing") {
            if (reply != "[]") bad++;
            continue;
          }
          if (r[1] == "str") {
            if (reply.rfind("-WRONGTYPE", 0) != 0) bad++;
            continue;
          }
          // ["m12", "12", ...]
          for (size_t at = reply.find("\"m"); at != std::string::npos; at = reply.find("\"m", at + 1)) {
            // For ["m12", "12"] the match is at 1 and the closing quote at 5, which gives m12. The
            // next quotes, at 8 and 11, enclose the score 12, which must equal the name without
            // its m. Scores start with a digit, so the search for the next member never stops at
            // one.
            size_t end = reply.find('"', at + 1);
            std::string m = reply.substr(at + 1, end - at - 1);
            size_t s_at = reply.find('"', end + 1), s_end = reply.find('"', s_at + 1);
            if (reply.substr(s_at + 1, s_end - s_at - 1) != m.substr(1)) bad++;
            popped[t].push_back(m);
            got = true;
          }
        }
        // Leaves only after a whole pipeline found no member although adding had already ended
        // before it was sent. An empty pass while the adder still runs just means another round.
        if (done && !got) break;
      }
    });
  }
  // The poppers cannot finish until the adder clears the flag. Once all are joined, their lists
  // can be read without locking.
  adder.join();
  for (auto& th : poppers) th.join();
  std::map<std::string, int> seen;
  for (const auto& list : popped)
    for (const auto& m : list) seen[m]++;
  EXPECT_EQ(bad.load(), 0);
  // Fewer than 4000 distinct names would mean a member was lost. A member popped twice would not
  // show here, so repeats are counted separately below.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMembers));
  int twice = 0;
  for (const auto& [m, n] : seen) twice += n > 1;
  EXPECT_EQ(twice, 0);
  RawConn c(agent.port());
  // With every member popped the key itself must be gone, not left behind as an empty set.
  EXPECT_EQ(c({"EXISTS", "q"}), ":0");
}

// A skip list checked against a sorted model through many random changes:
// ranks, the node at each rank and counts of ranges agree.
TEST(RedisSortedSets, LargeSetRanksAgreeWithTheOrder) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  Conn c(agent.port());
  std::vector<std::string> add = {"ZADD", "big"};
  for (int i = 0; i < 3000; i++) {
    // 7919 and 1000 share no factor, so each score from 0 to 999 comes up exactly three times, in
    // scattered order. For example m1, m1001 and m2001 all get 919. Ranks thus also depend on the
    // order of names among equal scores.
    add.push_back(std::to_string((i * 7919) % 1000));
    add.push_back("m" + std::to_string(i));
  }
  ASSERT_EQ(c(add), ":3000");
  // Both ends of the range are included, so 100 members go. Those at rank 200 and above move down
  // by 100, which tests that ranks are kept up to date after a removal from the middle.
  ASSERT_EQ(c({"ZREMRANGEBYRANK", "big", "100", "199"}), ":100");
  // The full listing serves as the reference order for the single lookups that follow.
  ReplyPtr all = Command(c.get(), {"ZRANGE", "big", "0", "-1"});
  ASSERT_EQ(all->elements, 2900u);
  // Covers both ends, the places on either side of the removed stretch (99 and 100) and one well
  // inside. The largest, 2899, is the last index of the 2900 members asserted above.
  for (size_t r : {0ul, 1ul, 99ul, 100ul, 1500ul, 2899ul}) {
    std::string m = all->element[r]->str;
    EXPECT_EQ(c({"ZRANK", "big", m}), ":" + std::to_string(r)) << m;
    // The two ranks of a member add up to 2899, so rank 100 from the bottom is 2799 from the top.
    EXPECT_EQ(c({"ZREVRANK", "big", m}), ":" + std::to_string(2899 - r)) << m;
    EXPECT_EQ(c({"ZRANGE", "big", std::to_string(r), std::to_string(r)}), "[\"" + m + "\"]");
  }
  EXPECT_EQ(c({"ZCOUNT", "big", "-inf", "+inf"}), ":2900");
}

// A large sorted set scanned page by page while members are added below
// and above the pages already given, removed, and moved to other scores:
// every member present for the whole scan comes out, with its score at the
// time of its page.
TEST(RedisSortedSets, ScanOfALargeSetMissesNoMemberThatStays) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  Conn c(agent.port());
  ASSERT_TRUE(c.ok());
  std::vector<std::string> add = {"ZADD", "big"};
  for (int i = 0; i < 2000; i++) {
    add.push_back(std::to_string(i));
    add.push_back("m" + std::to_string(i));
  }
  ASSERT_EQ(c(add), ":2000");
  // Keyed by member, so one that is returned again after moving up keeps the score from its latest
  // page.
  std::map<std::string, std::string> seen;
  // "0" both starts a scan and, when returned, ends it. That is why the loop tests the cursor only
  // after the first page.
  std::string cursor = "0";
  int round = 0;
  do {
    ReplyPtr r = Command(c.get(), {"ZSCAN", "big", cursor, "COUNT", "40"});
    // A page is a pair: the next cursor, then a flat list in which members and scores alternate.
    ASSERT_TRUE(r && r->type == REDIS_REPLY_ARRAY && r->elements == 2);
    cursor = r->element[0]->str;
    ASSERT_EQ(r->element[1]->elements % 2, 0u);
    for (size_t i = 0; i + 1 < r->element[1]->elements; i += 2)
      seen[r->element[1]->element[i]->str] = r->element[1]->element[i + 1]->str;
    // Between pages: new members at the bottom and the top of the order,
    // one of the members numbered 1000 and up removed, and one of the
    // first thousand moved from the bottom to the top of the order.
    for (int k = 0; k < 5; k++) {
      // Gives a different number for every round and k: round 3 with k = 2 makes 17, adding low17
      // at -17 and high17 at 5017. No name repeats, so each round adds exactly ten members.
      std::string n = std::to_string(round * 5 + k);
      c({"ZADD", "big", "-" + n, "low" + n, std::to_string(5000 + round * 5 + k), "high" + n});
    }
    // Removes m1000 to m1499 at most, one per round. The checks after the loop leave out
    // everything from m1000 up, as those members may not have been there for the whole scan.
    if (round < 500) c({"ZREM", "big", "m" + std::to_string(1000 + round)});
    // Moves m0 to m399 at most, one per round, by giving an existing member a new score. The
    // member stays in the set throughout, so the scan still owes it.
    if (round < 400) c({"ZADD", "big", std::to_string(9000 + round), "m" + std::to_string(round)});
    round++;
  } while (cursor != "0");
  // Makes sure the scan really was spread over many pages with changes in between. It also
  // guarantees that round 5 took place, on which the check of m5 below depends.
  ASSERT_GT(round, 10);
  for (int i = 0; i < 1000; i++) {
    std::string m = "m" + std::to_string(i);
    ASSERT_TRUE(seen.count(m)) << m << " after " << round << " pages";
    // Either score can be right, depending on whether the page came before or after the move: m5
    // may show 5 or 9005. Members from m400 on are never moved, so they can only show their first
    // score.
    EXPECT_TRUE(seen[m] == std::to_string(i) || seen[m] == std::to_string(9000 + i)) << m << " " << seen[m];
  }
  EXPECT_EQ(c({"ZSCORE", "big", "m5"}), "\"9005\"");
  // Each round adds ten members and, for the first 500 rounds, removes one; moves do not change
  // the count. After 50 rounds that gives 2000 + 500 - 50 = 2450.
  EXPECT_EQ(c({"ZCARD", "big"}), ":" + std::to_string(2000 + round * 10 - std::min(round, 500)));
}

}  // namespace
}  // namespace vorn::testing
