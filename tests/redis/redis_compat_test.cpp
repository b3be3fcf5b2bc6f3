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

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// ------------------------------------------------- connection commands ---

TEST(RedisCompat, ConnectionCommands) {
  // Persistence as the peer has it (no append-only file, no save rules),
  // so that CONFIG GET answers alike.
  AgentRedisProcess agent({"-redis-appendonly=false", "-redis-save="});
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Several groups rely on the selected database belonging to the connection. After SWAPDB 0 4 the
  // client is still on 4 but finds s0 there and no s4. In the transaction, SELECT 6 acts on the
  // commands queued after it and remains in force after EXEC: t is then missing in 6, holds "6" in
  // 7 and "0" in 0. Steps with kOnlyOurs carry the text that the agent alone must give. FLUSHALL
  // ends its group because FLUSHDB would empty just the selected database.
  const std::vector<Group> groups = {
      {"echo",
       {
           {{"ECHO", "hi"}},
           {{"echo", std::string("a\r\n\0b", 5)}},
           {{"ECHO"}},
           {{"ECHO", "a", "b"}},
       }},
      {"ping and unknown names",
       {
           {{"PING"}},
           {{"PING", "x"}},
           {{"PING", "x", "y"}},
           {{"FOO", "a"}},
           {{"FOO"}},
           {{"Foo", std::string(200, 'a'), "b"}},
           {{"FOO", "a\r\nb"}},
       }},
      {"select",
       {
           {{"SELECT", "0"}},
           {{"select", "1"}},
           {{"SELECT", "15"}},
           {{"SELECT", "16"}},
           {{"SELECT", "-1"}},
           {{"SELECT", "x"}},
           {{"SELECT", " 1"}},
           {{"SELECT", "0", "1"}},
           {{"SELECT"}},
       }},
      {"databases: each its own keys",
       {
           {{"SET", "a", "0"}},
           {{"SELECT", "1"}},
           {{"GET", "a"}},
           {{"SET", "a", "1"}},
           {{"SET", "b", "1", "EX", "100"}},
           {{"RPUSH", "l", "x"}},
           {{"DBSIZE"}},
           {{"KEYS", "*"}, Check::kSorted},
           {{"SCAN", "0", "COUNT", "100"}, Check::kShape},
           {{"EXISTS", "a", "b", "l"}},
           {{"SELECT", "0"}},
           {{"GET", "a"}},
           {{"DBSIZE"}},
           {{"KEYS", "*"}},
       }},
      {"move",
       {
           {{"SET", "m", "v", "EX", "100"}},
           {{"MOVE", "m", "2"}},
           {{"EXISTS", "m"}},
           {{"MOVE", "m", "2"}},
           {{"SELECT", "2"}},
           {{"GET", "m"}},
           {{"TTL", "m"}},
           {{"MOVE", "m", "2"}},
           {{"MOVE", "m", "16"}},
           {{"MOVE", "m", "x"}},
           {{"MOVE", "m", "-1"}},
           {{"SET", "n", "here"}},
           {{"SELECT", "0"}},
           {{"SET", "n", "there"}},
           {{"MOVE", "n", "2"}},
           {{"GET", "n"}},
           {{"MOVE", "nosuch", "2"}},
           {{"HSET", "h", "f", "v"}},
           {{"MOVE", "h", "3"}},
           {{"SELECT", "3"}},
           {{"HGET", "h", "f"}},
       }},
      {"swapdb",
       {
           {{"SET", "s0", "zero"}},
           {{"SELECT", "4"}},
           {{"SET", "s4", "four"}},
           {{"SWAPDB", "0", "4"}},
           {{"GET", "s0"}},
           {{"GET", "s4"}},
           {{"SELECT", "0"}},
           {{"GET", "s4"}},
           {{"SWAPDB", "0", "0"}},
           {{"SWAPDB", "0", "16"}},
           {{"SWAPDB", "x", "1"}},
           {{"SWAPDB", "1", "x"}},
           {{"SWAPDB", "-1", "1"}},
           {{"SWAPDB", "0"}},
       }},
      {"flushdb and flushall",
       {
           {{"SET", "f0", "1"}},
           {{"SELECT", "5"}},
           {{"SET", "f5", "1"}},
           {{"SET", "g5", "1"}},
           {{"FLUSHDB", "ASYNC"}},
           {{"DBSIZE"}},
           {{"SET", "f5", "1"}},
           {{"FLUSHDB", "sync"}},
           {{"FLUSHDB", "bogus"}},
           {{"FLUSHDB", "ASYNC", "x"}},
           {{"SET", "f5", "1"}},
           {{"SELECT", "0"}},
           {{"DBSIZE"}},
           {{"FLUSHALL", "bogus"}},
           {{"FLUSHALL", "ASYNC"}},
           {{"DBSIZE"}},
           {{"SELECT", "5"}},
           {{"DBSIZE"}},
           {{"FLUSHALL"}},
       }},
      {"databases in a transaction",
       {
           {{"MULTI"}},
           {{"SET", "t", "0"}},
           {{"SELECT", "6"}},
           {{"SET", "t", "6"}},
           {{"MOVE", "t", "7"}},
           {{"GET", "t"}},
           {{"EXEC"}},
           {{"GET", "t"}},
           {{"SELECT", "7"}},
           {{"GET", "t"}},
           {{"SELECT", "0"}},
           {{"GET", "t"}},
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
           {{"CLIENT", "SETINFO", "lib-name", "redis-py"}},
           {{"CLIENT", "SETINFO", "lib-name"}},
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
           {{"COMMAND", "DOCS", "get"}, Check::kOnlyOurs, "[\"get\", [\"group\", \"string\"]]"},
           {{"COMMAND", "DOCS", "nosuch"}},
           {{"COMMAND", "INFO", "echo", "select", "nosuch"}},
           {{"COMMAND", "INFO", "nosuch"}},
           {{"COMMAND", "GETKEYS", "mset", "a", "1", "b", "2"}},
           {{"COMMAND", "GETKEYS", "get"}},
           {{"COMMAND", "GETKEYS", "nosuch", "a"}},
           {{"COMMAND", "GETKEYS", "ping", "a"}},
           {{"COMMAND", "GETKEYS", "get", "a", "b"}},
           {{"COMMAND", "LIST", "FILTERBY", "PATTERN", "client|s*"}, Check::kSorted},
           {{"COMMAND", "LIST", "FILTERBY", "bogus", "x"}},
           {{"COMMAND", "LIST", "x"}},
           {{"COMMAND", "HELP"}, Check::kShape},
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
  // Both connections are open at the same time, so equal ids would mean that the number does not
  // identify a connection.
  EXPECT_NE(a({"CLIENT", "ID"}), b({"CLIENT", "ID"}));
  // hiredis hands over a raw reply that the caller must release with freeReplyObject, so the
  // numbers are taken out of it first.
  auto* r = static_cast<redisReply*>(redisCommand(a.get(), "TIME"));
  ASSERT_TRUE(r && r->type == REDIS_REPLY_ARRAY && r->elements == 2);
  // TIME sends its two numbers as strings, hence the conversion from str rather than a read of the
  // integer field.
  long long secs = std::atoll(r->element[0]->str), micros = std::atoll(r->element[1]->str);
  freeReplyObject(r);
  // The local clock is read after the reply arrived, so a second may have begun in between; two
  // seconds either way allow for that and for a slow machine.
  EXPECT_LE(std::llabs(secs - static_cast<long long>(::time(nullptr))), 2);
  EXPECT_GE(micros, 0);
  // The second value is the part within the current second, so it must stay below one million.
  EXPECT_LT(micros, 1000000);
  // COMMAND COUNT counts what the server knows: more than the 26 it began with.
  auto* n = static_cast<redisReply*>(redisCommand(a.get(), "COMMAND COUNT"));
  // A broken connection gives a null reply and a refused command an error reply; in neither case
  // would the integer field mean anything.
  ASSERT_TRUE(n && n->type == REDIS_REPLY_INTEGER);
  EXPECT_GT(n->integer, 26);
  freeReplyObject(n);
}

// The end of a connection is what matters here, so each server is driven by hand through hiredis
// and held to the same written expectations, not compared with the other.
TEST(RedisCompat, QuitClosesAfterItsReply) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  for (int port : {agent.port(), redis.port()}) {
    Conn c(port);
    // QUIT in the middle of a pipeline: what came before is answered, what
    // comes after is not run.
    redisAppendCommand(c.get(), "SET q 1");
    // redisAppendCommand just adds to the output buffer, and the first redisGetReply sends it. All
    // three commands are therefore under way before the server's answer to QUIT can be seen.
    redisAppendCommand(c.get(), "QUIT");
    redisAppendCommand(c.get(), "SET q 2");
    // The first OK answers SET q 1 and the second answers QUIT.
    for (const char* want : {"+OK", "+OK"}) {
      void* reply = nullptr;
      ASSERT_EQ(redisGetReply(c.get(), &reply), REDIS_OK) << port;
      EXPECT_EQ(Show(static_cast<redisReply*>(reply)), want);
      freeReplyObject(reply);
    }
    void* reply = nullptr;
    // Asking for a third reply must fail because the server has closed the connection; a reply
    // here would mean that the command after QUIT was answered.
    EXPECT_EQ(redisGetReply(c.get(), &reply), REDIS_ERR) << "connection still open on " << port;
    // The first connection is finished, so a new one looks at the result. The value 1 proves that
    // SET q 2 was not run, which the missing reply alone would not show.
    Conn d(port);
    EXPECT_EQ(d({"GET", "q"}), "\"1\"") << port;
  }
}

// ---------------------------------------------------- with a password ---

TEST(RedisCompat, AuthWithAPassword) {
  // Both servers get the same password, one through its environment and one by option. The space
  // in it is deliberate test data: the table also tries the part before the space, which must be
  // refused.
  AgentRedisProcess agent({}, {{"REDIS_PASSWORD", "s3cret pass"}});
  RedisServerPeer redis({"--requirepass", "s3cret pass"});
  ASSERT_TRUE(agent.ready() && redis.ready());
  // A group starts on connections that have not authenticated, so each has to log in by itself,
  // and the steps before its AUTH show what an unknown client may do. QUIT gets a group of its own
  // because nothing can follow it on the same connection.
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
           {{"NOSUCH"}},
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
  // The password is handed over apart from the table because the FLUSHDB before a group needs
  // authentication on these servers as well, while the steps themselves must begin without it.
  RunGroups(agent.port(), redis.port(), groups, "s3cret pass");
}

// The job manager's own client authenticates too: an agent with a password
// and its job manager on starts, and a queued job gets done.
TEST(RedisCompat, JobManagerAuthenticatesToTheAgent) {
  // The agent is started directly here, with a command line, socket path and working directory of
  // the test's own, and with its job manager left on.
  int port = FreePort();
  std::string dir = TempDir("jobs-with-password");
  Process agent({BinaryPath("vornagent"), "-webdav=false", "-ui=false", "-redisport",
                 std::to_string(port), "-redis-socket", dir + "/redis.sock"},
                {{"REDIS_PASSWORD", "pw"}}, dir);
  // This line in the log is the sign that the port can be used; connecting earlier could fail for
  // no better reason than timing.
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully")) << agent.stderr_text();
  // The search is for the bare letters "pw" anywhere in the log so far, so nothing else that gets
  // logged, such as the name of the directory, may contain them.
  EXPECT_EQ(agent.stderr_text().find("pw"), std::string::npos) << "the password was logged";
  Conn c(port);
  EXPECT_EQ(c({"AUTH", "pw"}), "+OK");
  // The record is written before its id goes into the queue; the other way round, the job manager
  // could take id 7 and find no job behind it.
  EXPECT_EQ(c({"SET", "vornjobs:t:7", R"({"jobid":7,"topic":"t"})"}), "+OK");
  // RPUSH answers with the length of the list after the push, so 1 means that no other job was
  // waiting.
  EXPECT_EQ(c({"RPUSH", "vornqueue:t", "7"}), ":1");
  // The job can only have been fetched over the manager's own connection, and the server refuses
  // clients that have not authenticated, so this line shows that its login worked.
  EXPECT_TRUE(agent.WaitForStderr("Job 7 deleted from Redis")) << agent.stderr_text();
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
    // Appends one command in the RESP form that --pipe passes on as it is: the number of
    // arguments, then each argument with its length in bytes before it. SET key:0 "value 0"
    // becomes *3, $3, SET, $5, key:0, $7, value 0, each followed by CR LF. A wrong length would
    // put the server out of step for the rest of the stream.
    auto bulk = [](std::string& out, std::initializer_list<std::string> args) {
      out += "*" + std::to_string(args.size()) + "\r\n";
      for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    };
    std::string data;
    // The remainder of i by 4 picks the command, so each of the four kinds is sent 25,000 times
    // with its own numbers: keys 0, 4, 8 up to 99996, list items from 1, hash fields from f3 to
    // f99999.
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
    // Closing writes out what is still buffered; redis-cli opens the same file next and would
    // otherwise read a shortened stream.
    std::fclose(f);
  }
  for (int port : {agent.port(), redis.port()}) {
    // Starts at a value that is not success, so the check below cannot pass by leftover zero.
    int st = -1;
    std::string out =
        RunShell("redis-cli -p " + std::to_string(port) + " --pipe < " + path + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    // An exit status alone could hide refused commands, so the summary is checked as well: it
    // counts error replies and all replies, without the closing ECHO.
    EXPECT_NE(out.find("errors: 0, replies: 100000"), std::string::npos) << out;
  }
  // The samples take the first and last item of a kind where that tells something: key:99996 is
  // the last SET and f99999 the last HSET. LRANGE must give 1, 5, 9, and EXISTS counts one of its
  // two keys, since 5 leaves remainder 1 and went to the list.
  const std::vector<std::vector<std::string>> checks = {
      {"GET", "key:0"}, {"GET", "key:99996"}, {"LLEN", "list"},
      {"LRANGE", "list", "0", "2"}, {"GET", "counter"}, {"HLEN", "hash"},
      {"HGET", "hash", "f99999"}, {"EXISTS", "key:4", "key:5"},
  };
  // Plain connections are used, not the group runner, because its FLUSHDB would wipe the data just
  // loaded.
  Conn a(agent.port()), r(redis.port());
  for (const auto& c : checks) EXPECT_EQ(a(c), r(c)) << Line(c);
  // A fixed number beside the comparison: 100,000 commands, every fourth an INCR. Two servers that
  // lost the same commands would still agree with each other.
  EXPECT_EQ(a({"GET", "counter"}), "\"25000\"");
}

// ------------------------------------------------------ protected mode ---

namespace protected_mode {

// Sends bytes to port from an address that is not loopback and reads what
// comes back until the server closes or has been quiet for a moment.
class RemoteClient {
 public:
  // Clients are held through pointers to this base, so the destructor must be virtual; one
  // implementation uses its destructor to take down the network it set up.
  virtual ~RemoteClient() = default;
  // Returns the bytes received. closed is an output: true when the server ended the connection,
  // false when it merely fell silent.
  virtual std::string Exchange(int port, const std::string& bytes, bool* closed) = 0;
  virtual std::string Describe() const = 0;
};

std::string ReadAll(int fd, bool* closed) {
  // The limit of 0.3 seconds applies to each recv, not to the whole exchange, so a reply that
  // arrives in pieces is read to its end as long as the gaps stay shorter.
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
    // What is left of the negative results is the timeout: the server is quiet but the connection
    // is open, so closed stays false.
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
  // Takes the first IPv4 address on an interface that is up and not loopback. Null means that
  // there is none or that the list could not be read, and the caller then tries something else.
  static std::unique_ptr<RemoteClient> Find() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return nullptr;
    std::unique_ptr<RemoteClient> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
      // An interface can be listed without any address, so the pointer is checked before the
      // family is read.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      // The address is copied into the new object, which may therefore outlive the list freed
      // below.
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
    // The port is still zero here, so the kernel picks a free one while the source address is
    // fixed.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The same structure now names the destination: the address stays and just the port is filled
    // in, so both ends use the interface's address.
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << Describe();
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Our side stays open while reading, so an end of stream can only come from the server.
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
  // Builds the namespace and its link step by step and returns null as soon as one step fails, for
  // instance without root. A half-built object is destroyed on the way out.
  static std::unique_ptr<RemoteClient> Create() {
    // The constructor is private, so that no object exists without its network, and
    // std::make_unique could not reach it.
    auto ns = std::unique_ptr<FromNetworkNamespace>(new FromNetworkNamespace());
    // Becomes the third number of the addresses and lies between 20 and 219, so it is always a
    // valid octet: process 12345 gives 145 + 20 = 165.
    int n = ::getpid() % 200 + 20;
    ns->name_ = "vorn-redis-" + std::to_string(::getpid());
    std::string pid = std::to_string(::getpid());
    // Linux allows 15 characters for an interface name, which leaves enough room for a process id
    // after a three-letter prefix.
    std::string host = "vrh" + pid, peer = "vrp" + pid;
    ns->host_addr_ = "10.213." + std::to_string(n) + ".1";
    std::string peer_addr = "10.213." + std::to_string(n) + ".2";
    // The order is fixed. The pair can be moved only once the namespace exists, and the peer gets
    // its address after the move, because an interface loses its addresses when it changes
    // namespace. From then on it is visible only inside, hence the ip netns exec. A /30 network
    // has just the two usable addresses needed here.
    const std::string steps[] = {
        "ip netns add " + ns->name_,
        "ip link add " + host + " type veth peer name " + peer,
        "ip link set " + peer + " netns " + ns->name_,
        "ip addr add " + ns->host_addr_ + "/30 dev " + host,
        "ip link set " + host + " up",
        "ip netns exec " + ns->name_ + " ip addr add " + peer_addr + "/30 dev " + peer,
        "ip netns exec " + ns->name_ + " ip link set " + peer + " up",
    };
    // Set before the first step, so that a failure halfway still makes the destructor delete the
    // namespace.
    ns->created_ = true;
    for (const auto& step : steps) {
      int st = -1;
      RunShell(step + " 2>&1", &st);
      if (st != 0) return nullptr;  // the destructor removes what was made
    }
    return ns;
  }
  // Deleting the namespace also destroys the end of the pair inside it, and a veth end never
  // outlives its partner, so the host side goes too. Complaints are dropped, as the namespace may
  // not have come into being.
  ~FromNetworkNamespace() override {
    if (created_) RunShell("ip netns del " + name_ + " 2>/dev/null");
  }
  std::string Exchange(int port, const std::string& bytes, bool* closed) override {
    std::string out;
    // Only this thread enters the namespace.
    std::thread([&] {
      // ip netns add leaves a handle under this path for the name it was given; setns needs it as
      // an open descriptor.
      int nsfd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      // A failed ASSERT returns from the lambda alone, so the thread ends and the outer function
      // still joins it and returns.
      ASSERT_GE(nsfd, 0);
      ASSERT_EQ(::setns(nsfd, CLONE_NEWNET), 0);
      ::close(nsfd);
      // A socket belongs to the namespace its thread is in at creation, so it has to be made after
      // setns to carry the peer's address.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, host_addr_.c_str(), &a.sin_addr);
      a.sin_port = htons(static_cast<uint16_t>(port));
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << Describe();
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // out and closed belong to the caller's frame and are written from the thread; the join
      // right after keeps them alive and makes the result visible before it is returned.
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

// An existing interface is preferred since it needs no special rights. The result is null when
// neither way works.
std::unique_ptr<RemoteClient> AnyRemoteClient() {
  // VORN_TEST_NETNS=1 takes the namespace even where an interface would do.
  if (!std::getenv("VORN_TEST_NETNS"))
    if (auto c = FromInterfaceAddress::Find()) return c;
  return FromNetworkNamespace::Create();
}

TEST(RedisProtectedMode, NonLoopbackClientsAsRedisServerAnswersThem) {
  // A machine without a second address is no fault of the agent, so the test is then skipped, not
  // failed.
  auto remote = AnyRemoteClient();
  if (!remote)
    GTEST_SKIP() << "no address other than loopback on this machine, and no network "
                    "namespace could be made (needs root and iproute2)";
  SCOPED_TRACE(remote->Describe());
  // A case describes one setup twice, as flags and environment for the agent and as options for
  // redis-server, and then what both must do with it.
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
    // Protected mode and password are settings given at start, so each case gets its own two
    // processes.
    AgentRedisProcess agent(tc.agent_flags, tc.agent_env);
    // The peer must listen beyond loopback here; otherwise the connection would fail before
    // protected mode had any say.
    RedisServerPeer redis(tc.redis_args, /*loopback_only=*/false);
    ASSERT_TRUE(agent.ready() && redis.ready());
    bool ours_closed, theirs_closed;
    // PING is sent as a bare line, the inline form of the protocol, and the answer comes back as
    // raw bytes, which is why the expected texts end in CR LF.
    std::string ours = remote->Exchange(agent.port(), "PING\r\n", &ours_closed);
    std::string theirs = remote->Exchange(redis.port(), "PING\r\n", &theirs_closed);
    // Byte for byte, so the whole of the long refusal is compared here, while the table needs to
    // hold only its beginning.
    EXPECT_EQ(ours, theirs);
    EXPECT_TRUE(ours.starts_with(tc.want)) << ours;
    // Refused clients must be cut off, whereas one that merely has to authenticate keeps its
    // connection and can still send AUTH.
    EXPECT_EQ(ours_closed, tc.closed);
    EXPECT_EQ(theirs_closed, tc.closed);
    // Loopback is always served.
    Conn local(agent.port());
    // Being served from loopback means getting past protected mode, not past the password: in the
    // third case PING is still answered with the request to authenticate.
    EXPECT_EQ(local({"PING"}), tc.agent_env.empty() ? "+PONG" : "-NOAUTH Authentication required.");
  }
}

}  // namespace protected_mode

}  // namespace
}  // namespace vorn::testing
