// The Redis-compatible server end to end: the real agent on a free port,
// spoken to with hiredis, redis-cli and raw sockets.
#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/testing/process.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// Checks what a Redis client sees on the wire: reply text, pipelining, fair turns between clients,
// protocol errors, socket takeover, expiry and concurrent queue use. A test builds its own server
// process, so no keys pass from one test to the next. Replies compared as text go through ShowCmd
// on a hiredis context from Connect(), while exact bytes and connection closing go through
// RawExchange. OwnUnixSocket() replaces the running process, so call it before Connect() or before
// storing any key the test needs. The path /tmp/redis.sock is shared by the whole machine, which
// is why only the tests that need it ask for it.
class Agent {
 public:
  Agent() : port_(FreePort()), socket_(TempDir("redis-e2e") + "/redis.sock"),
            proc_(std::make_unique<Process>(Argv())) {
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor; a failed start is recorded and the test body still runs.
    EXPECT_TRUE(WaitForPort(port_));
  }
  int port() const { return port_; }
  Process& proc() { return *proc_; }

  // Restarts this agent on the default socket, /tmp/redis.sock. An agent
  // whose socket path a live server holds does not start, so while another
  // suite's agent has it, this one tries again.
  void OwnUnixSocket() {
    // An empty path makes Argv() leave out -redis-socket, so the process falls back to its
    // default.
    socket_.clear();
    for (int attempt = 0; attempt < 40; attempt++) {
      // The old process has to go first: assigning directly would start the new one while the old
      // one still held port_.
      proc_.reset();
      proc_ = std::make_unique<Process>(Argv());
      if (proc_->WaitForStderr("All servers started successfully")) return;
      // Only a clash over the socket is worth another try; a start that failed for some other
      // reason stops here with its stderr. ASSERT and FAIL return from this function alone, so the
      // calling test carries on after the recorded failure.
      ASSERT_NE(proc_->stderr_text().find("listen unix /tmp/redis.sock"), std::string::npos)
          << proc_->stderr_text();
      // 40 attempts with 250 ms between them give the other holder about 10 s to leave, plus the
      // time spent waiting on stderr.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    FAIL() << "could not get /tmp/redis.sock";
  }

  // The caller owns the context and must release it with redisFree. It is returned even when the
  // check fails: hiredis gives null when it cannot allocate, and otherwise a context with err set.
  redisContext* Connect() {
    redisContext* c = redisConnect("127.0.0.1", port_);
    EXPECT_TRUE(c && !c->err);
    return c;
  }

 private:
  std::vector<std::string> Argv() const {
    std::vector<std::string> argv = {BinaryPath("vornagent"), "-webdav=false", "-ui=false",
                                     "-jobs=false", "-redisport", std::to_string(port_)};
    if (!socket_.empty()) argv.insert(argv.end(), {"-redis-socket", socket_});
    return argv;
  }
  // Declaration order matters: Argv() reads port_ and socket_ while proc_ is being initialised, so
  // both must stay above it.
  int port_;
  std::string socket_;  // empty: the default path
  std::unique_ptr<Process> proc_;
};

// Sends raw bytes and reads until the server has been quiet for a moment or
// closed the connection; *closed tells which.
std::string RawExchange(int port, const std::string& bytes, bool* closed) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  // 300,000 microseconds: a silence of 300 ms counts as the end of the reply. A server that took
  // longer to answer would have its output cut short here.
  timeval tv{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  *closed = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero bytes means the peer closed in an orderly way. The timeout and other errors arrive as
    // -1 below and leave *closed false.
    if (n == 0) {
      *closed = true;
      break;
    }
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(RedisE2E, CommandTable) {
  Agent agent;
  redisContext* c = agent.Connect();
  // Each row runs in order on one connection.
  struct Step { std::vector<std::string> cmd; std::string want; };
  // Rows build on the keys left by earlier ones, so adding, removing or moving one can change
  // later answers. For example, k gets EX 10, and the TTL of 10 after each rejected SET shows that
  // a failed SET leaves value and expiry alone. On l, LPUSH a b c gives c b a and RPUSH adds d;
  // LPOP 2 takes c and b, RPOP takes d, and LLEN is 1.
  const Step steps[] = {
      {{"PING"}, "+PONG"},
      {{"ping", "hello"}, "\"hello\""},
      {{"GET"}, "-ERR wrong number of arguments for 'get' command"},
      {{"FOO"}, "-ERR unknown command 'FOO', with args beginning with: "},
      {{"nosuch", "a", "b"}, "-ERR unknown command 'nosuch', with args beginning with: 'a' 'b' "},
      {{"ECHO", "x"}, "\"x\""},
      {{"SET", "k", "v"}, "+OK"},
      {{"Get", "k"}, "\"v\""},
      {{"get", "k"}, "\"v\""},
      {{"TYPE", "k"}, "+string"},
      {{"TYPE", "nope"}, "+none"},
      {{"SET", "k", "v2", "EX", "abc"}, "-ERR value is not an integer or out of range"},
      {{"GET", "k"}, "\"v\""},
      {{"SET", "k", "v", "EX", "10"}, "+OK"},
      {{"TTL", "k"}, ":10"},
      {{"SET", "k", "v", "EX"}, "-ERR syntax error"},
      {{"TTL", "k"}, ":10"},
      {{"SET", "k", "v", "ex", "0"}, "-ERR invalid expire time in 'set' command"},
      {{"TTL", "k"}, ":10"},
      // Options beyond a lone EX are redis-server's (the compatibility
      // test compares them with it).
      {{"SET", "k", "v", "PX", "100000"}, "+OK"},
      {{"TTL", "k"}, ":100"},
      {{"SET", "k", "w", "NX"}, "nil"},
      {{"GET", "k"}, "\"v\""},
      // Past what nanoseconds hold: redis-server's answer, a time that
      // never comes.
      {{"SET", "k", "v", "EX", "99999999999999"}, "+OK"},
      {{"SET", "k", "v", "EX", "9223372036854775807"}, "-ERR invalid expire time in 'set' command"},
      {{"TTL", "missing"}, ":-2"},
      {{"EXPIRE", "k", "1.5"}, "-ERR value is not an integer or out of range"},
      {{"EXPIRE", "missing", "10"}, ":0"},
      {{"EXPIRE", "k", "0"}, ":1"},
      {{"EXISTS", "k"}, ":0"},
      {{"TTL", "k"}, ":-2"},
      {{"EXPIRE", "k", "100"}, ":0"},  // still in the map: back again
      {{"EXISTS", "k", "k"}, ":0"},
      {{"DEL", "k", "k"}, ":0"},
      {{"INCR", "n"}, ":1"},
      {{"GET", "n"}, "\"1\""},
      {{"SET", "n", "9223372036854775807"}, "+OK"},
      {{"INCR", "n"}, "-ERR increment or decrement would overflow"},
      {{"SET", "t", "abc"}, "+OK"},
      {{"INCR", "t"}, "-ERR value is not an integer or out of range"},
      {{"HSET", "h", "f"}, "-ERR wrong number of arguments for 'hset' command"},
      {{"HSET", "h", "f", "v", "g"}, "-ERR wrong number of arguments for 'hset' command"},
      {{"HSET", "h", "f", "v", "f", "w"}, ":1"},
      {{"HGET", "h", "f"}, "\"w\""},
      {{"INCR", "h"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"GET", "h"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"HSET", "h", "b", "2", "a", "1"}, ":2"},
      {{"HGETALL", "h"}, "[\"f\", \"w\", \"b\", \"2\", \"a\", \"1\"]"},
      {{"HLEN", "h"}, ":3"},
      {{"HDEL", "h", "a", "b", "f", "x"}, ":3"},
      {{"TYPE", "h"}, "+none"},
      {{"HGETALL", "h"}, "[]"},
      {{"HGET", "t", "f"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"HKEYS", "t"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"LPUSH", "l", "a", "b", "c"}, ":3"},
      {{"RPUSH", "l", "d"}, ":4"},
      {{"LRANGE", "l", "0", "-1"}, "[\"c\", \"b\", \"a\", \"d\"]"},
      {{"LRANGE", "l", "-2", "-1"}, "[\"a\", \"d\"]"},
      {{"LRANGE", "l", "x", "1"}, "-ERR value is not an integer or out of range"},
      {{"LPOP", "l", "2"}, "[\"c\", \"b\"]"},
      {{"RPOP", "l"}, "\"d\""},
      {{"LLEN", "l"}, ":1"},
      {{"LLEN", "h"}, ":0"},
      {{"LPOP", "t"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"GET", "l"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"LPUSH", "h", "x"}, ":1"},
      {{"TYPE", "h"}, "+list"},
      {{"FLUSHDB", "extra"}, "-ERR syntax error"},
      {{"FLUSHDB"}, "+OK"},
      {{"SCAN", "0"}, "[\"0\", []]"},
      {{"SCAN", "abc"}, "-ERR invalid cursor"},
      {{"SCAN", "-1"}, "[\"0\", []]"},
      {{"SCAN", "0", "COUNT", "x"}, "-ERR value is not an integer or out of range"},
      {{"SCAN", "0", "COUNT", "-1"}, "-ERR syntax error"},
      {{"HSCAN", "h"}, "-ERR wrong number of arguments for 'hscan' command"},
      {{"SET", "a/b", "1"}, "+OK"},
      {{"SET", "ab", "1"}, "+OK"},
      {{"SCAN", "0"}, "[\"0\", [\"a/b\", \"ab\"]]"},
      {{"SCAN", "0", "MATCH"}, "-ERR syntax error"},
      {{"SCAN", "0", "TYPE", "string"}, "[\"0\", [\"a/b\", \"ab\"]]"},
      {{"SCAN", "0", "MATCH", "*/*"}, "[\"0\", [\"a/b\"]]"},
      {{"SCAN", "0", "MATCH", "["}, "[\"0\", []]"},
      {{"SCAN", "0", "match", "a*", "count", "1"}, "[\"1\", [\"a/b\"]]"},
      {{"HSET", "hh", "b", "2", "a", "1"}, ":2"},
      {{"HSCAN", "hh", "0"}, "[\"0\", [\"b\", \"2\", \"a\", \"1\"]]"},
      {{"HSCAN", "ab", "0"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"KEYS", "["}, "[]"},
      {{"KEYS", "a?b"}, "[\"a/b\"]"},
  };
  for (const auto& s : steps) {
    std::string line;
    for (const auto& a : s.cmd) line += a + " ";
    // ShowCmd's text keeps reply types apart: + for a status, - for an error, : for an integer,
    // quotes for a bulk string, brackets for an array. EXPECT lets the remaining rows run, so one
    // wrong row may bring later failures with it.
    EXPECT_EQ(ShowCmd(c, s.cmd), s.want) << line;
  }
  redisFree(c);
}

TEST(RedisE2E, PipelinedRepliesLeaveTogether) {
  Agent agent;
  bool closed;
  // Array-form and inline requests are mixed in a single send, so the parser has to switch between
  // them inside one buffer. SET stores 1, the inline INCR makes it 2, and the inline get returns
  // that 2.
  std::string out = RawExchange(
      agent.port(),
      "*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n1\r\nINCR a\r\nget a\r\n*1\r\n$4\r\nPING\r\n*0\r\n"
      "*1\r\n$4\r\nPING\r\n", &closed);
  // "*0" is no request: it gets no reply, and the next one is answered.
  EXPECT_EQ(out, "+OK\r\n:2\r\n$1\r\n2\r\n+PONG\r\n+PONG\r\n");
  // Reading must have ended through the quiet timeout, which shows the empty request did not cost
  // the client its connection.
  EXPECT_FALSE(closed);
}

// A connection runs a bounded number of commands per turn of its loop, so
// two clients pipelining on one loop take turns instead of one running its
// whole pipeline first; what a turn leaves over runs in the next, in order,
// a transaction and a blocking pop included. The agent runs on one core, so
// it has one loop; DEBUG SLEEP holds that loop while both pipelines arrive.
TEST(RedisE2E, PipelinesOfTwoClientsTakeTurns) {
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  // Takes the first core this thread may use instead of assuming core 0, which a restricted
  // environment may not allow.
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  AgentRedisProcess agent;  // inherits the one core
  // Undone only after the agent has been started, and before the test goes on, so that the test
  // itself is not left on the server's core.
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(agent.ready());
  RawConn sleeper(agent.port()), a(agent.port()), b(agent.port());
  // The answered PINGs show both connections are already being served before the loop is put to
  // sleep.
  ASSERT_EQ(a({"PING"}), "+PONG");
  ASSERT_EQ(b({"PING"}), "+PONG");
  constexpr int kIncrs = 2000;
  sleeper.Send({"DEBUG", "SLEEP", "0.3"});
  // Gives the sleep time to begin; about 250 ms of it then remain for both pipelines to be
  // written.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < kIncrs; i++) a.Send({"INCR", "n"});
  a.Send({"MULTI"});
  for (int i = 0; i < 40; i++) a.Send({"INCR", "t"});
  a.Send({"EXEC"});
  // Timeout 0 waits without limit. The element comes from b's last command, so the GET after it
  // runs once both clients' increments are done, whether the BLPOP or the RPUSH is reached first.
  a.Send({"BLPOP", "q", "0"});
  a.Send({"GET", "n"});
  for (int i = 0; i < kIncrs; i++) b.Send({"INCR", "n"});
  b.Send({"RPUSH", "q", "x"});
  EXPECT_EQ(sleeper.Read(), "+OK");
  // Each client sees its counter values in increasing order; the two runs
  // overlap (a whole pipeline first would not).
  auto counts = [&](RawConn& c) {
    std::vector<long> v;
    for (int i = 0; i < kIncrs; i++) {
      std::string r = c.Read();
      // The lambda returns a value, so ASSERT cannot be used. A wrong reply ends the loop instead,
      // and the size checks below then stop the test.
      EXPECT_EQ(r[0], ':') << r;
      if (r[0] != ':') break;
      v.push_back(std::stol(r.substr(1)));
    }
    return v;
  };
  std::vector<long> va = counts(a), vb = counts(b);
  ASSERT_EQ(va.size(), size_t{kIncrs});
  ASSERT_EQ(vb.size(), size_t{kIncrs});
  EXPECT_TRUE(std::is_sorted(va.begin(), va.end()));
  EXPECT_TRUE(std::is_sorted(vb.begin(), vb.end()));
  // Two ranges overlap when each starts before the other ends. Had a run whole first, va would be
  // 1 to 2000 and vb 2001 to 4000, and the second check would fail on 2001 < 2000.
  EXPECT_LT(va.front(), vb.back()) << "a ran after the whole of b";
  EXPECT_LT(vb.front(), va.back()) << "b ran after the whole of a";
  EXPECT_EQ(a.Read(), "+OK");
  for (int i = 0; i < 40; i++) ASSERT_EQ(a.Read(), "+QUEUED");
  std::string exec = a.Read();
  // The transaction's own counter t must run from 1 to 40, showing that EXEC ran the whole queue
  // even when it was split from the commands before it.
  EXPECT_EQ(exec.substr(0, 4), "[:1,") << exec;
  EXPECT_NE(exec.find(":40]"), std::string::npos) << exec;
  EXPECT_EQ(b.Read(), ":1");  // RPUSH
  EXPECT_EQ(a.Read(), "[\"q\", \"x\"]");
  // 2 * 2000 = 4000: the GET behind the blocking pop sees every increment of both clients.
  EXPECT_EQ(a.Read(), "\"" + std::to_string(2 * kIncrs) + "\"");
}

TEST(RedisE2E, MalformedRequestsCloseTheConnection) {
  Agent agent;
  struct Case { std::string in; std::string want; };
  // The first row puts a good command ahead of the bad one, so the PING must still be answered
  // before the error. The last row is 70 KiB with no line end, which has to be refused without
  // waiting for one.
  const Case cases[] = {
      {"PING\r\n*1\r\n$x\r\n", "+PONG\r\n-ERR Protocol error: invalid bulk length\r\n"},
      {"*abc\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
      {"*2000000\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
      {"*1\r\n$999999999999\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
      {"*1\r\n:5\r\n", "-ERR Protocol error: expected '$', got ':'\r\n"},
      {"SET k \"abc\r\n", "-ERR Protocol error: unbalanced quotes in request\r\n"},
      {std::string(70 * 1024, 'x'), "-ERR Protocol error: too big inline request\r\n"},
  };
  for (const auto& c : cases) {
    bool closed;
    // Each case gets a new connection, so the close it causes cannot affect the next. The message
    // is cut to 30 characters because of the 70 KiB case.
    EXPECT_EQ(RawExchange(agent.port(), c.in, &closed), c.want) << c.in.substr(0, 30);
    EXPECT_TRUE(closed);
  }
  // The agent is still serving.
  redisContext* c = agent.Connect();
  EXPECT_EQ(ShowCmd(c, {"PING"}), "+PONG");
  redisFree(c);
}

TEST(RedisE2E, RedisCliOverTcpAndUnixSocket) {
  Agent agent;
  agent.OwnUnixSocket();
  std::string p = std::to_string(agent.port());
  int st;
  // Written over TCP and read over the Unix socket, then the reverse with q: both listeners must
  // serve the same keys.
  EXPECT_EQ(RunShell("redis-cli -p " + p + " set greeting 'hello world'", &st), "OK\n");
  EXPECT_EQ(RunShell("redis-cli -s /tmp/redis.sock get greeting", &st), "hello world\n");
  EXPECT_EQ(RunShell("redis-cli -s /tmp/redis.sock rpush q a b c", &st), "3\n");
  EXPECT_EQ(RunShell("redis-cli -p " + p + " lrange q 0 -1", &st), "a\nb\nc\n");
  EXPECT_EQ(RunShell("printf 'INCR c\\nINCR c\\nGET c\\n' | redis-cli -p " + p, &st), "1\n2\n2\n");
  std::string info = RunShell("redis-cli -p " + p + " info", &st);
  // The three keys are greeting, q and c, so a key added above changes this count.
  EXPECT_NE(info.find("db0:keys=3,expires=0,avg_ttl=0"), std::string::npos);
  EXPECT_NE(info.find("used_memory_human:"), std::string::npos);
}

TEST(RedisE2E, LeftoverSocketFileIsReplaced) {
  {
    // An agent that is killed leaves its socket file behind.
    Agent first;
    first.OwnUnixSocket();
  }
  // The test means nothing without the leftover file, so it stops here if the file is gone.
  ASSERT_TRUE(std::filesystem::exists("/tmp/redis.sock"));
  Agent agent;
  agent.OwnUnixSocket();
  EXPECT_TRUE(agent.proc().WaitForStderr(
      "Removed the leftover socket file /tmp/redis.sock (nothing listened on it)"));
  EXPECT_EQ(agent.proc().stderr_text().find("listen unix"), std::string::npos);
  redisContext* c = agent.Connect();
  // The agent's own port serves as a marker: reading it back through the socket proves that this
  // agent, not another suite's, is listening there.
  EXPECT_EQ(ShowCmd(c, {"SET", "where", std::to_string(agent.port())}), "+OK");
  redisFree(c);
  int st;
  EXPECT_EQ(RunShell("redis-cli -s /tmp/redis.sock get where", &st),
            std::to_string(agent.port()) + "\n");
}

TEST(RedisE2E, ExpiryWithTheClock) {
  Agent agent;
  redisContext* c = agent.Connect();
  EXPECT_EQ(ShowCmd(c, {"SET", "k", "v", "EX", "1"}), "+OK");
  // Nothing reads s after this, so its removal cannot be the result of a lookup, as it might be
  // for k.
  EXPECT_EQ(ShowCmd(c, {"SET", "s", "v", "EX", "1"}), "+OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(ShowCmd(c, {"GET", "k"}), "nil");
  EXPECT_EQ(ShowCmd(c, {"TTL", "k"}), ":-2");
  // The sweeper has removed s by now: INFO counts no key (an empty
  // database has no line).
  std::string info = ShowCmd(c, {"INFO"});
  // Checked first so that a missing db0 line cannot come from an error or an empty INFO reply.
  EXPECT_NE(info.find("# Keyspace"), std::string::npos) << info;
  EXPECT_EQ(info.find("db0:"), std::string::npos) << info;
  redisFree(c);
}

TEST(RedisE2E, ConcurrentPushAndPopLoseNothing) {
  Agent agent;
  constexpr int kProducers = 8, kConsumers = 8, kPerProducer = 2000;
  std::atomic<int> produced_done{0};
  // Each consumer appends only to its own got[k], and the vectors are read after the joins, so
  // they need no lock.
  std::vector<std::vector<std::string>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++)
    threads.emplace_back([&, p] {
      // A hiredis context must not be shared between threads without locking, so each thread opens
      // its own.
      redisContext* c = agent.Connect();
      for (int i = 0; i < kPerProducer; i++) {
        std::string v = std::to_string(p) + ":" + std::to_string(i);
        // Even values go to the tail and odd ones to the head, so both ends are contended. The
        // returned length depends on the other threads, so only the reply's type is checked.
        EXPECT_EQ(ShowCmd(c, {(i % 2) ? "LPUSH" : "RPUSH", "q", v}).substr(0, 1), ":");
      }
      // Counted after the last push was answered: once this reaches kProducers, the queue can only
      // shrink.
      produced_done++;
      redisFree(c);
    });
  for (int k = 0; k < kConsumers; k++)
    threads.emplace_back([&, k] {
      redisContext* c = agent.Connect();
      for (;;) {
        std::string r = ShowCmd(c, {(k % 2) ? "LPOP" : "RPOP", "q"});
        if (r == "nil") {
          // The nil may be older than the count: a pop finds nothing, the last producer pushes and
          // finishes, and only then is the count read. Leaving at once would strand that element,
          // whereas a nil received after the count is full is final.
          if (produced_done == kProducers) {
            // one more look: the queue may have been refilled meanwhile
            r = ShowCmd(c, {"LPOP", "q"});
            if (r == "nil") break;
          } else {
            continue;
          }
        }
        got[k].push_back(r);
      }
      redisFree(c);
    });
  for (auto& t : threads) t.join();
  std::multiset<std::string> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // 8 * 2000 = 16,000 elements. The total alone would miss one loss paired with one duplicate; the
  // values are distinct, so the set would then hold 15,999 and the next check fails.
  EXPECT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size()) << "an element was delivered twice";
}

}  // namespace
}  // namespace vorn::testing
