// Bind values, the Host allow-list and the origin check; a server on the
// loopback pair.
#include "pkg/http/hosts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/http/test_util.h"

namespace vorn::http {
namespace {

TEST(Hosts, ListenAddressesOfBindValues) {
  // The order matters: ServerListensOnTheLoopbackPair takes the first element as the server's main
  // address and the rest as also_addresses.
  EXPECT_EQ(ListenAddresses("localhost", 9002),
            (std::vector<std::string>{"127.0.0.1:9002", "[::1]:9002"}));
  EXPECT_EQ(ListenAddresses("", 9002), (std::vector<std::string>{":9002"}));
  EXPECT_EQ(ListenAddresses("0.0.0.0", 1), (std::vector<std::string>{"0.0.0.0:1"}));
  // An IPv6 address needs brackets to keep its own colons apart from the port's; the next case,
  // bracketed already, must not get a second pair.
  EXPECT_EQ(ListenAddresses("::", 1), (std::vector<std::string>{"[::]:1"}));
  EXPECT_EQ(ListenAddresses("[fe80::1]", 1), (std::vector<std::string>{"[fe80::1]:1"}));
  EXPECT_EQ(ListenAddresses("192.0.2.7", 1), (std::vector<std::string>{"192.0.2.7:1"}));
}

TEST(Hosts, LoopbackBinds) {
  for (const char* b : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackBind(b)) << b;
  for (const char* b : {"", "0.0.0.0", "::", "192.0.2.7", "128.0.0.1", "example.com"})
    EXPECT_FALSE(IsLoopbackBind(b)) << b;
}

TEST(Hosts, HostNameDropsPortBracketsCaseAndFinalDot) {
  // "::1" has colons but no port: cutting at its last colon would leave ":". In "Example.COM.:80"
  // the dot is final only once the port is gone.
  struct Case { const char* in; const char* want; } cases[] = {
      {"localhost:9002", "localhost"}, {"[::1]:9002", "::1"}, {"::1", "::1"},
      {"Example.COM.:80", "example.com"}, {"127.0.0.1", "127.0.0.1"}, {" a.b ", "a.b"},
  };
  for (const Case& c : cases) EXPECT_EQ(HostName(c.in), c.want) << c.in;
}

TEST(Hosts, DefaultsHoldLoopbackTheBindAddressAndTheHostName) {
  char name[256] = {};
  // A truncated name may come back without a terminator; offering one byte less than the zeroed
  // buffer holds keeps the last byte zero.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  HostAllowList loop = HostAllowList::FromText("", "localhost");
  for (const std::string& h : std::vector<std::string>{"localhost:1", "127.0.0.1:9002", "[::1]:9002", "LOCALHOST", std::string(name) + ":9002"})
    EXPECT_TRUE(loop.AllowsHost(h)) << h << " in " << loop.Text();
  for (const char* h : {"evil.example:9002", "localhost.evil.example", "127.0.0.2", "sub.localhost"})
    EXPECT_FALSE(loop.AllowsHost(h)) << h << " in " << loop.Text();
  // A bind address of its own is added; every interface adds this
  // machine's addresses (loopback among them).
  EXPECT_TRUE(HostAllowList::FromText(" ,", "192.0.2.7").AllowsHost("192.0.2.7:80"));
  // The same address passed above only because it was the bind address there.
  EXPECT_FALSE(loop.AllowsHost("192.0.2.7"));
  HostAllowList any = HostAllowList::FromText("", "");
  EXPECT_TRUE(any.AllowsHost("127.0.0.1"));
  // Listening on every interface does not mean answering to every name.
  EXPECT_FALSE(any.AllowsHost("evil.example"));
}

TEST(Hosts, AGivenListReplacesTheDefaults) {
  HostAllowList l = HostAllowList::FromText(" dav.example.org , [2001:db8::1]:443,Other.Example.", "localhost");
  // Names are stored normalised and in the order given.
  EXPECT_EQ(l.names(), (std::vector<std::string>{"dav.example.org", "2001:db8::1", "other.example"}));
  EXPECT_TRUE(l.AllowsHost("DAV.example.org:9001"));
  EXPECT_TRUE(l.AllowsHost("[2001:db8::1]:9001"));
  EXPECT_TRUE(l.AllowsHost("other.example"));
  EXPECT_FALSE(l.AllowsHost("localhost:9001"));
  // A request without a Host header comes from no browser.
  EXPECT_TRUE(l.AllowsHost(""));
}

TEST(Hosts, OriginsOnTheListWithTheRequestsPort) {
  // The text names hosts, so the empty bind value plays no part here.
  HostAllowList l = HostAllowList::FromText("localhost,127.0.0.1,::1", "");
  struct Case { const char* origin; const char* host; bool tls; bool want; } cases[] = {
      {"http://localhost:9002", "localhost:9002", false, true},
      {"http://127.0.0.1:9002", "localhost:9002", false, true},
      {"http://[::1]:9002", "127.0.0.1:9002", false, true},
      {"HTTP://LocalHost:9002", "localhost:9002", false, true},
      {"http://localhost", "localhost:80", false, true},
      {"https://localhost", "localhost", true, true},
      // DNS rebinding: the page's own name is the request's Host.
      {"http://evil.example:9002", "evil.example:9002", false, false},
      {"http://localhost:9001", "localhost:9002", false, false},   // another port
      {"https://localhost:9002", "localhost:9002", false, false},  // another scheme
      {"http://localhost:9002", "localhost:9002", true, false},
      {"null", "localhost:9002", false, false},
      {"", "localhost:9002", false, false},
      {"http://", "localhost:9002", false, false},
      {"http://localhost:9002/x", "localhost:9002", false, false},
      {"http://user@localhost:9002", "localhost:9002", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(l.AllowsOrigin(c.origin, c.host, c.tls), c.want) << c.origin << " / " << c.host;
}

// A writer that only records what the refusal set.
class Recorder : public ResponseWriter {
 public:
  Headers& header() override { return h_; }
  void WriteHeader(int s) override { if (!status_) status_ = s; }
  // A body written before any status records 200, so a refusal that wrote its text first would
  // fail the 421 check.
  Status Write(std::string_view d) override { if (!status_) status_ = 200; body += d; return Ok(); }
  int status() const override { return status_; }
  std::string body;

 private:
  Headers h_;
  int status_ = 0;
};

TEST(Hosts, ForeignHostsAre421) {
  HostAllowList l = HostAllowList::FromText("", "localhost");
  Request r;
  r.host = "evil.example:9002";
  Recorder w;
  EXPECT_TRUE(RefuseMisdirected(l, r, w));
  EXPECT_EQ(w.status(), 421);
  EXPECT_NE(w.body.find("Misdirected"), std::string::npos);
  Request ok;
  ok.host = "localhost:9002";
  Recorder w2;
  EXPECT_FALSE(RefuseMisdirected(l, ok, w2));
  // Still 0 means neither WriteHeader nor Write was called, so the writer is free for the real
  // answer.
  EXPECT_EQ(w2.status(), 0);
}

// Both addresses of the loopback pair answer, on one port.
TEST(Hosts, ServerListensOnTheLoopbackPair) {
  ServerOptions o;
  // Port 0 lets the system choose. If the first address gets 40000, Listen turns "[::1]:0" into
  // "[::1]:40000".
  auto addrs = ListenAddresses("localhost", 0);
  o.address = addrs[0];
  o.also_addresses.assign(addrs.begin() + 1, addrs.end());
  Server server(o, [](Request& r, ResponseWriter& w) { (void)w.Write("from " + r.remote_addr); });
  // Binding before the thread starts makes address() return the real port; until then it is empty.
  ASSERT_TRUE(server.Listen());
  auto hp = netio::SplitHostPort(server.address());
  ASSERT_TRUE(hp);
  // From here to the join only EXPECT is used: a failing ASSERT would return and destroy a
  // joinable thread, which ends the process.
  std::thread t([&] { (void)server.Serve(); });
  std::string v4 = testing::RawExchange("127.0.0.1:" + hp->second,
                                        "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_NE(v4.find("from 127.0.0.1:"), std::string::npos) << v4;
  // Where the machine has IPv6 loopback, ::1 answers too.
  if (auto probe = netio::Listen("tcp", "[::1]:0")) {
    // Listen skips a missing ::1 with just a log line, hence the probe, which binds a port of its
    // own.
    std::string v6 = testing::RawExchange("[::1]:" + hp->second,
                                          "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_NE(v6.find("from [::1]:"), std::string::npos) << v6;
  }
  // Serve runs until it is stopped, so joining first would hang.
  server.Stop();
  t.join();
}

}  // namespace
}  // namespace vorn::http
