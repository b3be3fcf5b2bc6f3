// Redis compatibility, SORT and SORT_RO: the agent against Debian's
// redis-server, table by table (compat.h).
#include <gtest/gtest.h>

#include <string>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// SORT normally fixes the order of its reply, so nearly all steps compare replies as they come.
// The exception is a plain set of strings read with BY nosort, which has no order of its own and
// is compared with kSorted. With STORE or inside a script the same set is sorted by member, so
// those steps go back to the exact comparison.
TEST(RedisCompat, SortCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Weights and hash fields for the elements of "l": strings w_<e>, hashes
  // h_<e> with fields f (the weight) and name; "10" weighs nothing sortable.
  std::vector<Step> weights;
  // The first entry spells out std::pair so that the type of the list can be deduced; the braces
  // after it then convert to the same type. Both halves are const char pointers, not arrays, which
  // lets strings of different lengths share one list.
  for (auto [e, w] : {std::pair{"3", "30"}, {"1", "100"}, {"2", "5"}, {"10", "x"}, {"-1.5", "-7"}}) {
    // Each element yields two steps carrying the same weight, so BY w_* and BY h_*->f can be tried
    // on equal data: "3" gives SET w_3 30 and HSET h_3 f 30 name n3. The list also holds "1e2",
    // for which there is no entry here, so its weight is looked up and not found.
    weights.push_back({{"SET", std::string("w_") + e, w}});
    weights.push_back({{"HSET", std::string("h_") + e, "f", w, "name", std::string("n") + e}});
  }
  // The group starts with a copy of the weight steps, since the lookups that follow read those
  // keys.
  Group patterns{"BY and GET patterns", weights};
  // The order of these steps matters. The weight x of "10" makes the first numeric sort by w_*
  // fail; after DEL w_10 a missing weight counts as 0 and the sort works: -1.5 (-7), then 10 and
  // 1e2 (both 0, so compared as text), 2 (5), 3 (30), 1 (100). The hash h_10 keeps its x, so BY
  // h_*->f still needs ALPHA. h_3 becomes a string only near the end, as earlier steps read it as
  // a hash.
  for (Step s : std::vector<Step>{
           {{"RPUSH", "l", "3", "1", "2", "10", "-1.5", "1e2"}},
           {{"SORT", "l", "BY", "w_*"}},
           {{"DEL", "w_10"}},
           {{"SORT", "l", "BY", "w_*"}},
           {{"SORT", "l", "BY", "w_*", "DESC"}},
           {{"SORT", "l", "BY", "w_*", "ALPHA"}},
           {{"SORT", "l", "BY", "w_*", "ALPHA", "DESC", "LIMIT", "1", "3"}},
           {{"SORT", "l", "BY", "h_*->f"}},
           {{"SORT", "l", "BY", "h_*->f", "ALPHA"}},
           {{"SORT", "l", "BY", "h_*->nofield"}},
           {{"SORT", "l", "BY", "h_*->"}},
           {{"SORT", "l", "BY", "nokey_*"}},
           {{"SORT", "l", "BY", "h_*->f", "GET", "#", "GET", "h_*->name", "GET", "w_*", "GET",
             "nokey_*", "GET", "fixed", "GET", "h_*->"}},
           {{"SORT", "l", "GET", "*"}},
           {{"SET", "1", "one"}},
           {{"SORT", "l", "GET", "*", "GET", "#"}},
           {{"SORT", "l", "BY", "*"}},
           // Equal weights: the elements themselves decide.
           {{"RPUSH", "eq", "b", "a", "c"}},
           {{"MSET", "w_a", "1", "w_b", "1", "w_c", "1"}},
           {{"SORT", "eq", "BY", "w_*"}},
           {{"SORT", "eq", "BY", "w_*", "DESC"}},
           {{"SET", "h_3", "string, not a hash"}},
           {{"SORT", "l", "BY", "h_*->f", "GET", "h_*->name"}},
           {{"SORT_RO", "l", "BY", "w_*", "GET", "#", "GET", "h_*->name"}},
           // A script names only the sorted key; the weights are found all
           // the same.
           {{"EVAL", "return redis.call('SORT', KEYS[1], 'BY', 'w_*', 'GET', 'h_*->name')", "1",
             "l"}},
           {{"EVAL", "return redis.call('SORT', KEYS[1], 'BY', 'w_*', 'STORE', KEYS[2])", "2", "l",
             "dst"}},
           {{"LRANGE", "dst", "0", "-1"}},
       })
    patterns.steps.push_back(s);
  // Some data is chosen so that a wrong path shows. In zn the scores run against the members: BY
  // nosort gives score order 3, 2, 1, while the plain sort gives 1, 2, 3. In the STORE group the
  // weights reverse the numbers, and two GETs per element store six items: 3 1 2 2 1 3. An empty
  // result deletes the destination, even when that is the sorted list itself, as LIMIT 5 1 on
  // three elements shows.
  const std::vector<Group> groups = {
      {"lists",
       {
           {{"RPUSH", "l", "3", "1", "2", "10", "-1.5", "1e2"}},
           {{"SORT", "l"}},
           {{"SORT", "l", "DESC"}},
           {{"SORT", "l", "ASC", "DESC", "ASC"}},
           {{"SORT", "l", "ALPHA"}},
           {{"SORT", "l", "alpha", "desc"}},
           {{"SORT", "l", "LIMIT", "1", "2"}},
           {{"SORT", "l", "LIMIT", "-1", "2"}},
           {{"SORT", "l", "LIMIT", "2", "-1"}},
           {{"SORT", "l", "LIMIT", "10", "2"}},
           {{"SORT", "l", "LIMIT", "0", "0"}},
           {{"SORT", "l", "LIMIT", "5", "10"}},
           {{"SORT", "l", "LIMIT", "0", "1", "LIMIT", "2", "2"}},
           {{"SORT", "l", "BY", "nosort"}},
           {{"SORT", "l", "BY", "nosort", "DESC"}},
           {{"SORT", "l", "BY", "nosort", "LIMIT", "1", "2"}},
           {{"SORT", "l", "BY", "nosort", "DESC", "LIMIT", "1", "2"}},
           {{"SORT_RO", "l"}},
           {{"SORT_RO", "l", "DESC", "LIMIT", "0", "3"}},
           {{"RPUSH", "num", "1", "2", " 3", "", "0x10", "inf", "-inf", "+5"}},
           {{"SORT", "num"}},
           {{"SORT", "num", "DESC"}},
           {{"RPUSH", "num", "nan"}},
           {{"SORT", "num"}},
           {{"RPUSH", "words", "b", "a"}},
           {{"SORT", "words"}},
           {{"SORT", "words", "BY", "nosort"}},
           {{"SORT", "missing"}},
           {{"SORT", "missing", "BY", "w_*", "GET", "#"}},
       }},
      {"sets and sorted sets",
       {
           {{"SADD", "s", "5", "3", "9", "1"}},
           {{"SORT", "s"}},
           {{"SORT", "s", "DESC", "LIMIT", "0", "2"}},
           {{"SORT", "s", "BY", "nosort"}},
           {{"SORT", "s", "BY", "nosort", "DESC"}},
           {{"SADD", "ss", "b", "a", "c"}},
           {{"SORT", "ss"}},
           {{"SORT", "ss", "ALPHA"}},
           {{"SORT", "ss", "ALPHA", "DESC", "LIMIT", "1", "5"}},
           {{"SORT", "ss", "BY", "nosort"}, Check::kSorted},
           // Stored, a set without an order is sorted by member.
           {{"SORT", "ss", "BY", "nosort", "STORE", "dst"}},
           {{"LRANGE", "dst", "0", "-1"}},
           // So is one a script is given.
           {{"EVAL", "return redis.call('SORT', KEYS[1], 'BY', 'nosort')", "1", "ss"}},
           {{"EVAL", "return redis.call('SORT', KEYS[1], 'BY', 'nosort', 'DESC', 'LIMIT', 0, 2)",
             "1", "ss"}},
           {{"ZADD", "z", "1", "c", "2", "b", "3", "a", "4", "10"}},
           {{"SORT", "z", "BY", "nosort"}},
           {{"SORT", "z", "BY", "nosort", "DESC"}},
           {{"SORT", "z", "BY", "nosort", "LIMIT", "1", "5"}},
           {{"SORT", "z", "BY", "nosort", "DESC", "LIMIT", "1", "2"}},
           {{"SORT", "z", "ALPHA"}},
           {{"SORT", "z", "ALPHA", "DESC"}},
           {{"SORT", "z"}},
           {{"ZADD", "zn", "3", "1", "2", "2", "1", "3"}},
           {{"SORT", "zn"}},
           {{"SORT", "zn", "BY", "nosort", "GET", "#"}},
       }},
      patterns,
      {"STORE",
       {
           {{"RPUSH", "l", "3", "1", "2"}},
           {{"MSET", "w_1", "3", "w_2", "2", "w_3", "1"}},
           {{"SORT", "l", "BY", "w_*", "GET", "#", "GET", "w_*", "STORE", "dst"}},
           {{"LRANGE", "dst", "0", "-1"}},
           {{"TYPE", "dst"}},
           // A missing GET value is stored as an empty string.
           {{"SORT", "l", "GET", "nokey_*", "STORE", "dst"}},
           {{"LRANGE", "dst", "0", "-1"}},
           {{"SET", "str", "x"}},
           {{"SORT", "l", "STORE", "str"}},
           {{"TYPE", "str"}},
           {{"SORT", "l", "LIMIT", "0", "1", "STORE", "a", "STORE", "b"}},
           {{"EXISTS", "a", "b"}},
           {{"SORT", "missing", "STORE", "dst"}},
           {{"EXISTS", "dst"}},
           {{"SORT", "l", "DESC", "STORE", "l"}},
           {{"LRANGE", "l", "0", "-1"}},
           {{"SORT", "l", "LIMIT", "5", "1", "STORE", "l"}},
           {{"EXISTS", "l"}},
           {{"COMMAND", "GETKEYS", "SORT", "a", "STORE", "b", "BY", "x", "GET", "y"}},
           {{"COMMAND", "GETKEYS", "SORT", "a", "LIMIT", "0", "1", "STORE", "b", "STORE", "c"}},
           {{"COMMAND", "GETKEYS", "SORT_RO", "a", "BY", "x"}},
       }},
      {"errors",
       {
           {{"RPUSH", "l", "1", "x"}},
           {{"SORT", "l"}},
           {{"SORT", "l", "ALPHA"}},
           {{"SET", "str", "x"}},
           {{"SORT", "str"}},
           {{"HSET", "h", "f", "v"}},
           {{"SORT", "h", "ALPHA"}},
           {{"SORT", "l", "foo"}},
           {{"SORT", "str", "foo"}},
           {{"SORT", "l", "LIMIT", "1"}},
           {{"SORT", "l", "LIMIT", "a", "1"}},
           {{"SORT", "l", "LIMIT", "1", "1.5"}},
           {{"SORT", "str", "LIMIT", "a", "1"}},
           {{"SORT", "l", "STORE"}},
           {{"SORT", "l", "BY"}},
           {{"SORT", "l", "GET"}},
           {{"SORT_RO", "l", "ALPHA", "STORE", "dst"}},
           {{"EXISTS", "dst"}},
           {{"SORT"}},
           {{"SORT_RO"}},
           // Out of range as a double; last, as redis-server remembers the
           // range error for a while.
           {{"RPUSH", "big", "1e400"}},
           {{"SORT", "big"}},
       }},
  };
  // One pair of servers runs the whole table, so state a server keeps outside its keys carries
  // over from group to group. That is why the out-of-range number stands at the very end of the
  // last group.
  RunGroups(agent.port(), redis.port(), groups);
}

}  // namespace
}  // namespace vorn::testing
