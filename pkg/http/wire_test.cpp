// The message parser: heads, bodies in both framings, and refusals with the
// status a server answers them with.
#include <gtest/gtest.h>

#include "pkg/http/wire.h"

namespace vorn::http::wire {
namespace {

// Feeds text in pieces of step bytes, the way a connection delivers it, and
// returns the body; err receives the first error.
std::string Feed(Parser& p, std::string_view text, size_t step, std::optional<Error>* err) {
  std::string in, body;
  size_t off = 0;
  while (!p.done()) {
    if (!in.empty()) {
      auto n = p.Put(in, &body);
      if (!n) {
        *err = n.error();
        return body;
      }
      in.erase(0, *n);
      if (*n > 0) continue;
    }
    if (off >= text.size()) break;
    in.append(text.substr(off, step));
    off += step;
  }
  return body;
}

TEST(Parser, RequestHeadAndFixedBodyInAnyPieces) {
  const std::string msg =
      "PROPFIND /a%20b?x=1 HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\nDepth: 1\r\n"
      "X-Multi: a\r\nX-Multi: b\r\n\r\nhello";
  for (size_t step : {1, 3, 7, 1000}) {
    Parser p(Parser::Kind::kRequest, 8192);
    std::optional<Error> err;
    std::string body = Feed(p, msg, step, &err);
    ASSERT_FALSE(err) << err->text();
    ASSERT_TRUE(p.done());
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(p.head().method, "PROPFIND");
    EXPECT_EQ(p.head().target, "/a%20b?x=1");
    EXPECT_EQ(p.head().version, 11);
    EXPECT_EQ(p.head().headers.Get("Content-Length"), "5");
    EXPECT_EQ(p.head().headers.entries()[1].first, "Content-Length");
    EXPECT_EQ(p.head().headers.Values("x-multi"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.content_length(), 5u);
    EXPECT_TRUE(p.keep_alive());
  }
}

TEST(Parser, StopsAfterTheHeaderAndAtTheMessageEnd) {
  Parser p(Parser::Kind::kRequest, 8192);
  std::string in = "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n";
  std::string body;
  auto n = p.Put(in, &body);
  ASSERT_TRUE(n);
  EXPECT_TRUE(p.head_done());
  EXPECT_EQ(in.substr(*n, 3), "abc");  // the body is left for the next call
  in.erase(0, *n);
  n = p.Put(in, &body);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);  // nothing of the next request is taken
  EXPECT_TRUE(p.done());
  EXPECT_EQ(body, "abc");
}

TEST(Parser, ChunkedBodyWithExtensionsAndTrailer) {
  const std::string msg =
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer-X: t\r\n\r\n";
  for (size_t step : {1, 5, 1000}) {
    Parser p(Parser::Kind::kRequest, 8192);
    std::optional<Error> err;
    std::string body = Feed(p, msg, step, &err);
    ASSERT_FALSE(err) << err->text();
    EXPECT_TRUE(p.done());
    EXPECT_TRUE(p.chunked());
    EXPECT_EQ(body, "hello world");
  }
}

TEST(Parser, Refusals) {
  struct Case {
    std::string msg;
    int code;
  };
  const Case cases[] = {
      {"GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},           // bad method token
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},                  // bad request line
      {"GET /\r\n\r\n", 400},                                 // HTTP/0.9
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.2\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", 400},         // bad field name
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},  // bad chunk size
  };
  for (const auto& c : cases) {
    Parser p(Parser::Kind::kRequest, 8192);
    std::optional<Error> err;
    Feed(p, c.msg, 4096, &err);
    ASSERT_TRUE(err) << c.msg;
    EXPECT_EQ(err->code(), c.code) << c.msg << " -> " << err->text();
  }
}

TEST(Parser, UnknownMethodTokensAreKeptAndConnectionSemantics) {
  struct Case {
    std::string msg;
    bool keep_alive;
  };
  const Case cases[] = {
      {"FOO-BAR / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    Parser p(Parser::Kind::kRequest, 8192);
    std::optional<Error> err;
    Feed(p, c.msg, 4096, &err);
    ASSERT_FALSE(err) << c.msg;
    EXPECT_EQ(p.keep_alive(), c.keep_alive) << c.msg;
  }
  Parser p(Parser::Kind::kRequest, 8192);
  std::optional<Error> err;
  Feed(p, "FOO-BAR / HTTP/1.1\r\nHost: h\r\n\r\n", 4096, &err);
  EXPECT_EQ(p.head().method, "FOO-BAR");
}

TEST(Parser, ResponsesToTheEndOfTheStreamAndToHEAD) {
  Parser p(Parser::Kind::kResponse, 8192);
  std::string body;
  std::string in = "HTTP/1.0 500 Internal Server Error\r\n\r\nsome text";
  auto n = p.Put(in, &body);
  ASSERT_TRUE(n);
  in.erase(0, *n);
  ASSERT_TRUE(p.Put(in, &body));
  EXPECT_FALSE(p.done());
  EXPECT_TRUE(p.need_eof());
  ASSERT_TRUE(p.PutEof());
  EXPECT_TRUE(p.done());
  EXPECT_EQ(body, "some text");
  EXPECT_EQ(p.head().status, 500);
  EXPECT_EQ(p.head().reason, "Internal Server Error");

  Parser h(Parser::Kind::kResponse, 8192);
  h.SkipBody();
  ASSERT_TRUE(h.Put("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", &body));
  EXPECT_TRUE(h.done());
}

}  // namespace
}  // namespace vorn::http::wire
