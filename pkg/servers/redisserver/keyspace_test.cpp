/*
 * Exercises the keyspace in process, with no network client: the tests call the Server overloads
 * that take their own locks and compare the return values. Expiry is tested without sleeping, by
 * giving keys a zero or negative duration. Within a test the steps share one keyspace and build on
 * each other, so moving a line can change what later ones expect. The ordered hash container, the
 * byte formatter and the INFO text are checked here as well.
 */
#include <gtest/gtest.h>

#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {
namespace {

// set and expire take durations in nanoseconds.
constexpr int64_t kSecond = 1000000000;
using SV = std::vector<std::string_view>;

TEST(Keyspace, ExpiryRules) {
  Server s;
  s.set("k", "v", 10 * kSecond);
  // A little time has passed since the set, so slightly under 10 s remain. With 9999 ms left,
  // (9999 + 500) / 1000 is 10, where plain truncation would give 9.
  EXPECT_EQ(s.getTTL("k"), 10);  // rounded to the nearest second
  s.set("k", "v", 0);           // SET drops the expiration
  EXPECT_EQ(s.getTTL("k"), -1);
  EXPECT_EQ(s.getTTL("missing"), -2);

  // EXPIRE 0 makes the key expired at once: missing for the readers, but
  // still in the map for DEL, EXPIRE and INFO.
  EXPECT_TRUE(s.expire("k", 0));
  EXPECT_EQ(s.exists({"k"}), 0);
  EXPECT_EQ(s.getTTL("k"), -2);
  EXPECT_EQ(s.getType("k"), "none");
  // The count comes from the table sizes with no expiry test, so this shows that the readers above
  // left the entry in place.
  EXPECT_NE(s.getInfo().find("db0:keys=1,"), std::string::npos);
  EXPECT_TRUE(s.expire("k", 100 * kSecond));  // brings the key back
  std::string v;
  // get has to wait until expire has revived the key; on an expired entry it would have removed
  // it.
  EXPECT_EQ(s.get("k", &v), Server::GetResult::kFound);
  EXPECT_EQ(v, "v");

  s.expire("k", -1);
  EXPECT_EQ(s.del("k"), 1);  // DEL counts an expired key still in the map
  EXPECT_FALSE(s.expire("k", kSecond));

  s.set("a", "1", 0);
  s.set("b", "2", 0);
  s.expire("a", 0);
  s.cleanupExpiredKeys();
  // del counts expired entries that are still in the map, so a 0 proves that the sweep took the
  // key out. b carries no expiration and must survive.
  EXPECT_EQ(s.del("a"), 0);  // the sweeper removed it
  EXPECT_EQ(s.del("b"), 1);
}

TEST(Keyspace, GetRemovesExpiredAndKnowsKinds) {
  Server s;
  s.set("k", "v", 0);
  s.expire("k", 0);
  std::string v;
  EXPECT_EQ(s.get("k", &v), Server::GetResult::kMissing);
  // Only a real removal by get makes this 0, for the same reason as in the sweeper check.
  EXPECT_EQ(s.del("k"), 0);  // GET removed it
  s.lpush("l", {"x"});
  EXPECT_EQ(s.get("l", &v), Server::GetResult::kWrongType);
  s.hset("h", "f", "v");
  EXPECT_EQ(s.get("h", &v), Server::GetResult::kWrongType);
  EXPECT_EQ(s.getType("h"), "hash");
  EXPECT_EQ(s.getType("l"), "list");
}

TEST(Keyspace, Incr) {
  Server s;
  EXPECT_EQ(std::get<int64_t>(s.incr("n")), 1);
  s.set("n", "41", 100 * kSecond);
  EXPECT_EQ(std::get<int64_t>(s.incr("n")), 42);
  EXPECT_EQ(s.getTTL("n"), 100);  // the expiration stays
  s.set("max", "9223372036854775807", 0);
  // This value parses, being the largest 64-bit integer, and the addition is what fails. The
  // 20-digit number below fails earlier, in parsing, and so gets the other message.
  EXPECT_EQ(std::get<std::string>(s.incr("max")), "ERR increment or decrement would overflow");
  // Both errors return before anything is written, so the stored text must be unchanged.
  EXPECT_EQ(*s.Get("max"), "9223372036854775807");
  s.set("t", "abc", 0);
  EXPECT_EQ(std::get<std::string>(s.incr("t")), "ERR value is not an integer or out of range");
  s.set("big", "99999999999999999999", 0);
  EXPECT_EQ(std::get<std::string>(s.incr("big")), "ERR value is not an integer or out of range");
  EXPECT_EQ(*s.Get("t"), "abc");
  s.hset("h", "f", "1");
  EXPECT_EQ(std::get<std::string>(s.incr("h")),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  s.set("e", "5", 0);
  s.expire("e", 0);
  // A result of 6 would mean that the expired 5 had been used as the starting value.
  EXPECT_EQ(std::get<int64_t>(s.incr("e")), 1);  // expired counts as missing
}

TEST(Keyspace, HashKindRules) {
  Server s;
  s.set("k", "str", 100 * kSecond);
  // hset returns 1 when the field is new and 0 when it overwrites one, as the second call below
  // shows.
  EXPECT_EQ(s.hset("k", "f", "v"), 1);  // replaces the string, keeps expiry
  EXPECT_EQ(s.getType("k"), "hash");
  EXPECT_GT(s.getTTL("k"), 90);
  EXPECT_EQ(s.hset("k", "f", "w"), 0);
  EXPECT_EQ(*s.hget("k", "f"), "w");
  // The field is named twice but counts once, since it is already gone at the second mention.
  EXPECT_EQ(s.hdel("k", {"f", "f"}), 1);
  EXPECT_EQ(s.getType("k"), "none");  // an empty hash goes
  EXPECT_EQ(s.exists({"k"}), 0);
  EXPECT_EQ(s.hlen("k"), 0);

  s.set("str", "x", 0);
  // On a key of another kind the hash readers answer as if it were missing, unlike get, which
  // reports kWrongType.
  EXPECT_FALSE(s.hget("str", "f"));
  EXPECT_TRUE(s.hkeys("str").empty());
  EXPECT_EQ(s.hlen("str"), 0);
  EXPECT_TRUE(s.hgetall("str").empty());

  // b goes in before a so that insertion order differs from sorted order and the check can tell
  // them apart.
  s.hset("h", "b", "2");
  s.hset("h", "a", "1");
  auto all = s.hgetall("h");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"b", "2"}));  // insertion order
  EXPECT_EQ(all[1], (std::pair<std::string, std::string>{"a", "1"}));
}

// The hash value: insertion order, lookups through the index past 128
// fields, a removal there moving the last pair into the gap.
TEST(Keyspace, OrderedHashKeepsOrderAndFindsEveryField) {
  OrderedHash h;
  // Names count down while values count up, so field f<i> holds 299 - i. A lookup that lands on
  // the wrong pair therefore shows up as a wrong value.
  for (int i = 0; i < 300; i++) h.insert_or_assign("f" + std::to_string(299 - i), std::to_string(i));
  ASSERT_TRUE(h.indexed());
  EXPECT_EQ(h.begin()->first, "f299");
  for (int i = 0; i < 300; i++) {
    auto it = h.find("f" + std::to_string(i));
    ASSERT_NE(it, h.end());
    EXPECT_EQ(it->second, std::to_string(299 - i));
  }
  // f0 was inserted last, so it is the pair that moves into the gap left by f150. The loop below
  // would miss it if the index still pointed to its old place.
  h.erase(h.find("f150"));
  EXPECT_FALSE(h.contains("f150"));
  for (int i = 0; i < 300; i++)
    if (i != 150) {
      EXPECT_TRUE(h.contains("f" + std::to_string(i))) << i;
    }
  OrderedHash moved = std::move(h);
  // f0 is the relocated pair, so finding it here checks that the index is still right after a
  // move; the copy below is checked in the same way.
  EXPECT_TRUE(moved.contains("f0"));
  EXPECT_EQ(moved.size(), 299u);
  OrderedHash copy = moved;
  EXPECT_TRUE(copy.contains("f299"));

  OrderedHash small;
  small.try_emplace("b", "1");
  small.try_emplace("a", "2");
  small.try_emplace("c", "3");
  // Below the index threshold a removal keeps the order. Filling the gap with the last pair would
  // give c, a instead.
  small.erase(small.find("b"));
  std::vector<std::string> order;
  for (const auto& [f, v] : small) order.push_back(f);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
}

TEST(Keyspace, Lists) {
  Server s;
  EXPECT_EQ(s.lpush("k", {"a", "b", "c"}), 3);
  EXPECT_EQ(s.lrange("k", 0, -1), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(s.rpush("k", {"d"}), 4);
  EXPECT_EQ(s.lpush("k", {"x", "y"}), 6);  // each to the head in turn
  EXPECT_EQ(s.lrange("k", 0, 1), (std::vector<std::string>{"y", "x"}));

  Server t;
  t.rpush("l", {"a", "b", "c"});
  struct Case { int64_t start, stop; std::vector<std::string> want; };
  // Negative positions count from the tail, so -2 is index 1 of 3. Out-of-range ends are clamped:
  // -100 becomes 0 and 100 becomes 2. A start past the end, a start after the stop, or a stop
  // before the head (-4 + 3 = -1) gives an empty list.
  const Case cases[] = {
      {-2, -1, {"b", "c"}}, {-100, 1, {"a", "b"}}, {1, 100, {"b", "c"}},
      {5, 10, {}},          {2, 1, {}},            {0, -4, {}},
      {0, -1, {"a", "b", "c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.lrange("l", c.start, c.stop), c.want) << c.start << " " << c.stop;

  EXPECT_EQ(*t.lpop("l"), "a");
  EXPECT_EQ(*t.rpop("l"), "c");
  EXPECT_EQ(*t.lpop("l"), "b");
  EXPECT_EQ(t.exists({"l"}), 0);  // the last pop removes the key
  EXPECT_EQ(t.getType("l"), "none");
  EXPECT_FALSE(t.lpop("l"));

  t.hset("h", "f", "v");
  EXPECT_EQ(t.llen("h"), 0);
  EXPECT_FALSE(t.lpop("h"));
  EXPECT_EQ(t.getType("h"), "hash");  // left alone
  EXPECT_EQ(t.lpush("h", {"v"}), 1);  // the writer replaces it
  EXPECT_EQ(t.getType("h"), "list");
}

TEST(Keyspace, ScanPages) {
  Server s;
  for (int i = 1; i <= 25; i++) s.set("k" + std::to_string(i), "v", 0);
  // The cursor is a position in the names sorted as bytes: k1, k10 to k19, k2, k20 to k25, k3 to
  // k9. Position 10 is thus k19 and position 19 is k4, and a next of 0 marks the end.
  auto p = s.scan(0, "*", 10);
  EXPECT_EQ(p.next, 10);
  EXPECT_EQ(p.names, (std::vector<std::string>{"k1", "k10", "k11", "k12", "k13", "k14", "k15",
                                                "k16", "k17", "k18"}));
  p = s.scan(10, "*", 10);
  EXPECT_EQ(p.next, 20);
  EXPECT_EQ(p.names.front(), "k19");
  EXPECT_EQ(p.names.back(), "k4");
  p = s.scan(20, "*", 10);
  EXPECT_EQ(p.next, 0);
  EXPECT_EQ(p.names, (std::vector<std::string>{"k5", "k6", "k7", "k8", "k9"}));
  EXPECT_EQ(s.scan(0, "*", 100).names.size(), 25u);
  EXPECT_TRUE(s.scan(99, "*", 10).names.empty());
  // A count of 0 makes no progress, so the same cursor comes back.
  p = s.scan(5, "*", 0);
  EXPECT_EQ(p.next, 5);
  EXPECT_TRUE(p.names.empty());
  EXPECT_EQ(s.scan(0, "*", INT64_MAX).names.size(), 25u);  // no overflow

  // The cached sorted list must follow changes to the keyspace.
  s.set("a/b", "v", 0);
  s.del("k1");
  // Still 25 names, because a/b came in and k1 went out.
  EXPECT_EQ(s.scan(0, "*", 100).names.size(), 25u);  // "*" takes a/b too
  EXPECT_EQ(s.scan(0, "*/*", 100).names, std::vector<std::string>{"a/b"});
  s.set("k2", "v", 100 * kSecond);
  s.expire("k3", 0);
  auto all = s.scan(0, "*", 100).names;
  // An expired key must not be listed, and setting the existing k2 again must not list it twice.
  EXPECT_EQ(std::count(all.begin(), all.end(), "k3"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "k2"), 1);

  s.hset("h", "b", "2");
  s.hset("h", "a", "1");
  auto hp = s.hscan("h", 0, "*", 1);  // small: whole, in insertion order
  EXPECT_EQ(hp.names, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(hp.values, (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(hp.next, 0);
  EXPECT_TRUE(s.hscan("k2", 0, "*", 10).names.empty());
}

TEST(HumanizeBytes, Table) {
  // The values sit at the unit boundaries, and 1ULL << 40 shows that nothing larger than GB is
  // used.
  EXPECT_EQ(humanizeBytes(512), "512B");
  EXPECT_EQ(humanizeBytes(1023), "1023B");
  EXPECT_EQ(humanizeBytes(1024), "1.00KB");
  EXPECT_EQ(humanizeBytes(1536), "1.50KB");
  EXPECT_EQ(humanizeBytes(1048576), "1.00MB");
  EXPECT_EQ(humanizeBytes(1073741824), "1.00GB");
  EXPECT_EQ(humanizeBytes(1ULL << 40), "1024.00GB");
}

// INFO's default sections, in redis-server's order, each a "# Title" line
// and name:value lines; a section asked for alone; expires per database.
TEST(Info, Shape) {
  Server s;
  s.set("a", "1", 0);
  s.set("b", "1", 100 * kSecond);
  std::string info = s.getInfo();
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(info.rfind("# Server\r\nredis_version:", 0), 0u) << info;
  size_t at = 0;
  for (const char* title : {"# Server", "# Clients", "# Memory", "# Persistence", "# Stats",
                            "# Replication", "# CPU", "# Modules", "# Errorstats", "# Cluster",
                            "# Keyspace"}) {
    // Each search starts where the preceding title was found, so a title that is out of order
    // fails as well as one that is absent.
    size_t next = info.find(std::string(title) + "\r\n", at);
    ASSERT_NE(next, std::string::npos) << title;
    at = next;
  }
  // The trailing space requires the release after the name, so the bare "Linux" that OsLine falls
  // back to would not pass.
  EXPECT_NE(info.find("\r\nos:Linux "), std::string::npos);
  EXPECT_NE(info.find("\r\nconnected_clients:0\r\n"), std::string::npos);
  // Keyspace must come last, and databases without entries print no line. Only b has an
  // expiration, hence expires=1.
  EXPECT_TRUE(info.ends_with("# Keyspace\r\ndb0:keys=2,expires=1,avg_ttl=0\r\n")) << info;
  // The upper-case name checks that sections are matched without regard to case.
  std::string memory = s.infoReport(nullptr, "MEMORY");
  EXPECT_EQ(memory.rfind("# Memory\r\nused_memory:", 0), 0u);
  EXPECT_EQ(memory.find("# Server"), std::string::npos);
  EXPECT_EQ(s.infoReport(nullptr, "nosuchsection"), "");
}

}  // namespace
}  // namespace vorn::redisserver
