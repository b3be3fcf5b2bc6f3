// The append-only file in-process: what it records for each kind of write,
// its replay, a torn tail cut at every offset of the last command, damage
// before the end refused with its offset, and a rewrite that keeps
// everything.
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/server.h"
#include "pkg/testing/files.h"
#include "pkg/testing/hiredis.h"
#include "pkg/testing/process.h"

namespace vorn::redisserver {
namespace {

namespace fs = std::filesystem;
using testing::Cmd;

// Owns one running server and the client connected to it. The destructor calls Close, so leaving a
// scope shuts the server down and a later Start can open the same directory. Close can be called
// twice, as it clears both members once they are released.
struct Open {
  std::shared_ptr<Server> server;
  redisContext* c = nullptr;
  std::string socket;
  ~Open() { Close(); }
  void Close() {
    // The client goes first, while the server it talks to is still up.
    if (c) redisFree(c);
    c = nullptr;
    if (server) server->Stop();
    server.reset();
  }
};

// The socket path is derived from dir, so each data directory gets its own socket and a restart on
// the same directory uses the same path again.
ServerConfig Config(const std::string& dir, const std::string& fsync = "always") {
  ServerConfig cfg;
  cfg.Dir = dir;
  cfg.AppendOnly = true;
  cfg.AppendFsync = fsync;
  cfg.UnixSocketPath = dir + ".sock";
  return cfg;
}

// Opens a server on dir and a client on its socket; the result's error
// when it does not start.
Result<std::unique_ptr<Open>> Start(const ServerConfig& cfg) {
  auto s = StartServer(cfg);
  if (!s) return std::unexpected(s.error());
  auto o = std::make_unique<Open>();
  o->server = *s;
  o->socket = cfg.UnixSocketPath;
  // Tries to connect up to 100 times, 10 ms apart, so for about a second. hiredis can return a
  // context that carries an error, and that one has to be freed before the next try. If no try
  // connects, the result still holds the server, with c left null.
  for (int i = 0; i < 100 && !o->c; i++) {
    redisContext* c = redisConnectUnix(o->socket.c_str());
    if (c && !c->err) o->c = c;
    else {
      if (c) redisFree(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return o;
}

// Takes the file name from the last "file " entry of the manifest, which has to be the incremental
// file. With "file x.aof seq 1" as that entry, at + 5 points at the x and the name runs up to the
// next space, giving "x.aof".
std::string IncrPath(const std::string& dir) {
  std::string manifest = testing::ReadFile(dir + "/appendonlydir/appendonly.aof.manifest");
  auto at = manifest.rfind("file ");
  auto name = manifest.substr(at + 5, manifest.find(' ', at + 5) - at - 5);
  return dir + "/appendonlydir/" + name;
}

TEST(Aof, RecordsWritesAsExecutedAndReplaysThem) {
  std::string dir = testing::TempDir("aof-record");
  // Declared outside the block because the member SPOP picks is random and is checked again after
  // the restart.
  std::string popped;
  {
    auto o = Start(Config(dir));
    ASSERT_TRUE(o.has_value()) << o.error().text();
    redisContext* c = (*o)->c;
    ASSERT_TRUE(c);
    EXPECT_EQ(Cmd(c, {"SET", "s", "v", "EX", "1000"}), "OK");
    EXPECT_EQ(Cmd(c, {"SETEX", "s2", "500", "w"}), "OK");
    EXPECT_EQ(Cmd(c, {"SET", "nx", "1", "NX"}), "OK");
    EXPECT_EQ(Cmd(c, {"SET", "nx", "2", "NX"}), "nil");  // nothing changed: not logged
    EXPECT_EQ(Cmd(c, {"RPUSH", "l", "a", "b", "c"}), "3");
    EXPECT_EQ(Cmd(c, {"BLPOP", "l", "0"}), "");          // popped at once: logged as LPOP
    // BLPOP has taken a, so b is the left end of l. It moves to l2 and leaves only c, which is
    // what the replay has to show.
    EXPECT_EQ(Cmd(c, {"BLMOVE", "l", "l2", "LEFT", "RIGHT", "0"}), "b");
    EXPECT_EQ(Cmd(c, {"EXPIRE", "l2", "100"}), "1");
    // A negative time puts the deadline in the past: the reply is still 1, but the key is deleted.
    EXPECT_EQ(Cmd(c, {"PEXPIRE", "nx", "-1"}), "1");     // gone: logged as DEL
    EXPECT_EQ(Cmd(c, {"HSET", "h", "f", "1"}), "1");
    EXPECT_EQ(Cmd(c, {"MULTI"}), "OK");
    EXPECT_EQ(Cmd(c, {"INCR", "n"}), "QUEUED");
    // The field held 1, so EXEC leaves 6. DUMP runs after that, so hr is restored with 6 as well.
    EXPECT_EQ(Cmd(c, {"HINCRBY", "h", "f", "5"}), "QUEUED");
    Cmd(c, {"EXEC"});
    EXPECT_EQ(Cmd(c, {"GET", "s"}), "v");  // reads: not logged
    // RESTORE with a relative TTL is logged with the instant it became;
    // one already past that replaced a key, as the DEL it was.
    testing::ReplyPtr dumped = testing::Command(c, {"DUMP", "h"});
    ASSERT_TRUE(dumped && dumped->type == REDIS_REPLY_STRING);
    // Built from pointer and length because a DUMP payload is binary and may contain zero bytes.
    std::string payload(dumped->str, dumped->len);
    EXPECT_EQ(Cmd(c, {"RESTORE", "hr", "100000", payload}), "OK");
    EXPECT_EQ(Cmd(c, {"SET", "old", "x"}), "OK");
    // With ABSTTL the 1 is an instant, one millisecond after the Unix epoch, so the restored key
    // has already expired and REPLACE only removes the old value.
    EXPECT_EQ(Cmd(c, {"RESTORE", "old", "1", payload, "ABSTTL", "REPLACE"}), "OK");
    // Another database; a random pop logged as the member it took.
    EXPECT_EQ(Cmd(c, {"SELECT", "2"}), "OK");
    EXPECT_EQ(Cmd(c, {"SADD", "set", "a", "b", "c"}), "3");
    popped = Cmd(c, {"SPOP", "set"});
    EXPECT_EQ(Cmd(c, {"SELECT", "0"}), "OK");
    // The log is read while the server is still running, so each write has to be in the file by
    // the time its reply arrives.
    std::string log = testing::ReadFile(IncrPath(dir));
    // One search covers both relative forms, since SET's EX option and the command name SETEX both
    // end in these bytes.
    EXPECT_EQ(log.find("EX\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("PXAT"), std::string::npos);
    EXPECT_EQ(log.find("BLPOP"), std::string::npos);
    EXPECT_NE(log.find("$4\r\nLPOP\r\n$1\r\nl\r\n"), std::string::npos);
    EXPECT_NE(log.find("$5\r\nLMOVE\r\n$1\r\nl\r\n$2\r\nl2\r\n$4\r\nLEFT\r\n$5\r\nRIGHT\r\n"), std::string::npos);
    EXPECT_NE(log.find("PEXPIREAT\r\n$2\r\nl2"), std::string::npos);
    EXPECT_NE(log.find("$3\r\nDEL\r\n$2\r\nnx"), std::string::npos);
    // The pattern spans two commands: the two-element INCR has to follow MULTI directly, so the
    // transaction is logged as a unit.
    EXPECT_NE(log.find("$5\r\nMULTI\r\n*2\r\n$4\r\nINCR"), std::string::npos);
    EXPECT_NE(log.find("$4\r\nEXEC\r\n"), std::string::npos);
    EXPECT_EQ(log.find("$3\r\nGET"), std::string::npos);
    // SELECT 2 has to come right before the five-element SADD, or the replay would put the set in
    // database 0.
    EXPECT_NE(log.find("$6\r\nSELECT\r\n$1\r\n2\r\n*5\r\n$4\r\nSADD"), std::string::npos) << log;
    // The fixed $1 length works because each member of the set is a single letter.
    EXPECT_NE(log.find("$4\r\nSREM\r\n$3\r\nset\r\n$1\r\n" + popped), std::string::npos) << log;
    EXPECT_EQ(log.find("SPOP"), std::string::npos);
    EXPECT_EQ(log.find("$6\r\n100000\r\n"), std::string::npos) << log;
    // ABSTTL is the last argument of the RESTORE for hr, and the SET of old is the next command in
    // the log.
    EXPECT_NE(log.find("$6\r\nABSTTL\r\n*3\r\n$3\r\nSET\r\n$3\r\nold"), std::string::npos) << log;
    EXPECT_NE(log.find("$3\r\nDEL\r\n$3\r\nold\r\n"), std::string::npos) << log;
  }
  auto o = Start(Config(dir));
  ASSERT_TRUE(o.has_value()) << o.error().text();
  redisContext* c = (*o)->c;
  EXPECT_EQ(Cmd(c, {"GET", "s"}), "v");
  int64_t ttl = std::stoll(Cmd(c, {"TTL", "s"}));
  EXPECT_TRUE(ttl > 990 && ttl <= 1000) << ttl;
  EXPECT_EQ(Cmd(c, {"GET", "s2"}), "w");
  EXPECT_EQ(Cmd(c, {"EXISTS", "nx"}), "0");
  EXPECT_EQ(testing::ShowCmd(c, {"LRANGE", "l", "0", "-1"}), "[\"c\"]");
  EXPECT_EQ(testing::ShowCmd(c, {"LRANGE", "l2", "0", "-1"}), "[\"b\"]");
  EXPECT_EQ(Cmd(c, {"GET", "n"}), "1");
  EXPECT_EQ(Cmd(c, {"HGET", "h", "f"}), "6");
  EXPECT_EQ(Cmd(c, {"HGET", "hr", "f"}), "6");
  int64_t restored_ttl = std::stoll(Cmd(c, {"TTL", "hr"}));
  // 100000 ms is 100 seconds; the lower bound leaves ten seconds for the restart.
  EXPECT_TRUE(restored_ttl > 90 && restored_ttl <= 100) << restored_ttl;
  EXPECT_EQ(Cmd(c, {"EXISTS", "old"}), "0");
  EXPECT_EQ(Cmd(c, {"EXISTS", "set"}), "0");
  EXPECT_EQ(Cmd(c, {"SELECT", "2"}), "OK");
  EXPECT_EQ(Cmd(c, {"SCARD", "set"}), "2");
  EXPECT_EQ(Cmd(c, {"SISMEMBER", "set", popped}), "0");
}

// The last command cut at each of its offsets: the start cuts it off,
// logs it, and holds everything before it.
TEST(Aof, TornTailAtEveryOffsetOfTheLastCommand) {
  std::string dir = testing::TempDir("aof-torn");
  {
    auto o = Start(Config(dir));
    ASSERT_TRUE(o.has_value());
    Cmd((*o)->c, {"SET", "a", "1"});
    Cmd((*o)->c, {"RPUSH", "l", "x"});
    Cmd((*o)->c, {"SET", "last", "value-of-the-last-command"});
  }
  std::string incr = IncrPath(dir);
  std::string whole = testing::ReadFile(incr);
  std::string last = "*3\r\n$3\r\nSET\r\n$4\r\nlast\r\n$25\r\nvalue-of-the-last-command\r\n";
  ASSERT_TRUE(whole.ends_with(last)) << whole;
  // The last command is 55 bytes long, so the loop makes 55 cuts. The first removes the command
  // entirely and the last removes only its final newline.
  size_t start = whole.size() - last.size();
  for (size_t cut = start; cut < whole.size(); cut++) {
    // Each cut works on a fresh copy, because a start on a torn file changes that file.
    std::string copy = testing::TempDir("aof-torn-copy");
    fs::copy(dir, copy, fs::copy_options::recursive);
    // Swaps the directory prefix and keeps the rest of the path, so it names the same incremental
    // file inside the copy.
    std::string copy_incr = copy + incr.substr(dir.size());
    ASSERT_EQ(::truncate(copy_incr.c_str(), static_cast<off_t>(cut)), 0);
    auto o = Start(Config(copy));
    ASSERT_TRUE(o.has_value()) << cut << ": " << o.error().text();
    EXPECT_EQ(Cmd((*o)->c, {"GET", "a"}), "1") << cut;
    EXPECT_EQ(Cmd((*o)->c, {"LLEN", "l"}), "1") << cut;
    EXPECT_EQ(Cmd((*o)->c, {"EXISTS", "last"}), "0") << cut;
    // The cut part is gone from the file, and what comes next follows the
    // whole commands.
    EXPECT_EQ(Cmd((*o)->c, {"SET", "after", "1"}), "OK");
    (*o)->Close();
    EXPECT_TRUE(testing::ReadFile(copy_incr).starts_with(whole.substr(0, start))) << cut;
    // A second start shows that the command appended after the cut can be parsed; leftover bytes
    // of the torn one would have run into it.
    auto again = Start(Config(copy));
    ASSERT_TRUE(again.has_value()) << cut;
    EXPECT_EQ(Cmd((*again)->c, {"GET", "after"}), "1") << cut;
    fs::remove_all(copy);
  }
}

TEST(Aof, DamageBeforeTheEndStopsTheStartWithTheOffset) {
  std::string dir = testing::TempDir("aof-damage");
  {
    auto o = Start(Config(dir));
    ASSERT_TRUE(o.has_value());
    for (int i = 0; i < 5; i++) Cmd((*o)->c, {"SET", "k" + std::to_string(i), "v"});
  }
  std::string incr = IncrPath(dir);
  std::string data = testing::ReadFile(incr);
  // Searching from 1 passes over a command at offset 0. Several whole commands still follow the
  // one found, so the damage can't be taken for a torn tail.
  size_t second = data.find("*3", 1);
  data[second] = '?';
  testing::WriteFile(incr, data);
  auto o = Start(Config(dir));
  ASSERT_FALSE(o.has_value());
  EXPECT_NE(o.error().text().find("at offset " + std::to_string(second)), std::string::npos) << o.error().text();
  EXPECT_NE(o.error().text().find("redis-check-aof"), std::string::npos) << o.error().text();
}

// BGREWRITEAOF while clients write: the new base and the incremental file
// begun at the fork hold every write, and the old files are gone.
TEST(Aof, RewriteUnderWritesKeepsEverything) {
  std::string dir = testing::TempDir("aof-rewrite");
  constexpr int kWriters = 4, kEach = 3000;
  {
    auto o = Start(Config(dir, "everysec"));
    ASSERT_TRUE(o.has_value());
    std::string sock = (*o)->socket;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      // w is captured by value because the loop goes on changing it while the threads run. Each
      // writer opens its own connection, since a redisContext can't be shared between threads
      // without locking.
      writers.emplace_back([&, w] {
        redisContext* c = redisConnectUnix(sock.c_str());
        for (int i = 0; i < kEach; i++) {
          Cmd(c, {"SET", fmt::format("w{}:{}", w, i), std::to_string(i)});
          Cmd(c, {"RPUSH", fmt::format("list{}", w), std::to_string(i)});
        }
        redisFree(c);
      });
    }
    for (int r = 0; r < 3; r++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      std::string reply;
      // A rewrite asked for while another runs is answered with "already", so the request is
      // repeated for up to about two seconds.
      for (int tries = 0; tries < 200; tries++) {
        reply = Cmd((*o)->c, {"BGREWRITEAOF"});
        if (reply.find("already") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // EXPECT rather than ASSERT: returning from the test before the joins would destroy running
      // threads and end the process.
      EXPECT_TRUE(reply.starts_with("Background append only file rewriting")) << reply;
    }
    for (auto& t : writers) t.join();
    // Waits up to about five seconds for the last rewrite, so the files counted below are the
    // final ones.
    for (int i = 0; i < 500; i++) {
      if (Cmd((*o)->c, {"INFO", "persistence"}).find("aof_rewrite_in_progress:0") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(Cmd((*o)->c, {"INFO", "persistence"}).find("aof_rewrites:3"), std::string::npos);
  }
  int files = 0;
  for (auto& e : fs::directory_iterator(dir + "/appendonlydir")) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 3);  // manifest, one base, one incremental file
  auto o = Start(Config(dir));
  ASSERT_TRUE(o.has_value());
  redisContext* c = (*o)->c;
  // 4 * 3000 string keys plus 4 lists make 12004 keys.
  EXPECT_EQ(Cmd(c, {"DBSIZE"}), std::to_string(kWriters * kEach + kWriters));
  for (int w = 0; w < kWriters; w++) {
    // The lists catch what the strings can't: a SET replayed twice changes nothing, but a repeated
    // RPUSH would make the list longer than 3000.
    EXPECT_EQ(Cmd(c, {"LLEN", fmt::format("list{}", w)}), std::to_string(kEach));
    EXPECT_EQ(Cmd(c, {"LINDEX", fmt::format("list{}", w), "-1"}), std::to_string(kEach - 1));
    EXPECT_EQ(Cmd(c, {"GET", fmt::format("w{}:{}", w, kEach - 1)}), std::to_string(kEach - 1));
  }
}

// Streams: XADD's chosen ids are logged as chosen, and a rewrite carries
// the entries, groups, consumers and pending entries over.
TEST(Aof, StreamsKeepTheirIdsAndGroupsThroughARewrite) {
  std::string dir = testing::TempDir("aof-stream");
  std::vector<std::string> ids;
  // Joins the entries, the pending summary and the first 60 characters of the group info into one
  // string, so states from different starts can be compared directly.
  auto show_stream = [](redisContext* c) {
    return testing::ShowCmd(c, {"XRANGE", "st", "-", "+"}) + testing::ShowCmd(c, {"XPENDING", "st", "g"}) +
           testing::ShowCmd(c, {"XINFO", "GROUPS", "st"}).substr(0, 60);
  };
  std::string before;
  // The first pass writes the stream and records its state. The second checks that state after a
  // replay of the log, then rewrites. The start after the loop loads the rewritten files.
  for (bool rewrite : {false, true}) {
    {
      auto o = Start(Config(dir));
      ASSERT_TRUE(o.has_value()) << o.error().text();
      redisContext* c = (*o)->c;
      if (!rewrite) {
        for (int i = 0; i < 3; i++) ids.push_back(Cmd(c, {"XADD", "st", "*", "n", std::to_string(i)}));
        EXPECT_EQ(Cmd(c, {"XGROUP", "CREATE", "st", "g", "0"}), "OK");
        // Delivers two of the three entries to alice without acknowledging them, so the group has
        // pending entries to carry over.
        testing::ShowCmd(c, {"XREADGROUP", "GROUP", "g", "alice", "COUNT", "2", "STREAMS", "st", ">"});
        std::string log = testing::ReadFile(IncrPath(dir));
        // A star as an argument of its own would make the replay choose new ids.
        EXPECT_EQ(log.find("$1\r\n*\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find(ids[0]), std::string::npos) << log;
        before = show_stream(c);
      } else {
        EXPECT_EQ(show_stream(c), before);
        EXPECT_TRUE(Cmd(c, {"BGREWRITEAOF"}).starts_with("Background append only file rewriting"));
        for (int i = 0; i < 300 && Cmd(c, {"INFO", "persistence"}).find("aof_rewrite_in_progress:1") != std::string::npos; i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  auto o = Start(Config(dir));
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(show_stream((*o)->c), before);
  // Makes sure the compared string holds real data, as equal error replies would pass the
  // comparisons too.
  EXPECT_NE(before.find(ids[2]), std::string::npos) << before;
  EXPECT_NE(before.find("alice"), std::string::npos) << before;
}

TEST(Persistence, SaveRulesParse) {
  struct Case {
    const char* text;
    bool ok;
    size_t rules;
  };
  // Rules come in pairs of numbers, so six numbers give three rules. Blank text is valid and gives
  // none, while a lone number, letters or a negative value are refused.
  for (const Case& k : {Case{"3600 1 300 100 60 10000", true, 3}, Case{"", true, 0}, Case{"  ", true, 0},
                        Case{"10", false, 0}, Case{"a b", false, 0}, Case{"-1 5", false, 0},
                        Case{"1 1", true, 1}}) {
    std::vector<SaveRule> rules;
    EXPECT_EQ(ParseSaveRules(k.text, &rules), k.ok) << k.text;
    // The rule count is compared only for text that parses; nothing is expected of the vector
    // after a refusal.
    if (k.ok) {
      EXPECT_EQ(rules.size(), k.rules) << k.text;
    }
  }
}

}  // namespace
}  // namespace vorn::redisserver
