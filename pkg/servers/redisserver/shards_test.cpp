// The sharded keyspace: walks that merge the shards, whole multi-key and
// multi-field commands, the locking API a transaction builds on, and the
// expiration arithmetic.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {
namespace {

constexpr int64_t kSecond = 1000000000;
using SV = std::vector<std::string_view>;

// A keyspace of many keys spread over every shard, and the same names in a
// plain sorted set for reference.
struct Populated {
  Server s;
  std::set<std::string> names;
  Populated() {
    for (int i = 0; i < 3000; i++) {
      std::string k = (i % 3 == 0 ? "user:" : i % 3 == 1 ? "job:" : "x") + std::to_string(i);
      s.set(k, "v", 0);
      names.insert(k);
    }
    s.set("dir/a", "v", 0);
    names.insert("dir/a");
  }
  std::vector<std::string> Want(const std::string& prefix, bool slash_ok) const {
    std::vector<std::string> out;
    for (const auto& n : names)
      if (n.starts_with(prefix) && (slash_ok || n.find('/') == std::string::npos)) out.push_back(n);
    return out;
  }
};

TEST(Shards, KeysAndScanMergeInOrder) {
  Populated p;
  // KEYS "prefix*" answers in key order; KEYS "*" every key in some order.
  struct KeysCase { std::string pattern, prefix; };
  const KeysCase keys_cases[] = {{"user:*", "user:"}, {"job:1*", "job:1"}, {"x29*", "x29"},
                                 {"nothing*", "nothing"}, {"dir/*", "dir/"}};
  for (const auto& c : keys_cases) EXPECT_EQ(p.s.keys(c.pattern), p.Want(c.prefix, true)) << c.pattern;
  auto all = p.s.keys("*");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, p.Want("", true));

  // SCAN pages: the sorted matching names cut at cursor, cursor + count.
  struct ScanCase { std::string pattern, prefix; int64_t count; };
  const ScanCase scan_cases[] = {{"*", "", 10},       {"*", "", 7},         {"user:*", "user:", 100},
                                 {"job:2*", "job:2", 3}, {"*/*", "dir/", 10}, {"x1*", "x1", 1000000}};
  for (const auto& c : scan_cases) {
    // "*" crosses "/" like any other byte.
    auto want = p.Want(c.prefix, true);
    std::vector<std::string> got;
    int64_t cursor = 0;
    do {
      auto page = p.s.scan(cursor, c.pattern, c.count);
      size_t expect_next = std::min(want.size(), static_cast<size_t>(cursor + c.count));
      ASSERT_EQ(page.next, expect_next == want.size() ? 0 : static_cast<int64_t>(expect_next))
          << c.pattern << " at " << cursor;
      got.insert(got.end(), page.names.begin(), page.names.end());
      cursor = page.next;
    } while (cursor != 0);
    EXPECT_EQ(got, want) << c.pattern << " count " << c.count;
  }
  // A cursor in the middle of the list, as a client resuming would send it.
  auto want = p.Want("", true);
  auto page = p.s.scan(1234, "*", 5);
  EXPECT_EQ(page.next, 1239);
  EXPECT_EQ(page.names, std::vector<std::string>(want.begin() + 1234, want.begin() + 1239));
  // Changes between pages are seen by the next page.
  p.s.del(want[0]);
  page = p.s.scan(0, "*", 1);
  EXPECT_EQ(page.names, std::vector<std::string>{want[1]});
}

// A large hash is walked in pages, in the order its fields were set (no
// field removed meanwhile); a small one answers whole.
TEST(Shards, HscanPagesAHashInInsertionOrder) {
  Server s;
  std::vector<std::string> fields;
  for (int i = 0; i < 600; i++) fields.push_back("f" + std::to_string(i));
  for (const auto& f : fields) s.hset("h", f, "v" + f);
  EXPECT_EQ(s.hscan("h", 0, "*", 33).names.size(), 33u);
  std::vector<std::string> got;
  int64_t cursor = 0;
  do {
    auto page = s.hscan("h", cursor, "*", 33);
    for (size_t i = 0; i < page.names.size(); i++) {
      EXPECT_EQ(page.values[i], "v" + page.names[i]);
      got.push_back(page.names[i]);
    }
    cursor = page.next;
  } while (cursor != 0);
  EXPECT_EQ(got, fields);
}

// The expiration instant now + duration saturates instead of overflowing.
TEST(Shards, HugeExpirationsSaturate) {
  Server s;
  const int64_t huge = 9223372000LL * kSecond;  // fits in 64 bits, now + it does not
  s.set("big", "v", huge);
  EXPECT_EQ(*s.Get("big"), "v");
  EXPECT_GT(s.getTTL("big"), 9000000000LL);
  s.set("k", "v", 0);
  EXPECT_TRUE(s.expire("k", huge));
  EXPECT_EQ(s.exists({"k"}), 1);
  EXPECT_GT(s.getTTL("k"), 9000000000LL);
  s.cleanupExpiredKeys();
  EXPECT_EQ(s.exists({"big", "k"}), 2);
  EXPECT_TRUE(s.expire("k", INT64_MIN + 1));  // the other end: expired at once
  EXPECT_EQ(s.getTTL("k"), -2);
  EXPECT_EQ(s.exists({"k"}), 0);
}

// Readers never see half of an HSET of many pairs or of a DEL of many keys.
TEST(Shards, MultiPairAndMultiKeyCommandsAreWhole) {
  Server s;
  constexpr int kPairs = 64;
  std::vector<std::string> names;
  for (int i = 0; i < kPairs; i++) names.push_back("k" + std::to_string(i));
  SV keys(names.begin(), names.end());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};

  std::thread writer([&] {
    std::vector<std::string> storage(kPairs * 2);
    SV fv(kPairs * 2);
    for (int round = 1; round <= 3000; round++) {
      std::string value = std::to_string(round);
      for (int i = 0; i < kPairs; i++) {
        fv[2 * i] = names[i];
        storage[2 * i + 1] = value;
        fv[2 * i + 1] = storage[2 * i + 1];
      }
      s.hset("h", fv);
      // All keys appear together (under one lock of their shards) and go
      // together (one DEL).
      {
        auto l = s.lock(keys, Access::kWrite);
        for (auto k : keys) s.set(l, k, value, 0);
      }
      s.del(keys);
    }
    done = true;
  });
  auto reader = [&] {
    while (!done) {
      auto all = s.hgetall("h");
      if (!all.empty()) {
        for (const auto& [f, v] : all)
          if (v != all[0].second) torn++;
        if (all.size() != kPairs) torn++;
      }
      int64_t n = s.exists(keys);
      if (n != 0 && n != kPairs) torn++;
      reads++;
    }
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
}

// A transaction locks every shard once and runs commands with the locks
// held; plain multi-key commands in any key order meanwhile never deadlock.
TEST(Shards, LockAllRunsCommandsWithTheLocksHeld) {
  Server s;
  s.set("a", "1", 0);
  s.set("gone", "x", 0);
  s.expire("gone", 0);
  {
    auto l = s.lockAll(Access::kWrite);
    EXPECT_TRUE(l.writable());
    EXPECT_TRUE(l.holds("anything"));
    EXPECT_EQ(std::get<int64_t>(s.incr(l, "a")), 2);
    s.set(l, "b", "x", 0);
    std::string v;
    EXPECT_EQ(s.get(l, "gone", &v), Server::GetResult::kMissing);
    EXPECT_EQ(s.get(l, "b", &v), Server::GetResult::kFound);
    const SV fv = {"f", "1", "g", "2"};
    EXPECT_EQ(s.hset(l, "h", fv), 2);
    EXPECT_EQ(s.keys(l, "*").size(), 3u);  // a, b, h ("gone" was removed)
    EXPECT_EQ(s.scan(l, 0, "*", 10).names, (std::vector<std::string>{"a", "b", "h"}));
  }
  EXPECT_EQ(*s.Get("a"), "2");

  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::vector<std::string> names;
      for (int i = 0; i < 16; i++) names.push_back("key" + std::to_string((i * 7 + t * 3) % 16));
      SV keys(names.begin(), names.end());
      for (int n = 0; n < 2000; n++) {
        if (t == 0 && n % 50 == 0) {
          auto l = s.lockAll(n % 100 == 0 ? Access::kWrite : Access::kRead);
        } else {
          s.del(keys);
          s.exists(keys);
          auto l = s.lock(keys, Access::kRead);
          l.upgrade();
          s.set(l, keys[0], "v", 0);
        }
        finished++;
      }
    });
  }
  for (auto& th : threads) th.join();  // a lock-order fault hangs here
  EXPECT_EQ(finished, 4 * 2000);
}

// Every kind of change moves a watched key's count; changes to other keys
// (most of them in other shards, some perhaps in the same) do not.
TEST(Shards, WatchedKeysCountTheirChanges) {
  Server s;
  const std::string other_names[] = {"o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8"};
  auto version = [&](std::string_view key) {
    auto l = s.lock(key, Access::kRead);
    return l.watchVersion(key);
  };
  uint64_t start;
  {
    auto l = s.lock("w", Access::kRead);
    start = l.watch("w");
  }
  for (const auto& o : other_names) {
    s.set(o, "x", 0);
    s.hset(o + "h", "f", "v");
    s.del(o);
  }
  EXPECT_EQ(version("w"), start);

  struct Change { const char* what; std::function<void()> run; bool moves; };
  const Change changes[] = {
      {"set", [&] { s.set("w", "1", 0); }, true},
      {"incr", [&] { s.incr("w"); }, true},
      {"expire", [&] { s.expire("w", 100 * kSecond); }, true},
      {"get", [&] { s.Get("w"); }, false},
      {"del", [&] { s.del("w"); }, true},
      {"del of a missing key", [&] { s.del("w"); }, false},
      {"hset", [&] { s.hset("w", "f", "v"); }, true},
      {"hset again", [&] { s.hset("w", "f", "v2"); }, true},
      {"hdel of no field", [&] { s.hdel("w", {"nope"}); }, false},
      {"hdel", [&] { s.hdel("w", {"f"}); }, true},
      {"lpush (replaces the hash)", [&] { s.lpush("w", {"a", "b"}); }, true},
      {"rpush", [&] { s.rpush("w", {"c"}); }, true},
      {"lpop", [&] { s.lpop("w"); }, true},
      {"lrange", [&] { s.lrange("w", 0, -1); }, false},
      {"flushdb", [&] { s.flushdb(); }, true},
  };
  for (const auto& c : changes) {
    uint64_t before = version("w");
    c.run();
    EXPECT_EQ(version("w") != before, c.moves) << c.what;
  }
  {
    auto l = s.lock("w", Access::kRead);
    l.unwatch("w");
    EXPECT_EQ(l.watchVersion("w"), 0u);  // nobody watches it: nothing kept
  }
}

// SET and INCR rewrite a string entry in place when it has room; every
// length in turn, growing and shrinking, reads back whole.
TEST(Shards, StringsRewrittenInPlaceReadBackWhole) {
  Server s;
  for (size_t len : {5, 1, 0, 7, 8, 16, 23, 24, 40, 3, 100, 2}) {
    std::string v(len, static_cast<char>('a' + len % 26));
    s.set("k", v, 0);
    EXPECT_EQ(*s.Get("k"), v) << len;
  }
  s.set("n", "8", 100 * kSecond);
  for (int want = 9; want <= 1001; want++) ASSERT_EQ(std::get<int64_t>(s.incr("n")), want);
  EXPECT_EQ(*s.Get("n"), "1001");
  EXPECT_GT(s.getTTL("n"), 90);  // INCR keeps the expiration, in place too
  s.set("n", "5", 10 * kSecond);
  EXPECT_EQ(s.getTTL("n"), 10);  // and SET sets one, in place too
  s.set("n", "6", 0);
  EXPECT_EQ(s.getTTL("n"), -1);
}

// A client's kept lock: consecutive commands on one shard share its lock;
// a lock of several shards gives it up first; other threads wait for it
// and see every command whole.
TEST(Shards, KeptLockServesConsecutiveCommandsOfOneClient) {
  Server s;
  Server::KeptLock keep;
  const SV k = {"k"};
  {
    auto l = s.lock(k, Access::kWrite, &keep, 0);
    s.set(l, "k", "1", 0);
  }
  EXPECT_TRUE(keep.held);
  {
    auto l = s.lock(k, Access::kRead, &keep, 0);
    EXPECT_TRUE(l.writable());  // the kept write lock serves a reader too
    EXPECT_EQ(std::get<int64_t>(s.incr(l, "k")), 2);
  }
  EXPECT_EQ(keep.uses, 2);
  std::atomic<bool> got{false};
  std::thread reader([&] {
    auto l = s.lock("k", Access::kRead);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());  // kept: the other thread waits
  s.release(keep);
  reader.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(keep.held);

  // Keys of two shards: the kept lock goes first.
  std::string other = "o";
  while (Server::Locked(s.lock("k", Access::kRead)).holds(other)) other += "o";
  { auto l = s.lock(k, Access::kWrite, &keep, 0); }
  EXPECT_TRUE(keep.held);
  {
    const SV both = {"k", other};
    auto l = s.lock(both, Access::kRead, &keep, 0);
    EXPECT_FALSE(keep.held);
    EXPECT_TRUE(l.holds("k") && l.holds(other));
  }

  // Threads running pipelines of INCRs on a few keys, each with its own
  // kept lock, some taking every shard meanwhile (after giving theirs up):
  // nothing deadlocks and no increment is lost.
  constexpr int kThreads = 6, kBatches = 500, kPerBatch = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      const std::string keys[] = {"a", "b", "c"};
      Server::KeptLock mine;
      for (int b = 0; b < kBatches; b++) {
        for (int i = 0; i < kPerBatch; i++) {
          const std::string& key = keys[(i / 4 + t) % 3];
          {
            const SV one = {key};
            auto l = s.lock(one, Access::kWrite, &mine, 0);
            s.incr(l, key);
          }
          if (t == 0 && i == 5) {
            s.release(mine);
            s.keys("*");
          }
          if (t == 1 && i == 7) {
            const SV both = {"a", "b"};
            auto l = s.lock(both, Access::kRead, &mine, 0);
            s.exists(l, both);
          }
        }
        s.release(mine);
      }
    });
  for (auto& th : threads) th.join();
  int64_t total = 0;
  for (const char* key : {"a", "b", "c"}) total += std::stoll(*s.Get(key));
  EXPECT_EQ(total, kThreads * kBatches * kPerBatch);
}

// A script that wrote may wait for a shard below one it holds: whoever
// holds that shard while waiting for the script's gives way (several
// shards in order, every shard of a database, every database), so the wait
// ends, and the one who gave way gets all it asked for afterwards.
TEST(Shards, OutOfOrderTakeEndsWhileOthersWaitInOrder) {
  struct Case {
    const char* name;
    std::function<Server::Locked(Server&)> waiter;  // holds 2, waits for 5
  };
  const std::vector<Case> cases = {
      {"two shards", [](Server& s) {
         const uint16_t both[] = {2, 5};
         return s.lockShards(both, Access::kWrite);
       }},
      {"a whole database", [](Server& s) { return s.lockAll(Access::kWrite, 0); }},
      {"every database", [](Server& s) { return s.lockDatabases(Access::kRead, Server::kAllDatabases); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    const uint16_t five[] = {5};
    Server::Locked script = s.lockShards(five, Access::kWrite);
    std::atomic<bool> waiter_done{false};
    std::thread waiter([&] {
      Server::Locked l = c.waiter(s);
      EXPECT_TRUE(l.holdsShard(2) && l.holdsShard(5));
      waiter_done = true;
    });
    // Until the waiter has shard 2 (and so waits for 5), a probe gets it.
    for (;;) {
      Server::Locked probe = s.lockShards(std::span<const uint16_t>(), Access::kWrite);
      if (!probe.tryTake(2)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiter_done.load());
    {
      std::lock_guard permit(s.scriptPermit());
      script.take(2);  // below 5: out of order
      EXPECT_TRUE(script.holdsShard(2) && script.holdsShard(5));
      EXPECT_FALSE(s.escalating());
      EXPECT_FALSE(waiter_done.load());
    }
    { Server::Locked gone = std::move(script); }
    waiter.join();
    EXPECT_TRUE(waiter_done.load());
  }
}

TEST(Shards, ListPushHookNamesTheKey) {
  Server s;
  std::vector<std::string> pushed;
  s.setListPushHook([&](std::string_view key) { pushed.emplace_back(key); });
  s.lpush("q1", {"a"});
  s.rpush("q2", {"b", "c"});
  s.lpop("q1");
  s.hset("h", "f", "v");
  EXPECT_EQ(pushed, (std::vector<std::string>{"q1", "q2"}));
}

}  // namespace
}  // namespace vorn::redisserver
