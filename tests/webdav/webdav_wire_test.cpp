// The agent's HTTP layer against hostile framing, seen from outside: request
// bodies whose chunks arrive a byte at a time on every service that speaks
// HTTP (WebDAV with and without authentication, the console's login), after
// which the agent must still serve everyone.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "pkg/netio/netio.h"
#include "pkg/testing/process.h"

namespace vorn::testing {
namespace {

// Writes head, then each piece of tail on its own after a pause, and reads
// the answer until the agent closes or 5 s pass. With end_input the request
// ends the connection's input.
std::string SendInPieces(int port, const std::string& head, const std::vector<std::string>& tail,
                         bool end_input = true) {
  auto s = netio::Dial("tcp", "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return "";
  (void)netio::SetTimeouts(*s, std::chrono::seconds(5), std::chrono::seconds(5));
  if (!netio::WriteFull(s->fd(), head)) return "";
  for (const std::string& piece : tail) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!netio::WriteFull(s->fd(), piece)) break;  // the agent may answer and close early
  }
  if (end_input) ::shutdown(s->fd(), SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = netio::ReadSome(s->fd(), buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::vector<std::string> Bytes(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(AgentHTTPFraming, LastChunkInPiecesLeavesTheAgentServing) {
  std::string tmp = TempDir("http-split-chunk");
  int dav = FreePort(), dav_auth = FreePort(), ui = FreePort();
  // One agent with an open WebDAV server and the console with a login; a
  // second one with WebDAV authentication on.
  Process open_agent({BinaryPath("vornagent"), "-redis=false", "-jobs=false", "-webdavport",
                      std::to_string(dav), "-uiport", std::to_string(ui)},
                     {{"TMPDIR", tmp}, {"UI_USERNAME", "u"}, {"UI_PASSWORD", "pw-for-test"}},
                     SourceDir());
  std::string tmp2 = TempDir("http-split-chunk-auth");
  Process auth_agent({BinaryPath("vornagent"), "-redis=false", "-ui=false", "-jobs=false",
                      "-webdavport", std::to_string(dav_auth)},
                     {{"TMPDIR", tmp2}, {"WEBDAV_AUTH", "true"}, {"WEBDAV_PASSWORD", "pw-for-test"}},
                     tmp2);
  ASSERT_TRUE(WaitForPort(dav, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitForPort(ui, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitForPort(dav_auth, std::chrono::seconds(20)));

  struct Case {
    const char* what;
    Process* agent;
    int port;
    std::string head;
    std::vector<std::string> tail;
    const char* status;  // the start of the answer
  };
  const std::string chunked = " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"empty body, CRLF later", &open_agent, dav, "PUT /a" + chunked, {"0\r\n", "\r\n"}, "HTTP/1.1 201"},
      {"empty body byte by byte", &open_agent, dav, "PUT /b" + chunked, Bytes("0\r\n\r\n"), "HTTP/1.1 201"},
      {"bare LF after the last chunk", &open_agent, dav, "PUT /c" + chunked, {"0\r\n", "\n"}, ""},
      {"data then last chunk byte by byte", &open_agent, dav, "PUT /d" + chunked,
       Bytes("3\r\nabc\r\n0\r\n\r\n"), "HTTP/1.1 201"},
      {"trailer byte by byte", &open_agent, dav, "PUT /e" + chunked, Bytes("0\r\nX: y\r\n\r\n"),
       "HTTP/1.1 201"},
      {"unauthenticated, body drained", &auth_agent, dav_auth, "PUT /f" + chunked,
       Bytes("0\r\n\r\n"), "HTTP/1.1 401"},
      {"console login, body drained", &open_agent, ui, "PUT /login" + chunked, Bytes("0\r\n\r\n"),
       "HTTP/1.1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = SendInPieces(c.port, c.head, c.tail);
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
    ASSERT_TRUE(c.agent->running()) << c.agent->stderr_text();
    // Still serving: a plain request gets its answer.
    std::string get = SendInPieces(c.port, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", {});
    EXPECT_EQ(get.rfind("HTTP/1.1 ", 0), 0u) << get;
  }
  EXPECT_EQ(open_agent.stderr_text().find("Assertion"), std::string::npos);
}

// Refusals decided on the header arrive at once, although the declared body
// never comes (the reads give up after 5 s; the agent's read limit is 30 s),
// and "100 Continue" is not sent for a request that is refused.
TEST(AgentHTTPFraming, RefusalsDoNotWaitForTheBody) {
  std::string tmp = TempDir("http-early-refusal");
  int port = FreePort();
  Process agent({BinaryPath("vornagent"), "-redis=false", "-ui=false", "-jobs=false", "-webdavport",
                 std::to_string(port)},
                {{"TMPDIR", tmp}, {"WEBDAV_AUTH", "true"}, {"WEBDAV_USERNAME", "u"},
                 {"WEBDAV_PASSWORD", "p"}},
                tmp);
  ASSERT_TRUE(WaitForPort(port, std::chrono::seconds(20)));
  const std::string auth = "Authorization: Basic dTpw\r\n";
  struct Case {
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"PUT /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000\r\n\r\n", "HTTP/1.1 401 "},
      {"PROPFIND / HTTP/1.1\r\nHost: localhost\r\n" + auth + "Content-Length: 10000000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"PROPFIND / HTTP/1.1\r\nHost: localhost\r\n" + auth +
           "Content-Length: 2000000\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::string out = SendInPieces(port, c.head, {}, /*end_input=*/false);
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  }
  EXPECT_TRUE(agent.running());
}

// With the port taken, every start ends the same way: the WebDAV server's
// failure, then the agent's own last line with the cause, status 1, and
// never a line saying the server started.
TEST(AgentStartupLog, PortInUseEndsEveryStartTheSameWay) {
  int port = FreePort();
  auto holder = netio::Listen("tcp", "0.0.0.0:" + std::to_string(port));
  ASSERT_TRUE(holder);
  const std::string p = std::to_string(port);
  for (int run = 0; run < 8; run++) {
    SCOPED_TRACE(run);
    std::string tmp = TempDir("http-port-in-use");
    Process agent({BinaryPath("vornagent"), "-redis=false", "-ui=false", "-jobs=false",
                   "-webdavport", p},
                  {{"TMPDIR", tmp}}, tmp);
    ASSERT_EQ(agent.Wait(), 1) << agent.stderr_text();
    std::string log = agent.stderr_text();
    size_t failed = log.find("ERROR: WebDAV server failed to start: listen tcp ");
    size_t last = log.find("Failed to start servers: failed to start WebDAV server: listen tcp ");
    ASSERT_NE(failed, std::string::npos) << log;
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_LT(failed, last) << log;
    EXPECT_EQ(log.find('\n', last), log.size() - 1) << log;
    EXPECT_EQ(log.find("WebDAV server started"), std::string::npos) << log;
  }
}

// WEBDAV_AUTH in any accepted spelling turns authentication on, or off.
// Paths that are not UTF-8 reach the log escaped.
TEST(AgentEnvironment, BooleanSpellingsAndEscapedLogPaths) {
  struct Case {
    const char* value;
    const char* status;  // of a GET without credentials
  };
  // (A value that is none of these stops the start: AgentCli's table.)
  const Case cases[] = {
      {"TRUE", "HTTP/1.1 401 "}, {"1", "HTTP/1.1 401 "},  {"Yes", "HTTP/1.1 401 "},
      {"on", "HTTP/1.1 401 "},   {"false", "HTTP/1.1 404 "}, {"OFF", "HTTP/1.1 404 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string tmp = TempDir("http-env-bool");
    int port = FreePort();
    Process agent({BinaryPath("vornagent"), "-redis=false", "-ui=false", "-jobs=false",
                   "-webdavport", std::to_string(port)},
                  {{"TMPDIR", tmp}, {"WEBDAV_AUTH", c.value}, {"WEBDAV_PASSWORD", "pw"}}, tmp);
    ASSERT_TRUE(WaitForPort(port, std::chrono::seconds(20)));
    std::string out = SendInPieces(
        port, "GET /caf%C3%A9/%FF%FEx HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", {});
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
    std::string log = agent.stderr_text();
    if (std::string(c.status) == "HTTP/1.1 404 ") {
      ASSERT_TRUE(agent.WaitForStderr("ERROR: WebDAV: GET /caf\xc3\xa9/\\xff\\xfex")) << log;
    }
    for (unsigned char ch : agent.stderr_text())
      ASSERT_TRUE(ch != 0xff && ch != 0xfe) << "raw invalid byte in the log";
  }
}

}  // namespace
}  // namespace vorn::testing
