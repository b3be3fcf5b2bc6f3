// Redis compatibility, BITFIELD and BITFIELD_RO: the agent against Debian's
// redis-server, table by table (compat.h).
#include <gtest/gtest.h>

#include <string>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// Both servers get the same steps, and redis-server's replies are the reference, so no expected
// values are written in the tables. Steps in a group build on the keys that earlier steps left, so
// moving or dropping one changes what later ones answer.
TEST(RedisCompat, BitfieldCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Every overflow mode on fields of every edge width, with values inside,
  // at and far beyond their limits: SET's old value, then INCRBY at a bit
  // offset and at a "#" offset, read back signed or not.
  const char* kTypes[] = {"u1", "u8", "u32", "u63", "i1", "i8", "i17", "i63", "i64"};
  // The values matter in pairs with the types: 4611686018427387904 is 2^62, one above the largest
  // i63, and SET followed by INCRBY with it reaches 2^63, one above the largest i64. For i8, 100
  // fits but 100 + 100 does not: WRAP gives -56, SAT gives 127 and FAIL gives nil.
  const char* kValues[] = {"0",   "1",   "-1",  "100", "-100", "127", "128", "-128",
                           "-129", "255", "256", "9223372036854775807",
                           "-9223372036854775808", "4611686018427387904"};
  // 3 modes, 9 types and 14 values make 378 steps, all on key b, which is not reset between them.
  // SET therefore answers with bits left by the step before, often written as another type. "#2"
  // means twice the field's width, so u8 lands on bit 16, clear of the field at bits 3 to 10.
  Group overflow{"overflow modes", {}};
  for (const char* ow : {"WRAP", "SAT", "FAIL"})
    for (const char* t : kTypes)
      for (const char* v : kValues)
        overflow.steps.push_back({{"BITFIELD", "b", "OVERFLOW", ow, "SET", t, "3", v, "GET", t, "3",
                                   "INCRBY", t, "3", v, "INCRBY", t, "#2", v, "GET", t, "#2"}});
  // Reading the whole string at the end also shows bits written outside the fields that the steps
  // read back.
  overflow.steps.push_back({{"GET", "b"}});
  // The list copies overflow, so its steps must be complete by here. The large offsets in the
  // errors group sit on both sides of 2^32 bits (512 MB): #536870911 for u8 is bit 4294967288 and
  // #536870912 is 2^32 itself, while #1431655765 for i3 is bit 4294967295. They use GET, so no
  // huge string is made. In the group before, the failed INCRBY at bit 1000 needs byte 125, hence
  // a STRLEN of 126.
  const std::vector<Group> groups = {
      overflow,
      {"fields of a string",
       {
           {{"BITFIELD", "k", "GET", "u8", "0"}},
           {{"EXISTS", "k"}},
           {{"BITFIELD", "k", "SET", "u8", "0", "255", "GET", "u8", "0", "INCRBY", "u8", "0", "10"}},
           {{"GET", "k"}},
           {{"SET", "s", "hello world"}},
           {{"BITFIELD", "s", "GET", "u8", "0", "GET", "i16", "#1", "GET", "u63", "7", "GET", "i64",
             "3", "SET", "i64", "60", "-5", "get", "i5", "#20"}},
           {{"GET", "s"}},
           {{"BITFIELD", "c", "INCRBY", "u2", "100", "1", "OVERFLOW", "SAT", "INCRBY", "u2", "102",
             "1", "INCRBY", "u2", "102", "1", "OVERFLOW", "FAIL", "INCRBY", "u2", "102", "1"}},
           {{"GET", "c"}},
           // A write that fails on overflow still makes and grows the key.
           {{"BITFIELD", "d", "OVERFLOW", "FAIL", "INCRBY", "u2", "1000", "5"}},
           {{"STRLEN", "d"}},
           {{"SETEX", "t", "100", "x"}},
           {{"BITFIELD", "t", "SET", "u8", "100", "1"}},
           {{"TTL", "t"}},
           {{"BITFIELD", "k"}},
           {{"BITFIELD", "k", "OVERFLOW", "SAT"}},
           {{"BITFIELD_RO", "k", "GET", "u8", "0", "GET", "i4", "#3"}},
           {{"BITFIELD_RO", "missing", "GET", "u8", "0"}},
           {{"EXISTS", "missing"}},
           {{"BITFIELD_RO", "k"}},
       }},
      {"errors",
       {
           {{"SET", "k", "v"}},
           {{"BITFIELD", "k", "GET", "u64", "0"}},
           {{"BITFIELD", "k", "GET", "i65", "0"}},
           {{"BITFIELD", "k", "GET", "u0", "0"}},
           {{"BITFIELD", "k", "GET", "U8", "0"}},
           {{"BITFIELD", "k", "GET", "u08", "0"}},
           {{"BITFIELD", "k", "GET", "x8", "0"}},
           {{"BITFIELD", "k", "GET", "u8", "-1"}},
           {{"BITFIELD", "k", "GET", "u8", "-0"}},
           {{"BITFIELD", "k", "GET", "u8", "#-1"}},
           {{"BITFIELD", "k", "GET", "u8", "#"}},
           {{"BITFIELD", "k", "GET", "u8", "a"}},
           {{"BITFIELD", "k", "GET", "u8", "4294967295"}},
           {{"BITFIELD", "k", "GET", "u8", "4294967296"}},
           {{"BITFIELD", "k", "GET", "u8", "#536870911"}},
           {{"BITFIELD", "k", "GET", "u8", "#536870912"}},
           {{"BITFIELD", "k", "GET", "i3", "#1431655765"}},
           {{"BITFIELD", "k", "GET", "i3", "#1431655766"}},
           {{"BITFIELD", "k", "SET", "u8", "0", "x"}},
           {{"BITFIELD", "k", "SET", "u8", "0"}},
           {{"BITFIELD", "k", "GET", "u8"}},
           {{"BITFIELD", "k", "OVERFLOW", "bad"}},
           {{"BITFIELD", "k", "OVERFLOW"}},
           {{"BITFIELD", "k", "FOO"}},
           // The whole request is checked before any of it runs.
           {{"BITFIELD", "k", "SET", "u8", "0", "1", "GET", "u99", "0"}},
           {{"GET", "k"}},
           {{"BITFIELD_RO", "k", "SET", "u8", "0", "1"}},
           {{"BITFIELD_RO", "k", "INCRBY", "u8", "0", "1"}},
           {{"GET", "k"}},
           {{"BITFIELD"}},
           {{"BITFIELD_RO"}},
           {{"RPUSH", "l", "a"}},
           {{"BITFIELD", "l", "GET", "u8", "0"}},
           {{"BITFIELD_RO", "l", "GET", "u8", "0"}},
           {{"BITFIELD", "l", "GET", "u99", "0"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

}  // namespace
}  // namespace vorn::testing
