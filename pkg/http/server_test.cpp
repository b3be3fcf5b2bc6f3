// The server over loopback: framing, keep-alive, bodies in both directions,
// 100-continue, refusals and TLS, seen from a raw client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "pkg/http/conn.h"
#include "pkg/http/http.h"
#include "pkg/http/test_util.h"
#include "pkg/testing/descriptors.h"

namespace vorn::http {
namespace {

using testing::Count;
using testing::DialOrDie;
using testing::MakeCert;
using testing::RawExchange;
using testing::ReadToEnd;
using testing::ReadUntil;
using testing::StartServer;

// Answers with what it saw: method, path, query, body (read whole).
void Echo(Request& r, ResponseWriter& w) {
  // A failed read is reported inside a 200 answer as "body=ERR ...", so tests look for it in the
  // text and not in the status.
  auto body = ReadAll(*r.body, 1 << 30);
  w.header().Set("Content-Type", "text/plain");
  // Comes out as -1 for a chunked request, whose length is not known beforehand; the chunked test
  // relies on that.
  w.header().Set("X-Content-Length", std::to_string(r.content_length));
  // The keep-alive test compares this value across answers to tell whether they came over one
  // connection.
  w.header().Set("X-Remote", r.remote_addr);
  (void)w.Write(r.method + " " + r.path + " ?" + r.raw_query + " host=" + r.host + " body=" +
                (body ? *body : "ERR " + body.error().text()));
}

// Three requests go out in one write, so the server has to find the boundaries itself: if it
// ignored the Content-Length of 3, "abc" would run into the third request line.
TEST(Server, KeepAlivePipeliningAndContentLength) {
  auto srv = StartServer(Echo);
  const std::string& addr = srv->address;
  std::string out = RawExchange(
      addr,
      "GET /a%20b?x=1 HTTP/1.1\r\nHost: h1\r\n\r\n"
      "POST /p HTTP/1.1\r\nHost: h2\r\nContent-Length: 3\r\n\r\nabc"
      "GET /last HTTP/1.1\r\nHost: h3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 3u) << out;
  // The path arrives decoded (%20 is a space here), while the query is split off at the "?" and
  // kept raw.
  EXPECT_NE(out.find("GET /a b ?x=1 host=h1 body="), std::string::npos) << out;
  EXPECT_NE(out.find("POST /p ? host=h2 body=abc"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /last ? host=h3 body="), std::string::npos) << out;
  // The leading line break keeps Echo's own X-Content-Length lines out of this count.
  EXPECT_EQ(Count(out, "\r\nContent-Length: "), 3u) << out;
  EXPECT_EQ(Count(out, "Connection: close\r\n"), 1u) << out;
  EXPECT_EQ(Count(out, "\r\nDate: "), 3u) << out;
  // One connection served all three.
  auto first = out.find("X-Remote: ");
  // Takes the whole "X-Remote: ..." line of the first answer; finding the same text three times
  // means the peer address did not change.
  std::string remote = out.substr(first, out.find("\r\n", first) - first);
  EXPECT_EQ(Count(out, remote), 3u) << out;
}

TEST(Server, ChunkedRequestBodyIsDecoded) {
  auto srv = StartServer(Echo);
  const std::string& addr = srv->address;
  // The chunks are 5 bytes "hello" and 6 bytes " world"; the extension ";x=y" after the second
  // size must be skipped, and the zero chunk ends the body at 11 bytes.
  std::string out = RawExchange(addr,
                                "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                                "Connection: close\r\n\r\n"
                                "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n");
  EXPECT_NE(out.find("body=hello world"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Content-Length: -1\r\n"), std::string::npos) << out;
}

// The handler does the same for both methods, so leaving out the body is the server's work.
// Pipelining a GET behind the HEAD makes a stray body byte show up between the two answers.
TEST(Server, HeadSendsTheLengthButNoBody) {
  auto srv = StartServer([](Request& r, ResponseWriter& w) { (void)w.Write("hello"); });
  const std::string& addr = srv->address;
  std::string out = RawExchange(addr,
                                "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"
                                "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The GET's answer follows the HEAD's header directly.
  auto second = out.find("HTTP/1.1 200 OK", 1);
  // The search starts at 1 to step over the status line at offset 0.
  ASSERT_NE(second, std::string::npos) << out;
  std::string head = out.substr(0, second);
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  // The first answer must end with the blank line that closes its header; "hello" after it would
  // break the framing for the next answer.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
  EXPECT_EQ(out.substr(out.size() - 5), "hello");
}

TEST(Server, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  auto srv = StartServer(Echo);
  const std::string& addr = srv->address;
  netio::Socket s = DialOrDie(addr);
  // The body is held back until the interim answer has been seen, so it is the handler's read that
  // brings out the 100 and not the arrival of data.
  ASSERT_TRUE(netio::WriteFull(s.fd(),
                               "PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
                               "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
  std::string got = ReadUntil(s, "\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(netio::WriteFull(s.fd(), "data"));
  std::string out = ReadToEnd(s);
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("body=data"), std::string::npos) << out;
}

TEST(Server, ExpectContinueNotSentWhenTheScreenRefuses) {
  ServerOptions o;
  o.screen = [](Request&, ResponseWriter& w) { ReplyError(w, "Unauthorized", 401); };
  std::atomic<bool> handled{false};
  auto srv = StartServer([&](Request&, ResponseWriter&) { handled = true; }, o);
  const std::string& addr = srv->address;
  netio::Socket s = DialOrDie(addr);
  ASSERT_TRUE(netio::WriteFull(s.fd(),
                               "PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n"
                               "Expect: 100-continue\r\n\r\n"));
  std::string out = ReadToEnd(s);  // the server closes: the body never came
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nUnauthorized\n"), std::string::npos) << out;
  EXPECT_FALSE(handled.load());
}

// Bodies are read whole before the handler runs, so a body the handler
// ignores never costs the connection; a body the screen refuses is dropped
// when small and all there, and costs the connection otherwise.
TEST(Server, UnreadBodiesAreDrainedOrCostTheConnection) {
  ServerOptions o;
  o.screen = [](Request& r, ResponseWriter& w) {
    if (r.path.starts_with("/refuse")) (void)w.Write("refused " + r.path);
  };
  auto srv = StartServer([](Request& r, ResponseWriter& w) { (void)w.Write(r.path); }, o);
  const std::string& addr = srv->address;
  for (const char* first : {"/one", "/refuse-small"}) {
    SCOPED_TRACE(first);
    std::string small = RawExchange(addr, fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n",
                                                      first) +
                                              std::string(1000, 'x') +
                                              "GET /two HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Count(small, "HTTP/1.1 200 OK"), 2u) << small;
    EXPECT_NE(small.find(first), std::string::npos);
    EXPECT_NE(small.find("/two"), std::string::npos);
  }
  // A large unread one, or one not all there, is not waited for: the answer
  // says the connection closes.
  for (size_t sent : {size_t{1} << 20, size_t{0}}) {
    netio::Socket s = DialOrDie(addr);
    ASSERT_TRUE(netio::WriteFull(s.fd(), "POST /refuse-big HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n" +
                                             std::string(sent, 'x')));
    std::string big = ReadToEnd(s);
    EXPECT_NE(big.find("Connection: close\r\n"), std::string::npos) << big;
    EXPECT_NE(big.find("refused /refuse-big"), std::string::npos) << big;
  }
}

TEST(Server, LargeStreamedResponseIsChunkedAndWhole) {
  // 8 MiB in pieces of 1000 bytes, each piece naming its number.
  auto srv = StartServer([](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "application/octet-stream");
    // Integer division gives 8388 pieces, 8388000 bytes in all, a little under 8 MiB.
    for (int i = 0; i < 8 * 1024 * 1024 / 1000; i++) {
      // 999 zero-padded digits and a newline make exactly 1000 bytes, so piece i starts at offset
      // i * 1000 of the body.
      std::string piece = fmt::format("{:0999d}\n", i);
      if (!w.Write(piece)) return;
    }
  });
  const std::string& addr = srv->address;
  std::string out = RawExchange(addr, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto end = out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string head = out.substr(0, end);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // A chunked answer must not carry a length as well, since the two framings exclude each other.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // Undo the chunking by hand.
  std::string body;
  size_t p = end + 4;
  // At the top of the loop p stands on a chunk's size line. For a size line "3e8", eol is p + 3,
  // the 1000 data bytes start at eol + 2, and the next size line is at eol + 4 + 1000.
  for (;;) {
    size_t eol = out.find("\r\n", p);
    ASSERT_NE(eol, std::string::npos);
    size_t n = std::stoul(out.substr(p, eol - p), nullptr, 16);
    if (n == 0) {
      // After the zero size only the two line breaks may remain: no trailer fields and no bytes
      // past the end of the body.
      EXPECT_EQ(out.substr(eol), "\r\n\r\n");
      break;
    }
    body.append(out, eol + 2, n);
    // If the announced size and the data disagreed, the line break would not be found here, and
    // the error is caught at the chunk that has it.
    ASSERT_EQ(out.substr(eol + 2 + n, 2), "\r\n");
    p = eol + 4 + n;
  }
  const int pieces = 8 * 1024 * 1024 / 1000;
  ASSERT_EQ(body.size(), static_cast<size_t>(pieces) * 1000);
  // Samples nine pieces (0, 997, ... 7976) to check order and content; the size check above covers
  // the total.
  for (int i = 0; i < pieces; i += 997) EXPECT_EQ(body.substr(i * 1000, 1000), fmt::format("{:0999d}\n", i));

  // HTTP/1.0 gets the same body delimited by the close.
  std::string old = RawExchange(addr, "GET / HTTP/1.0\r\n\r\n");
  auto old_end = old.find("\r\n\r\n");
  // Without chunking, the body is simply what follows the blank line until the close.
  EXPECT_EQ(old.size() - old_end - 4, static_cast<size_t>(pieces) * 1000);
  EXPECT_EQ(old.substr(0, old_end).find("chunked"), std::string::npos);
}

// A file of n bytes whose every byte depends on its offset.
std::string MakeFile(size_t n, int* fd) {
  // mkstemp writes the chosen name into this buffer, so it has to be a modifiable array and not a
  // string literal.
  char tmpl[] = "/tmp/vorn-sendfile-XXXXXX";
  *fd = mkstemp(tmpl);
  std::string data(n, '\0');
  // The first bytes are 0, 16, 32, 49; the pattern repeats only after 2048 bytes, so data sent
  // from a wrong offset differs from what the test expects.
  for (size_t i = 0; i < n; i++) data[i] = static_cast<char>((i * 131) >> 3);
  EXPECT_EQ(write(*fd, data.data(), n), static_cast<ssize_t>(n));
  // The name goes away at once, while the open descriptor keeps the contents readable for the
  // caller.
  unlink(tmpl);
  return data;
}

// Strips the header of a response and undoes chunking if there is any.
std::string BodyOf(const std::string& out) {
  auto end = out.find("\r\n\r\n");
  // The two "<...>" texts stand for a malformed response. They are shorter than any body the
  // caller expects, so the comparison fails and shows a small size.
  if (end == std::string::npos) return "<no header>";
  std::string head = out.substr(0, end);
  // Taking the rest of the output as the body is right only when nothing follows the response, so
  // callers send "Connection: close".
  if (head.find("Transfer-Encoding: chunked") == std::string::npos) return out.substr(end + 4);
  std::string body;
  size_t p = end + 4;
  for (;;) {
    size_t eol = out.find("\r\n", p);
    if (eol == std::string::npos) return "<bad chunk>";
    size_t n = std::stoul(out.substr(p, eol - p), nullptr, 16);
    if (n == 0) return body;
    body.append(out, eol + 2, n);
    // Skips the line break after the size, the n data bytes and the line break after them. Unlike
    // the loop in the streaming test, this one does not check that the last two bytes are a line
    // break.
    p = eol + 4 + n;
  }
}

TEST(Server, SendFileInEveryFraming) {
  int fd = -1;
  // The extra 17 bytes keep the length off any round block size, so a short last piece is covered
  // too.
  const std::string data = MakeFile(3 * 1024 * 1024 + 17, &fd);
  auto srv = StartServer([&](Request& r, ResponseWriter& w) {
    // /off/len[/declared]
    int64_t off = 0, len = 0;
    int declared = 0;
    // "/5/100/1" gives off 5, len 100 and declared 1. Fields that don't parse keep their zero.
    sscanf(r.path.c_str(), "/%ld/%ld/%d", &off, &len, &declared);
    // The two extra bytes are the "<" and ">" written around the file data: 102 for a range of
    // 100.
    if (declared) w.header().Set("Content-Length", std::to_string(len + 2));
    (void)w.Write("<");
    // The file data has to land between two ordinary writes, so bytes still buffered must go out
    // ahead of it. The range must come from off: MakeFile's write left the descriptor's own
    // position at the end of the file.
    auto st = w.SendFile(fd, off, len);
    EXPECT_TRUE(st) << st.error().text();
    (void)w.Write(">");
  });
  const std::string& addr = srv->address;
  struct Case {
    int64_t off, len;
    bool declared;
  };
  // The whole file, a long range from an uneven offset and a range of 100 bytes, each with and
  // without a declared length.
  const Case cases[] = {
      {0, 3 * 1024 * 1024 + 17, true}, {0, 3 * 1024 * 1024 + 17, false}, {12345, 1000000, true},
      {12345, 1000000, false},         {5, 100, false},                  {5, 100, true},
  };
  for (const auto& c : cases) {
    std::string path = fmt::format("/{}/{}/{}", c.off, c.len, c.declared ? 1 : 0);
    std::string want = "<" + data.substr(c.off, c.len) + ">";
    std::string out = RawExchange(addr, "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Compared as a bool, so that a mismatch prints the path and the size received instead of
    // megabytes of binary data.
    EXPECT_EQ(BodyOf(out) == want, true) << path << " got " << BodyOf(out).size() << " bytes";
    // HEAD: the length, no body.
    std::string head = RawExchange(addr, "HEAD " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << path;
    // A long answer without a declared length is streamed, so its HEAD need not state one. Of the
    // undeclared cases only the 100-byte range is checked here.
    if (c.declared || c.len < 30000) {
      EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", c.len + 2)), std::string::npos)
          << path << "\n" << head;
    }
  }
}

TEST(Server, DeclaredContentLengthIsKeptAndEnforced) {
  auto srv = StartServer([](Request& r, ResponseWriter& w) {
    w.header().Set("Content-Length", "5");
    // 3 bytes are taken; the next 4 would make 7 of 5, so that write is refused whole and does not
    // spoil the writer; the last 2 then fill the length exactly.
    auto a = w.Write("hel");
    auto b = w.Write("lo!!");  // past the declared length: refused
    auto c = w.Write("lo");
    w.header().Set("X-Late", "lost");  // after the header: not sent
    (void)w.Write("");
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c);
  });
  const std::string& addr = srv->address;
  std::string out = RawExchange(addr, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("X-Late"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 9), "\r\n\r\nhello") << out;
}

TEST(Server, StatusesWithoutBodyAndHeaderSafety) {
  auto srv = StartServer([](Request& r, ResponseWriter& w) {
    // The carriage return and the line feed are each turned into a space, hence the two spaces
    // expected below; sent as they are, they would start a header line of their own.
    w.header().Set("X-Injected", "a\r\nSet-Cookie: evil=1");
    if (r.path == "/204") {
      w.WriteHeader(204);
      // A 204 has no body, so the write must report failure instead of sending bytes that the
      // client would read as the next answer.
      EXPECT_FALSE(w.Write("no"));
      return;
    }
    if (r.path == "/empty") return;  // nothing written: 200, empty
    w.WriteHeader(201);
    w.WriteHeader(500);  // only the first counts
    EXPECT_EQ(w.status(), 201);
  });
  const std::string& addr = srv->address;
  std::string out = RawExchange(addr,
                                "GET /204 HTTP/1.1\r\nHost: h\r\n\r\n"
                                "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n"
                                "GET /201 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << out;
  // These are the 200 and the 201, both with an empty body; the 204 carries no length.
  EXPECT_EQ(Count(out, "Content-Length: 0\r\n"), 2u) << out;
  EXPECT_EQ(out.find("\r\nSet-Cookie"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Injected: a  Set-Cookie: evil=1\r\n"), std::string::npos) << out;
}

TEST(Server, ReplyErrorIsExact) {
  auto srv = StartServer([](Request&, ResponseWriter& w) {
    w.header().Set("Access-Control-Allow-Origin", "*");
    // A length left over from an answer the handler had planned must be replaced by ReplyError,
    // while the unrelated header above is kept.
    w.header().Set("Content-Length", "999");
    ReplyError(w, "Invalid authorization header", 400);
  });
  const std::string& addr = srv->address;
  std::string out = RawExchange(addr, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(out.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  // 28 characters of message and the newline make 29; with the 4 bytes of the blank line that
  // gives the 33 compared below.
  EXPECT_NE(out.find("Content-Length: 29\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 33), "\r\n\r\nInvalid authorization header\n");
}

TEST(Server, MalformedRequestsAreRefused) {
  // Counts handler calls, because a malformed request has to be refused before the handler sees
  // it.
  std::atomic<int> calls{0};
  auto srv = StartServer([&](Request& r, ResponseWriter& w) {
    calls++;
    (void)w.Write(r.method);
  });
  const std::string& addr = srv->address;
  struct Case {
    std::string raw;
    std::string status_line;
  };
  const Case cases[] = {
      {"GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET nopath HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"PUT / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
  };
  for (const auto& c : cases) {
    std::string out = RawExchange(addr, c.raw);
    EXPECT_EQ(out.rfind(c.status_line + "\r\n", 0), 0u) << c.raw.substr(0, 60) << " -> " << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
  }
  // This has to be checked before the valid requests below, which do reach the handler.
  EXPECT_EQ(calls.load(), 0);
  // WebDAV methods, an absolute-form target and HTTP/1.0 without Host pass.
  std::string ok = RawExchange(addr,
                               "PROPFIND / HTTP/1.1\r\nHost: h\r\n\r\n"
                               "MKCOL http://other:81/x HTTP/1.1\r\nHost: h\r\n\r\n"
                               "GET / HTTP/1.0\r\n\r\n");
  // The last request is HTTP/1.0, which closes by default, so the exchange ends without a
  // "Connection: close" from the client.
  EXPECT_EQ(Count(ok, "HTTP/1.1 200 OK"), 3u) << ok;
  EXPECT_NE(ok.find("PROPFIND"), std::string::npos);
  EXPECT_NE(ok.find("MKCOL"), std::string::npos);
}

TEST(Server, StreamedUploadReachesTheHandlerInPieces) {
  // Set on a server thread and read by the test's thread, hence atomic.
  std::atomic<uint64_t> total{0}, reads{0}, sum{0};
  auto srv = StartServer([&](Request& r, ResponseWriter& w) {
    char buf[100000];
    uint64_t n = 0, s = 0;
    for (;;) {
      auto got = r.body->Read(buf, sizeof buf);
      // A read error and the end of the body both end the loop; an upload that broke off shows as
      // a smaller count in the answer.
      if (!got || *got == 0) break;
      for (size_t i = 0; i < *got; i++) s += static_cast<unsigned char>(buf[i]);
      n += *got;
      reads++;
    }
    // Stored before the answer is written, so the values are in place by the time the client has
    // read it.
    total = n;
    sum = s;
    (void)w.Write(std::to_string(n));
  });
  const std::string& addr = srv->address;
  const size_t size = 64 << 20;
  netio::Socket s = DialOrDie(addr);
  ASSERT_TRUE(netio::WriteFull(
      s.fd(), fmt::format("PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size)));
  std::string block(1 << 20, '\0');
  uint64_t want_sum = 0;
  for (size_t i = 0; i < block.size(); i++) {
    block[i] = static_cast<char>(i * 7 + 3);
    // Without the cast, bytes from 128 up could count as negative where char is signed; the
    // handler sums the same way.
    want_sum += static_cast<unsigned char>(block[i]);
  }
  for (size_t sent = 0; sent < size; sent += block.size()) ASSERT_TRUE(netio::WriteFull(s.fd(), block));
  std::string out = ReadToEnd(s);
  EXPECT_NE(out.find("\r\n\r\n" + std::to_string(size)), std::string::npos) << out;
  EXPECT_EQ(total.load(), size);
  // The same 1 MiB block is sent 64 times. The sum shows altered bytes but would not notice a
  // changed order.
  EXPECT_EQ(sum.load(), want_sum * 64);
  // With a buffer of 100000 bytes, 64 MiB takes at least 672 reads, so this bound leaves plenty of
  // room.
  EXPECT_GT(reads.load(), 64u);  // many pieces, not one buffer
}

TEST(Server, SlowHeaderIsCutOffByTheReadTimeout) {
  ServerOptions o;
  // Short, because the test has to wait it out: the header breaks off inside a field name and is
  // never completed.
  o.read_timeout = std::chrono::milliseconds(200);
  auto srv = StartServer(Echo, o);
  const std::string& addr = srv->address;
  netio::Socket s = DialOrDie(addr);
  ASSERT_TRUE(netio::WriteFull(s.fd(), "GET / HTTP/1.1\r\nHost"));
  // The server gives up and closes without an answer.
  EXPECT_EQ(ReadToEnd(s), "");
}

TEST(Server, IdleKeptAliveConnectionIsClosed) {
  ServerOptions o;
  // Covers the wait between requests; the request below is complete, so it is this limit that ends
  // the connection.
  o.idle_timeout = std::chrono::milliseconds(200);
  auto srv = StartServer(Echo, o);
  const std::string& addr = srv->address;
  netio::Socket s = DialOrDie(addr);
  ASSERT_TRUE(netio::WriteFull(s.fd(), "GET /once HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The answer, then the close once the connection has idled.
  std::string out = ReadToEnd(s);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  // When the answer was sent the connection was still meant to be kept, so it must not announce
  // the close that follows later.
  EXPECT_EQ(out.find("Connection: close"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /once"), std::string::npos) << out;
}

TEST(Server, HandlerExceptionsCloseOnlyThatConnection) {
  auto srv = StartServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  const std::string& addr = srv->address;
  // The exception comes before anything was written, so the client sees a bare close and not an
  // error status.
  EXPECT_EQ(RawExchange(addr, "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  std::string out = RawExchange(addr, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("fine"), std::string::npos);
}

// For the tests that construct a Server themselves to look at what Listen returns; the other
// options keep their defaults.
ServerOptions At(std::string address, std::string cert = "", std::string key = "") {
  ServerOptions o;
  o.address = std::move(address);
  o.cert_file = std::move(cert);
  o.key_file = std::move(key);
  return o;
}

TEST(Server, ListenErrorsNameTheAddress) {
  Server first(At("127.0.0.1:0"), Echo);
  // Port 0 lets the kernel pick a free port, so first.address() names a usable one only after
  // Listen; the second server then collides with it for certain.
  ASSERT_TRUE(first.Listen());
  Server second(At(first.address()), Echo);
  auto st = second.Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + first.address() + ": bind: Address already in use");
}

// ------------------------------------------------------------------ TLS

TEST(Server, TLSServesHTTPAndRefusesTLS11) {
  std::string key;
  std::string cert = MakeCert(&key);
  ServerOptions o;
  o.cert_file = cert;
  o.key_file = key;
  auto srv = StartServer(Echo, o);
  const std::string& addr = srv->address;

  SSLContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // OpenSSL's higher security levels can rule out TLS 1.1 on the client's side. Level 0 lets this
  // client offer it, so that the refusal tested at the end is the server's.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  // The maximum is set on the shared context before the connection is made from it, so each round
  // offers nothing newer than the version under test.
  for (int max : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SSL_CTX_set_max_proto_version(ctx.get(), max);
    auto s = netio::Dial("tcp", addr);
    ASSERT_TRUE(s);
    Conn c(std::move(*s), ctx);
    Deadline d = Deadline::Idle(std::chrono::seconds(10));
    auto st = c.Connect("localhost", d);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(c.Write("GET /tls HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", d));
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = c.Read(buf, sizeof buf, d);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_NE(out.find("GET /tls ? host=h body="), std::string::npos) << out;
  }
  // With the minimum still at TLS 1.0, the client now offers 1.0 and 1.1 and nothing the server
  // accepts, so the handshake has to fail.
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION);
  auto s = netio::Dial("tcp", addr);
  ASSERT_TRUE(s);
  Conn old(std::move(*s), ctx);
  EXPECT_FALSE(old.Connect("localhost", Deadline::Idle(std::chrono::seconds(10))));
}

TEST(Server, TLSFilesAreCheckedByListen) {
  std::string key;
  std::string cert = MakeCert(&key);
  struct Case {
    std::string cert, key, want;
  };
  const Case cases[] = {
      {"/nonexistent/c.pem", key, "tls: load certificate /nonexistent/c.pem: "},
      {cert, "/nonexistent/k.pem", "tls: load private key /nonexistent/k.pem: "},
      {key, key, "tls: load certificate " + key + ": "},
  };
  // The third case names an existing file that holds a key and no certificate, so Listen has to
  // look at the contents too.
  for (const auto& c : cases) {
    Server s(At("127.0.0.1:0", c.cert, c.key), Echo);
    auto st = s.Listen();
    ASSERT_FALSE(st);
    // Only the beginning is compared, since the reason after it is worded by the libraries.
    EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << st.error().text();
  }
}

}  // namespace
}  // namespace vorn::http

namespace vorn::http {
namespace {

// Connects a socket made beforehand, so that no descriptor is needed now.
bool ConnectPrepared(int fd, const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Out of descriptors, the server refuses the waiting client at once (its
// spare descriptor takes it off the queue), keeps its listener, and serves
// again once descriptors are free.
TEST(Server, OutOfDescriptorsRefusesThenServesAgain) {
  auto srv = StartServer(Echo);
  // Shows that the server works before descriptors run out, so a failure later can be put down to
  // the shortage.
  ASSERT_NE(RawExchange(srv->address, "GET /before HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("GET /before"),
            std::string::npos);

  // Made while descriptors are still to be had; once they are used up, socket() would fail and
  // there would be no client to refuse.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // If the server left the client waiting, recv would give up after 10 s with an error that the
  // check below does not accept.
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The server runs in this process and shares its descriptor limit, so until Release its accept
  // has none to use either.
  vorn::testing::ExhaustedDescriptors full;

  // This can succeed although the server can't accept: the kernel completes the handshake and
  // queues the connection on the listener.
  bool connected = ConnectPrepared(client, srv->address);
  char c;
  ssize_t n = connected ? ::recv(client, &c, 1, 0) : -1;  // the refusal: end of stream or reset
  // Saved right away, because Release and close may overwrite errno.
  int recv_errno = errno;

  // Descriptors are given back and the client closed before the first assertion, which could leave
  // the test early; the exchange below needs them as well.
  full.Release();
  ::close(client);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(n == 0 || (n < 0 && recv_errno == ECONNRESET)) << n << " " << recv_errno;

  // A new connection can be served only if the listener outlived the shortage.
  auto after = RawExchange(srv->address, "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(after.find("GET /after"), std::string::npos) << after;
}

}  // namespace
}  // namespace vorn::http
