// Replies that ordinary client code relies on, each run on the agent and on
// Debian's redis-server and compared: counters keep their expiration and
// refuse to overflow, pushes and the kind of a key, empty hashes, SCAN's
// MATCH and TYPE, SET's expiration, TYPE, PING; and WRONGTYPE for every
// command of the string, hash and list families on a key of every other
// kind.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// Sends tables of commands to the agent and to redis-server and lets RunGroups compare the two
// replies, so the tables hold requests and no expected answers. Each test starts its own pair of
// servers and goes on only when both are ready. The steps of a group build on the keys that
// earlier steps left, so moving one changes what later ones ask. Where a table can't express the
// check, RawConn is used directly and the reply text is matched: for INFO's counters, killed
// clients, and idle clocks that need a wait between making and using the keys.
TEST(RedisReplies, AsRedisServerAnswers) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // 9223372036854775807 and -9223372036854775808 are the ends of the signed 64-bit range, so one
  // step further is an error, and the GET after the refused INCR shows whether the value stayed.
  // The values " 1", "01" and the 20-digit number test strict parsing: a leading space, a leading
  // zero and a number beyond 64 bits. KEYS * is compared sorted where two keys exist, since its
  // order is not fixed. In the last group BLPOP on a missing list waits 50 ms, which gives the key
  // set with PX 1 time to expire before DEL.
  const std::vector<Group> groups = {
      {"INCR keeps the expiration",
       {
           {{"SET", "c", "0", "EX", "60"}},
           {{"INCR", "c"}},
           {{"TTL", "c"}},
           {{"INCRBY", "c", "5"}},
           {{"DECR", "c"}},
           {{"TTL", "c"}},
       }},
      {"INCR refuses to overflow",
       {
           {{"SET", "m", "9223372036854775807"}},
           {{"INCR", "m"}},
           {{"GET", "m"}},
           {{"SET", "m", "-9223372036854775808"}},
           {{"DECR", "m"}},
           {{"INCRBY", "m", "-1"}},
       }},
      {"INCR's arguments and values",
       {
           {{"INCR", "k", "extra"}},
           {{"SET", "s", "x"}},
           {{"INCR", "s"}},
           {{"SET", "s", " 1"}},
           {{"INCR", "s"}},
           {{"SET", "s", "01"}},
           {{"INCR", "s"}},
           {{"SET", "s", "99999999999999999999"}},
           {{"INCR", "s"}},
           {{"RPUSH", "l", "a"}},
           {{"INCR", "l"}},
       }},
      {"LPUSH pushes each value to the head in turn",
       {
           {{"LPUSH", "l", "a", "b", "c"}},
           {{"LRANGE", "l", "0", "-1"}},
           {{"LPUSH", "l", "d"}},
           {{"RPUSH", "l", "e", "f"}},
           {{"LRANGE", "l", "0", "-1"}},
       }},
      {"writers of another kind leave a string alone",
       {
           {{"SET", "s", "x"}},
           {{"LPUSH", "s", "a"}},
           {{"RPUSH", "s", "a"}},
           {{"HSET", "s", "f", "v"}},
           {{"GET", "s"}},
           {{"TYPE", "s"}},
           {{"HSET", "h", "f", "v"}},
           {{"LPUSH", "h", "a"}},
           {{"HGET", "h", "f"}},
       }},
      {"a hash whose last field goes is gone",
       {
           {{"HSET", "h", "f", "v"}},
           {{"HDEL", "h", "f"}},
           {{"EXISTS", "h"}},
           {{"TYPE", "h"}},
           {{"DBSIZE"}},
           {{"KEYS", "*"}},
       }},
      {"a small hash answers in the order its fields were set",
       {
           {{"HSET", "h", "c", "1", "a", "2", "b", "3"}},
           {{"HKEYS", "h"}},
           {{"HVALS", "h"}},
           {{"HGETALL", "h"}},
           {{"HDEL", "h", "a"}},
           {{"HSET", "h", "a", "4", "c", "5"}},
           {{"HGETALL", "h"}},
           {{"HSCAN", "h", "0", "COUNT", "1"}},
           {{"HSCAN", "h", "0", "MATCH", "[ab]"}},
       }},
      {"SCAN MATCH crosses /",
       {
           {{"SET", "url:http://x/y", "1"}},
           {{"SET", "a/b", "1"}},
           {{"SCAN", "0", "MATCH", "url:*", "COUNT", "100"}},
           {{"SCAN", "0", "MATCH", "a*", "COUNT", "100"}},
           {{"SCAN", "0", "MATCH", "?/?", "COUNT", "100"}},
           {{"KEYS", "*"}, Check::kSorted},
           {{"KEYS", "a?b"}},
       }},
      {"SCAN TYPE",
       {
           {{"SET", "s", "1"}},
           {{"RPUSH", "l", "a"}},
           {{"HSET", "h", "f", "v"}},
           {{"SCAN", "0", "TYPE", "hash", "COUNT", "100"}},
           {{"SCAN", "0", "TYPE", "list", "COUNT", "100"}},
           {{"SCAN", "0", "TYPE", "HASH", "COUNT", "100"}},
           {{"SCAN", "0", "TYPE", "nosuchtype", "COUNT", "100"}},
           {{"SCAN", "0", "MATCH", "h", "TYPE", "string", "COUNT", "100"}},
       }},
      {"SCAN's options",
       {
           {{"SCAN", "0", "BOGUS", "1"}},
           {{"SCAN", "0", "MATCH"}},
           {{"SCAN", "0", "COUNT", "0"}},
           {{"SCAN", "0", "COUNT", "x"}},
           {{"SCAN", "x"}},
           {{"SCAN", "-1"}},
           {{"HSCAN", "h", "0", "TYPE", "hash"}},
           {{"SET", "s", "1"}},
           {{"HSCAN", "s", "0"}},
       }},
      {"SET's expiration",
       {
           {{"SET", "k", "v", "EX", "0"}},
           {{"SET", "k", "v", "EX", "-1"}},
           {{"SET", "k", "v", "EX", "x"}},
           {{"SET", "k", "v", "EX"}},
           {{"GET", "k"}},
           {{"SET", "k", "v", "EX", "10"}},
           {{"TTL", "k"}},
           {{"SET", "k", "v"}},
           {{"TTL", "k"}},
           {{"SETEX", "k", "0", "v"}},
           {{"SETNX", "k", "w"}},
           {{"SETNX", "n", "w"}},
       }},
      {"TYPE is a status reply; PING echoes",
       {
           {{"SET", "k", "v"}},
           {{"TYPE", "k"}},
           {{"TYPE", "nope"}},
           {{"PING", "hello"}},
           {{"PING"}},
       }},
      {"EXPIRE to the past deletes; DEL of an expired key counts nothing",
       {
           {{"SET", "k", "v"}},
           {{"EXPIRE", "k", "0"}},
           {{"EXISTS", "k"}},
           {{"EXPIRE", "k", "100"}},
           {{"SET", "k", "v", "PX", "1"}},
           {{"BLPOP", "nolist", "0.05"}},
           {{"DEL", "k"}},
       }},
  };
  // Replies are judged against what redis-server says to the same step, so a new step needs no
  // expected value, only a Check when the two answers may rightly differ.
  RunGroups(agent.port(), redis.port(), groups);
}

// CONFIG, OBJECT, MEMORY, SLOWLOG, LATENCY, CLIENT and INFO's sections.
TEST(RedisReplies, ServerCommandsAsRedisServerAnswers) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  // A failed ASSERT returns from the test here, before the port of a server that did not come up
  // is used.
  ASSERT_TRUE(agent.ready() && redis.ready());
  // The config group puts maxmemory back to 0 and hz to 10; a 1kb limit left in place would make
  // later writes fail for lack of memory. The strings of 44 and 45 bytes lie on either side of the
  // length at which Redis goes from the embstr encoding to raw. Idle time, memory use and CLIENT
  // INFO differ between servers by nature, so those steps use kShape. In the last group SELECT 3
  // moves the connection: a is in db0, b and c are in db3, and INFO keyspace has two databases to
  // list.
  const std::vector<Group> groups = {
      {"config",
       {
           {{"CONFIG", "SET", "client-query-buffer-limit", "1000"}},
           {{"CONFIG", "SET", "client-query-buffer-limit", "2mb"}},
           {{"CONFIG", "GET", "client-query-buffer-limit"}},
           {{"CONFIG", "SET", "client-query-buffer-limit", "1gb"}},
           {{"CONFIG", "SET", "maxmemory", "abc"}},
           {{"CONFIG", "SET", "maxmemory", "-1"}},
           {{"CONFIG", "SET", "maxmemory", "1kb"}},
           {{"CONFIG", "GET", "maxmemory"}},
           {{"CONFIG", "SET", "maxmemory", "0"}},
           {{"CONFIG", "SET", "slowlog-log-slower-than", "x"}},
           {{"CONFIG", "SET", "slowlog-max-len", "-1"}},
           {{"CONFIG", "SET", "timeout", "-1"}},
           {{"CONFIG", "SET", "hz", "1", "timeout"}},
           {{"CONFIG", "SET", "hz", "0"}},
           {{"CONFIG", "GET", "hz"}},
           {{"CONFIG", "SET", "hz", "10"}},
           {{"CONFIG", "SET", "maxmemory-policy", "bogus"}},
           {{"CONFIG", "SET", "databases", "4"}},
           {{"CONFIG", "GET", "slowlog-*"}, Check::kPairs},
           {{"CONFIG", "RESETSTAT"}},
           {{"CONFIG", "REWRITE"}},
       }},
      {"object and memory",
       {
           {{"SET", "i", "12"}},
           {{"SET", "e", std::string(44, 'x')}},
           {{"SET", "r", std::string(45, 'x')}},
           {{"RPUSH", "l", "a"}},
           {{"HSET", "h", "f", "v"}},
           {{"OBJECT", "ENCODING", "i"}},
           {{"OBJECT", "ENCODING", "e"}},
           {{"OBJECT", "ENCODING", "r"}},
           {{"OBJECT", "ENCODING", "l"}},
           {{"OBJECT", "ENCODING", "h"}},
           {{"OBJECT", "ENCODING", "nokey"}},
           {{"OBJECT", "REFCOUNT", "i"}},
           {{"OBJECT", "REFCOUNT", "e"}},
           {{"OBJECT", "FREQ", "i"}},
           {{"OBJECT", "IDLETIME", "nokey"}},
           {{"OBJECT", "IDLETIME", "i"}, Check::kShape},
           {{"OBJECT", "bogus", "x"}},
           {{"OBJECT", "ENCODING"}},
           {{"MEMORY", "USAGE", "e"}, Check::kShape},
           {{"MEMORY", "USAGE", "nokey"}},
           {{"MEMORY", "USAGE", "e", "SAMPLES", "5"}, Check::kShape},
           {{"MEMORY", "USAGE", "e", "bogus"}},
       }},
      {"slowlog and latency",
       {
           {{"SLOWLOG", "RESET"}},
           {{"SLOWLOG", "LEN"}},
           {{"SLOWLOG", "GET"}},
           {{"SLOWLOG", "GET", "x"}},
           {{"SLOWLOG", "GET", "-2"}},
           {{"LATENCY", "LATEST"}},
       }},
      {"client",
       {
           {{"CLIENT", "KILL", "1.2.3.4:5"}},
           {{"CLIENT", "KILL", "ID", "999999"}},
           {{"CLIENT", "KILL", "bogus", "x"}},
           {{"CLIENT", "KILL", "ID", "x"}},
           {{"CLIENT", "KILL", "ID"}},
           {{"CLIENT", "NO-EVICT", "maybe"}},
           {{"CLIENT", "NO-EVICT", "on"}},
           {{"CLIENT", "PAUSE", "x"}},
           {{"CLIENT", "PAUSE", "10", "bogus"}},
           {{"CLIENT", "PAUSE", "10"}},
           {{"CLIENT", "UNPAUSE"}},
           {{"CLIENT", "LIST", "TYPE", "bogus"}},
           {{"CLIENT", "LIST", "ID", "x"}},
           {{"CLIENT", "LIST", "TYPE", "pubsub"}},
           {{"CLIENT", "INFO"}, Check::kShape},
           {{"CLIENT", "HELP"}},
       }},
      {"info by section",
       {
           {{"SET", "a", "1"}},
           {{"SELECT", "3"}},
           {{"SET", "b", "1"}},
           {{"SET", "c", "1"}},
           {{"INFO", "keyspace"}},
           {{"INFO", "bogus"}},
           {{"INFO", "KEYSPACE"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);

  // What INFO tells of the agent itself.
  RawConn c(agent.port());
  // These connections stay open until the test ends, because the client counts below depend on
  // them.
  std::vector<std::unique_ptr<RawConn>> others;
  // Five here and c make the six clients that INFO and CLIENT LIST are expected to show.
  for (int i = 0; i < 5; i++) others.push_back(std::make_unique<RawConn>(agent.port()));
  // An answered PING means the agent has taken the connection in, so INFO can't run before all
  // five are there to be counted.
  for (auto& o : others) (*o)({"PING"});
  // Drops what the groups left in db0 and db3, so that db0 ends up with just the two keys set
  // below.
  EXPECT_EQ(c({"FLUSHALL"}), "+OK");
  // Zeroes the hit and miss counts after the groups' own reads, so the two GETs below are what
  // INFO reports.
  EXPECT_EQ(c({"CONFIG", "RESETSTAT"}), "+OK");
  // The key hit is found once and miss is looked for once in vain, which gives one hit and one
  // miss. A SET that counted as a read would spoil these numbers.
  c({"SET", "hit", "1"});
  c({"GET", "hit"});
  c({"GET", "miss"});
  // The only key with an expiration; together with hit it gives keys=2,expires=1.
  c({"SET", "t", "1", "EX", "100"});
  std::string info = c({"INFO"});
  // Entries that end in a colon have values that vary, so only their presence is checked. The
  // comma after expires=1 ends the number: expires=10 would not match.
  for (const char* want : {"# Server", "os:Linux ", "redis_version:", "connected_clients:6",
                           "keyspace_hits:1", "keyspace_misses:1", "used_memory:",
                           "used_memory_rss:", "mem_fragmentation_ratio:", "# Keyspace",
                           "db0:keys=2,expires=1,"})
    EXPECT_NE(info.find(want), std::string::npos) << want << " in " << info;
  // Naming one section has to leave the others out, so the absence of # Clients is checked as well
  // as the presence of # Server.
  std::string server_only = c({"INFO", "server"});
  EXPECT_NE(server_only.find("# Server"), std::string::npos);
  EXPECT_EQ(server_only.find("# Clients"), std::string::npos);
  // Several names in one INFO give each named section and still leave out the rest.
  std::string two = c({"INFO", "clients", "memory"});
  EXPECT_NE(two.find("# Clients"), std::string::npos);
  EXPECT_NE(two.find("# Memory"), std::string::npos);
  EXPECT_EQ(two.find("# Server"), std::string::npos);
  // The command a client runs is named as redis-server names it, a
  // subcommand with its parent.
  {
    // A client of redis-server, not of the agent, so it does not enter the count of six below.
    RawConn theirs(redis.port());
    auto cmd_field = [](RawConn& conn) {
      std::string line = conn({"CLIENT", "INFO"});
      // The space in front keeps a longer field name that ends in cmd from matching.
      size_t at = line.find(" cmd=");
      // In "id=7 cmd=client|info user=x" the space before cmd is at 4 and the next one at 20, so
      // 15 characters from 5 are taken. Without the field the whole line is returned, and the
      // failed comparison prints it. If cmd were the last field, find would give npos and substr
      // would stop at the end of the line.
      return at == std::string::npos ? line : line.substr(at + 1, line.find(' ', at + 1) - at - 1);
    };
    // Both servers are held to the same literal, so the expected name is itself checked against
    // redis-server.
    EXPECT_EQ(cmd_field(c), "cmd=client|info");
    EXPECT_EQ(cmd_field(theirs), "cmd=client|info");
  }
  // CLIENT LIST names every client; CLIENT KILL ID closes one.
  std::string list = c({"CLIENT", "LIST"});
  // Each client takes one line: c and the five others.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 6) << list;
  // The reply is an integer such as ":12"; the colon is dropped because CLIENT KILL takes the bare
  // number.
  std::string id = (*others[0])({"CLIENT", "ID"}).substr(1);
  // The ID form answers with the number of clients closed, not with OK.
  EXPECT_EQ(c({"CLIENT", "KILL", "ID", id}), ":1");
  // RawConn returns this text in place of a reply once the server has closed the connection.
  EXPECT_EQ((*others[0])({"PING"}), "connection closed");
  // DEBUG answers local clients.
  EXPECT_EQ(c({"DEBUG", "SLEEP", "0"}), "+OK");
  // hit still holds the "1" set above, which is kept as an integer and not as text.
  EXPECT_NE(c({"DEBUG", "OBJECT", "hit"}).find("encoding:int"), std::string::npos);
  EXPECT_EQ(c({"DEBUG", "OBJECT", "nokey"}), "-ERR no such key");
}

// WRONGTYPE for every command of these families that reads or writes a key
// of one kind, on a key of each other kind; the key is left as it was.
TEST(RedisReplies, WrongTypeForEveryCommandOnEveryOtherKind) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // The name is matched with Use::kind below to find the commands that fit this key and must be
  // skipped.
  struct Kind {
    const char* name;
    std::vector<std::string> make;  // creates key "w" of this kind
  };
  const Kind kinds[] = {
      {"string", {"SET", "w", "x"}},
      {"list", {"RPUSH", "w", "x"}},
      {"hash", {"HSET", "w", "f", "1"}},
  };
  struct Use {
    const char* kind;  // the kind the command takes
    std::vector<std::string> cmd;
  };
  // Plain SET is not in the table because it replaces a key of any kind; with GET it has to return
  // the old string, so it refuses the others. The blocking commands have a timeout of 10 ms, so a
  // server that waited instead of refusing would still answer soon. The moves name w2 as their
  // target, but the key of the wrong kind is w, their source.
  const Use uses[] = {
      {"string", {"GET", "w"}},
      {"string", {"INCR", "w"}},
      {"string", {"INCRBY", "w", "1"}},
      {"string", {"DECR", "w"}},
      {"string", {"DECRBY", "w", "1"}},
      {"string", {"INCRBYFLOAT", "w", "1"}},
      {"string", {"APPEND", "w", "x"}},
      {"string", {"STRLEN", "w"}},
      {"string", {"GETSET", "w", "x"}},
      {"string", {"GETDEL", "w"}},
      {"string", {"SET", "w", "x", "GET"}},
      {"hash", {"HSET", "w", "f", "v"}},
      {"hash", {"HMSET", "w", "f", "v"}},
      {"hash", {"HSETNX", "w", "g", "v"}},
      {"hash", {"HGET", "w", "f"}},
      {"hash", {"HMGET", "w", "f"}},
      {"hash", {"HDEL", "w", "f"}},
      {"hash", {"HKEYS", "w"}},
      {"hash", {"HVALS", "w"}},
      {"hash", {"HLEN", "w"}},
      {"hash", {"HGETALL", "w"}},
      {"hash", {"HEXISTS", "w", "f"}},
      {"hash", {"HSTRLEN", "w", "f"}},
      {"hash", {"HINCRBY", "w", "f", "1"}},
      {"hash", {"HINCRBYFLOAT", "w", "f", "1"}},
      {"hash", {"HSCAN", "w", "0"}},
      {"list", {"LPUSH", "w", "a"}},
      {"list", {"RPUSH", "w", "a"}},
      {"list", {"LPUSHX", "w", "a"}},
      {"list", {"RPUSHX", "w", "a"}},
      {"list", {"LPOP", "w"}},
      {"list", {"RPOP", "w"}},
      {"list", {"LPOP", "w", "2"}},
      {"list", {"LLEN", "w"}},
      {"list", {"LRANGE", "w", "0", "-1"}},
      {"list", {"LINDEX", "w", "0"}},
      {"list", {"LSET", "w", "0", "a"}},
      {"list", {"LREM", "w", "0", "a"}},
      {"list", {"LTRIM", "w", "0", "1"}},
      {"list", {"LINSERT", "w", "BEFORE", "x", "a"}},
      {"list", {"LMOVE", "w", "w2", "LEFT", "LEFT"}},
      {"list", {"RPOPLPUSH", "w", "w2"}},
      {"list", {"BLPOP", "w", "0.01"}},
      {"list", {"BRPOP", "w", "0.01"}},
      {"list", {"BLMOVE", "w", "w2", "LEFT", "LEFT", "0.01"}},
  };
  std::vector<Group> groups;
  for (const Kind& k : kinds) {
    // The group starts with the one step that makes w; every later step uses that same key. For
    // the string key this gives 1 + 2 * 34 = 69 steps, as 11 of the 45 commands take strings.
    Group g{std::string("a ") + k.name + " key", {{k.make}}};
    for (const Use& u : uses) {
      // The std::string makes this a comparison of text, not of two char pointers. A command of
      // the key's own kind would succeed and could change or remove w, as GETDEL does to a string,
      // and the steps after it would test nothing.
      if (std::string(u.kind) == k.name) continue;
      g.steps.push_back({u.cmd});
      // Asked after each command, so a refused one that still replaced or removed w shows up right
      // there and not some steps later.
      g.steps.push_back({{"TYPE", "w"}});
    }
    groups.push_back(std::move(g));
  }
  RunGroups(agent.port(), redis.port(), groups);
}

// A key's access clock (OBJECT IDLETIME, DEBUG OBJECT's lru_seconds_idle):
// each key is made, left alone for 2.5 s, then given one command; a command
// that uses the key sets its idle time back to 0 (1 when a second turns
// meanwhile), one that only looks at its metadata leaves it at 2 or more.
// Both servers must agree with the table, which is redis-server's
// behaviour.
TEST(RedisReplies, AccessClockMovesOnUseOnly) {
  AgentRedisProcess agent;
  // redis-server refuses DEBUG unless it is started with this option, and the test reads DEBUG
  // OBJECT from both servers.
  RedisServerPeer redis({"--enable-debug-command", "local"});
  ASSERT_TRUE(agent.ready() && redis.ready());
  struct Case {
    std::vector<std::string> make;   // "K" stands for the case's key
    std::vector<std::string> probe;
    bool uses;
  };
  const std::vector<std::string> str = {"SET", "K", "value"};
  const std::vector<std::string> hash = {"HSET", "K", "f", "v"};
  const std::vector<std::string> list = {"RPUSH", "K", "x"};
  const std::vector<std::string> zset = {"ZADD", "K", "1", "m"};
  // What counts is the lookup, not success: SET with NX on an existing key writes nothing and INCR
  // on a 23-digit string fails, yet both are expected to use the key. SCAN with COUNT 1000 goes
  // over the other rows' keys too, so a SCAN that moved clocks would also break the rows before
  // it. EXPIRE's 100 s outlast the test, so that key is still there when its clock is read.
  const Case cases[] = {
      {str, {"GET", "K"}, true},
      {str, {"MGET", "K"}, true},
      {str, {"STRLEN", "K"}, true},
      {str, {"GETRANGE", "K", "0", "1"}, true},
      {str, {"APPEND", "K", "x"}, true},
      {str, {"SET", "K", "other"}, true},
      {str, {"SET", "K", "v", "NX"}, true},
      {str, {"SETRANGE", "K", "0", "a"}, true},
      {str, {"GETEX", "K"}, true},
      {str, {"EXPIRE", "K", "100"}, true},
      {str, {"PERSIST", "K"}, true},
      {str, {"TOUCH", "K"}, true},
      {str, {"TTL", "K"}, false},
      {str, {"PTTL", "K"}, false},
      {str, {"EXPIRETIME", "K"}, false},
      {str, {"EXISTS", "K"}, false},
      {str, {"TYPE", "K"}, false},
      {str, {"OBJECT", "ENCODING", "K"}, false},
      {str, {"OBJECT", "IDLETIME", "K"}, false},
      {str, {"DEBUG", "OBJECT", "K"}, false},
      {str, {"MEMORY", "USAGE", "K"}, false},
      {str, {"KEYS", "K"}, false},
      {str, {"SCAN", "0", "TYPE", "string", "COUNT", "1000"}, false},
      {str, {"WATCH", "K"}, false},
      {{"SET", "K", "12345678901234567890123"}, {"INCR", "K"}, true},
      {hash, {"HGET", "K", "f"}, true},
      {hash, {"HSET", "K", "g", "v"}, true},
      {hash, {"HLEN", "K"}, true},
      {hash, {"HSCAN", "K", "0"}, true},
      {list, {"LRANGE", "K", "0", "-1"}, true},
      {list, {"LINDEX", "K", "0"}, true},
      {list, {"RPUSH", "K", "y"}, true},
      {list, {"LPUSHX", "K", "y"}, true},
      {zset, {"ZSCORE", "K", "m"}, true},
      {zset, {"ZCARD", "K"}, true},
  };
  // Takes the command by value, so the table keeps its placeholders for the second server. Only an
  // argument equal to K is replaced: {"KEYS", "K"} in row 21 becomes {"KEYS", "k21"}.
  auto with_key = [](std::vector<std::string> cmd, const std::string& key) {
    for (auto& a : cmd)
      if (a == "K") a = key;
    return cmd;
  };
  struct Server {
    const char* name;
    int port;
  };
  const Server servers[] = {{"agent", agent.port()}, {"redis-server", redis.port()}};
  // conns[s] belongs to servers[s]; the checking loop below relies on the two having the same
  // order.
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const Server& s : servers) {
    conns.push_back(std::make_unique<RawConn>(s.port));
    RawConn& c = *conns.back();
    ASSERT_EQ(c({"FLUSHALL"}), "+OK");
    // Each row has a key of its own, k0 to k34, so a command on one key leaves the clocks of the
    // others as they were.
    for (size_t i = 0; i < std::size(cases); i++) c(with_key(cases[i].make, "k" + std::to_string(i)));
  }
  // One wait serves all rows on both servers. Idle time is given in whole seconds, so an untouched
  // key reads 2 or more after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The replies are dropped, since some are errors on purpose and only the effect on the clock
  // matters.
  for (auto& c : conns)
    for (size_t i = 0; i < std::size(cases); i++) (*c)(with_key(cases[i].probe, "k" + std::to_string(i)));
  for (size_t s = 0; s < std::size(servers); s++) {
    RawConn& c = *conns[s];
    for (size_t i = 0; i < std::size(cases); i++) {
      std::string key = "k" + std::to_string(i);
      // Reading the idle time is itself one of the rows that leave the clock alone, so neither
      // this nor the DEBUG OBJECT below disturbs what is measured.
      std::string idle = c({"OBJECT", "IDLETIME", key});
      // An integer reply starts with a colon. A key that is gone answers nil, and stoll would
      // throw on that, so the test stops here with the row's command in the message.
      ASSERT_EQ(idle.substr(0, 1), ":") << servers[s].name << ": " << Line(cases[i].probe);
      int64_t seconds = std::stoll(idle.substr(1));
      if (cases[i].uses)
        EXPECT_LE(seconds, 1) << servers[s].name << ": " << Line(cases[i].probe) << " uses the key";
      else
        EXPECT_GE(seconds, 2) << servers[s].name << ": " << Line(cases[i].probe)
                              << " leaves the key's clock alone";
      // DEBUG OBJECT tells the same idle time.
      std::string debug = c({"DEBUG", "OBJECT", key});
      size_t at = debug.find("lru_seconds_idle:");
      ASSERT_NE(at, std::string::npos) << debug;
      // 17 is the length of "lru_seconds_idle:", and stoll stops at the first character after the
      // digits. A second may turn between the two commands, hence the tolerance of 1.
      EXPECT_NEAR(std::stoll(debug.substr(at + 17)), seconds, 1) << servers[s].name << ": " << debug;
    }
    // A missing key has no clock, and the answer is nil, not 0 and not an error.
    EXPECT_EQ(c({"OBJECT", "IDLETIME", "nokey"}), "nil") << servers[s].name;
  }
}

}  // namespace
}  // namespace vorn::testing
