// The client against real servers: the agent's Redis-compatible server (the
// redisserver library, in this process) and Debian's redis-server, each on a
// free port.
#include "pkg/redisclient/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/netio/netio.h"
#include "pkg/servers/redisserver/server.h"
#include "pkg/testing/process.h"
#include "pkg/testing/redis_server.h"

namespace vorn::redisclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using vorn::testing::RedisServerProcess;

// The agent's Redis server as the agent runs it without a password: TCP on
// a port of its own (and a Unix socket in a fresh directory, which the
// server always serves), in this process.
class AgentServer {
 public:
  AgentServer()
      : port_(vorn::testing::FreePort()),
        socket_(vorn::testing::TempDir("redisclient") + "/redis.sock") {
    Start();
  }
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  std::string address() const { return "localhost:" + std::to_string(port_); }
  bool ready() const { return ready_; }

  // Closes the listeners and every connection, as a server that went away.
  void Kill() {
    if (server_) server_->Stop();  // closes the listeners and connections, joins
    server_.reset();
    ready_ = false;
  }
  // Starts again on the same port.
  void Start() {
    server_ = redisserver::NewServer({.TCPPort = port_, .UnixSocketPath = socket_});
    ready_ = vorn::testing::WaitForPort(port_);
  }

 private:
  int port_;
  std::string socket_;
  std::shared_ptr<redisserver::Server> server_;
  bool ready_ = false;
};

Options TcpOptions(const std::string& address) {
  Options o;
  o.address = address;
  return o;
}

TEST(ClientAgainstAgent, TypedCommandsTellNilFromValues) {
  AgentServer agent;
  ASSERT_TRUE(agent.ready());
  Client c(TcpOptions(agent.address()));
  ASSERT_TRUE(c.Ping()) << c.Ping().error().text();

  auto missing = c.Get("no-such-key");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Values are binary-safe: NUL, CR LF and a RESP-looking payload.
  const std::string value("a\0b\r\n$3\r\nxyz", 12);
  ASSERT_TRUE(c.Set("bin", value));
  auto got = c.Get("bin");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, value);
  // An empty value is a value, not nil.
  ASSERT_TRUE(c.Set("empty", ""));
  got = c.Get("empty");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "");

  EXPECT_EQ(c.Exists("bin").value(), 1);
  EXPECT_EQ(c.Exists("no-such-key").value(), 0);
  EXPECT_EQ(c.Del("bin").value(), 1);
  EXPECT_EQ(c.Del("bin").value(), 0);
  EXPECT_EQ(c.Exists("bin").value(), 0);

  auto empty = c.LPop("vornqueue:none");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  ASSERT_TRUE(c.Command({"RPUSH", "vornqueue:t", "007", "8"}));
  EXPECT_EQ(c.LPop("vornqueue:t").value(), std::optional<std::string>("007"));
  EXPECT_EQ(c.LPop("vornqueue:t").value(), std::optional<std::string>("8"));
  EXPECT_FALSE(c.LPop("vornqueue:t").value().has_value());

  ASSERT_TRUE(c.Command({"RPUSH", "vornqueue:a:b", "1"}));
  auto keys = c.Keys("vornqueue:*");
  ASSERT_TRUE(keys);
  EXPECT_THAT(*keys, ::testing::UnorderedElementsAre("vornqueue:a:b"));

  // The generic command hands back every reply kind.
  auto arr = c.Command({"LRANGE", "vornqueue:a:b", "0", "-1"});
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->kind, Reply::Kind::kArray);
  ASSERT_EQ(arr->elements.size(), 1u);
  EXPECT_EQ(arr->elements[0].str, "1");
  auto n = c.Command(std::vector<std::string>{"DEL", "vornqueue:a:b", "empty"});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, Reply::Kind::kInteger);
  EXPECT_EQ(n->integer, 2);
}

TEST(ClientAgainstAgent, ServerErrorsAreErrorsAndTheConnectionStaysUsable) {
  AgentServer agent;
  ASSERT_TRUE(agent.ready());
  Client c(TcpOptions(agent.address()));
  auto r = c.Command({"NOSUCHCOMMAND", "x"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("ERR unknown command"));
  EXPECT_EQ(ServerReplyCode(r.error()), "ERR");
  EXPECT_TRUE(r.error().IsInvalidArgument());
  // An error reply is not a broken connection: it goes back to the pool.
  EXPECT_EQ(c.open_connections(), 1);
  EXPECT_EQ(c.idle_connections(), 1);
  EXPECT_TRUE(c.Ping());
  EXPECT_EQ(c.open_connections(), 1);

  EXPECT_THAT(c.Command(std::vector<std::string>{}).error().text(), "redis: empty command");
  EXPECT_EQ(ServerReplyCode(c.Command(std::vector<std::string>{}).error()), "");
}

TEST(ClientAgainstAgent, PasswordOrDatabaseIsRefused) {
  // The agent has no password unless given one, and databases 0 to 15: a
  // client that asks for a password or database 16 must fail to connect,
  // not carry on without.
  AgentServer agent;
  ASSERT_TRUE(agent.ready());
  Options with_password = TcpOptions(agent.address());
  with_password.password = "secret";
  Client a(with_password);
  auto pa = a.Ping();
  ASSERT_FALSE(pa);
  EXPECT_THAT(pa.error().text(),
              StartsWith("ERR AUTH <password> called without any password configured"));
  EXPECT_EQ(a.open_connections(), 0);

  Options with_db = TcpOptions(agent.address());
  with_db.db = 16;
  Client b(with_db);
  auto pb = b.Ping();
  ASSERT_FALSE(pb);
  EXPECT_EQ(pb.error().text(), "ERR DB index is out of range");
}

// SCAN walked to its end finds what KEYS finds, thousands of keys over many
// pages, filtered by type when asked.
TEST(ClientAgainstRedisServer, ScanAllFindsWhatKeysFinds) {
  RedisServerProcess redis;
  ASSERT_TRUE(redis.ready());
  Client c(TcpOptions(redis.address()));
  std::vector<std::string> mset{"MSET"};
  for (int i = 0; i < 2500; i++) mset.insert(mset.end(), {"vornjobs:t:" + std::to_string(i), "{}"});
  ASSERT_TRUE(c.Command(mset));
  ASSERT_TRUE(c.Command({"RPUSH", "vornjobs:list", "1"}));
  ASSERT_TRUE(c.Set("other", "x"));
  auto scanned = c.ScanAll("vornjobs:*");
  ASSERT_TRUE(scanned) << scanned.error().text();
  std::sort(scanned->begin(), scanned->end());
  auto keys = c.Keys("vornjobs:*").value();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(*scanned, keys);
  EXPECT_EQ(scanned->size(), 2501u);
  auto lists = c.ScanAll("vornjobs:*", "list");
  ASSERT_TRUE(lists);
  EXPECT_THAT(*lists, ::testing::ElementsAre("vornjobs:list"));
}

TEST(ClientAgainstRedisServer, WrongTypeIsAnErrorNotNil) {
  RedisServerProcess redis;
  ASSERT_TRUE(redis.ready());
  Client c(TcpOptions(redis.address()));
  ASSERT_TRUE(c.Command({"RPUSH", "list", "x"}));
  ASSERT_TRUE(c.Set("str", "v"));
  auto g = c.Get("list");
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().text(), StartsWith("WRONGTYPE"));
  EXPECT_EQ(ServerReplyCode(Error::Wrap("wrapped", g.error())), "WRONGTYPE");
  auto p = c.LPop("str");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().text(), StartsWith("WRONGTYPE"));
}

TEST(ClientAgainstRedisServer, AuthAndSelectOnConnect) {
  RedisServerProcess redis({"--requirepass", "s3cret pass"});
  ASSERT_TRUE(redis.ready()) << redis.log();

  struct Case {
    std::string password;
    std::string want_error;  // empty: PING works
  } cases[] = {
      {"", "NOAUTH"},
      {"wrong", "WRONGPASS"},
      {"s3cret pass", ""},
  };
  for (const auto& tc : cases) {
    Options o = TcpOptions(redis.address());
    o.password = tc.password;
    Client c(o);
    auto p = c.Ping();
    if (tc.want_error.empty()) {
      EXPECT_TRUE(p) << p.error().text();
    } else {
      ASSERT_FALSE(p) << "password '" << tc.password << "'";
      EXPECT_THAT(p.error().text(), StartsWith(tc.want_error));
    }
  }

  Options db0 = TcpOptions(redis.address());
  db0.password = "s3cret pass";
  Options db3 = db0;
  db3.db = 3;
  Client c0(db0), c3(db3);
  ASSERT_TRUE(c3.Set("only-in-3", "x"));
  EXPECT_FALSE(c0.Get("only-in-3").value().has_value());
  EXPECT_EQ(c3.Get("only-in-3").value(), std::optional<std::string>("x"));
  // A second connection of the same pool selects the database too.
  std::atomic<int> seen{0};
  {
    std::jthread t1([&] { seen += c3.Exists("only-in-3").value_or(-1); });
    std::jthread t2([&] { seen += c3.Exists("only-in-3").value_or(-1); });
  }
  EXPECT_EQ(seen.load(), 2);

  Options out_of_range = db0;
  out_of_range.db = 999;
  auto p = Client(out_of_range).Ping();
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().text(), HasSubstr("out of range"));
}

TEST(ClientAgainstRedisServer, UnixSocket) {
  std::string sock = vorn::testing::TempDir("redis-unix") + "/redis.sock";
  RedisServerProcess redis({"--unixsocket", sock, "--unixsocketperm", "700"});
  ASSERT_TRUE(redis.ready()) << redis.log();
  Options o;
  o.network = "unix";
  o.address = sock;
  Client c(o);
  ASSERT_TRUE(c.Ping()) << c.Ping().error().text();
  ASSERT_TRUE(c.Set("k", "over unix"));
  EXPECT_EQ(Client(TcpOptions(redis.address())).Get("k").value(),
            std::optional<std::string>("over unix"));
}

TEST(ClientErrors, ReadableTexts) {
  int port = vorn::testing::FreePort();  // nobody listens here
  Client refused(TcpOptions("localhost:" + std::to_string(port)));
  auto p = refused.Ping();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), fmt::format("dial tcp localhost:{}: connection refused", port));
  EXPECT_TRUE(p.error().IsUnavailable()) << ErrorKindName(p.error().kind());
  EXPECT_EQ(refused.open_connections(), 0);

  // A setting that cannot work is InvalidArgument; a server that is not
  // there is Unavailable.
  struct Case {
    std::string network, address, want;
    ErrorKind kind;
  } cases[] = {
      {"tcp", "localhost", "dial tcp: address localhost: missing port in address", ErrorKind::InvalidArgument},
      {"tcp", "localhost:0", "dial tcp localhost:0: invalid port", ErrorKind::InvalidArgument},
      {"tcp", "localhost:http", "dial tcp localhost:http: invalid port", ErrorKind::InvalidArgument},
      {"udp", "localhost:1", "dial udp: unknown network udp", ErrorKind::InvalidArgument},
      {"unix", "/nonexistent/redis.sock",
       "dial unix /nonexistent/redis.sock: no such file or directory", ErrorKind::Unavailable},
  };
  for (const auto& tc : cases) {
    Options o;
    o.network = tc.network;
    o.address = tc.address;
    Error e = Client(o).Ping().error();
    EXPECT_EQ(e.text(), tc.want);
    EXPECT_EQ(e.kind(), tc.kind) << tc.want << ": " << ErrorKindName(e.kind());
  }

  Client closed(TcpOptions("localhost:1"));
  closed.Close();
  EXPECT_EQ(closed.Ping().error().text(), "redis: client is closed");
  EXPECT_TRUE(closed.Ping().error().IsUnavailable());
}

// A server that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    address_ = netio::LocalAddress(listener_);
    accepter_ = std::jthread([this] {
      for (;;) {
        std::string remote;
        auto s = netio::Accept(listener_, &remote);
        if (!s) return;
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*s));
      }
    });
  }
  ~SilentServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
  }
  const std::string& address() const { return address_; }

 private:
  netio::Socket listener_;
  std::string address_;
  std::mutex mu_;
  std::vector<netio::Socket> held_;
  std::jthread accepter_;
};

TEST(ClientErrors, ReadTimeoutDropsTheConnection) {
  SilentServer silent;
  Options o = TcpOptions(silent.address());
  o.read_timeout = 200ms;
  Client c(o);
  auto p = c.Ping();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "tcp " + silent.address() + ": i/o timeout");
  EXPECT_TRUE(p.error().IsTimeout()) << ErrorKindName(p.error().kind());
  // A connection whose reply is still due would hand that reply to the next
  // command: it is closed, not given back.
  EXPECT_EQ(c.open_connections(), 0);
}

TEST(ClientErrors, DialTimeout) {
  // A listener whose accept queue is full: the kernel drops further SYNs,
  // so a dial waits until its own limit.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<netio::Socket> fillers;
  for (int i = 0; i < 4; i++) {
    auto s = netio::Dial("tcp", address, 100ms);
    if (s) fillers.push_back(std::move(*s));
  }
  Options o = TcpOptions(address);
  o.dial_timeout = 200ms;
  auto p = Client(o).Ping();
  ::close(lfd);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "dial tcp " + address + ": i/o timeout");
  EXPECT_TRUE(p.error().IsTimeout()) << ErrorKindName(p.error().kind());
}

TEST(ClientErrors, PoolTimeoutWhenEveryConnectionIsBusy) {
  SilentServer silent;
  Options o = TcpOptions(silent.address());
  o.pool_size = 1;
  o.read_timeout = 1s;
  o.pool_timeout = 100ms;
  Client c(o);
  std::jthread busy([&] { (void)c.Ping(); });  // holds the only connection
  while (c.open_connections() == 0) std::this_thread::sleep_for(5ms);
  auto p = c.Ping();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "redis: connection pool timeout");
  EXPECT_TRUE(p.error().IsTimeout());
  c.Close();
}

TEST(ClientConcurrency, ManyThreadsOnePool) {
  AgentServer agent;
  ASSERT_TRUE(agent.ready());
  Options o = TcpOptions(agent.address());
  o.pool_size = 4;
  Client c(o);
  constexpr int kThreads = 16, kRounds = 200;
  std::atomic<int> failures{0};
  std::atomic<int> most_open{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; i++) {
          // Each thread's replies must be its own: a mixed-up connection
          // would hand one thread another's value.
          std::string key = fmt::format("k:{}:{}", t, i);
          std::string value = fmt::format("v:{}:{}", t, i);
          if (!c.Set(key, value)) failures++;
          auto got = c.Get(key);
          if (!got || *got != value) failures++;
          if (!c.Command({"INCR", "counter"})) failures++;
          int open = c.open_connections();
          int prev = most_open.load();
          while (open > prev && !most_open.compare_exchange_weak(prev, open)) {
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c.Get("counter").value(), std::optional<std::string>(std::to_string(kThreads * kRounds)));
  EXPECT_LE(most_open.load(), 4);
  EXPECT_EQ(c.Keys("k:*").value().size(), static_cast<size_t>(kThreads * kRounds));
}

TEST(ClientReconnect, RecoversWhenTheServerComesBack) {
  AgentServer agent;
  ASSERT_TRUE(agent.ready());
  Options o = TcpOptions(agent.address());
  o.pool_size = 4;
  Client c(o);
  // Fill the pool with several idle connections.
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < 50; i++) (void)c.Ping();
      });
  }
  ASSERT_GE(c.idle_connections(), 2);

  agent.Kill();
  auto down = c.Ping();
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text(), HasSubstr("connection refused"));

  agent.Start();
  ASSERT_TRUE(agent.ready());
  // Every command succeeds at once: connections the old server closed are
  // never lent out again.
  for (int i = 0; i < 8; i++) {
    auto p = c.Ping();
    EXPECT_TRUE(p) << "command " << i << ": " << p.error().text();
  }
  EXPECT_TRUE(c.Set("after", "restart"));
  EXPECT_EQ(c.Get("after").value(), std::optional<std::string>("restart"));
}

}  // namespace
}  // namespace vorn::redisclient
