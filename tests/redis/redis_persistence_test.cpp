// The agent's keyspace on disk, end to end: kill -9 under a write load
// loses no acknowledged write (always and everysec), snapshots that
// redis-check-rdb accepts and redis-server loads (and the other way
// round), SAVE, BGSAVE, LASTSAVE, SHUTDOWN, the save rules, CONFIG and
// INFO, and a disk that fills up.
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "pkg/testing/files.h"
#include "pkg/testing/hiredis.h"
#include "pkg/testing/process.h"
#include "pkg/testing/redis_server.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

redisContext* Dial(int port) {
  redisContext* c = redisConnect("127.0.0.1", port);
  if (c && c->err) {
    redisFree(c);
    return nullptr;
  }
  return c;
}

template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::string InfoField(redisContext* c, const std::string& field) {
  std::string info = Cmd(c, {"INFO", "persistence"});
  auto at = info.find(field + ":");
  if (at == std::string::npos) return "?";
  auto end = info.find("\r\n", at);
  return info.substr(at + field.size() + 1, end - at - field.size() - 1);
}

// An agent serving Redis only, with its data in dir.
std::unique_ptr<AgentRedisProcess> Agent(const std::string& dir, std::vector<std::string> flags = {}) {
  flags.insert(flags.end(), {"-redis-socket", dir + ".sock"});
  return std::make_unique<AgentRedisProcess>(flags, std::map<std::string, std::string>{{"REDIS_DIR", dir}});
}

// Writers that record what the server acknowledged: per writer a counter
// (INCR) and a list of consecutive numbers (RPUSH), until the connection
// breaks.
struct Load {
  static constexpr int kWriters = 4;
  std::atomic<int64_t> acked_incr[kWriters]{};
  std::atomic<int64_t> acked_push[kWriters]{};
  std::vector<std::thread> threads;

  void Start(int port, const std::vector<int64_t>& list_lengths) {
    for (int w = 0; w < kWriters; w++) {
      acked_push[w] = list_lengths[w];
      threads.emplace_back([this, port, w] {
        redisContext* c = Dial(port);
        if (!c) return;
        for (int64_t next = acked_push[w];; next++) {
          ReplyPtr r = Command(c, {"INCR", fmt::format("counter:{}", w)});
          if (!r || r->type != REDIS_REPLY_INTEGER) break;
          acked_incr[w] = r->integer;
          r = Command(c, {"RPUSH", fmt::format("list:{}", w), std::to_string(next)});
          if (!r || r->type != REDIS_REPLY_INTEGER) break;
          acked_push[w] = next + 1;
        }
        redisFree(c);
      });
    }
  }
  void Join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// After a restart: every acknowledged INCR and RPUSH is there, and each
// list is the unbroken run 0, 1, 2, ... (an unacknowledged last push may
// be there too). Returns the lists' lengths for the next round.
std::vector<int64_t> CheckLoad(redisContext* c, Load& load, int round) {
  std::vector<int64_t> lengths;
  for (int w = 0; w < Load::kWriters; w++) {
    std::string v = Cmd(c, {"GET", fmt::format("counter:{}", w)});
    int64_t counter = v == "nil" ? 0 : std::stoll(v);
    EXPECT_GE(counter, load.acked_incr[w].load()) << "round " << round << " writer " << w;
    ReplyPtr r = Command(c, {"LRANGE", fmt::format("list:{}", w), "0", "-1"});
    EXPECT_TRUE(r && r->type == REDIS_REPLY_ARRAY);
    int64_t n = r ? static_cast<int64_t>(r->elements) : 0;
    EXPECT_GE(n, load.acked_push[w].load()) << "round " << round << " writer " << w;
    for (int64_t i = 0; i < n; i++) {
      if (std::string(r->element[i]->str, r->element[i]->len) != std::to_string(i)) {
        ADD_FAILURE() << "round " << round << " writer " << w << ": element " << i << " is "
                      << r->element[i]->str;
        break;
      }
    }
    lengths.push_back(n);
  }
  return lengths;
}

// kill -9 under the load, rounds times. With a lag, what was acknowledged
// lag before the kill must be there (everysec writes the log off the
// loops' path, a millisecond or so behind); without, everything.
void CrashRounds(const std::string& fsync, int rounds, std::chrono::milliseconds lag = {}) {
  std::string dir = TempDir("persist-crash-" + fsync);
  auto agent = Agent(dir, {"-redis-appendfsync", fsync, "-redis-save="});
  ASSERT_TRUE(agent->ready());
  std::mt19937 rng(42);
  std::vector<int64_t> lengths(Load::kWriters, 0);
  for (int round = 0; round < rounds; round++) {
    Load load;
    load.Start(agent->port(), lengths);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 130));
    int64_t incr_at[Load::kWriters], push_at[Load::kWriters];
    for (int w = 0; w < Load::kWriters; w++) {
      incr_at[w] = load.acked_incr[w];
      push_at[w] = load.acked_push[w];
    }
    std::this_thread::sleep_for(lag);
    agent->Kill();
    load.Join();
    if (lag.count() > 0) {
      for (int w = 0; w < Load::kWriters; w++) {
        load.acked_incr[w] = incr_at[w];
        load.acked_push[w] = push_at[w];
      }
    }
    agent->Start();
    ASSERT_TRUE(agent->ready()) << "round " << round << ": " << agent->proc().stderr_text();
    redisContext* c = Dial(agent->port());
    ASSERT_TRUE(c);
    lengths = CheckLoad(c, load, round);
    redisFree(c);
    if (::testing::Test::HasFailure()) return;
  }
  // Something was written in all those rounds.
  EXPECT_GT(lengths[0], rounds);
}

TEST(PersistCrash, KillUnderWritesWithAlwaysLosesNothingAcknowledged) { CrashRounds("always", 50); }

// With always, a client blocked in BLPOP and served by another client's
// push gets its reply only once the push (and the pop it became) is on
// disk: after kill -9 the value it saw was pushed, and is no longer in the
// list. Each pusher waits for its popper, so that the popper is blocked
// when the push comes.
TEST(PersistCrash, PopServedByAPushLeavesOnlyOnceThePushIsSynced) {
  constexpr int kPairs = 2;
  std::string dir = TempDir("persist-crash-blpop");
  auto agent = Agent(dir, {"-redis-appendfsync", "always", "-redis-save="});
  ASSERT_TRUE(agent->ready());
  std::mt19937 rng(7);
  int64_t next[kPairs] = {1, 1};
  for (int round = 0; round < 20; round++) {
    std::atomic<int64_t> popped[kPairs]{}, acked[kPairs]{};
    std::vector<std::thread> threads;
    for (int w = 0; w < kPairs; w++) {
      popped[w] = next[w] - 1;
      acked[w] = next[w] - 1;
      threads.emplace_back([&, w] {
        redisContext* c = Dial(agent->port());
        if (!c) return;
        for (;;) {
          ReplyPtr r = Command(c, {"BLPOP", fmt::format("q:{}", w), "0"});
          if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) break;
          popped[w] = std::stoll(std::string(r->element[1]->str, r->element[1]->len));
        }
        redisFree(c);
      });
      threads.emplace_back([&, w, from = next[w]] {
        redisContext* c = Dial(agent->port());
        if (!c) return;
        for (int64_t n = from;; n++) {
          for (int spin = 0; popped[w] < n - 1 && spin < 2000; spin++) std::this_thread::sleep_for(50us);
          std::string v = std::to_string(n);
          if (Cmd(c, {"MULTI"}) != "OK") break;
          Cmd(c, {"SET", fmt::format("pushed:{}", w), v});
          Cmd(c, {"RPUSH", fmt::format("q:{}", w), v});
          ReplyPtr r = Command(c, {"EXEC"});
          if (!r || r->type != REDIS_REPLY_ARRAY) break;
          acked[w] = n;
        }
        redisFree(c);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 100));
    agent->Kill();
    for (auto& t : threads) t.join();
    agent->Start();
    ASSERT_TRUE(agent->ready()) << "round " << round << ": " << agent->proc().stderr_text();
    redisContext* c = Dial(agent->port());
    ASSERT_TRUE(c);
    for (int w = 0; w < kPairs; w++) {
      std::string v = Cmd(c, {"GET", fmt::format("pushed:{}", w)});
      int64_t pushed = v == "nil" ? 0 : std::stoll(v);
      EXPECT_GE(pushed, acked[w].load()) << "round " << round << " pair " << w;
      EXPECT_GE(pushed, popped[w].load()) << "round " << round << " pair " << w << ": a popped value is not on disk";
      ReplyPtr r = Command(c, {"LRANGE", fmt::format("q:{}", w), "0", "-1"});
      ASSERT_TRUE(r && r->type == REDIS_REPLY_ARRAY);
      for (size_t i = 0; i < r->elements; i++)
        EXPECT_GT(std::stoll(r->element[i]->str), popped[w].load())
            << "round " << round << " pair " << w << ": a popped value is back in the list";
      next[w] = pushed + 1;
    }
    redisFree(c);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(next[0], 20);
}

// everysec: at most the last second is lost (in fact a few milliseconds,
// the writer thread's lag, for kill -9 of the process).
TEST(PersistCrash, KillUnderWritesWithEverysecLosesAtMostTheLastSecond) {
  CrashRounds("everysec", 8, std::chrono::milliseconds(1000));
}

// A rewrite in the middle of the load, then kill -9: nothing lost, and the
// directory holds one base and one incremental file.
TEST(PersistCrash, RewriteDuringWritesThenKill) {
  std::string dir = TempDir("persist-rewrite");
  auto agent = Agent(dir, {"-redis-save=", "-redis-appendfsync", "always"});
  ASSERT_TRUE(agent->ready());
  Load load;
  load.Start(agent->port(), std::vector<int64_t>(Load::kWriters, 0));
  redisContext* c = Dial(agent->port());
  for (int i = 0; i < 3; i++) {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Eventually([&] { return Cmd(c, {"BGREWRITEAOF"}).starts_with("Background append only file rewriting"); }));
    EXPECT_TRUE(Eventually([&] { return InfoField(c, "aof_rewrite_in_progress") == "0"; }));
  }
  EXPECT_EQ(InfoField(c, "aof_rewrites"), "3");
  redisFree(c);
  std::this_thread::sleep_for(100ms);
  agent->Kill();
  load.Join();
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir + "/appendonlydir")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
  agent->Start();
  ASSERT_TRUE(agent->ready());
  c = Dial(agent->port());
  CheckLoad(c, load, 0);
  redisFree(c);
  int st;
  std::string check = RunShell("redis-check-aof " + dir + "/appendonlydir/appendonly.aof.manifest 2>&1", &st);
  EXPECT_EQ(st, 0) << check;
}

// SAVE and BGSAVE write dump.rdb; redis-check-rdb accepts it and
// redis-server loads the same keys; the agent without an append-only file
// loads redis-server's own dump.rdb at start.
TEST(PersistSnapshots, SaveBgsaveLastsaveAndRedisServerBothWays) {
  std::string dir = TempDir("persist-snap");
  auto agent = Agent(dir, {"-redis-appendonly=false", "-redis-save="});
  ASSERT_TRUE(agent->ready());
  redisContext* c = Dial(agent->port());
  Cmd(c, {"SET", "s", "text"});
  Cmd(c, {"SET", "n", "42"});
  Cmd(c, {"SET", "e", "x", "EX", "1000"});
  Cmd(c, {"RPUSH", "l", "a", "b"});
  Cmd(c, {"HSET", "h", "f", "v"});
  EXPECT_EQ(InfoField(c, "rdb_changes_since_last_save"), "5");
  int64_t before = std::stoll(Cmd(c, {"LASTSAVE"}));
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Cmd(c, {"SAVE"}), "OK");
  EXPECT_GT(std::stoll(Cmd(c, {"LASTSAVE"})), before);
  EXPECT_EQ(InfoField(c, "rdb_changes_since_last_save"), "0");
  EXPECT_EQ(InfoField(c, "rdb_last_bgsave_status"), "ok");
  Cmd(c, {"SET", "after", "1"});
  EXPECT_EQ(Cmd(c, {"BGSAVE"}), "Background saving started");
  EXPECT_TRUE(Eventually([&] { return InfoField(c, "rdb_bgsave_in_progress") == "0"; }));
  EXPECT_EQ(InfoField(c, "rdb_saves"), "2");
  redisFree(c);
  int st;
  std::string check = RunShell("redis-check-rdb " + dir + "/dump.rdb 2>&1", &st);
  EXPECT_EQ(st, 0) << check;
  {
    std::string copy = TempDir("persist-snap-peer");
    fs::copy_file(dir + "/dump.rdb", copy + "/dump.rdb");
    RedisServerProcess peer({"--dir", copy});
    ASSERT_TRUE(peer.ready());
    redisContext* p = Dial(peer.port());
    EXPECT_EQ(Cmd(p, {"DBSIZE"}), "6");
    EXPECT_EQ(Cmd(p, {"GET", "after"}), "1");
    EXPECT_EQ(ShowCmd(p, {"LRANGE", "l", "0", "-1"}), "[\"a\", \"b\"]");
    int64_t ttl = std::stoll(Cmd(p, {"TTL", "e"}));
    EXPECT_TRUE(ttl > 990 && ttl <= 1000) << ttl;
    // Its own file, with a type of each kind we hold, into a new agent.
    Cmd(p, {"RPUSH", "peer-list", "1", "2", "3"});
    Cmd(p, {"HSET", "peer-hash", "a", "b"});
    EXPECT_EQ(Cmd(p, {"SAVE"}), "OK");
    redisFree(p);
    std::string fresh = TempDir("persist-from-peer");
    fs::copy_file(copy + "/dump.rdb", fresh + "/dump.rdb");
    auto second = Agent(fresh, {"-redis-appendonly=false", "-redis-save="});
    ASSERT_TRUE(second->ready());
    redisContext* s = Dial(second->port());
    EXPECT_EQ(Cmd(s, {"DBSIZE"}), "8");
    EXPECT_EQ(ShowCmd(s, {"LRANGE", "peer-list", "0", "-1"}), "[\"1\", \"2\", \"3\"]");
    EXPECT_EQ(Cmd(s, {"HGET", "peer-hash", "a"}), "b");
    redisFree(s);
  }
}

// Function libraries go into snapshots as redis-server keeps them (its
// RDB function records), both ways, and into the append-only file (FUNCTION
// LOAD in the incremental file, the libraries in a rewrite's base).
TEST(PersistFunctions, LibrariesKeptInSnapshotsAndTheAppendOnlyFile) {
  const std::string lib_a =
      "#!lua name=liba\nredis.register_function('fa', function(k, a) return 'a:' .. a[1] end)\n";
  const std::string lib_b =
      "#!lua name=libb\nredis.register_function{function_name='fb', callback=function() return 2 end, "
      "flags={'no-writes'}}\n";
  {
    std::string dir = TempDir("persist-fn-rdb");
    auto agent = Agent(dir, {"-redis-appendonly=false", "-redis-save="});
    ASSERT_TRUE(agent->ready());
    redisContext* c = Dial(agent->port());
    EXPECT_EQ(Cmd(c, {"FUNCTION", "LOAD", lib_a}), "liba");
    EXPECT_EQ(Cmd(c, {"SAVE"}), "OK");
    redisFree(c);
    int st;
    std::string check = RunShell("redis-check-rdb " + dir + "/dump.rdb 2>&1", &st);
    EXPECT_EQ(st, 0) << check;
    std::string copy = TempDir("persist-fn-peer");
    fs::copy_file(dir + "/dump.rdb", copy + "/dump.rdb");
    RedisServerProcess peer({"--dir", copy});
    ASSERT_TRUE(peer.ready());
    redisContext* p = Dial(peer.port());
    EXPECT_EQ(Cmd(p, {"FCALL", "fa", "0", "x"}), "a:x");
    EXPECT_EQ(Cmd(p, {"FUNCTION", "LOAD", lib_b}), "libb");
    EXPECT_EQ(Cmd(p, {"SAVE"}), "OK");
    redisFree(p);
    std::string fresh = TempDir("persist-fn-from-peer");
    fs::copy_file(copy + "/dump.rdb", fresh + "/dump.rdb");
    auto second = Agent(fresh, {"-redis-appendonly=false", "-redis-save="});
    ASSERT_TRUE(second->ready()) << second->proc().stderr_text();
    redisContext* s = Dial(second->port());
    EXPECT_EQ(Cmd(s, {"FCALL", "fa", "0", "y"}), "a:y");
    EXPECT_EQ(Cmd(s, {"FCALL_RO", "fb", "0"}), "2");
    redisFree(s);
  }
  {
    std::string dir = TempDir("persist-fn-aof");
    auto agent = Agent(dir, {"-redis-save=", "-redis-appendfsync", "always"});
    ASSERT_TRUE(agent->ready());
    redisContext* c = Dial(agent->port());
    EXPECT_EQ(Cmd(c, {"FUNCTION", "LOAD", lib_a}), "liba");
    EXPECT_EQ(Cmd(c, {"FUNCTION", "LOAD", lib_b}), "libb");
    EXPECT_EQ(Cmd(c, {"FUNCTION", "DELETE", "libb"}), "OK");
    redisFree(c);
    agent->Kill();
    agent->Start();
    ASSERT_TRUE(agent->ready()) << agent->proc().stderr_text();
    c = Dial(agent->port());
    EXPECT_EQ(Cmd(c, {"FCALL", "fa", "0", "z"}), "a:z");
    EXPECT_EQ(Cmd(c, {"FCALL", "fb", "0"}), "ERR Function not found");
    EXPECT_TRUE(Eventually([&] { return Cmd(c, {"BGREWRITEAOF"}).starts_with("Background append only file rewriting"); }));
    EXPECT_TRUE(Eventually([&] { return InfoField(c, "aof_rewrite_in_progress") == "0"; }));
    EXPECT_EQ(Cmd(c, {"FUNCTION", "LOAD", lib_b}), "libb");
    redisFree(c);
    agent->Kill();
    agent->Start();
    ASSERT_TRUE(agent->ready()) << agent->proc().stderr_text();
    c = Dial(agent->port());
    EXPECT_EQ(Cmd(c, {"FCALL", "fa", "0", "w"}), "a:w");
    EXPECT_EQ(Cmd(c, {"FCALL", "fb", "0"}), "2");
    redisFree(c);
  }
}

// The save rules start a BGSAVE by themselves; SHUTDOWN SAVE stops the
// agent after a last snapshot, NOSAVE without one; SIGTERM finishes the
// append-only file.
TEST(PersistSnapshots, SaveRulesShutdownAndSigterm) {
  std::string dir = TempDir("persist-rules");
  auto agent = Agent(dir, {"-redis-appendonly=false", "-redis-save", "1 2"});
  ASSERT_TRUE(agent->ready());
  redisContext* c = Dial(agent->port());
  EXPECT_EQ(ShowCmd(c, {"CONFIG", "GET", "save"}), "[\"save\", \"1 2\"]");
  Cmd(c, {"SET", "a", "1"});
  Cmd(c, {"SET", "b", "2"});
  EXPECT_TRUE(Eventually([&] { return fs::exists(dir + "/dump.rdb"); }, 5s));
  EXPECT_TRUE(agent->proc().WaitForStderr("2 changes in 1 seconds. Saving..."));
  EXPECT_TRUE(Eventually([&] { return InfoField(c, "rdb_changes_since_last_save") == "0"; }));
  Cmd(c, {"SET", "c", "3"});
  ASSERT_EQ(Cmd(c, {"CONFIG", "SET", "save", ""}), "OK");
  EXPECT_EQ(ShowCmd(c, {"CONFIG", "GET", "save"}), "[\"save\", \"\"]");
  EXPECT_EQ(Cmd(c, {"SHUTDOWN", "SAVE"}), "!conn");  // no reply: the connection closes
  redisFree(c);
  EXPECT_EQ(agent->proc().Wait(), 0);
  EXPECT_TRUE(agent->proc().WaitForStderr("Agent stopped"));
  agent->Start();
  ASSERT_TRUE(agent->ready());
  c = Dial(agent->port());
  EXPECT_EQ(Cmd(c, {"GET", "c"}), "3");
  Cmd(c, {"SET", "d", "4"});
  EXPECT_EQ(Cmd(c, {"SHUTDOWN", "NOSAVE"}), "!conn");
  redisFree(c);
  EXPECT_EQ(agent->proc().Wait(), 0);
  agent->Start();
  c = Dial(agent->port());
  EXPECT_EQ(Cmd(c, {"GET", "d"}), "nil");
  // With the append-only file on: SIGTERM, and the write is there.
  ASSERT_EQ(Cmd(c, {"CONFIG", "SET", "appendonly", "yes"}), "OK");
  EXPECT_EQ(ShowCmd(c, {"CONFIG", "GET", "appendonly"}), "[\"appendonly\", \"yes\"]");
  Cmd(c, {"SET", "e", "5"});
  redisFree(c);
  agent->proc().Kill(SIGTERM);
  EXPECT_EQ(agent->proc().Wait(), 0);
  std::string log = agent->proc().stderr_text();
  EXPECT_NE(log.find("Agent stopped"), std::string::npos);
  // -redis-appendonly=false would ignore the file: start this one with it on.
  auto on = Agent(dir, {"-redis-save="});
  ASSERT_TRUE(on->ready());
  c = Dial(on->port());
  EXPECT_EQ(Cmd(c, {"GET", "e"}), "5");
  EXPECT_EQ(Cmd(c, {"GET", "c"}), "3");
  redisFree(c);
}

// CONFIG GET and SET of the persistence settings, and INFO's section,
// beside redis-server's.
TEST(PersistConfig, ConfigAndInfoAsRedisServer) {
  std::string dir = TempDir("persist-config");
  auto agent = Agent(dir, {"-redis-save", "3600 1 300 100 60 10000"});
  RedisServerProcess peer({"--appendonly", "yes", "--save", "3600 1 300 100 60 10000"});
  ASSERT_TRUE(agent->ready() && peer.ready());
  redisContext* a = Dial(agent->port());
  redisContext* p = Dial(peer.port());
  const std::vector<std::vector<std::string>> same = {
      {"CONFIG", "GET", "appendonly"},
      {"CONFIG", "GET", "appendfsync"},
      {"CONFIG", "GET", "save"},
      {"CONFIG", "GET", "appendfilename"},
      {"CONFIG", "GET", "auto-aof-rewrite-percentage"},
      {"CONFIG", "GET", "auto-aof-rewrite-min-size"},
      {"CONFIG", "SET", "appendfsync", "always"},
      {"CONFIG", "GET", "appendfsync"},
      {"CONFIG", "SET", "appendfsync", "sometimes"},
      {"CONFIG", "SET", "save", "10"},
      {"CONFIG", "SET", "save", "100 10"},
      {"CONFIG", "GET", "save"},
      {"CONFIG", "SET", "dir", "/tmp"},
      {"CONFIG", "SET", "rdbcompression", "maybe"},
      {"LASTSAVE", "x"},
      {"BGSAVE", "NOW"},
  };
  for (const auto& cmd : same) EXPECT_EQ(ShowCmd(a, cmd), ShowCmd(p, cmd)) << cmd[1] << " " << cmd[2];
  for (const char* field : {"loading", "rdb_changes_since_last_save", "rdb_bgsave_in_progress",
                            "rdb_last_bgsave_status", "aof_enabled", "aof_rewrite_in_progress",
                            "aof_rewrite_scheduled", "aof_last_bgrewrite_status", "aof_last_write_status",
                            "rdb_last_bgsave_time_sec", "aof_rewrites"}) {
    EXPECT_NE(InfoField(a, field), "?") << field;
    EXPECT_EQ(InfoField(a, field), InfoField(p, field)) << field;
  }
  EXPECT_NE(InfoField(a, "rdb_last_save_time"), "?");
  redisFree(a);
  redisFree(p);
}

// A file system that fills: writes get MISCONF (redis-server's text, taken
// from redis-server on the same kind of disk), reads go on, and once
// there is room again writes work by themselves; nothing acknowledged is
// lost.
TEST(PersistDisk, FullDiskRefusesWritesAndRecovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string mnt = TempDir("persist-tmpfs");
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string m;
    ~Unmount() { ::umount2(m.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Most of the room goes to a file the test removes later.
  std::string filler = mnt + "/filler";
  WriteFile(filler, std::string(2 << 20, 'f'));
  std::string dir = mnt + "/redis";
  auto agent = Agent(dir, {"-redis-save="});
  ASSERT_TRUE(agent->ready()) << agent->proc().stderr_text();
  redisContext* c = Dial(agent->port());
  std::string value(64 * 1024, 'v');
  int acked = 0;
  std::string refusal;
  for (int i = 0; i < 200; i++) {
    std::string r = Cmd(c, {"SET", fmt::format("k{}", i), value});
    if (r != "OK") {
      refusal = r;
      break;
    }
    acked = i + 1;
  }
  ASSERT_GT(acked, 0);
  EXPECT_TRUE(refusal.starts_with("MISCONF Errors writing to the AOF file: No space left on device")) << refusal;
  EXPECT_EQ(InfoField(c, "aof_last_write_status"), "err");
  // Reads go on.
  EXPECT_EQ(Cmd(c, {"GET", "k0"}), value);
  EXPECT_EQ(Cmd(c, {"DBSIZE"}), std::to_string(acked));
  EXPECT_EQ(Cmd(c, {"PING"}), "PONG");
  // redis-server on a disk as full says the same.
  {
    std::string pmnt = TempDir("persist-tmpfs-peer");
    ASSERT_EQ(::mount("tmpfs", pmnt.c_str(), "tmpfs", 0, "size=4m"), 0);
    Unmount pu{pmnt};
    WriteFile(pmnt + "/filler", std::string(2 << 20, 'f'));
    RedisServerProcess peer({"--dir", pmnt, "--appendonly", "yes"});
    ASSERT_TRUE(peer.ready());
    redisContext* p = Dial(peer.port());
    std::string pr;
    for (int i = 0; i < 200 && !pr.starts_with("MISCONF"); i++) {
      pr = Cmd(p, {"SET", fmt::format("k{}", i), value});
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(refusal, pr);
    redisFree(p);
  }
  // Room again: what waited goes out, and writes are taken by themselves.
  fs::remove(filler);
  EXPECT_TRUE(Eventually([&] { return Cmd(c, {"SET", "again", "1"}) == "OK"; }));
  EXPECT_EQ(InfoField(c, "aof_last_write_status"), "ok");
  redisFree(c);
  // A clean stop (everysec's writer may be a millisecond behind a kill -9).
  agent->proc().Kill(SIGTERM);
  EXPECT_EQ(agent->proc().Wait(), 0);
  agent->Start();
  ASSERT_TRUE(agent->ready());
  c = Dial(agent->port());
  for (int i = 0; i < acked; i++) EXPECT_EQ(Cmd(c, {"STRLEN", fmt::format("k{}", i)}), "65536") << i;
  EXPECT_EQ(Cmd(c, {"GET", "again"}), "1");
  redisFree(c);
}

// With always, a push that the full disk cannot take holds both its own
// reply and that of the client it served (blocked in BLPOP) until the disk
// has room again; then both leave, and a restart shows the pop.
TEST(PersistDisk, FullDiskHoldsAPopServedByAnUnsyncedPush) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string mnt = TempDir("persist-tmpfs-pop");
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string m;
    ~Unmount() { ::umount2(m.c_str(), MNT_DETACH); }
  } unmount{mnt};
  std::string filler = mnt + "/filler";
  WriteFile(filler, std::string(2 << 20, 'f'));
  std::string dir = mnt + "/redis";
  auto agent = Agent(dir, {"-redis-save=", "-redis-appendfsync", "always"});
  ASSERT_TRUE(agent->ready()) << agent->proc().stderr_text();
  redisContext* q = Dial(agent->port());
  redisContext* p = Dial(agent->port());
  redisContext* r = Dial(agent->port());
  ASSERT_TRUE(q && p && r);
  // A reply that never comes fails the test instead of hanging it.
  for (redisContext* c : {q, p, r}) redisSetTimeout(c, timeval{10, 0});
  std::string value(3 << 20, 'v');  // more than the disk has room for
  std::atomic<bool> popped{false}, pushed{false};
  std::string pop_reply, push_reply;
  std::thread popper([&] {
    ReplyPtr rep = Command(q, {"BLPOP", "q", "0"});
    if (rep && rep->type == REDIS_REPLY_ARRAY && rep->elements == 2)
      pop_reply.assign(rep->element[1]->str, rep->element[1]->len);
    popped = true;
  });
  ASSERT_TRUE(Eventually([&] { return Cmd(r, {"CLIENT", "LIST"}).find("cmd=blpop") != std::string::npos; }));
  std::thread pusher([&] {
    push_reply = Cmd(p, {"RPUSH", "q", value});
    pushed = true;
  });
  ASSERT_TRUE(Eventually([&] { return InfoField(r, "aof_last_write_status") == "err"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(pushed.load()) << "the push was acknowledged before it was on disk";
  EXPECT_FALSE(popped.load()) << "the pop served by the push left before the push was on disk";
  // Reads go on meanwhile.
  EXPECT_EQ(Cmd(r, {"PING"}), "PONG");
  fs::remove(filler);
  EXPECT_TRUE(Eventually([&] { return popped && pushed; }));
  popper.join();
  pusher.join();
  EXPECT_EQ(push_reply, "1");
  EXPECT_EQ(pop_reply.size(), value.size());
  redisFree(q);
  redisFree(p);
  redisFree(r);
  agent->Kill();
  agent->Start();
  ASSERT_TRUE(agent->ready());
  redisContext* c = Dial(agent->port());
  EXPECT_EQ(Cmd(c, {"EXISTS", "q"}), "0");
  redisFree(c);
}

}  // namespace
}  // namespace vorn::testing
