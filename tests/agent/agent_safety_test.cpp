// What the agent's console and WebDAV server expose, seen from outside the
// running agent: the addresses they listen on (the kernel's own table,
// /proc/net/tcp and tcp6), the warning for an open bind, the Host names they
// answer (421 for others, so that a page of another site whose name was
// made to resolve to this machine gets nothing, not even a CSRF token), and
// WebDAV's cross-origin headers.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/netio/netio.h"
#include "pkg/testing/console_session.h"
#include "pkg/testing/process.h"

namespace vorn::testing {
namespace {

// The addresses listening on TCP port, from /proc/net/tcp and tcp6
// ("127.0.0.1", "::1", "0.0.0.0", "::").
std::set<std::string> Listeners(int port) {
  std::set<std::string> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(file);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, state;
      in >> sl >> local >> remote >> state;
      if (state != "0A") continue;  // LISTEN
      size_t colon = local.find(':');
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      std::string hex = local.substr(0, colon);
      // Each 32-bit word as the kernel holds it, printed in host order.
      unsigned char addr[16] = {};
      for (size_t i = 0; i * 8 < hex.size(); i++) {
        uint32_t w = static_cast<uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
        std::memcpy(addr + 4 * i, &w, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, addr, text, sizeof text);
      out.insert(text);
    }
  }
  return out;
}

bool HasIPv6Loopback() { return static_cast<bool>(netio::Listen("tcp", "[::1]:0")); }

// One request written as it is (its own Host header), the answer read to
// the end.
std::string Raw(int port, const std::string& request) {
  auto s = netio::Dial("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return "";
  (void)netio::SetTimeouts(*s, std::chrono::seconds(10), std::chrono::seconds(10));
  EXPECT_TRUE(netio::WriteFull(s->fd(), request));
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = netio::ReadSome(s->fd(), buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string Request(const std::string& method, const std::string& path, const std::string& host,
                    const std::string& more = "", const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + more +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

struct Agent {
  int dav = FreePort(), ui = FreePort();
  std::string tmp;  // TMPDIR: the served directory is tmp/vornagent
  std::unique_ptr<Process> proc;
  std::string P(int port) const { return std::to_string(port); }
};

// The agent with WebDAV and the console on, in a directory of its own;
// credentials and bind settings only as env gives them.
Agent Start(const std::string& tag, std::map<std::string, std::string> env,
            std::vector<std::string> args = {}) {
  Agent a;
  a.tmp = TempDir(tag);
  for (const char* v : {"UI_USERNAME", "UI_PASSWORD", "UI_BIND", "UI_HOSTS", "UI_DATA", "UI_PORT",
                        "WEBDAV_AUTH", "WEBDAV_PASSWORD", "WEBDAV_BIND", "WEBDAV_HOSTS",
                        "WEBDAV_CORS_ORIGINS", "WEBDAV_PORT"})
    env.try_emplace(v, "");
  env["TMPDIR"] = a.tmp;
  std::vector<std::string> argv{BinaryPath("vornagent"), "-redis=false", "-jobs=false",
                                "-webdavport", a.P(a.dav), "-uiport", a.P(a.ui)};
  argv.insert(argv.end(), args.begin(), args.end());
  a.proc = std::make_unique<Process>(std::move(argv), env, SourceDir());
  EXPECT_TRUE(WaitForPort(a.dav, std::chrono::seconds(20))) << a.proc->stderr_text();
  EXPECT_TRUE(WaitForPort(a.ui, std::chrono::seconds(20))) << a.proc->stderr_text();
  return a;
}

const char* kConsoleRisk = "WARNING: the web console listens on ";
const char* kDavRisk = "WARNING: the WebDAV server listens on ";

TEST(SafeDefaults, WithoutCredentialsOnlyLoopbackListens) {
  Agent a = Start("safe-loopback", {});
  std::set<std::string> want{"127.0.0.1"};
  if (HasIPv6Loopback()) want.insert("::1");
  EXPECT_EQ(Listeners(a.dav), want);
  EXPECT_EQ(Listeners(a.ui), want);
  const std::string log = a.proc->stderr_text();
  EXPECT_FALSE(Has(log, kConsoleRisk)) << log;
  EXPECT_FALSE(Has(log, kDavRisk)) << log;
}

// With credentials the services listen everywhere as before; an address
// named by flag or variable is used as it is, and an open one without
// credentials is said to be a risk.
TEST(SafeDefaults, BindAddressesAndTheirWarning) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::set<std::string> dav, ui;  // listening addresses
    bool dav_warns, ui_warns;
  };
  const std::set<std::string> any{"::"}, any4{"0.0.0.0"}, v4{"127.0.0.1"};
  const Case cases[] = {
      {"credentials",
       {{"UI_USERNAME", "u"}, {"UI_PASSWORD", "p"}, {"WEBDAV_AUTH", "true"}, {"WEBDAV_PASSWORD", "p"}},
       {}, any, any, false, false},
      {"flags, no credentials", {}, {"-ui-bind", "0.0.0.0", "-webdav-bind", "0.0.0.0"}, any4, any4, true, true},
      {"variables", {{"UI_BIND", "127.0.0.1"}, {"WEBDAV_BIND", "0.0.0.0"}}, {}, any4, v4, true, false},
      {"WebDAV login only", {{"WEBDAV_AUTH", "true"}, {"WEBDAV_PASSWORD", "p"}}, {}, any,
       HasIPv6Loopback() ? std::set<std::string>{"127.0.0.1", "::1"} : v4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Agent a = Start("safe-bind", c.env, c.args);
    EXPECT_EQ(Listeners(a.dav), c.dav);
    EXPECT_EQ(Listeners(a.ui), c.ui);
    const std::string log = a.proc->stderr_text();
    EXPECT_EQ(Has(log, kDavRisk), c.dav_warns) << log;
    EXPECT_EQ(Has(log, kConsoleRisk), c.ui_warns) << log;
    if (c.dav_warns) {
      EXPECT_TRUE(Has(log, "without authentication: anyone who can reach")) << log;
    }
    if (c.ui_warns) {
      EXPECT_TRUE(Has(log, "without a login: anyone who can reach")) << log;
    }
  }
}

// Both services answer their own names and 421 to any other.
TEST(SafeDefaults, ForeignHostIsMisdirectedOnBothServices) {
  Agent a = Start("safe-hosts", {});
  struct Case {
    int port;
    std::string method, path, host;
    std::string status;
  };
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string d = a.P(a.dav), u = a.P(a.ui);
  const Case cases[] = {
      {a.dav, "OPTIONS", "/", "evil.example:" + d, "421"},
      {a.dav, "PUT", "/x.txt", "evil.example:" + d, "421"},
      {a.dav, "GET", "/", "localhost.evil.example", "421"},
      {a.dav, "OPTIONS", "/", "localhost:" + d, "200"},
      {a.dav, "OPTIONS", "/", "[::1]:" + d, "200"},
      {a.dav, "OPTIONS", "/", std::string(name) + ":" + d, "200"},
      {a.ui, "GET", "/", "evil.example:" + u, "421"},
      {a.ui, "GET", "/healthz", "evil.example:" + u, "421"},
      {a.ui, "GET", "/", "127.0.0.1:" + u, "200"},
      {a.ui, "GET", "/", "LocalHost:" + u, "200"},
  };
  for (const Case& c : cases) {
    std::string out = Raw(c.port, Request(c.method, c.path, c.host, "", c.method == "PUT" ? "data" : ""));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.status + " ")) << c.method << " " << c.host << "\n" << out;
    if (c.status == "421") {
      EXPECT_FALSE(Has(out, "csrf-token")) << out;
    }
  }
  EXPECT_FALSE(std::ifstream(a.tmp + "/vornagent/x.txt").good());

  // A list given replaces the defaults.
  Agent named = Start("safe-hosts-named", {{"WEBDAV_HOSTS", "dav.example"}},
                      {"-ui-hosts", "console.example,127.0.0.1"});
  EXPECT_TRUE(Raw(named.dav, Request("OPTIONS", "/", "dav.example:1")).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(Raw(named.dav, Request("OPTIONS", "/", "localhost")).starts_with("HTTP/1.1 421 "));
  EXPECT_TRUE(Raw(named.ui, Request("GET", "/", "console.example")).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(Raw(named.ui, Request("GET", "/", "localhost")).starts_with("HTTP/1.1 421 "));
}

// A page at http://evil.example:PORT/ whose name now resolves to 127.0.0.1
// sends its own name as Host and Origin: it cannot kill a process, even
// with a token and cookies a page of the console got. The same request
// from the console's own page does.
TEST(SafeDefaults, DNSRebindingCannotKill) {
  Agent a = Start("safe-rebind", {}, {"-ui-data=live"});
  Process sleeper({"/bin/sleep", "300"});
  const std::string pid = std::to_string(sleeper.pid());
  const std::string u = a.P(a.ui);

  // The page cannot read a token.
  std::string page = Raw(a.ui, Request("GET", "/processes", "evil.example:" + u));
  EXPECT_TRUE(page.starts_with("HTTP/1.1 421 ")) << page;
  EXPECT_FALSE(Has(page, "csrf-token")) << page;

  ConsoleSession console(a.ui);
  ASSERT_EQ(console.Get("/processes").status_code, 200);
  ASSERT_FALSE(console.token().empty());
  const std::string form = "csrf_token=" + console.token();
  const std::string more = "Cookie: " + console.CookieHeader() +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string host, origin, status;
  };
  const Case cases[] = {
      {"evil.example:" + u, "http://evil.example:" + u, "421"},
      {"EVIL.example.:" + u, "http://evil.example:" + u, "421"},
      // A request that names the console but comes from the other page.
      {"127.0.0.1:" + u, "http://evil.example:" + u, "403"},
  };
  for (const Case& c : cases) {
    std::string out = Raw(a.ui, Request("POST", "/processes/kill/" + pid, c.host,
                                        more + "Origin: " + c.origin + "\r\n", form));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.status + " ")) << c.host << "\n" << out;
    usleep(100000);
    EXPECT_TRUE(sleeper.running()) << c.host;
  }
  std::string own = Raw(a.ui, Request("POST", "/processes/kill/" + pid, "127.0.0.1:" + u,
                                      more + "Origin: " + console.Origin() + "\r\n", form));
  EXPECT_TRUE(own.starts_with("HTTP/1.1 302 ")) << own;
  EXPECT_EQ(sleeper.Wait(), 128 + SIGTERM);
}

// Cross-origin headers go only to the origins named, never "*" with a
// login.
TEST(SafeDefaults, WebDAVCrossOriginOnlyForNamedOrigins) {
  Agent a = Start("safe-cors", {{"WEBDAV_CORS_ORIGINS", "https://app.example"}});
  const std::string host = "localhost:" + a.P(a.dav);
  std::string named = Raw(a.dav, Request("OPTIONS", "/", host, "Origin: https://app.example\r\n"));
  EXPECT_TRUE(Has(named, "\r\nAccess-Control-Allow-Origin: https://app.example\r\n")) << named;
  EXPECT_TRUE(Has(named, "\r\nAccess-Control-Allow-Methods: ")) << named;
  for (const char* origin : {"https://other.example", "null", "http://app.example"}) {
    std::string out = Raw(a.dav, Request("GET", "/", host, std::string("Origin: ") + origin + "\r\n"));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
    EXPECT_FALSE(Has(out, "Access-Control-")) << origin << "\n" << out;
  }

  Agent star = Start("safe-cors-star", {{"WEBDAV_CORS_ORIGINS", "*"}, {"WEBDAV_AUTH", "true"},
                                        {"WEBDAV_PASSWORD", "pw"}});
  std::string out = Raw(star.dav, Request("OPTIONS", "/", "localhost", "Origin: https://any.example\r\n"));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
  EXPECT_FALSE(Has(out, "Access-Control-Allow-Origin")) << out;
  EXPECT_TRUE(Has(star.proc->stderr_text(), "WARNING: WebDAV cross-origin origin \"*\" ignored"));
}

}  // namespace
}  // namespace vorn::testing
