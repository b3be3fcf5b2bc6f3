// The agent's Redis-compatible server against Debian's redis-server: tables
// of command cases run on both, in order, each group on fresh connections
// after FLUSHDB, and every reply compared. Where the agent answers
// differently on purpose (the fixed replies of the original command set,
// values that differ between any two servers), the case says how.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

enum class Check {
  kSame,   // the agent answers exactly as redis-server
  kShape,  // same kinds of reply and array lengths; values may differ (ids, clocks)
  kPairs,   // the same name/value pairs, in any order (on its own connection)
  kSorted,  // the same elements, in any order (on its own connection)
  kOurs,   // the agent answers `ours` (redis-server's reply is shown on failure)
  kOnlyOurs,  // the agent answers `ours`; not sent to redis-server, whose answer
              // would change the connection (HELLO 3) or is beyond hiredis
};

struct Step {
  std::vector<std::string> cmd;
  Check check = Check::kSame;
  std::string ours = "";
};

struct Group {
  std::string name;
  std::vector<Step> steps;
};

// The kinds of a reply without its values: integers become :N, bulk
// strings "..." and simple strings +...; errors and nil stay as they are.
std::string Shape(const std::string& shown) {
  std::string out;
  for (size_t i = 0; i < shown.size();) {
    char c = shown[i];
    if (c == ':') {
      out += ":N";
      i++;
      while (i < shown.size() && shown[i] != ',' && shown[i] != ']') i++;
    } else if (c == '"') {
      out += "\"...\"";
      i = shown.find('"', i + 1) + 1;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

std::string Line(const std::vector<std::string>& cmd) {
  std::string s;
  for (const auto& a : cmd) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs each group on fresh connections to both servers after emptying both
// keyspaces (through a client that gives password first, when set).
void RunGroups(int agent_port, int redis_port, const std::vector<Group>& groups,
               const std::string& password = "") {
  for (const auto& g : groups) {
    SCOPED_TRACE(g.name);
    for (int port : {agent_port, redis_port}) {
      Conn admin(port);
      ASSERT_TRUE(admin.ok()) << port;
      if (!password.empty()) {
        ASSERT_EQ(admin({"AUTH", password}), "+OK");
      }
      ASSERT_EQ(admin({"FLUSHDB"}), "+OK");
    }
    RawConn a(agent_port), r(redis_port);
    Conn ah(agent_port), rh(redis_port);  // for replies compared unordered
    for (const auto& s : g.steps) {
      std::string ours, theirs;
      if (s.check == Check::kPairs || s.check == Check::kSorted) {
        ours = CmdSorted(ah.get(), s.cmd, s.check == Check::kPairs);
        theirs = CmdSorted(rh.get(), s.cmd, s.check == Check::kPairs);
      } else {
        ours = a(s.cmd);
        theirs = s.check == Check::kOnlyOurs ? "(not asked)" : r(s.cmd);
      }
      switch (s.check) {
        case Check::kSame:
        case Check::kPairs:
        case Check::kSorted: EXPECT_EQ(ours, theirs) << Line(s.cmd); break;
        case Check::kShape:
          EXPECT_EQ(Shape(ours), Shape(theirs))
              << Line(s.cmd) << "\n  ours:   " << ours << "\n  theirs: " << theirs;
          break;
        case Check::kOurs:
        case Check::kOnlyOurs:
          EXPECT_EQ(ours, s.ours) << Line(s.cmd) << "\n  redis-server: " << theirs;
          break;
      }
    }
  }
}

// ------------------------------------------------- connection commands ---

TEST(RedisCompat, ConnectionCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  const std::vector<Group> groups = {
      {"echo",
       {
           {{"ECHO", "hi"}},
           {{"echo", std::string("a\r\n\0b", 5)}},
           {{"ECHO"}},
           {{"ECHO", "a", "b"}},
       }},
      {"ping and unknown names keep their fixed replies",
       {
           {{"PING"}},
           {{"PING", "x"}, Check::kOurs, "+PONG"},
           {{"FOO", "a"}, Check::kOurs, "-ERR unknown command 'foo'"},
       }},
      {"select: database 0 only",
       {
           {{"SELECT", "0"}},
           {{"select", "1"}},
           {{"SELECT", "-1"}},
           {{"SELECT", "x"}},
           {{"SELECT", "0", "1"}},
           {{"SELECT"}},
       }},
      {"hello: RESP2 only",
       {
           {{"HELLO"}, Check::kShape},
           {{"HELLO", "2"}, Check::kShape},
           {{"HELLO", "3"}, Check::kOnlyOurs, "-NOPROTO unsupported protocol version"},
           {{"HELLO", "1"}},
           {{"HELLO", "4"}},
           {{"HELLO", "x"}},
           {{"HELLO", "2", "SETNAME", "lib1"}, Check::kShape},
           {{"CLIENT", "GETNAME"}},
           {{"HELLO", "2", "SETNAME", "a b"}},
           {{"HELLO", "2", "FOO"}},
           {{"HELLO", "2", "SETNAME"}},
           {{"HELLO", "2", "AUTH", "default"}},
           {{"HELLO", "2", "AUTH", "default", "anything"}, Check::kShape},
           {{"HELLO", "2", "AUTH", "bob", "pw"}},
       }},
      {"client",
       {
           {{"CLIENT", "GETNAME"}},
           {{"CLIENT", "SETNAME", "worker-1"}},
           {{"CLIENT", "GETNAME"}},
           {{"client", "setname", ""}},
           {{"CLIENT", "GETNAME"}},
           {{"CLIENT", "SETNAME", "a b"}},
           {{"CLIENT", "SETNAME", "a\nb"}},
           {{"CLIENT", "SETNAME", "a", "b"}},
           {{"CLIENT", "SETNAME"}},
           {{"CLIENT", "GETNAME", "x"}},
           {{"CLIENT", "ID"}, Check::kShape},
           {{"CLIENT", "ID", "x"}},
           {{"CLIENT"}},
           {{"CLIENT", "Foo"}},
           // SETINFO came after Debian's redis-server 7.0: the agent answers
           // as later redis-server versions do.
           {{"CLIENT", "SETINFO", "lib-name", "redis-py"}, Check::kOurs, "+OK"},
           {{"CLIENT", "SETINFO", "LIB-VER", "4.3.4"}, Check::kOurs, "+OK"},
           {{"CLIENT", "SETINFO", "lib-ver", "4 3"}, Check::kOurs,
            "-ERR lib-ver cannot contain spaces, newlines or special characters."},
           {{"CLIENT", "SETINFO", "color", "red"}, Check::kOurs,
            "-ERR Unrecognized option 'color'"},
           {{"CLIENT", "SETINFO", "lib-name"}, Check::kOurs,
            "-ERR wrong number of arguments for 'client|setinfo' command"},
       }},
      {"auth without a password",
       {
           {{"AUTH", "secret"}},
           {{"AUTH", "default", "secret"}},
           {{"AUTH", "bob", "secret"}},
           {{"AUTH"}},
           {{"AUTH", "a", "b", "c"}},
           {{"PING"}},
       }},
      {"command",
       {
           {{"COMMAND", "COUNT"}, Check::kShape},
           {{"COMMAND", "count", "x"}},
           {{"COMMAND", "DOCS"}, Check::kOnlyOurs, "[]"},
           {{"COMMAND", "DOCS", "get"}, Check::kOnlyOurs, "[]"},
           {{"COMMAND", "Nope"}},
       }},
      {"config",
       {
           {{"CONFIG", "GET", "save"}},
           {{"CONFIG", "GET", "appendonly"}},
           {{"config", "get", "DATABASES"}},
           {{"CONFIG", "GET", "save", "appendonly"}, Check::kPairs},
           {{"CONFIG", "GET", "maxmemory"}},
           {{"CONFIG", "GET", "no-such-setting"}},
           {{"CONFIG", "GET", "appendon*"}},
           {{"CONFIG", "GET"}},
           {{"CONFIG"}},
           {{"CONFIG", "SET", "no-such-setting", "1"}},
           {{"CONFIG", "SET", "x"}},
           {{"CONFIG", "Frob"}},
       }},
      {"time",
       {
           {{"TIME"}, Check::kShape},
           {{"TIME", "x"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);

  // The id of a connection is its own, and TIME is the wall clock.
  Conn a(agent.port()), b(agent.port());
  EXPECT_NE(a({"CLIENT", "ID"}), b({"CLIENT", "ID"}));
  auto* r = static_cast<redisReply*>(redisCommand(a.get(), "TIME"));
  ASSERT_TRUE(r && r->type == REDIS_REPLY_ARRAY && r->elements == 2);
  long long secs = std::atoll(r->element[0]->str), micros = std::atoll(r->element[1]->str);
  freeReplyObject(r);
  EXPECT_LE(std::llabs(secs - static_cast<long long>(::time(nullptr))), 2);
  EXPECT_GE(micros, 0);
  EXPECT_LT(micros, 1000000);
  // COMMAND COUNT counts what the server knows: more than the 26 it began with.
  auto* n = static_cast<redisReply*>(redisCommand(a.get(), "COMMAND COUNT"));
  ASSERT_TRUE(n && n->type == REDIS_REPLY_INTEGER);
  EXPECT_GT(n->integer, 26);
  freeReplyObject(n);
}

TEST(RedisCompat, QuitClosesAfterItsReply) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  for (int port : {agent.port(), redis.port()}) {
    Conn c(port);
    // QUIT in the middle of a pipeline: what came before is answered, what
    // comes after is not run.
    redisAppendCommand(c.get(), "SET q 1");
    redisAppendCommand(c.get(), "QUIT");
    redisAppendCommand(c.get(), "SET q 2");
    for (const char* want : {"+OK", "+OK"}) {
      void* reply = nullptr;
      ASSERT_EQ(redisGetReply(c.get(), &reply), REDIS_OK) << port;
      EXPECT_EQ(Show(static_cast<redisReply*>(reply)), want);
      freeReplyObject(reply);
    }
    void* reply = nullptr;
    EXPECT_EQ(redisGetReply(c.get(), &reply), REDIS_ERR) << "connection still open on " << port;
    Conn d(port);
    EXPECT_EQ(d({"GET", "q"}), "\"1\"") << port;
  }
}

// ---------------------------------------------------- with a password ---

TEST(RedisCompat, AuthWithAPassword) {
  AgentRedisProcess agent({}, {{"REDIS_PASSWORD", "s3cret pass"}});
  RedisServerPeer redis({"--requirepass", "s3cret pass"});
  ASSERT_TRUE(agent.ready() && redis.ready());
  const std::vector<Group> groups = {
      {"before AUTH nothing runs",
       {
           {{"PING"}},
           {{"GET", "k"}},
           {{"SET", "k", "v"}},
           {{"CLIENT", "ID"}},
           {{"SELECT", "0"}},
           {{"ECHO"}},
           {{"GET"}},
           {{"NOSUCH"}, Check::kOurs, "-ERR unknown command 'nosuch'"},
           {{"HELLO"}},
           {{"HELLO", "2"}},
           {{"HELLO", "3"}, Check::kOnlyOurs, "-NOPROTO unsupported protocol version"},
           {{"HELLO", "2", "SETNAME", "x"}},
           {{"AUTH", "wrong"}},
           {{"AUTH", "default", "wrong"}},
           {{"AUTH", "bob", "s3cret pass"}},
           {{"AUTH", "s3cret"}},
           {{"PING"}},
           {{"AUTH", "s3cret pass"}},
           {{"PING"}},
           {{"SET", "k", "v"}},
           {{"GET", "k"}},
           // A failed AUTH later does not undo the earlier one.
           {{"AUTH", "wrong"}},
           {{"GET", "k"}},
       }},
      {"AUTH with the user name",
       {
           {{"AUTH", "default", "s3cret pass"}},
           {{"GET", "k"}},
       }},
      {"HELLO AUTH",
       {
           {{"HELLO", "2", "AUTH", "default", "wrong"}},
           {{"PING"}},
           {{"HELLO", "2", "AUTH", "default", "s3cret pass", "SETNAME", "w1"}, Check::kShape},
           {{"CLIENT", "GETNAME"}},
           {{"GET", "k"}},
       }},
      {"QUIT needs no AUTH",
       {
           {{"QUIT"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups, "s3cret pass");
}

// The job manager's own client authenticates too: an agent with a password
// and its job manager on starts, and a queued job gets done.
TEST(RedisCompat, JobManagerAuthenticatesToTheAgent) {
  int port = FreePort();
  std::string dir = TempDir("jobs-with-password");
  Process agent({BinaryPath("vornagent"), "-webdav=false", "-ui=false", "-redisport",
                 std::to_string(port)},
                {{"REDIS_PASSWORD", "pw"}}, dir);
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully")) << agent.stderr_text();
  EXPECT_EQ(agent.stderr_text().find("pw"), std::string::npos) << "the password was logged";
  Conn c(port);
  EXPECT_EQ(c({"AUTH", "pw"}), "+OK");
  EXPECT_EQ(c({"SET", "vornjobs:t:7", R"({"jobid":7,"topic":"t"})"}), "+OK");
  EXPECT_EQ(c({"RPUSH", "vornqueue:t", "7"}), ":1");
  EXPECT_TRUE(agent.WaitForStderr("Job 7 deleted from Redis")) << agent.stderr_text();
}


// ------------------------------------------------------ data commands ---

using V = std::vector<std::string>;

TEST(RedisCompat, StringCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  const std::string kMax = "9223372036854775807", kMin = "-9223372036854775808";
  const std::vector<Group> groups = {
      {"SET options",
       {
           {{"SET", "k", "v"}},
           {{"SET", "k", "w", "NX"}},
           {{"SET", "k", "w", "XX"}},
           {{"GET", "k"}},
           {{"SET", "n", "v", "XX"}},
           {{"EXISTS", "n"}},
           {{"SET", "n", "v", "NX"}},
           {{"SET", "k", "v", "NX", "XX"}},
           {{"SET", "k", "v", "XX", "NX"}},
           {{"SET", "k", "x", "GET"}},
           {{"SET", "k", "y", "NX", "GET"}},
           {{"SET", "fresh", "y", "NX", "GET"}},
           {{"SET", "absent", "y", "XX", "GET"}},
           {{"GET", "absent"}},
           {{"SET", "k", "v", "EX", "100", "PX", "100"}},
           {{"SET", "k", "v", "EX", "100", "KEEPTTL"}},
           {{"SET", "k", "v", "KEEPTTL", "EX", "100"}},
           {{"SET", "k", "v", "PX", "0"}},
           {{"SET", "k", "v", "PX", "-5"}},
           {{"SET", "k", "v", "PX", "abc"}},
           {{"SET", "k", "v", "PX", "1.5"}},
           {{"SET", "k", "v", "PX"}},
           {{"SET", "k", "v", "EX", "10", "EX", "20"}},
           {{"SET", "k", "v", "EX", "9223372036854775"}},
           {{"SET", "k", "v", "EX", "9223372036854776"}},
           {{"SET", "k", "v", "FOO"}},
           {{"SET", "k", "v", "EX", "10", "FOO"}},
           {{"SET", "k", "v", "PX", "100000"}},
           {{"PERSIST", "k"}},
           {{"SET", "k", "v", "EX", "100"}},
           {{"SET", "k", "w", "KEEPTTL"}},
           {{"PERSIST", "k"}},
           {{"SET", "k", "w", "EX", "100"}},
           {{"SET", "k", "x"}},
           {{"PERSIST", "k"}},
           {{"SET", "past", "v", "EXAT", "1"}},
           {{"GET", "past"}},
           {{"SET", "past", "v", "PXAT", "1000"}},
           {{"EXISTS", "past"}},
           {{"SET", "future", "v", "EXAT", "99999999999"}},
           {{"GET", "future"}},
           {{"PERSIST", "future"}},
           {{"SET", "future", "v", "pxat", "99999999999999", "get"}},
           {{"RPUSH", "list", "a"}},
           {{"SET", "list", "v", "GET"}},
           // TYPE keeps its original bulk-string reply.
           {{"TYPE", "list"}, Check::kOurs, "\"list\""},
           {{"SET", "list", "v", "NX"}},
           {{"SET", "list", "v", "XX"}},
           {{"TYPE", "list"}, Check::kOurs, "\"string\""},
           // A lone EX keeps its original replies.
           {{"SET", "k", "v", "EX", "0"}, Check::kOurs, "+OK"},
           {{"SET", "k", "v", "EX", "abc"}, Check::kOurs, "-ERR invalid expire time"},
           {{"SET", "k", "v", "EX"}, Check::kOurs, "+OK"},
       }},
      {"counters",
       {
           {{"INCRBY", "n", "5"}},
           {{"INCRBY", "n", "-3"}},
           {{"DECR", "n"}},
           {{"DECRBY", "n", "10"}},
           {{"DECRBY", "n", "-10"}},
           {{"GET", "n"}},
           {{"INCRBY", "n", "x"}},
           {{"INCRBY", "n", "1.5"}},
           {{"INCRBY", "n", "+1"}},
           {{"INCRBY", "n", "01"}},
           {{"INCRBY", "n", ""}},
           {{"INCRBY", "n", "1", "2"}},
           {{"INCRBY", "n"}},
           {{"SET", "m", kMax}},
           {{"INCRBY", "m", "1"}},
           {{"DECRBY", "m", kMin}},
           {{"SET", "m", kMin}},
           {{"DECR", "m"}},
           {{"INCRBY", "m", kMax}},
           {{"SET", "s", "abc"}},
           {{"INCRBY", "s", "1"}},
           {{"DECR", "s"}},
           {{"SET", "s", " 1"}},
           {{"INCRBY", "s", "1"}},
           {{"SET", "s", "01"}},
           {{"INCRBY", "s", "1"}},
           {{"SET", "s", "-0"}},
           {{"INCRBY", "s", "1"}},
           {{"SET", "s", "99999999999999999999"}},
           {{"INCRBY", "s", "1"}},
           {{"RPUSH", "l", "a"}},
           {{"INCRBY", "l", "1"}},
           {{"DECR", "l"}},
           {{"INCRBYFLOAT", "l", "1"}},
           {{"SET", "t", "5", "PX", "100000"}},
           {{"INCRBY", "t", "1"}},
           {{"PERSIST", "t"}},
           // INCR keeps its original replies.
           {{"INCR", "l"}, Check::kOurs, "-ERR value is not an integer"},
       }},
      {"INCRBYFLOAT",
       {
           {{"INCRBYFLOAT", "f", "1.5"}},
           {{"INCRBYFLOAT", "f", "0.1"}},
           {{"INCRBYFLOAT", "f", "-1e3"}},
           {{"INCRBYFLOAT", "f", "abc"}},
           {{"INCRBYFLOAT", "f", ""}},
           {{"INCRBYFLOAT", "f", " 1"}},
           {{"INCRBYFLOAT", "f", "inf"}},
           {{"INCRBYFLOAT", "f", "nan"}},
           {{"GET", "f"}},
           {{"SET", "f", "3.0e3"}},
           {{"INCRBYFLOAT", "f", "1"}},
           {{"SET", "f", "10.50"}},
           {{"INCRBYFLOAT", "f", "0.1"}},
           {{"SET", "f", "5"}},
           {{"INCRBYFLOAT", "f", "-5"}},
           {{"SET", "f", "x"}},
           {{"INCRBYFLOAT", "f", "1"}},
           {{"INCRBYFLOAT", "g", "1e400"}},
           {{"INCRBYFLOAT", "h", "0.1"}},
           {{"INCRBYFLOAT", "h", "0.2"}},
       }},
      {"values",
       {
           {{"APPEND", "a", "x"}},
           {{"APPEND", "a", "yz"}},
           {{"GET", "a"}},
           {{"STRLEN", "a"}},
           {{"STRLEN", "nope"}},
           {{"RPUSH", "l", "a"}},
           {{"APPEND", "l", "x"}},
           {{"STRLEN", "l"}},
           {{"SET", "e", "v", "PX", "100000"}},
           {{"APPEND", "e", "w"}},
           {{"PERSIST", "e"}},
           {{"GETSET", "g", "1"}},
           {{"GETSET", "g", "2"}},
           {{"GETSET", "l", "x"}},
           {{"SET", "e", "v", "PX", "100000"}},
           {{"GETSET", "e", "w"}},
           {{"PERSIST", "e"}},
           {{"GETDEL", "g"}},
           {{"GETDEL", "g"}},
           {{"GETDEL", "l"}},
           {{"SETNX", "n1", "a"}},
           {{"SETNX", "n1", "b"}},
           {{"GET", "n1"}},
           {{"SETNX", "l", "b"}},
           {{"SETEX", "s1", "100", "v"}},
           {{"GET", "s1"}},
           {{"PERSIST", "s1"}},
           {{"SETEX", "s1", "0", "v"}},
           {{"SETEX", "s1", "-5", "v"}},
           {{"SETEX", "s1", "x", "v"}},
           {{"SETEX", "s1", "10"}},
           {{"SETEX", "s1", "9223372036854775807", "v"}},
           {{"PSETEX", "p1", "100000", "v"}},
           {{"PERSIST", "p1"}},
           {{"PSETEX", "p1", "0", "v"}},
           {{"PSETEX", "p1", "9223372036854775807", "v"}},
       }},
      {"several keys",
       {
           {{"MSET", "a", "1", "b", "2", "c", "3"}},
           {{"MGET", "a", "b", "c", "nope"}},
           {{"RPUSH", "l", "x"}},
           {{"MGET", "a", "l"}},
           {{"MSET", "a"}},
           {{"MSET", "a", "1", "b"}},
           {{"MSET", "a", "9", "a", "10"}},
           {{"GET", "a"}},
           {{"MSETNX", "a", "1", "z", "2"}},
           {{"EXISTS", "z"}},
           {{"MSETNX", "y", "1", "z", "2"}},
           {{"MGET", "y", "z"}},
           {{"MSETNX", "q"}},
           {{"MSET", "l", "now a string"}},
           {{"GET", "l"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

TEST(RedisCompat, KeyCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  const std::vector<Group> groups = {
      {"EXPIRE options",
       {
           {{"SET", "k", "v"}},
           {{"EXPIRE", "k", "100", "NX"}},
           {{"EXPIRE", "k", "200", "NX"}},
           {{"EXPIRE", "k", "50", "XX"}},
           {{"EXPIRE", "k", "100", "GT"}},
           {{"EXPIRE", "k", "10", "GT"}},
           {{"EXPIRE", "k", "10", "LT"}},
           {{"EXPIRE", "k", "100", "lt"}},
           {{"EXPIRE", "k", "10", "NX", "XX"}},
           {{"EXPIRE", "k", "10", "GT", "LT"}},
           {{"EXPIRE", "k", "10", "FOO"}},
           {{"EXPIRE", "k", "x", "NX"}},
           {{"EXPIRE", "k", "x", "FOO"}},
           {{"EXPIRE", "k", "9223372036854775807", "XX"}},
           {{"EXPIRE", "nope", "10", "NX"}},
           {{"SET", "p", "v"}},
           {{"EXPIRE", "p", "10", "XX"}},
           {{"EXPIRE", "p", "10", "GT"}},
           {{"EXPIRE", "p", "10", "LT"}},
           {{"PERSIST", "p"}},
           {{"EXPIRE", "p", "-1", "NX"}},
           {{"EXISTS", "p"}},
       }},
      {"PEXPIRE EXPIREAT PEXPIREAT PTTL PERSIST",
       {
           {{"SET", "k", "v"}},
           {{"PTTL", "k"}},
           {{"PTTL", "nope"}},
           {{"PEXPIRE", "k", "100000"}},
           {{"PTTL", "k"}, Check::kShape},
           {{"PERSIST", "k"}},
           {{"PERSIST", "k"}},
           {{"PERSIST", "nope"}},
           {{"PTTL", "k"}},
           {{"PEXPIRE", "k", "x"}},
           {{"PEXPIRE", "k", "100", "FOO"}},
           {{"PEXPIRE", "k", "-1"}},
           {{"EXISTS", "k"}},
           {{"SET", "k2", "v"}},
           {{"EXPIREAT", "k2", "1"}},
           {{"EXISTS", "k2"}},
           {{"SET", "k3", "v"}},
           {{"EXPIREAT", "k3", "99999999999"}},
           {{"TTL", "k3"}, Check::kShape},
           // Expirations up to the year 2262 keep their order (later ones
           // are all "never in practice").
           {{"EXPIREAT", "k3", "4102444800"}},
           {{"PEXPIREAT", "k3", "4102444800001", "GT"}},
           {{"PEXPIREAT", "k3", "4102444800000", "GT"}},
           {{"PEXPIREAT", "k3", "4102444700000", "LT"}},
           {{"PEXPIREAT", "k3", "x"}},
           {{"EXPIREAT", "k3", "9223372036854775807"}},
           {{"PEXPIREAT", "nope", "99999999999999"}},
       }},
      {"UNLINK RENAME RENAMENX",
       {
           {{"MSET", "a", "1", "b", "2"}},
           {{"UNLINK", "a", "b", "nope", "a"}},
           {{"SET", "r1", "v"}},
           {{"RENAME", "r1", "r2"}},
           {{"GET", "r2"}},
           {{"EXISTS", "r1"}},
           {{"RENAME", "nope", "x"}},
           {{"RENAME", "r2", "r2"}},
           {{"RPUSH", "rl", "a", "b"}},
           {{"RENAME", "rl", "r2"}},
           {{"LRANGE", "r2", "0", "-1"}},
           {{"TYPE", "r2"}, Check::kOurs, "\"list\""},
           {{"HSET", "rh", "f", "v"}},
           {{"RENAME", "rh", "rh2"}},
           {{"HGETALL", "rh2"}},
           {{"SET", "r3", "x", "PX", "100000"}},
           {{"RENAME", "r3", "r4"}},
           {{"PERSIST", "r4"}},
           {{"RENAME", "r4"}},
           {{"SET", "x", "1"}},
           {{"SET", "y", "2"}},
           {{"RENAMENX", "x", "y"}},
           {{"RENAMENX", "x", "z"}},
           {{"MGET", "x", "y", "z"}},
           {{"RENAMENX", "nope", "q"}},
           {{"RENAMENX", "z", "z"}},
       }},
      {"DBSIZE RANDOMKEY",
       {
           {{"DBSIZE"}},
           {{"RANDOMKEY"}},
           {{"SET", "only", "v"}},
           {{"RANDOMKEY"}},
           {{"DBSIZE"}},
           {{"MSET", "a", "1", "b", "2"}},
           {{"DBSIZE"}},
           {{"DBSIZE", "x"}},
           {{"RANDOMKEY", "x"}},
           {{"FLUSHDB"}},
           {{"DBSIZE"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

TEST(RedisCompat, ListCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  const std::vector<Group> groups = {
      {"LPOP and RPOP with a count",
       {
           {{"RPUSH", "c", "1", "2", "3", "4", "5", "6"}},
           {{"LPOP", "c", "2"}},
           {{"RPOP", "c", "2"}},
           {{"LPOP", "c", "0"}},
           {{"LPOP", "c", "-1"}},
           {{"LPOP", "c", "x"}},
           {{"LPOP", "c", "1", "2"}},
           {{"RPOP", "c", "10"}},
           {{"EXISTS", "c"}},
           {{"LPOP", "c", "2"}},
           {{"RPOP", "c", "0"}},
           {{"SET", "s", "v"}},
           {{"LPOP", "s", "1"}},
           {{"LPOP", "s"}, Check::kOurs, "nil"},
       }},
      {"LINDEX LSET LREM LTRIM LINSERT",
       {
           {{"RPUSH", "l", "a", "b", "c", "d", "e"}},
           {{"LINDEX", "l", "0"}},
           {{"LINDEX", "l", "-1"}},
           {{"LINDEX", "l", "10"}},
           {{"LINDEX", "l", "-10"}},
           {{"LINDEX", "l", "x"}},
           {{"LINDEX", "nope", "0"}},
           {{"LSET", "l", "1", "B"}},
           {{"LSET", "l", "-1", "E"}},
           {{"LSET", "l", "10", "x"}},
           {{"LSET", "nope", "0", "x"}},
           {{"LSET", "l", "x", "y"}},
           {{"LRANGE", "l", "0", "-1"}},
           {{"RPUSH", "r", "a", "b", "a", "c", "a", "b", "a"}},
           {{"LREM", "r", "2", "a"}},
           {{"LRANGE", "r", "0", "-1"}},
           {{"LREM", "r", "-1", "a"}},
           {{"LRANGE", "r", "0", "-1"}},
           {{"LREM", "r", "0", "b"}},
           {{"LREM", "r", "x", "a"}},
           {{"LREM", "nope", "1", "a"}},
           {{"LREM", "r", "0", "a"}},
           {{"LREM", "r", "0", "c"}},
           {{"EXISTS", "r"}},
           {{"RPUSH", "t", "1", "2", "3", "4", "5"}},
           {{"LTRIM", "t", "1", "-2"}},
           {{"LRANGE", "t", "0", "-1"}},
           {{"LTRIM", "t", "-100", "100"}},
           {{"LRANGE", "t", "0", "-1"}},
           {{"LTRIM", "t", "x", "1"}},
           {{"LTRIM", "t", "5", "10"}},
           {{"EXISTS", "t"}},
           {{"LTRIM", "nope", "0", "1"}},
           {{"RPUSH", "i", "a", "c"}},
           {{"LINSERT", "i", "BEFORE", "c", "b"}},
           {{"LINSERT", "i", "after", "c", "d"}},
           {{"LINSERT", "i", "AFTER", "zz", "q"}},
           {{"LINSERT", "nope", "BEFORE", "a", "b"}},
           {{"LINSERT", "i", "MIDDLE", "a", "b"}},
           {{"LRANGE", "i", "0", "-1"}},
           {{"LPUSHX", "nope", "a"}},
           {{"LPUSHX", "i", "y", "z"}},
           {{"RPUSHX", "i", "w"}},
           {{"LRANGE", "i", "0", "-1"}},
           {{"SET", "s", "v"}},
           {{"LINDEX", "s", "0"}},
           {{"LSET", "s", "0", "x"}},
           {{"LREM", "s", "0", "x"}},
           {{"LTRIM", "s", "0", "1"}},
           {{"LINSERT", "s", "BEFORE", "a", "b"}},
           {{"LPUSHX", "s", "a"}},
       }},
      {"LMOVE RPOPLPUSH",
       {
           {{"RPUSH", "src", "a", "b", "c"}},
           {{"LMOVE", "src", "dst", "LEFT", "RIGHT"}},
           {{"LMOVE", "src", "dst", "right", "left"}},
           {{"LRANGE", "src", "0", "-1"}},
           {{"LRANGE", "dst", "0", "-1"}},
           {{"RPUSH", "src", "x", "y"}},
           {{"LMOVE", "src", "src", "LEFT", "RIGHT"}},
           {{"LRANGE", "src", "0", "-1"}},
           {{"LMOVE", "nope", "dst", "LEFT", "LEFT"}},
           {{"LMOVE", "src", "dst", "UP", "LEFT"}},
           {{"LMOVE", "src", "dst", "LEFT"}},
           {{"SET", "str", "v"}},
           {{"LMOVE", "src", "str", "LEFT", "LEFT"}},
           {{"LMOVE", "str", "dst", "LEFT", "LEFT"}},
           {{"LMOVE", "nope", "str", "LEFT", "LEFT"}},
           {{"LRANGE", "src", "0", "-1"}},
           {{"RPOPLPUSH", "src", "dst"}},
           {{"RPOPLPUSH", "src", "dst"}},
           {{"RPOPLPUSH", "src", "dst"}},
           {{"RPOPLPUSH", "src", "dst"}},
           {{"EXISTS", "src"}},
           {{"LRANGE", "dst", "0", "-1"}},
           {{"RPOPLPUSH", "dst", "str"}},
           {{"RPUSH", "one", "z"}},
           {{"RPOPLPUSH", "one", "one"}},
           {{"LRANGE", "one", "0", "-1"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

TEST(RedisCompat, HashCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  const std::vector<Group> groups = {
      {"hashes",
       {
           {{"HMSET", "h", "a", "1", "b", "2"}},
           {{"HMGET", "h", "a", "b", "nope"}},
           {{"HMGET", "nope", "a"}},
           {{"HMSET", "h", "a"}},
           {{"HMSET", "h", "a", "1", "b"}},
           {{"SET", "str", "v"}},
           {{"HMSET", "str", "a", "1"}},
           {{"HMGET", "str", "a"}},
           {{"HSETNX", "h", "a", "9"}},
           {{"HSETNX", "h", "c", "3"}},
           {{"HSETNX", "new", "c", "3"}},
           {{"HSETNX", "str", "a", "1"}},
           {{"HGET", "h", "c"}},
           {{"HINCRBY", "h", "n", "5"}},
           {{"HINCRBY", "h", "n", "-10"}},
           {{"HINCRBY", "h", "a", "x"}},
           {{"HSET", "h", "s", "abc"}},
           {{"HINCRBY", "h", "s", "1"}},
           {{"HSET", "h", "big", "9223372036854775807"}},
           {{"HINCRBY", "h", "big", "1"}},
           {{"HINCRBY", "str", "f", "1"}},
           {{"HINCRBY", "fresh", "f", "7"}},
           {{"HINCRBYFLOAT", "h", "f", "1.5"}},
           {{"HINCRBYFLOAT", "h", "f", "0.25"}},
           {{"HINCRBYFLOAT", "h", "f", "x"}},
           {{"HINCRBYFLOAT", "h", "s", "1"}},
           {{"HINCRBYFLOAT", "h", "n", "1e3"}},
           {{"HINCRBYFLOAT", "str", "f", "1"}},
           {{"HSTRLEN", "h", "s"}},
           {{"HSTRLEN", "h", "nope"}},
           {{"HSTRLEN", "nope", "a"}},
           {{"HSTRLEN", "str", "a"}},
           {{"HEXISTS", "h", "a"}},
           {{"HEXISTS", "h", "zz"}},
           {{"HEXISTS", "nope", "a"}},
           {{"HEXISTS", "str", "a"}},
           {{"HVALS", "h"}, Check::kSorted},
           {{"HVALS", "nope"}},
           {{"HVALS", "str"}},
           {{"HGETALL", "h"}, Check::kPairs},
           {{"HLEN", "h"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

TEST(RedisCompat, TransactionsOnOneConnection) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  const std::vector<Group> groups = {
      {"MULTI EXEC",
       {
           {{"MULTI"}},
           {{"SET", "t", "1"}},
           {{"INCR", "t"}},
           {{"GET", "t"}},
           {{"EXEC"}},
           {{"EXEC"}},
           {{"DISCARD"}},
           {{"MULTI"}},
           {{"EXEC"}},
       }},
      {"errors while queueing abort EXEC",
       {
           {{"MULTI"}},
           {{"SET", "a", "1"}},
           {{"SET", "a"}},
           {{"EXEC"}},
           {{"EXISTS", "a"}},
           {{"MULTI"}},
           {{"NOSUCH"}, Check::kOurs, "-ERR unknown command 'nosuch'"},
           {{"EXEC"}},
       }},
      {"errors while running are replies",
       {
           {{"MULTI"}},
           {{"SET", "a", "abc"}},
           {{"INCRBY", "a", "1"}},
           {{"GET", "a"}},
           {{"EXEC"}},
       }},
      {"MULTI and WATCH inside MULTI",
       {
           {{"MULTI"}},
           {{"MULTI"}},
           {{"WATCH", "x"}},
           {{"SET", "a", "1"}},
           {{"EXEC"}},
           {{"GET", "a"}},
       }},
      {"DISCARD",
       {
           {{"MULTI"}},
           {{"SET", "d", "1"}},
           {{"DISCARD"}},
           {{"GET", "d"}},
           {{"MULTI", "x"}},
           {{"EXEC", "x"}},
       }},
      {"WATCH",
       {
           {{"WATCH", "w"}},
           {{"SET", "w", "1"}},
           {{"MULTI"}},
           {{"GET", "w"}},
           {{"EXEC"}},
           {{"WATCH", "w", "w2"}},
           {{"MULTI"}},
           {{"SET", "w2", "x"}},
           {{"EXEC"}},
           {{"WATCH", "w"}},
           {{"UNWATCH"}},
           {{"SET", "w", "2"}},
           {{"MULTI"}},
           {{"GET", "w"}},
           {{"EXEC"}},
           {{"WATCH"}},
           {{"WATCH", "gone"}},
           {{"DEL", "gone"}},
           {{"MULTI"}},
           {{"PING"}},
           {{"EXEC"}},
           {{"MULTI"}},
           {{"UNWATCH"}},
           {{"EXEC"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

// ------------------------------------------------------- client tools ---

// redis-cli --pipe: 100,000 commands in one stream (it ends with an ECHO of
// its own to know when every reply is in), the same file to both servers.
TEST(RedisCompat, RedisCliPipeLoadsOneHundredThousandCommands) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  std::string path = TempDir("redis-pipe") + "/commands.resp";
  {
    auto bulk = [](std::string& out, std::initializer_list<std::string> args) {
      out += "*" + std::to_string(args.size()) + "\r\n";
      for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    };
    std::string data;
    for (int i = 0; i < 100000; i++) {
      std::string n = std::to_string(i);
      switch (i % 4) {
        case 0: bulk(data, {"SET", "key:" + n, "value " + n}); break;
        case 1: bulk(data, {"RPUSH", "list", n}); break;
        case 2: bulk(data, {"INCR", "counter"}); break;
        case 3: bulk(data, {"HSET", "hash", "f" + n, n}); break;
      }
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  for (int port : {agent.port(), redis.port()}) {
    int st = -1;
    std::string out =
        RunShell("redis-cli -p " + std::to_string(port) + " --pipe < " + path + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("errors: 0, replies: 100000"), std::string::npos) << out;
  }
  const std::vector<std::vector<std::string>> checks = {
      {"GET", "key:0"}, {"GET", "key:99996"}, {"LLEN", "list"},
      {"LRANGE", "list", "0", "2"}, {"GET", "counter"}, {"HLEN", "hash"},
      {"HGET", "hash", "f99999"}, {"EXISTS", "key:4", "key:5"},
  };
  Conn a(agent.port()), r(redis.port());
  for (const auto& c : checks) EXPECT_EQ(a(c), r(c)) << Line(c);
  EXPECT_EQ(a({"GET", "counter"}), "\"25000\"");
}

// ------------------------------------------------------ protected mode ---

namespace protected_mode {

// Sends bytes to port from an address that is not loopback and reads what
// comes back until the server closes or has been quiet for a moment.
class RemoteClient {
 public:
  virtual ~RemoteClient() = default;
  virtual std::string Exchange(int port, const std::string& bytes, bool* closed) = 0;
  virtual std::string Describe() const = 0;
};

std::string ReadAll(int fd, bool* closed) {
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  *closed = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset (the server closed with our request unread) is a close too.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      *closed = true;
      break;
    }
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Connects from (and to) an address of another interface of this machine:
// the server sees that address as the peer.
class FromInterfaceAddress : public RemoteClient {
 public:
  explicit FromInterfaceAddress(in_addr a) : addr_(a) {}
  static std::unique_ptr<RemoteClient> Find() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return nullptr;
    std::unique_ptr<RemoteClient> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      found = std::make_unique<FromInterfaceAddress>(
          reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    }
    ::freeifaddrs(list);
    return found;
  }
  std::string Exchange(int port, const std::string& bytes, bool* closed) override {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = addr_;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << Describe();
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out = ReadAll(fd, closed);
    ::close(fd);
    return out;
  }
  std::string Describe() const override {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr_, text, sizeof text);
    return std::string("from interface address ") + text;
  }

 private:
  in_addr addr_;
};

// Connects from a network namespace made for the test, joined to this one
// by a veth pair: the server sees the namespace's end as the peer.
class FromNetworkNamespace : public RemoteClient {
 public:
  static std::unique_ptr<RemoteClient> Create() {
    auto ns = std::unique_ptr<FromNetworkNamespace>(new FromNetworkNamespace());
    int n = ::getpid() % 200 + 20;
    ns->name_ = "vorn-redis-" + std::to_string(::getpid());
    std::string pid = std::to_string(::getpid());
    std::string host = "vrh" + pid, peer = "vrp" + pid;
    ns->host_addr_ = "10.213." + std::to_string(n) + ".1";
    std::string peer_addr = "10.213." + std::to_string(n) + ".2";
    const std::string steps[] = {
        "ip netns add " + ns->name_,
        "ip link add " + host + " type veth peer name " + peer,
        "ip link set " + peer + " netns " + ns->name_,
        "ip addr add " + ns->host_addr_ + "/30 dev " + host,
        "ip link set " + host + " up",
        "ip netns exec " + ns->name_ + " ip addr add " + peer_addr + "/30 dev " + peer,
        "ip netns exec " + ns->name_ + " ip link set " + peer + " up",
    };
    ns->created_ = true;
    for (const auto& step : steps) {
      int st = -1;
      RunShell(step + " 2>&1", &st);
      if (st != 0) return nullptr;  // the destructor removes what was made
    }
    return ns;
  }
  ~FromNetworkNamespace() override {
    if (created_) RunShell("ip netns del " + name_ + " 2>/dev/null");
  }
  std::string Exchange(int port, const std::string& bytes, bool* closed) override {
    std::string out;
    // Only this thread enters the namespace.
    std::thread([&] {
      int nsfd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(nsfd, 0);
      ASSERT_EQ(::setns(nsfd, CLONE_NEWNET), 0);
      ::close(nsfd);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, host_addr_.c_str(), &a.sin_addr);
      a.sin_port = htons(static_cast<uint16_t>(port));
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << Describe();
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      out = ReadAll(fd, closed);
      ::close(fd);
    }).join();
    return out;
  }
  std::string Describe() const override { return "from network namespace " + name_; }

 private:
  FromNetworkNamespace() = default;
  std::string name_, host_addr_;
  bool created_ = false;
};

std::unique_ptr<RemoteClient> AnyRemoteClient() {
  // VORN_TEST_NETNS=1 takes the namespace even where an interface would do.
  if (!std::getenv("VORN_TEST_NETNS"))
    if (auto c = FromInterfaceAddress::Find()) return c;
  return FromNetworkNamespace::Create();
}

TEST(RedisProtectedMode, NonLoopbackClientsAsRedisServerAnswersThem) {
  auto remote = AnyRemoteClient();
  if (!remote)
    GTEST_SKIP() << "no address other than loopback on this machine, and no network "
                    "namespace could be made (needs root and iproute2)";
  SCOPED_TRACE(remote->Describe());
  struct Case {
    std::string name;
    std::vector<std::string> agent_flags;
    std::map<std::string, std::string> agent_env;
    std::vector<std::string> redis_args;
    std::string want;  // what both answer to PING
    bool closed;
  } cases[] = {
      {"no password: refused", {}, {}, {},
       "-DENIED Redis is running in protected mode because protected mode is enabled", true},
      {"protected mode off", {"-redis-protected=false"}, {}, {"--protected-mode", "no"},
       "+PONG\r\n", false},
      {"a password: served, AUTH first", {}, {{"REDIS_PASSWORD", "pw"}},
       {"--requirepass", "pw"}, "-NOAUTH Authentication required.\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AgentRedisProcess agent(tc.agent_flags, tc.agent_env);
    RedisServerPeer redis(tc.redis_args, /*loopback_only=*/false);
    ASSERT_TRUE(agent.ready() && redis.ready());
    bool ours_closed, theirs_closed;
    std::string ours = remote->Exchange(agent.port(), "PING\r\n", &ours_closed);
    std::string theirs = remote->Exchange(redis.port(), "PING\r\n", &theirs_closed);
    EXPECT_EQ(ours, theirs);
    EXPECT_TRUE(ours.starts_with(tc.want)) << ours;
    EXPECT_EQ(ours_closed, tc.closed);
    EXPECT_EQ(theirs_closed, tc.closed);
    // Loopback is always served.
    Conn local(agent.port());
    EXPECT_EQ(local({"PING"}), tc.agent_env.empty() ? "+PONG" : "-NOAUTH Authentication required.");
  }
}

}  // namespace protected_mode

}  // namespace
}  // namespace vorn::testing
