// Redis compatibility, set commands: the agent against Debian's
// redis-server, table by table (compat.h).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// Members that push a set through every encoding: integers (intset),
// then short strings, then more than a small set holds.
std::vector<std::string> Sadd(const std::string& key, int from, int to, const std::string& prefix) {
  // A call with from equal to to adds no members, and SADD with a key alone is an arity error, so
  // callers pass a non-empty range.
  std::vector<std::string> cmd = {"SADD", key};
  // The range is half open, so calls can be chained without overlap: Sadd("h", 0, 20, "m") adds m0
  // to m19 and Sadd("h", 20, 200, "m") goes on from m20 to m199. Each member is new, which makes
  // the SADD reply equal to to - from.
  for (int i = from; i < to; i++) cmd.push_back(prefix + std::to_string(i));
  return cmd;
}

// A step often depends on what the steps before it left behind, so the order within a group is
// part of the test. In the SPOP group r starts with five members: one pop leaves four, SPOP r 2
// leaves two, and SPOP r 5 takes the rest, after which EXISTS r has to answer 0 because an emptied
// set is no longer a key.
TEST(RedisCompat, SetCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Integer sets are compared in reply order, and a step changes to kSorted once a non-integer
  // member makes the order an internal matter. "02", "-0" and "007" are strings rather than
  // integers, so "02" is not found where "2" is a member. Random picks use kShape, except
  // SRANDMEMBER r 10, which asks for more than the five members, must return the whole set and can
  // be compared sorted. SUNIONSTORE x x z has its destination among its sources: x must be read
  // before it is replaced, giving seven members.
  const std::vector<Group> groups = {
      {"add, remove, membership",
       {
           {{"SADD", "s", "1", "2", "3", "2"}},
           {{"SADD", "s", "3"}},
           {{"SCARD", "s"}},
           {{"SMEMBERS", "s"}},  // integers come back in order
           {{"SISMEMBER", "s", "2"}},
           {{"SISMEMBER", "s", "02"}},
           {{"SISMEMBER", "s", "x"}},
           {{"SISMEMBER", "nope", "x"}},
           {{"SMISMEMBER", "s", "1", "x", "3"}},
           {{"SMISMEMBER", "nope", "1"}},
           {{"SADD", "s", "-9223372036854775808", "9223372036854775807", "70000"}},
           {{"SMEMBERS", "s"}},
           {{"SADD", "s", "a", "-0", "007"}},
           {{"SMEMBERS", "s"}, Check::kSorted},
           {{"SISMEMBER", "s", "-0"}},
           {{"SISMEMBER", "s", "70000"}},
           {{"SREM", "s", "1", "a", "zz"}},
           {{"SREM", "nope", "a"}},
           {{"SCARD", "s"}},
           {{"SCARD", "nope"}},
           {{"SADD", "one", "x"}},
           {{"SREM", "one", "x"}},
           {{"EXISTS", "one"}},
           {{"SADD", "s"}},
           {{"SCARD", "s", "x"}},
           {{"SET", "str", "v"}},
           {{"SADD", "str", "a"}},
           {{"SREM", "str", "a"}},
           {{"SCARD", "str"}},
           {{"SISMEMBER", "str", "a"}},
           {{"SMISMEMBER", "str", "a"}},
           {{"SMEMBERS", "str"}},
           {{"GET", "str"}},
       }},
      {"growing through the encodings",
       {
           {Sadd("g", 0, 600, "")},
           {{"SCARD", "g"}},
           {{"SISMEMBER", "g", "599"}},
           {{"SISMEMBER", "g", "600"}},
           {Sadd("h", 0, 100, "")},
           {Sadd("h", 0, 20, "m")},
           {{"SCARD", "h"}},
           {{"SISMEMBER", "h", "m7"}},
           {{"SISMEMBER", "h", "7"}},
           {Sadd("h", 20, 200, "m")},
           {{"SCARD", "h"}},
           {{"SISMEMBER", "h", "m150"}},
           {{"SREM", "h", "m150", "5", "nope"}},
           {{"SCARD", "h"}},
           {{"SMEMBERS", "h"}, Check::kSorted},
           {{"SADD", "long", std::string(100, 'x'), "short"}},
           {{"SISMEMBER", "long", std::string(100, 'x')}},
           {{"SMEMBERS", "long"}, Check::kSorted},
       }},
      {"random members and SPOP",
       {
           {{"SADD", "r", "a", "b", "c", "d", "e"}},
           {{"SRANDMEMBER", "r"}, Check::kShape},
           {{"SRANDMEMBER", "r", "3"}, Check::kShape},
           {{"SRANDMEMBER", "r", "10"}, Check::kSorted},
           {{"SRANDMEMBER", "r", "-8"}, Check::kShape},
           {{"SRANDMEMBER", "r", "0"}},
           {{"SRANDMEMBER", "r", "x"}},
           {{"SRANDMEMBER", "r", "1", "2"}},
           {{"SRANDMEMBER", "r", "-9223372036854775808"}},
           {{"SRANDMEMBER", "nope"}},
           {{"SRANDMEMBER", "nope", "3"}},
           {{"SPOP", "r"}, Check::kShape},
           {{"SCARD", "r"}},
           {{"SPOP", "r", "2"}, Check::kShape},
           {{"SCARD", "r"}},
           {{"SPOP", "r", "0"}},
           {{"SPOP", "r", "-1"}},
           {{"SPOP", "r", "x"}},
           {{"SPOP", "r", "1", "2"}},
           {{"SPOP", "r", "5"}, Check::kShape},
           {{"EXISTS", "r"}},
           {{"SPOP", "nope"}},
           {{"SPOP", "nope", "2"}},
           {Sadd("big", 0, 300, "m")},
           {{"SPOP", "big", "100"}, Check::kShape},
           {{"SCARD", "big"}},
           {{"SRANDMEMBER", "big", "250"}, Check::kShape},
           {{"SRANDMEMBER", "big", "-250"}, Check::kShape},
           {{"SET", "str", "v"}},
           {{"SPOP", "str"}},
           {{"SRANDMEMBER", "str"}},
       }},
      {"SMOVE",
       {
           {{"SADD", "a", "1", "2", "x"}},
           {{"SADD", "b", "3"}},
           {{"SMOVE", "a", "b", "x"}},
           {{"SMOVE", "a", "b", "x"}},
           {{"SMOVE", "a", "new", "1"}},
           {{"SMEMBERS", "new"}},
           {{"SMOVE", "a", "b", "2"}},
           {{"EXISTS", "a"}},
           {{"SMEMBERS", "b"}, Check::kSorted},
           {{"SMOVE", "b", "b", "3"}},
           {{"SMOVE", "b", "b", "9"}},
           {{"SMOVE", "nope", "b", "3"}},
           {{"SET", "str", "v"}},
           {{"SMOVE", "b", "str", "3"}},
           {{"SMOVE", "str", "b", "3"}},
           {{"SMOVE", "nope", "str", "3"}},
           {{"SMEMBERS", "b"}, Check::kSorted},
       }},
      {"intersections, unions, differences",
       {
           {{"SADD", "x", "a", "b", "c", "d", "1"}},
           {{"SADD", "y", "c", "d", "e", "1"}},
           {{"SADD", "z", "d", "e", "f"}},
           {{"SINTER", "x", "y"}, Check::kSorted},
           {{"SINTER", "x", "y", "z"}, Check::kSorted},
           {{"SINTER", "x", "nope"}},
           {{"SINTER", "x"}, Check::kSorted},
           {{"SUNION", "x", "y", "nope", "z"}, Check::kSorted},
           {{"SDIFF", "x", "y"}, Check::kSorted},
           {{"SDIFF", "x", "y", "z"}, Check::kSorted},
           {{"SDIFF", "x", "x"}},
           {{"SDIFF", "nope", "x"}},
           {{"SINTERSTORE", "d", "x", "y"}},
           {{"SMEMBERS", "d"}, Check::kSorted},
           {{"SUNIONSTORE", "d", "x", "z"}},
           {{"SCARD", "d"}},
           {{"SDIFFSTORE", "d", "x", "y"}},
           {{"SMEMBERS", "d"}, Check::kSorted},
           {{"SINTERSTORE", "d", "x", "nope"}},
           {{"EXISTS", "d"}},
           {{"SET", "str", "v"}},
           {{"SINTERSTORE", "str", "x", "y"}},
           {{"SMEMBERS", "str"}, Check::kSorted},
           {{"SUNIONSTORE", "x", "x", "z"}},
           {{"SCARD", "x"}},
           {{"SET", "str", "v"}},
           {{"SINTER", "x", "str"}},
           {{"SUNION", "str", "x"}},
           {{"SDIFF", "x", "str"}},
           {{"SINTERSTORE", "d", "str", "x"}},
           {{"SINTERCARD", "2", "x", "y"}},
           {{"SINTERCARD", "3", "x", "y", "z"}},
           {{"SINTERCARD", "2", "x", "y", "LIMIT", "1"}},
           {{"SINTERCARD", "2", "x", "y", "LIMIT", "0"}},
           {{"SINTERCARD", "1", "nope"}},
           {{"SINTERCARD", "0", "x"}},
           {{"SINTERCARD", "x", "x"}},
           {{"SINTERCARD", "3", "x", "y"}},
           {{"SINTERCARD", "2", "x", "y", "LIMIT", "-1"}},
           {{"SINTERCARD", "2", "x", "y", "LIMIT"}},
           {{"SINTERCARD", "2", "x", "y", "MAX", "1"}},
           {{"SINTERCARD", "2", "x", "str"}},
       }},
      {"SSCAN",
       {
           {{"SADD", "small", "1", "2", "3"}},
           {{"SSCAN", "small", "0"}},
           {{"SADD", "words", "apple", "banana", "avocado"}},
           {{"SSCAN", "words", "0", "MATCH", "a*"}, Check::kShape},
           {{"SSCAN", "nope", "0"}},
           {{"SSCAN", "small", "x"}},
           {{"SSCAN", "small", "0", "COUNT", "0"}},
           {{"SSCAN", "small", "0", "COUNT", "x"}},
           {{"SSCAN", "small", "0", "MATCH"}},
           {{"SSCAN", "small", "0", "FOO", "1"}},
           {{"SET", "str", "v"}},
           {{"SSCAN", "str", "0"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

// A large set scanned page by page while members are removed gives every
// member that stayed throughout at least once.
TEST(RedisSets, ScanOfALargeSetMissesNoMemberThatStays) {
  // No redis-server peer here: what is checked is the guarantee of a scan, which can be judged
  // from the agent's own replies, while cursors and page contents may differ between two correct
  // servers.
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  Conn c(agent.port());
  ASSERT_TRUE(c.ok());
  std::vector<std::string> add = {"SADD", "big"};
  for (int i = 0; i < 2000; i++) add.push_back("m" + std::to_string(i));
  // All 2000 names are distinct, so the reply must count every one of them. The later arithmetic
  // on SCARD starts from this number.
  ASSERT_EQ(c(add), ":2000");
  // A scan may give the same member more than once, so the pages are gathered in a set, where
  // repeats do no harm.
  std::set<std::string> seen;
  std::string cursor = "0";
  // Serves both as a count and as the position of the next victim: the member removed next is m
  // followed by 1000 + removed.
  int removed = 0;
  // Cursor "0" both starts a scan and marks its end, so the test has to come after the first page;
  // checked beforehand, the loop would never run.
  do {
    // COUNT 50 keeps a page far smaller than the 2000 members, which leaves room for removals
    // between pages. The raw reply is used because the cursor and the members are needed
    // separately, not as one printed text.
    ReplyPtr r = Command(c.get(), {"SSCAN", "big", cursor, "COUNT", "50"});
    // The code below indexes element[0] and element[1], so a failed command or an error reply must
    // end the test here.
    ASSERT_TRUE(r && r->type == REDIS_REPLY_ARRAY && r->elements == 2);
    cursor = r->element[0]->str;
    for (size_t i = 0; i < r->element[1]->elements; i++) seen.insert(r->element[1]->element[i]->str);
    // Members numbered 1000 and up are removed as the scan goes.
    if (removed < 500) {
      // Ten members go after each page until 500 are gone. The limit is tested before a batch and
      // 500 is a multiple of ten, so the last name removed is at most m1499, and m0 to m999 are
      // never touched.
      for (int k = 0; k < 10; k++, removed++)
        c({"SREM", "big", "m" + std::to_string(1000 + removed)});
    }
  } while (cursor != "0");
  // These thousand members were present from the first page to the last, so each must have turned
  // up. Those that were removed may or may not have been seen, depending on when their turn came,
  // and are not asked about.
  for (int i = 0; i < 1000; i++) EXPECT_TRUE(seen.count("m" + std::to_string(i))) << i;
  EXPECT_GT(removed, 0);
  // The replies to SREM are not looked at above; this shows that each one took out exactly one
  // member. With 500 removed the answer is ":1500".
  EXPECT_EQ(c({"SCARD", "big"}), ":" + std::to_string(2000 - removed));
}

}  // namespace
}  // namespace vorn::testing
