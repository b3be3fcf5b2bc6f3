// Redis compatibility, stream commands: the agent against Debian's
// redis-server, table by table (compat.h).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// Most entries are added with explicit ids, so both servers hold identical streams and the replies
// can be compared exactly. Steps whose replies carry clock values, such as the id made for "*" or
// the idle times in XPENDING with a range and XINFO CONSUMERS, check the shape alone.
TEST(RedisCompat, StreamCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Ranges on s stop at 9 because the entry added with "*" has an id from the clock, which would
  // differ between the servers. An end of "9" covers every sequence number, so it takes in both
  // 9-0 and 9-1, the two ids that "9-*" produced; a start of "5" means 5-0. Deleting the last
  // entry of t leaves an empty stream that still exists and remembers its last id 5-0, so adding
  // 4-5 afterwards is refused.
  const std::vector<Group> groups = {
      {"adding, ranges, trimming",
       {
           {{"XADD", "s", "1-1", "a", "1"}},
           {{"XADD", "s", "1-1", "a", "1"}},
           {{"XADD", "s", "0-0", "a", "1"}},
           {{"XADD", "s", "abc", "a", "1"}},
           {{"XADD", "s", "5", "a"}},
           {{"XADD", "s", "MAXLEN", "1", "5-0", "a", "1"}},
           {{"XLEN", "s"}},
           {{"XADD", "s", "9-*", "b", "2"}},
           {{"XADD", "s", "9-*", "b", "3"}},
           {{"XADD", "s", "*", "c", "4"}, Check::kShape},
           {{"XLEN", "s"}},
           {{"XRANGE", "s", "-", "9"}},
           {{"XRANGE", "s", "(9-0", "9", "COUNT", "1"}},
           {{"XRANGE", "s", "5", "5"}},
           {{"XRANGE", "s", "-", "+", "COUNT", "0"}},
           {{"XRANGE", "s", "x", "+"}},
           {{"XRANGE", "s", "-", "+", "FOO"}},
           {{"XREVRANGE", "s", "9", "-", "COUNT", "2"}},
           {{"XREVRANGE", "s", "9-0", "9-0"}},
           {{"XRANGE", "nope", "-", "+"}},
           {{"XLEN", "nope"}},
           {{"XADD", "nope", "NOMKSTREAM", "*", "a", "1"}},
           {{"EXISTS", "nope"}},
           {{"XADD", "t", "1-0", "a", "1"}},
           {{"XADD", "t", "2-0", "a", "1"}},
           {{"XADD", "t", "3-0", "a", "1"}},
           {{"XADD", "t", "4-0", "a", "1"}},
           {{"XTRIM", "t", "MAXLEN", "2"}},
           {{"XRANGE", "t", "-", "+"}},
           {{"XTRIM", "t", "MINID", "4"}},
           {{"XTRIM", "t", "MAXLEN", "~", "0"}},
           {{"XTRIM", "t", "MAXLEN", "-1"}},
           {{"XTRIM", "t", "MAXLEN", "=", "1", "LIMIT", "5"}},
           {{"XADD", "t", "MINID", "5", "5-0", "z", "1"}},
           {{"XDEL", "t", "5-0", "9-9"}},
           {{"XLEN", "t"}},
           {{"EXISTS", "t"}},
           {{"XADD", "t", "4-5", "a", "1"}},
           {{"SET", "str", "v"}},
           {{"XADD", "str", "*", "a", "1"}},
           {{"XLEN", "str"}},
           {{"XRANGE", "str", "-", "+"}},
       }},
      {"XREAD and groups",
       {
           {{"XADD", "s", "1-0", "a", "1"}},
           {{"XADD", "s", "2-0", "b", "2"}},
           {{"XREAD", "COUNT", "1", "STREAMS", "s", "0"}},
           {{"XREAD", "STREAMS", "s", "nope", "1-0", "0"}},
           {{"XREAD", "STREAMS", "s", "$"}},
           {{"XREAD", "STREAMS", "s"}},
           {{"XREAD", "STREAMS", "s", "x"}},
           {{"XREAD", "BLOCK", "10", "STREAMS", "s", "$"}},
           {{"XGROUP", "CREATE", "s", "g", "$"}},
           {{"XGROUP", "CREATE", "s", "g", "$"}},
           {{"XGROUP", "CREATE", "nos", "g", "$"}},
           {{"XGROUP", "CREATE", "nos2", "g", "$", "MKSTREAM"}},
           {{"XGROUP", "CREATE", "s", "h", "0"}},
           {{"XADD", "s", "10-1", "c", "1"}},
           {{"XREADGROUP", "GROUP", "g", "alice", "COUNT", "5", "STREAMS", "s", ">"}},
           {{"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">"}},
           {{"XREADGROUP", "GROUP", "h", "bob", "COUNT", "2", "STREAMS", "s", ">"}},
           {{"XREADGROUP", "GROUP", "h", "bob", "STREAMS", "s", "0"}},
           {{"XREADGROUP", "GROUP", "h", "bob", "STREAMS", "s", "$"}},
           {{"XREADGROUP", "GROUP", "zz", "bob", "STREAMS", "s", ">"}},
           {{"XPENDING", "s", "g"}},
           {{"XPENDING", "s", "h"}},
           {{"XPENDING", "s", "h", "-", "+", "10"}, Check::kShape},
           {{"XPENDING", "s", "h", "-", "+", "10", "nobody"}},
           {{"XPENDING", "s", "zz"}},
           {{"XACK", "s", "g", "10-1", "99-9"}},
           {{"XACK", "s", "g", "10-1"}},
           {{"XPENDING", "s", "g"}},
           {{"XINFO", "GROUPS", "s"}},
           {{"XINFO", "CONSUMERS", "s", "h"}, Check::kShape},
           {{"XINFO", "STREAM", "s"}},
           {{"XCLAIM", "s", "h", "carl", "0", "1-0"}},
           {{"XCLAIM", "s", "h", "carl", "0", "2-0", "JUSTID"}},
           {{"XCLAIM", "s", "h", "carl", "3600000", "1-0"}},
           {{"XPENDING", "s", "h"}},
           {{"XDEL", "s", "1-0"}},
           {{"XAUTOCLAIM", "s", "h", "dan", "0", "0-0"}},
           {{"XAUTOCLAIM", "s", "h", "dan", "0", "0-0", "COUNT", "1", "JUSTID"}},
           {{"XGROUP", "SETID", "s", "g", "0"}},
           {{"XGROUP", "SETID", "s", "zz", "0"}},
           {{"XGROUP", "CREATECONSUMER", "s", "g", "erin"}},
           {{"XGROUP", "CREATECONSUMER", "s", "g", "erin"}},
           {{"XGROUP", "DELCONSUMER", "s", "h", "dan"}},
           {{"XGROUP", "DELCONSUMER", "s", "h", "nobody"}},
           {{"XGROUP", "DESTROY", "s", "g"}},
           {{"XGROUP", "DESTROY", "s", "g"}},
           {{"XINFO", "GROUPS", "s"}},
           {{"XINFO", "STREAM", "nope"}},
           {{"XINFO", "STREAM", "nope", "FULL"}},
           {{"XINFO", "STREAM", "nope", "FOO"}},
           {{"XINFO", "STREAM", "t", "FULL"}},
           {{"XINFO", "STREAM", "t", "full", "COUNT", "1"}},
           {{"XINFO", "STREAM", "t", "FULL", "count", "0"}},
           {{"XINFO", "STREAM", "t", "FULL", "COUNT", "-5"}},
           {{"XINFO", "STREAM", "t", "FULL", "COUNT", "x"}},
           {{"XINFO", "STREAM", "t", "FULL", "COUNT"}},
           {{"XINFO", "STREAM", "t", "FULL", "LIMIT", "1"}},
           {{"XINFO", "STREAM", "t", "FULL", "COUNT", "1", "COUNT", "2"}},
           {{"XINFO", "STREAM", "t", "FOO"}},
           {{"XGROUP", "CREATE", "t", "late", "$"}},
           {{"XGROUP", "CREATE", "t", "early", "0"}},
           {{"XINFO", "STREAM", "t", "FULL"}},
           {{"SET", "str", "v"}},
           {{"XINFO", "STREAM", "str", "FULL"}},
       }},
      {"entries read and lag",
       {
           {{"XADD", "n", "1-0", "a", "1"}},
           {{"XADD", "n", "2-0", "a", "1"}},
           {{"XGROUP", "CREATE", "n", "gd", "$"}},
           {{"XGROUP", "CREATE", "n", "gl", "2-0"}},
           {{"XGROUP", "CREATE", "n", "g0", "0"}},
           {{"XGROUP", "CREATE", "n", "g1", "1-0"}},
           {{"XGROUP", "CREATE", "n", "ge", "0", "ENTRIESREAD", "0"}},
           {{"XINFO", "GROUPS", "n"}},
           {{"XREADGROUP", "GROUP", "g0", "c", "COUNT", "1", "STREAMS", "n", ">"}},
           {{"XREADGROUP", "GROUP", "ge", "c", "COUNT", "1", "STREAMS", "n", ">"}},
           {{"XGROUP", "SETID", "n", "gd", "$"}},
           {{"XGROUP", "SETID", "n", "gl", "0", "ENTRIESREAD", "0"}},
           {{"XINFO", "GROUPS", "n"}},
           {{"XADD", "t", "1-0", "f", "v"}},
           {{"XADD", "t", "2-0", "f", "v"}},
           {{"XADD", "t", "3-0", "f", "v"}},
           {{"XADD", "t", "4-0", "f", "v"}},
           {{"XADD", "t", "5-0", "f", "v"}},
           {{"XGROUP", "CREATE", "t", "g", "0", "ENTRIESREAD", "0"}},
           {{"XGROUP", "CREATE", "t", "h", "0"}},
           {{"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "t", ">"}},
           {{"XDEL", "t", "2-0"}},
           {{"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "t", ">"}},
           {{"XINFO", "GROUPS", "t"}},
           {{"XDEL", "t", "5-0"}},
           {{"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "t", ">"}},
           {{"XREADGROUP", "GROUP", "h", "c", "COUNT", "2", "STREAMS", "t", ">"}},
           {{"XINFO", "GROUPS", "t"}},
           {{"XADD", "t", "6-0", "f", "v"}},
           {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "t", ">"}},
           {{"XINFO", "GROUPS", "t"}},
           {{"XREAD", "STREAMS", "str", "0"}},
           {{"XGROUP", "CREATE", "str", "g", "$"}},
       }},
  };
  // In the last group reads and deletions alternate to move the counters apart. Group g reads 1-0,
  // then 2-0 is deleted, so its next read gets 3-0; after 5-0 is deleted too, the one after that
  // gets 4-0. Group h starts without ENTRIESREAD and its first read gets 1-0 and 3-0. XINFO GROUPS
  // after these stages shows what each server makes of entries read and lag.
  RunGroups(agent.port(), redis.port(), groups);
}

// XINFO STREAM FULL of streams with groups, pending entries and consumers
// is redis-server's once the clock readings (delivery and seen times) are
// masked: the same commands run on both servers, then the replies compared.
TEST(RedisStreams, InfoFullAsRedisServer) {
  // The table runner is not used, because the replies have to be changed before they can be
  // compared.
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Since 2-1 is deleted before anyone reads, alice's two entries are 1-1 and 3-0, and bob gets
  // 4-0. Acknowledging 1-1 leaves 3-0 pending, and the two claims move it to bob, each adding a
  // delivery. zed reads with NOACK and so has nothing pending, carol never reads, and g2 starts at
  // the end. The groups are created out of name order so that the order of the listing is tested
  // too. Stream e is empty but still exists.
  const std::vector<std::vector<std::string>> setup = {
      {"XADD", "s", "1-1", "a", "1", "b", "2"},
      {"XADD", "s", "2-1", "c", "3"},
      {"XADD", "s", "3-0", "d", "4"},
      {"XADD", "s", "4-0", "e", "5"},
      {"XDEL", "s", "2-1"},
      {"XGROUP", "CREATE", "s", "g1", "0"},
      {"XGROUP", "CREATE", "s", "g2", "$"},
      {"XGROUP", "CREATE", "s", "g0", "0"},
      {"XREADGROUP", "GROUP", "g1", "alice", "COUNT", "2", "STREAMS", "s", ">"},
      {"XREADGROUP", "GROUP", "g1", "bob", "STREAMS", "s", ">"},
      {"XREADGROUP", "GROUP", "g0", "zed", "NOACK", "STREAMS", "s", ">"},
      {"XACK", "s", "g1", "1-1"},
      {"XCLAIM", "s", "g1", "bob", "0", "3-0"},
      {"XCLAIM", "s", "g1", "bob", "0", "3-0"},
      {"XGROUP", "CREATECONSUMER", "s", "g1", "carol"},
      {"XADD", "e", "1-0", "x", "1"},
      {"XDEL", "e", "1-0"},
      {"XGROUP", "CREATE", "e", "g", "$"},
  };
  // The same stream is asked for with the default limit, with a limit of one and with COUNT 0,
  // which means no limit, because COUNT cuts both the entries and the pending lists.
  const std::vector<std::vector<std::string>> asks = {
      {"XINFO", "STREAM", "s", "FULL"},
      {"XINFO", "STREAM", "s", "FULL", "COUNT", "1"},
      {"XINFO", "STREAM", "s", "FULL", "COUNT", "0"},
      {"XINFO", "STREAM", "e", "FULL"},
  };
  // Runs setup and questions on one server over a single connection. Replies to the setup are
  // dropped: a command that only one server accepted shows up as a difference in the XINFO
  // replies.
  auto run = [&](int port) {
    Conn c(port);
    std::vector<std::string> out;
    for (const auto& cmd : setup) c(cmd);
    // Wall-clock milliseconds (13 digits and up) are masked.
    static const std::regex kClock(R"(:\d{13,})");
    // The colon marks an integer in the printed reply, so ":1234567890123" becomes ":<ms>", while
    // a small count such as ":3" and ids such as "3-0" stay and are compared.
    for (const auto& cmd : asks) out.push_back(std::regex_replace(c(cmd), kClock, ":<ms>"));
    return out;
  };
  // The setup is run twice, once on each server, and each starts empty, so neither run sees the
  // other's streams.
  std::vector<std::string> ours = run(agent.port()), theirs = run(redis.port());
  // The loop below indexes both lists with one counter, so unequal lengths must stop the test
  // first.
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(ours[i], theirs[i]) << Line(asks[i]);
  // The masked readings are there: bob's claimed entry was delivered 3 times.
  EXPECT_NE(ours[0].find("[\"3-0\", \"bob\", :<ms>, :3]"), std::string::npos) << ours[0];
}

// Blocked XREAD and XREADGROUP clients are woken by XADD, each with what
// it waits for; a timeout answers a null array.
TEST(RedisStreams, BlockedReadsWokenByXadd) {
  // The expected replies are written out here, so no peer is needed; the explicit id 7-1 makes
  // them predictable.
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  // Three connections are needed because a client waiting in a blocking read gets no further
  // command answered until that read ends.
  RawConn reader(agent.port()), member(agent.port()), writer(agent.port());
  // The group has to exist before the member reads, or XREADGROUP would answer with an error at
  // once instead of waiting. MKSTREAM creates the stream along with it, as q has no entries yet.
  EXPECT_EQ(writer({"XGROUP", "CREATE", "q", "g", "$", "MKSTREAM"}), "+OK");
  // Send leaves the reply unread, so the test can go on while the server holds the request. "$" is
  // resolved when the command is run: only entries added after that moment count.
  reader.Send({"XREAD", "BLOCK", "5000", "STREAMS", "q", "$"});
  member.Send({"XREADGROUP", "GROUP", "g", "m", "BLOCK", "5000", "STREAMS", "q", ">"});
  // A blocked read gives no sign that it has begun, so the test can only wait a little. If XADD
  // were handled first, "$" would already mean 7-1 and the reader would sit out its five seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(writer({"XADD", "q", "7-1", "f", "v"}), "\"7-1\"");
  // A plain read takes nothing away from the group, so the reader and the member both get the same
  // entry.
  EXPECT_EQ(reader.Read(), "[[\"q\", [[\"7-1\", [\"f\", \"v\"]]]]]");
  EXPECT_EQ(member.Read(), "[[\"q\", [[\"7-1\", [\"f\", \"v\"]]]]]");
  // Only the group read leaves a pending entry: one in total, with 7-1 as both lowest and highest
  // id, held by m.
  EXPECT_EQ(writer({"XPENDING", "q", "g"}), "[:1, \"7-1\", \"7-1\", [[\"m\", \"1\"]]]");
  // "$" now stands for 7-1 and nobody writes any more, so the 50 milliseconds run out. The reply
  // must be the null array, not an empty one.
  EXPECT_EQ(reader({"XREAD", "BLOCK", "50", "STREAMS", "q", "$"}), "nil-array");
}

}  // namespace
}  // namespace vorn::testing
