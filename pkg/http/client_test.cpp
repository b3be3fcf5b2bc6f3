// The client against the package's own server.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "pkg/http/client.h"
#include "pkg/http/conn.h"
#include "pkg/http/test_util.h"

namespace vorn::http {
namespace {

using testing::StartServer;

// The client drops a kept connection the server has closed by asking, with
// a passed deadline, whether it is readable: the answer must come from the
// socket, not from the deadline alone.
TEST(Conn, PassedDeadlineStillSeesInputAndTheEnd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  Conn c(netio::Socket(sv[0]), nullptr);
  EXPECT_FALSE(c.WaitReadable(Deadline::Passed())) << "nothing sent yet";
  ::close(sv[1]);
  EXPECT_TRUE(c.WaitReadable(Deadline::Passed())) << "the peer has closed";
}

TEST(Client, PostReturnsStatusHeadersAndBody) {
  auto srv = StartServer([](Request& r, ResponseWriter& w) {
    auto body = ReadAll(*r.body, 1 << 20);
    w.header().Set("Content-Type", "application/json");
    w.header().Set("X-Got-Type", r.headers.Get("Content-Type"));
    w.header().Set("X-Got-Host", r.host);
    int status = r.path == "/fail" ? 500 : 200;
    w.WriteHeader(status);
    (void)w.Write(r.method + " " + r.target + " " + (body ? *body : ""));
  });
  const std::string& addr = srv->address;
  auto ok = Post("http://" + addr + "/rpc?x=1", "application/json", R"({"a":1})",
                 std::chrono::seconds(5));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status_code, 200);
  EXPECT_EQ(ok->status, "200 OK");
  EXPECT_EQ(ok->headers.Get("x-got-type"), "application/json");
  EXPECT_EQ(ok->headers.Get("X-Got-Host"), addr);
  EXPECT_EQ(ok->body, R"(POST /rpc?x=1 {"a":1})");

  auto fail = Post("http://" + addr + "/fail", "application/json", "{}", std::chrono::seconds(5));
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->status_code, 500);
  EXPECT_EQ(fail->status, "500 Internal Server Error");
}

TEST(Client, ReadsChunkedAndLargeAnswers) {
  auto srv = StartServer([](Request&, ResponseWriter& w) {
    for (int i = 0; i < 1000; i++) (void)w.Write(std::string(1000, static_cast<char>('a' + i % 26)));
  });
  const std::string& addr = srv->address;
  auto r = Post("http://" + addr + "/", "text/plain", "", std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->body.size(), 1000000u);
  EXPECT_EQ(r->body.substr(999000, 3), std::string(3, 'a' + 999 % 26));
  EXPECT_EQ(r->headers.Get("Transfer-Encoding"), "chunked");
}

TEST(Client, TimeLimitCoversTheWholeExchange) {
  // The service answers the header at once and then stalls in the body.
  auto srv = StartServer([](Request&, ResponseWriter& w) {
    w.header().Set("Content-Length", "10");
    w.WriteHeader(200);
    (void)w.Write(std::string(40000, 'x').substr(0, 5));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  const std::string& addr = srv->address;
  auto r = Post("http://" + addr + "/", "application/json", "{}", std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Post \"http://" + addr + "/\": i/o timeout", 0), 0u)
      << r.error().text();
}

TEST(Client, HTTPSChecksTheCertificateAndItsName) {
  std::string key;
  std::string cert = testing::MakeCert(&key);
  ServerOptions o;
  o.cert_file = cert;
  o.key_file = key;
  auto srv = StartServer([](Request& r, ResponseWriter& w) { (void)w.Write("tls " + r.path); }, o);
  const std::string& addr = srv->address;
  std::string port = addr.substr(addr.rfind(':') + 1);
  // Not trusted: refused.
  auto untrusted = Post("https://" + addr + "/x", "text/plain", "", std::chrono::seconds(5));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos) << untrusted.error().text();
  // Trusted through SSL_CERT_FILE, for the name it carries.
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto ok = Post("https://" + addr + "/x", "text/plain", "", std::chrono::seconds(5));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "tls /x");
  auto wrong_name = Post("https://localhost:" + port + "/x", "text/plain", "", std::chrono::seconds(5));
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().text().find("certificate"), std::string::npos) << wrong_name.error().text();
}

TEST(Client, Refusals) {
  struct Case {
    std::string url;
    std::string want;  // the error text begins with this
  };
  int closed_port = 0;
  {
    netio::Socket l = *netio::Listen("tcp", "127.0.0.1:0");
    closed_port = std::stoi(netio::LocalAddress(l).substr(10));
  }
  const Case cases[] = {
      {"relative/svc.sock", "Post \"relative/svc.sock\": unsupported protocol scheme \"\""},
      {"ftp://x/", "Post \"ftp://x/\": unsupported protocol scheme \"ftp\""},
      {"http:///x", "Post \"http:///x\": http: no Host in request URL"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/",
       "Post \"http://127.0.0.1:" + std::to_string(closed_port) + "/\": dial tcp"},
      {"http://h:99999/", "Post \"http://h:99999/\": invalid port"},
      // The password of the user information never shows in the text.
      {"http://user:secret@127.0.0.1:" + std::to_string(closed_port) + "/",
       "Post \"http://user:xxxxx@127.0.0.1:" + std::to_string(closed_port) + "/\": dial tcp"},
      {"http://user:p@ss@h:99999/?a=b:c@d", "Post \"http://user:xxxxx@h:99999/?a=b:c@d\": invalid port"},
      {"http://user@h:99999/", "Post \"http://user@h:99999/\": invalid port"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.url, "application/json", "{}", std::chrono::seconds(5));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
  }
  EXPECT_FALSE(NewRequest("POST", "http://x/%zz", ""));
  auto bad = NewRequest("POST", "http://u:secret@x/%zz", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "parse \"http://u:xxxxx@x/%zz\": invalid URL escape \"%zz\"");
  EXPECT_FALSE(NewRequest("POST", "http://x/a b", ""));
  EXPECT_TRUE(NewRequest("POST", "relative/svc.sock", ""));
}

// Answers that arrive a byte at a time, the chunked ones ending in a last
// chunk split across reads (which once aborted the process inside Beast),
// read the same as in one piece.
TEST(Client, AnswersInPiecesReadAsWhole) {
  struct Case {
    std::string answer;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: y\r\n\r\n", "abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    std::string addr = netio::LocalAddress(*l);
    std::thread peer([&] {
      auto conn = netio::Accept(*l, nullptr);
      if (!conn) return;
      (void)testing::ReadUntil(*conn, "\r\n\r\n");
      for (char ch : c.answer) {
        if (!netio::WriteFull(conn->fd(), std::string_view(&ch, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client closes first
    });
    auto req = NewRequest("GET", "http://" + addr + "/", "");
    ASSERT_TRUE(req);
    auto r = Do(*req, std::chrono::seconds(10));
    peer.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->body, c.body);
  }
}

}  // namespace
}  // namespace vorn::http
