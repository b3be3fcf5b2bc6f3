// Redis compatibility, HyperLogLog commands: the agent against Debian's
// redis-server (compat.h), down to the bytes of the values, which GET
// carries from one server to the other.
#include <gtest/gtest.h>

#include <string>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// PFADD key prefix<from> .. prefix<to - 1>.
std::vector<std::string> Pfadd(const std::string& key, int from, int to,
                               const std::string& prefix = "e") {
  // The range is half open, so calls with (0, 1000) and (1000, 2000) meet without overlap. The
  // same prefix and numbers always give the same elements, which lets tests build overlapping
  // sets; an empty range leaves a PFADD with no elements.
  std::vector<std::string> cmd = {"PFADD", key};
  for (int i = from; i < to; i++) cmd.push_back(prefix + std::to_string(i));
  return cmd;
}

TEST(RedisCompat, HyperLogLogCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Sizes from a few registers (sparse) through the 3000-byte sparse limit
  // to dense values and far beyond: the bytes after each PFADD and after
  // PFCOUNT (which caches its count in the header), and the count.
  Group sizes{"sparse to dense", {}};
  // Each size has its own key, so the encodings are reached from an empty value and not from the
  // previous size.
  for (int n : {1, 10, 100, 1000, 2000, 2500, 3000, 5000, 20000, 100000}) {
    std::string key = "h" + std::to_string(n);
    // Adds go in batches of at most 1000: 2500 becomes 0 to 999, 1000 to 1999 and 2000 to 2499.
    for (int i = 0; i < n; i += 1000) sizes.steps.push_back({Pfadd(key, i, std::min(n, i + 1000))});
    sizes.steps.push_back({{"GET", key}});
    sizes.steps.push_back({{"PFCOUNT", key}});
    // The same GET as before the count, because PFCOUNT can change the stored bytes although it
    // reads like a query.
    sizes.steps.push_back({{"GET", key}});
    // These elements are already in, so no register may change; "one more" then adds a new one,
    // which may or may not raise a register.
    sizes.steps.push_back({Pfadd(key, 0, std::min(n, 50))});
    sizes.steps.push_back({{"PFADD", key, "one more"}});
    sizes.steps.push_back({{"GET", key}});
  }
  // Overlaps are deliberate. p and q share p300 to p699, so their union is 1500 elements, not
  // 1900. s1 and s2 together are e0 to e399, all of them also in big, so merging big into m adds
  // to registers that already hold data. The malformed values are built with explicit lengths, 19
  // and 17, because a plain C string would end at the first NUL.
  const std::vector<Group> groups = {
      sizes,
      {"add and count",
       {
           {{"PFADD", "a", "x", "y", "z"}},
           {{"GET", "a"}},
           {{"PFCOUNT", "a"}},
           {{"GET", "a"}},
           {{"PFADD", "a", "x"}},
           {{"PFADD", "a"}},
           {{"GET", "a"}},
           {{"PFADD", "fresh"}},
           {{"GET", "fresh"}},
           {{"PFCOUNT", "fresh"}},
           {{"PFCOUNT", "nokey"}},
           // The same value over and over lands in one register.
           {{"PFADD", "same", "v", "v", "v", "", "v"}},
           {{"PFCOUNT", "same"}},
           {Pfadd("p", 0, 700, "p")},
           {Pfadd("q", 300, 1500, "p")},
           {{"PFCOUNT", "p", "q"}},
           {{"PFCOUNT", "p", "q", "nokey", "a"}},
           {{"GET", "p"}},
       }},
      {"merge",
       {
           {Pfadd("s1", 0, 200)},
           {Pfadd("s2", 100, 400)},
           {Pfadd("big", 0, 30000)},
           {{"PFMERGE", "m", "s1", "s2"}},
           {{"GET", "m"}},
           {{"PFCOUNT", "m"}},
           {{"PFMERGE", "m", "big"}},
           {{"GET", "m"}},
           {{"PFCOUNT", "m"}},
           {{"PFMERGE", "m2", "s1", "big", "nokey"}},
           {{"GET", "m2"}},
           {{"PFMERGE", "s1", "s2"}},
           {{"GET", "s1"}},
           {{"PFMERGE", "empty"}},
           {{"GET", "empty"}},
           {{"PFMERGE", "empty2", "nokey"}},
           {{"GET", "empty2"}},
       }},
      {"PFDEBUG and PFSELFTEST",
       {
           {{"PFADD", "p", "a", "b", "c"}},
           {{"PFDEBUG", "ENCODING", "p"}},
           {{"PFDEBUG", "DECODE", "p"}},
           {Pfadd("r", 0, 300)},
           {{"PFDEBUG", "DECODE", "r"}},
           // GETREG turns the value dense.
           {{"PFDEBUG", "GETREG", "r"}},
           {{"PFDEBUG", "ENCODING", "r"}},
           {{"GET", "r"}},
           {{"PFDEBUG", "DECODE", "r"}},
           {{"PFDEBUG", "TODENSE", "r"}},
           {{"PFADD", "q", "a"}},
           {{"PFDEBUG", "TODENSE", "q"}},
           {{"GET", "q"}},
           {{"PFDEBUG", "TODENSE", "q"}},
           {{"PFDEBUG", "FOO", "q"}},
           {{"PFDEBUG", "FOO", "nokey"}},
           {{"PFDEBUG", "GETREG", "nokey"}},
           {{"SET", "s", "x"}},
           {{"PFDEBUG", "ENCODING", "s"}},
           {{"RPUSH", "l", "x"}},
           {{"PFDEBUG", "ENCODING", "l"}},
           {{"PFDEBUG", "ENCODING"}},
           {{"PFSELFTEST"}},
           {{"PFSELFTEST", "x"}},
       }},
      {"not a HyperLogLog",
       {
           {{"SET", "s", "hello"}},
           {{"PFADD", "s", "x"}},
           {{"PFCOUNT", "s"}},
           {{"PFCOUNT", "nokey", "s"}},
           {{"PFADD", "h", "x"}},
           {{"PFMERGE", "s", "h"}},
           {{"PFMERGE", "h", "s"}},
           {{"SET", "short", "HYLL"}},
           {{"PFCOUNT", "short"}},
           {{"SET", "baddense", std::string("HYLL\0\0\0\0\0\0\0\0\0\0\0\x80xyz", 19)}},
           {{"PFCOUNT", "baddense"}},
           {{"SET", "badsparse", std::string("HYLL\x01\0\0\0\0\0\0\0\0\0\0\x80\x00", 17)}},
           {{"PFCOUNT", "badsparse"}},
           {{"PFADD", "badsparse", "q"}},
           {{"RPUSH", "l", "x"}},
           {{"PFADD", "l", "x"}},
           {{"PFCOUNT", "l"}},
           {{"PFCOUNT", "h", "l"}},
           {{"PFMERGE", "h", "l"}},
           {{"PFMERGE", "l", "h"}},
           {{"PFADD"}},
           {{"PFCOUNT"}},
           {{"PFMERGE"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

// Values made by one server, stored on the other with SET or RESTORE,
// count and grow there as they do where they were made.
TEST(RedisHyperLogLog, ValuesCarriedBetweenServersWithGet) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  Conn a(agent.port()), r(redis.port());
  // Cmd below takes the raw connection, so both must exist before the loops start.
  ASSERT_TRUE(a.get() && r.get());
  // 40 elements stay sparse and 60000 are dense, with 2800 in between.
  for (int n : {40, 2800, 60000}) {
    SCOPED_TRACE("elements " + std::to_string(n));
    // Runs both directions, with a value first made by redis-server and then one made by the
    // agent.
    for (auto [from, to] : {std::pair{&r, &a}, std::pair{&a, &r}}) {
      // Both keys go from both servers. A src left by the other direction would already hold these
      // elements, and the PFADD below would answer 0 instead of 1.
      for (Conn* c : {from, to}) Cmd(c->get(), {"DEL", "src", "restored"});
      ASSERT_EQ(Cmd(from->get(), Pfadd("src", 0, n, "v")), "1");
      // Cmd gives the string without quotes or escapes, unlike calling the Conn, so the bytes can
      // go straight into SET.
      std::string bytes = Cmd(from->get(), {"GET", "src"});
      ASSERT_EQ(Cmd(to->get(), {"SET", "src", bytes}), "OK");
      EXPECT_EQ(Cmd(to->get(), {"PFCOUNT", "src"}), Cmd(from->get(), {"PFCOUNT", "src"}));
      // Twenty new elements, v<n> to v<n + 19>, go to both copies. Equal replies and, below, equal
      // bytes show that the receiving server updates a foreign value just as its maker does.
      EXPECT_EQ(Cmd(to->get(), Pfadd("src", n, n + 20, "v")),
                Cmd(from->get(), Pfadd("src", n, n + 20, "v")));
      EXPECT_EQ(Cmd(to->get(), {"GET", "src"}), Cmd(from->get(), {"GET", "src"}));
      // Besides comparing, this counts on both sides, so the value dumped next has a count cached
      // in its header.
      EXPECT_EQ(Cmd(to->get(), {"PFCOUNT", "src"}), Cmd(from->get(), {"PFCOUNT", "src"}));
      // And in a DUMP payload, restored on the other server.
      std::string payload = Cmd(from->get(), {"DUMP", "src"});
      ASSERT_EQ(Cmd(to->get(), {"RESTORE", "restored", "0", payload, "REPLACE"}), "OK");
      // src has not changed on the source since the DUMP, so the restored bytes must match it
      // exactly, header included.
      EXPECT_EQ(Cmd(to->get(), {"GET", "restored"}), Cmd(from->get(), {"GET", "src"}));
      // Elements up to v<n + 19> are already in both values, so only the last twenty are new. For
      // 40 that means v0 to v79 are sent and v60 to v79 are new.
      EXPECT_EQ(Cmd(to->get(), Pfadd("restored", 0, n + 40, "v")),
                Cmd(from->get(), Pfadd("src", 0, n + 40, "v")));
      EXPECT_EQ(Cmd(to->get(), {"PFCOUNT", "restored"}), Cmd(from->get(), {"PFCOUNT", "src"}));
    }
  }
}

}  // namespace
}  // namespace vorn::testing
