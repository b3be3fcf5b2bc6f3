// Helpers of the package's tests: a server on a loopback port and a raw
// client that writes bytes and reads the answer until the server closes.
#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/http/http.h"
#include "pkg/netio/netio.h"

namespace vorn::http::testing {

// A server on 127.0.0.1 at a free port, serving on a thread of the test;
// stopped (and the thread joined) when it goes out of scope.
class TestServer {
 public:
  TestServer(Handler h, ServerOptions o) {
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(o, std::move(h));
    auto st = server_->Listen();
    EXPECT_TRUE(st) << st.error().text();
    address = server_->address();
    thread_ = std::thread([this] {
      auto st = server_->Serve();
      EXPECT_TRUE(st) << st.error().text();
    });
  }
  ~TestServer() {
    server_->Stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  Server& server() { return *server_; }
  std::string address;  // "127.0.0.1:port"

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

inline std::unique_ptr<TestServer> StartServer(Handler h, ServerOptions o = {}) {
  return std::make_unique<TestServer>(std::move(h), std::move(o));
}

inline netio::Socket DialOrDie(const std::string& addr) {
  auto s = netio::Dial("tcp", addr);
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return {};
  (void)netio::SetTimeouts(*s, std::chrono::seconds(10), std::chrono::seconds(10));
  return std::move(*s);
}

// Reads until the peer closes (or 10 s pass without a byte).
inline std::string ReadToEnd(const netio::Socket& s) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = netio::ReadSome(s.fd(), buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads until text appears in what was read; returns everything read.
inline std::string ReadUntil(const netio::Socket& s, std::string_view text) {
  std::string out;
  char buf[4096];
  while (out.find(text) == std::string::npos) {
    auto n = netio::ReadSome(s.fd(), buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
  return out;
}

// Writes raw and reads the answer up to the close.
inline std::string RawExchange(const std::string& addr, std::string_view raw) {
  netio::Socket s = DialOrDie(addr);
  EXPECT_TRUE(netio::WriteFull(s.fd(), raw));
  return ReadToEnd(s);
}

// A self-signed certificate for CN=localhost with the one name
// IP:127.0.0.1, in a new directory; key receives the key file's path.
inline std::string MakeCert(std::string* key) {
  char tmpl[] = "/tmp/vorn-http-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string cert = dir + "/c.pem";
  *key = dir + "/k.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + *key + " -out " + cert +
                    " 2>/dev/null";
  EXPECT_EQ(system(cmd.c_str()), 0);
  return cert;
}

inline size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

}  // namespace vorn::http::testing
