// Streams kept on disk, end to end against redis-server: the same group
// commands (reads, a read served after blocking, NOACK, claims, automatic
// claims, acknowledgements) on both with appendonly yes, then both killed
// and started again: the pending entries, delivery counts, last ids and
// consumers come back the same; after a rewrite the base carries them and
// redis-server loads our append-only directory; snapshots go both ways.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>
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
  for (int i = 0; i < 200; i++) {
    redisContext* c = redisConnect("127.0.0.1", port);
    if (c && !c->err && Cmd(c, {"PING"}) == "PONG") return c;
    if (c) redisFree(c);
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// What a client sees of a stream, in parts: entries, XINFO STREAM (less
// the node counts, which belong to the encoding), each group's last id
// and entries read, its pending entries with their owners and delivery
// counts, its consumers. Idle times go apart, compared within a margin.
struct View {
  std::string entries, info, last_ids, pending, consumers;
  std::vector<int64_t> pending_idle;
  std::string all() const { return entries + info + last_ids + pending + consumers; }
};

View ViewOf(redisContext* c, const std::string& key) {
  View v;
  v.entries = ShowCmd(c, {"XRANGE", key, "-", "+"}) + "\n";
  ReplyPtr info = Command(c, {"XINFO", "STREAM", key});
  if (!info || info->type != REDIS_REPLY_ARRAY) return {"no stream " + key};
  for (size_t i = 0; i + 1 < info->elements; i += 2) {
    std::string f(info->element[i]->str, info->element[i]->len);
    if (!f.starts_with("radix-tree")) v.info += f + "=" + Show(info->element[i + 1]) + " ";
  }
  ReplyPtr groups = Command(c, {"XINFO", "GROUPS", key});
  for (size_t g = 0; g < groups->elements; g++) {
    redisReply* gr = groups->element[g];
    std::string name(gr->element[1]->str, gr->element[1]->len);
    v.last_ids += name + " last " + Show(gr->element[7]) + " read " + Show(gr->element[9]) + "\n";
    v.pending += name + " " + ShowCmd(c, {"XPENDING", key, name}) + "\n";
    ReplyPtr pel = Command(c, {"XPENDING", key, name, "-", "+", "1000"});
    for (size_t i = 0; i < pel->elements; i++) {
      redisReply* p = pel->element[i];
      v.pending += Show(p->element[0]) + " " + Show(p->element[1]) + " " + Show(p->element[3]) + "\n";
      v.pending_idle.push_back(p->element[2]->integer);
    }
    ReplyPtr consumers = Command(c, {"XINFO", "CONSUMERS", key, name});
    for (size_t i = 0; i < consumers->elements; i++)
      v.consumers += name + " " + Show(consumers->element[i]->element[1]) + " pending " +
                     Show(consumers->element[i]->element[3]) + "\n";
  }
  return v;
}

void ExpectIdleNear(const View& want, const View& got, const std::string& what) {
  ASSERT_EQ(got.pending_idle.size(), want.pending_idle.size()) << what;
  for (size_t i = 0; i < want.pending_idle.size(); i++)
    EXPECT_NEAR(got.pending_idle[i], want.pending_idle[i], 3000) << what << " entry " << i;
}

const std::vector<std::string> kKeys = {"jobs", "other"};

// The group commands, the same on both servers. hank reads all there is,
// so gina then blocks until the XADD after her.
void RunGroupCommands(int port) {
  redisContext* c = Dial(port);
  ASSERT_TRUE(c);
  const std::vector<std::vector<std::string>> before_block = {
      {"XADD", "jobs", "1-1", "task", "a", "n", "1"},
      {"XADD", "jobs", "1-2", "task", "b", "n", "2"},
      {"XADD", "jobs", "1-3", "task", "c"},
      {"XADD", "jobs", "1-4", "task", "d", "n", "4"},
      {"XADD", "jobs", "1-5", "task", "e", "n", "5"},
      {"XADD", "other", "1-1", "f", "v"},
      {"XGROUP", "CREATE", "jobs", "g", "0"},
      {"XGROUP", "CREATE", "jobs", "audit", "0"},
      {"XGROUP", "CREATE", "other", "g", "0"},
      {"XREADGROUP", "GROUP", "g", "alice", "COUNT", "2", "STREAMS", "jobs", ">"},
      {"XREADGROUP", "GROUP", "g", "bob", "COUNT", "1", "STREAMS", "jobs", "other", ">", ">"},
      {"XREADGROUP", "GROUP", "audit", "carol", "NOACK", "COUNT", "3", "STREAMS", "jobs", ">"},
      {"XREADGROUP", "GROUP", "g", "nobody", "STREAMS", "other", ">"},  // nothing: no consumer
      {"XDEL", "jobs", "1-2"},
      {"XCLAIM", "jobs", "g", "dave", "0", "1-1", "RETRYCOUNT", "7", "IDLE", "60000"},
      {"XAUTOCLAIM", "jobs", "g", "erin", "30000", "0"},
      {"XCLAIM", "jobs", "g", "frank", "0", "1-2", "JUSTID"},  // deleted: leaves alice's PEL
      {"XCLAIM", "jobs", "g", "zed", "0", "9-9"},              // nothing to claim
      {"XACK", "jobs", "g", "1-3"},
      {"XGROUP", "CREATECONSUMER", "jobs", "g", "idle-one"},
      {"XREADGROUP", "GROUP", "g", "hank", "STREAMS", "jobs", ">"},
  };
  for (const auto& cmd : before_block) {
    ReplyPtr r = Command(c, cmd);
    ASSERT_TRUE(r) << cmd[0];
    EXPECT_NE(r->type, REDIS_REPLY_ERROR) << fmt::format("{}: {}", fmt::join(cmd, " "), r->str);
  }
  std::string served;
  std::thread blocked([&] {
    redisContext* b = Dial(port);
    served = ShowCmd(b, {"XREADGROUP", "GROUP", "g", "gina", "BLOCK", "10000", "STREAMS", "jobs", ">"});
    redisFree(b);
  });
  // gina is blocked once the server counts her.
  for (int i = 0; i < 200 && Cmd(c, {"INFO", "clients"}).find("blocked_clients:1") == std::string::npos; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Cmd(c, {"XADD", "jobs", "2-0", "task", "z"}), "2-0");
  blocked.join();
  EXPECT_EQ(served, "[[\"jobs\", [[\"2-0\", [\"task\", \"z\"]]]]]");
  EXPECT_EQ(Cmd(c, {"XCLAIM", "jobs", "g", "hank", "0", "1-4", "JUSTID", "LASTID", "3-0"}), "");
  redisFree(c);
}

std::vector<std::string> AofArgs(const std::string& dir) {
  return {"--dir", dir, "--appendonly", "yes", "--appendfsync", "always"};
}

std::unique_ptr<AgentRedisProcess> Agent(const std::string& dir, std::vector<std::string> flags = {}) {
  flags.insert(flags.end(), {"-redis-socket", dir + ".sock", "-redis-save="});
  return std::make_unique<AgentRedisProcess>(flags, std::map<std::string, std::string>{{"REDIS_DIR", dir}});
}

TEST(PersistStreams, AppendOnlyReplayKeepsGroupsAsRedisServerDoes) {
  std::string ours_dir = TempDir("persist-streams-ours");
  std::string peer_dir = TempDir("persist-streams-peer");
  auto agent = Agent(ours_dir, {"-redis-appendfsync", "always"});
  ASSERT_TRUE(agent->ready());
  auto peer = std::make_unique<RedisServerProcess>(AofArgs(peer_dir));
  ASSERT_TRUE(peer->ready()) << peer->log();
  RunGroupCommands(agent->port());
  RunGroupCommands(peer->port());
  std::map<std::string, View> live;
  {
    redisContext* o = Dial(agent->port());
    redisContext* p = Dial(peer->port());
    for (const auto& k : kKeys) {
      live[k] = ViewOf(o, k);
      View theirs = ViewOf(p, k);
      EXPECT_EQ(live[k].all(), theirs.all()) << k;
      ExpectIdleNear(theirs, live[k], k);
    }
    redisFree(o);
    redisFree(p);
  }
  // The blocked read shows in the file as the claim it made.
  std::string incr;
  for (const auto& f : fs::directory_iterator(ours_dir + "/appendonlydir"))
    if (f.path().string().ends_with(".incr.aof")) incr += ReadFile(f.path().string());
  EXPECT_NE(incr.find("$4\r\ngina\r\n$1\r\n0\r\n$3\r\n2-0\r\n"), std::string::npos) << incr;
  EXPECT_EQ(incr.find("XREADGROUP"), std::string::npos);
  EXPECT_EQ(incr.find("XAUTOCLAIM"), std::string::npos);

  // kill -9 both, start both again on their files.
  agent->Kill();
  peer.reset();
  agent->Start();
  ASSERT_TRUE(agent->ready()) << agent->proc().stderr_text();
  peer = std::make_unique<RedisServerProcess>(AofArgs(peer_dir));
  ASSERT_TRUE(peer->ready()) << peer->log();
  redisContext* o = Dial(agent->port());
  redisContext* p = Dial(peer->port());
  ASSERT_TRUE(o && p);
  for (const auto& k : kKeys) {
    View ours = ViewOf(o, k);
    View theirs = ViewOf(p, k);
    EXPECT_EQ(ours.all(), theirs.all()) << k;
    ExpectIdleNear(theirs, ours, k);
    // Entries, pending entries with owners and delivery counts, and last
    // ids as before the kill.
    EXPECT_EQ(ours.entries, live[k].entries) << k;
    EXPECT_EQ(ours.pending, live[k].pending) << k;
    ExpectIdleNear(live[k], ours, k);
    for (const auto& group : {"g ", "audit "}) {
      auto at = live[k].last_ids.find(group);
      if (at == std::string::npos) continue;
      std::string line = live[k].last_ids.substr(at, live[k].last_ids.find(" read", at) - at);
      EXPECT_NE(ours.last_ids.find(line), std::string::npos) << k << ": " << line << " in " << ours.last_ids;
    }
  }
  EXPECT_NE(live["jobs"].pending.find("\"1-1\" \"erin\" :8\n"), std::string::npos) << live["jobs"].pending;
  EXPECT_NE(live["jobs"].last_ids.find("g last \"3-0\""), std::string::npos) << live["jobs"].last_ids;
  redisFree(p);

  // A rewrite puts the streams in the base's RDB part: they come back from
  // it, and redis-server loads our append-only directory the same.
  EXPECT_TRUE(Cmd(o, {"BGREWRITEAOF"}).starts_with("Background append only file rewriting"));
  for (int i = 0; i < 500 && Cmd(o, {"INFO", "persistence"}).find("aof_rewrite_in_progress:0") == std::string::npos; i++)
    std::this_thread::sleep_for(10ms);
  std::map<std::string, View> rewritten;
  for (const auto& k : kKeys) rewritten[k] = ViewOf(o, k);
  redisFree(o);
  std::string base = ReadFile(ours_dir + "/appendonlydir/appendonly.aof.2.base.rdb");
  EXPECT_TRUE(base.starts_with("REDIS0010")) << base.substr(0, 20);
  EXPECT_EQ(base.find("XADD"), std::string::npos);
  std::string copy = TempDir("persist-streams-copy");
  fs::copy(ours_dir + "/appendonlydir", copy + "/appendonlydir");
  agent->Kill();
  agent->Start();
  ASSERT_TRUE(agent->ready()) << agent->proc().stderr_text();
  RedisServerProcess reader(AofArgs(copy));
  ASSERT_TRUE(reader.ready()) << reader.log();
  o = Dial(agent->port());
  p = Dial(reader.port());
  ASSERT_TRUE(o && p);
  for (const auto& k : kKeys) {
    View ours = ViewOf(o, k);
    View theirs = ViewOf(p, k);
    EXPECT_EQ(ours.all(), rewritten[k].all()) << k;
    EXPECT_EQ(theirs.all(), rewritten[k].all()) << k;
    ExpectIdleNear(rewritten[k], ours, k);
    ExpectIdleNear(rewritten[k], theirs, k);
  }
  redisFree(o);
  redisFree(p);
}

// dump.rdb after the same group commands: ours is accepted by
// redis-check-rdb and loaded by redis-server, redis-server's by the agent,
// each showing what the writer held.
TEST(PersistStreams, SnapshotsOfGroupsBothWays) {
  std::string dir = TempDir("persist-streams-snap");
  auto agent = Agent(dir, {"-redis-appendonly=false"});
  ASSERT_TRUE(agent->ready());
  RunGroupCommands(agent->port());
  redisContext* o = Dial(agent->port());
  ASSERT_TRUE(o);
  std::map<std::string, View> ours;
  for (const auto& k : kKeys) ours[k] = ViewOf(o, k);
  EXPECT_EQ(Cmd(o, {"SAVE"}), "OK");
  redisFree(o);
  int status = -1;
  std::string check = RunShell("redis-check-rdb " + dir + "/dump.rdb 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  std::string copy = TempDir("persist-streams-snap-peer");
  fs::copy_file(dir + "/dump.rdb", copy + "/dump.rdb");
  {
    RedisServerProcess peer({"--dir", copy});
    ASSERT_TRUE(peer.ready()) << peer.log();
    redisContext* p = Dial(peer.port());
    ASSERT_TRUE(p);
    for (const auto& k : kKeys) {
      View theirs = ViewOf(p, k);
      EXPECT_EQ(theirs.all(), ours[k].all()) << k;
      ExpectIdleNear(ours[k], theirs, k);
    }
    redisFree(p);
  }

  RedisServerProcess writer;
  ASSERT_TRUE(writer.ready()) << writer.log();
  RunGroupCommands(writer.port());
  redisContext* p = Dial(writer.port());
  std::map<std::string, View> theirs;
  for (const auto& k : kKeys) theirs[k] = ViewOf(p, k);
  EXPECT_EQ(Cmd(p, {"SAVE"}), "OK");
  redisFree(p);
  std::string fresh = TempDir("persist-streams-snap-ours");
  fs::copy_file(writer.dir() + "/dump.rdb", fresh + "/dump.rdb");
  auto reader = Agent(fresh, {"-redis-appendonly=false"});
  ASSERT_TRUE(reader->ready()) << reader->proc().stderr_text();
  o = Dial(reader->port());
  ASSERT_TRUE(o);
  for (const auto& k : kKeys) {
    View loaded = ViewOf(o, k);
    EXPECT_EQ(loaded.all(), theirs[k].all()) << k;
    ExpectIdleNear(theirs[k], loaded, k);
  }
  redisFree(o);
}

// Sends a command without waiting for its reply.
void SendOnly(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
  int done = 0;
  while (!done && redisBufferWrite(c, &done) == REDIS_OK) {
  }
}

bool ReplyWithin(redisContext* c, int ms) {
  pollfd p{c->fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// With appendfsync always, a client served after blocking gets its reply
// only once what serving it changed is on disk: on a disk that is full
// when the XADD that serves it is written, neither the XADD's reply nor
// the served read's leaves until there is room again, and a kill -9 then
// keeps the claim.
TEST(PersistStreams, ServedBlockedReadWaitsForTheDiskUnderAlways) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string mnt = TempDir("persist-streams-tmpfs");
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string m;
    ~Unmount() { ::umount2(m.c_str(), MNT_DETACH); }
  } unmount{mnt};
  auto agent = Agent(mnt + "/redis", {"-redis-appendfsync", "always"});
  ASSERT_TRUE(agent->ready()) << agent->proc().stderr_text();
  redisContext* c = Dial(agent->port());
  ASSERT_EQ(Cmd(c, {"XGROUP", "CREATE", "jobs", "g", "$", "MKSTREAM"}), "OK");
  // The rest of the room goes to a file the test removes later.
  std::string filler = mnt + "/filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
  }
  // Two more connections, so on two connection loops: gina blocks, the
  // other serves her.
  redisContext* b = Dial(agent->port());
  redisContext* a = Dial(agent->port());
  ASSERT_TRUE(b && a);
  SendOnly(b, {"XREADGROUP", "GROUP", "g", "gina", "BLOCK", "0", "STREAMS", "jobs", ">"});
  for (int i = 0; i < 200 && Cmd(c, {"INFO", "clients"}).find("blocked_clients:1") == std::string::npos; i++)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(Cmd(c, {"INFO", "clients"}).find("blocked_clients:1"), std::string::npos);
  SendOnly(a, {"XADD", "jobs", "1-1", "task", std::string(8192, 't')});
  EXPECT_FALSE(ReplyWithin(b, 1000)) << "the served read's reply left before its claim was on disk";
  EXPECT_FALSE(ReplyWithin(a, 10));
  fs::remove(filler);
  void* raw = nullptr;
  ASSERT_EQ(redisGetReply(a, &raw), REDIS_OK);
  ReplyPtr added(static_cast<redisReply*>(raw));
  EXPECT_EQ(Show(added.get()), "\"1-1\"");
  ASSERT_EQ(redisGetReply(b, &raw), REDIS_OK);
  ReplyPtr served(static_cast<redisReply*>(raw));
  EXPECT_EQ(Show(served.get()).substr(0, 26), "[[\"jobs\", [[\"1-1\", [\"task\"");
  redisFree(a);
  redisFree(b);
  redisFree(c);
  agent->Kill();
  agent->Start();
  ASSERT_TRUE(agent->ready()) << agent->proc().stderr_text();
  c = Dial(agent->port());
  EXPECT_EQ(ShowCmd(c, {"XPENDING", "jobs", "g"}), "[:1, \"1-1\", \"1-1\", [[\"gina\", \"1\"]]]");
  redisFree(c);
}

// Approximate trims are recorded as the exact trims they became (LIMIT
// kept, as redis-server records them), so that redis-server, whose nodes
// hold other runs of entries, replays our file to the same stream, and so
// do we.
TEST(PersistStreams, ApproximateTrimsReplayExactly) {
  std::string dir = TempDir("persist-streams-trim");
  auto agent = Agent(dir, {"-redis-appendfsync", "always"});
  ASSERT_TRUE(agent->ready());
  redisContext* c = Dial(agent->port());
  ASSERT_TRUE(c);
  std::string value(500, 'x');  // a few entries to one of redis-server's nodes
  for (int i = 1; i <= 250; i++) Command(c, {"XADD", "t", fmt::format("{}-1", i), "f", value});
  EXPECT_EQ(Cmd(c, {"XTRIM", "t", "MAXLEN", "~", "10"}), "200");
  EXPECT_EQ(Cmd(c, {"XTRIM", "t", "MAXLEN", "~", "40"}), "0");  // nothing: not recorded
  for (int i = 251; i <= 400; i++) Command(c, {"XADD", "t", fmt::format("{}-1", i), "f", value});
  EXPECT_EQ(Cmd(c, {"XADD", "t", "MINID", "~", "320", "LIMIT", "100", "401-1", "f", "v"}), "401-1");
  EXPECT_EQ(Cmd(c, {"XADD", "t", "MAXLEN", "~", "5", "402-1", "f", "v"}), "402-1");  // trims nothing
  View live = ViewOf(c, "t");
  redisFree(c);
  std::string incr;
  for (const auto& f : fs::directory_iterator(dir + "/appendonlydir"))
    if (f.path().string().ends_with(".incr.aof")) incr += ReadFile(f.path().string());
  EXPECT_NE(incr.find("$5\r\nXTRIM\r\n$1\r\nt\r\n$6\r\nMAXLEN\r\n$1\r\n=\r\n$2\r\n50\r\n"), std::string::npos);
  EXPECT_EQ(incr.find("$1\r\n~\r\n"), std::string::npos);
  EXPECT_NE(incr.find("MINID\r\n$1\r\n=\r\n"), std::string::npos);
  EXPECT_NE(incr.find("LIMIT\r\n$3\r\n100\r\n$5\r\n401-1"), std::string::npos);

  agent->Kill();
  std::string copy = TempDir("persist-streams-trim-peer");
  fs::copy(dir + "/appendonlydir", copy + "/appendonlydir");
  agent->Start();
  ASSERT_TRUE(agent->ready()) << agent->proc().stderr_text();
  RedisServerProcess peer(AofArgs(copy));
  ASSERT_TRUE(peer.ready()) << peer.log();
  redisContext* o = Dial(agent->port());
  redisContext* p = Dial(peer.port());
  ASSERT_TRUE(o && p);
  EXPECT_EQ(ViewOf(o, "t").all(), live.all());
  EXPECT_EQ(ViewOf(p, "t").all(), live.all());
  redisFree(o);
  redisFree(p);
}

}  // namespace
}  // namespace vorn::testing
