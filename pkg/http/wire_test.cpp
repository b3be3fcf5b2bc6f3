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
      {"GET / HTTP/2.0x\r\n\r\n", 505},
      {"GET / HTTP/1.1x\r\n\r\n", 400},
      {std::string("E /\0 HTTP/1.1\r\n\r\n", 18), 400},  // not a version error of 1.1
  };
  // The same answer however the bytes are cut (the fuzz harness found 400
  // in pieces and 505 whole).
  for (size_t piece : {4096, 1, 3, 7}) {
    for (const auto& c : cases) {
      Parser p(Parser::Kind::kRequest, 8192);
      std::optional<Error> err;
      Feed(p, c.msg, piece, &err);
      ASSERT_TRUE(err) << c.msg;
      EXPECT_EQ(err->code(), c.code) << c.msg << " in pieces of " << piece << " -> " << err->text();
    }
  }
}

TEST(Parser, ResponseVersionRefusalsDoNotDependOnCuts) {
  for (std::string msg : {"HTTP/0.1\t", "HTTP/2.0 200 OK\r\n\r\n", "HTTP/1.1x 200 OK\r\n\r\n"}) {
    for (size_t piece : {4096, 1, 8}) {
      Parser p(Parser::Kind::kResponse, 8192);
      std::optional<Error> err;
      Feed(p, msg, piece, &err);
      if (!err) continue;  // still waiting for more
      EXPECT_EQ(err->code(), 400) << msg << " in pieces of " << piece << " -> " << err->text();
    }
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

// ------------------------------------------------- input split anywhere

// What parsing a whole message gave: the error status, or the head, body
// and bytes consumed.
struct Outcome {
  int error = 0;
  bool done = false;
  std::string method, target, reason, body;
  int status = 0, version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  size_t consumed = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{error " << o.error << " done " << o.done << " " << o.method << o.status << " "
            << o.target << " body " << o.body.size() << " consumed " << o.consumed << "}";
}

// Feeds msg in the pieces that the cut offsets make, re-offering what the
// parser left with the next piece as the server and the client do, and
// ends the input after the last piece.
Outcome FeedCut(Parser::Kind kind, bool skip_body, std::string_view msg,
                const std::vector<size_t>& cuts) {
  Parser p(kind, 8192);
  if (skip_body) p.SkipBody();
  Outcome o;
  std::string in;
  size_t next = 0, off = 0;
  auto more = [&] {
    if (off >= msg.size()) return false;
    size_t end = next < cuts.size() ? cuts[next++] : msg.size();
    in.append(msg.substr(off, end - off));
    off = end;
    return true;
  };
  for (;;) {
    if (!p.done() && !in.empty()) {
      auto n = p.Put(in, &o.body);
      if (!n) {
        Outcome failed;  // only the status counts
        failed.error = n.error().code();
        return failed;
      }
      in.erase(0, *n);
      o.consumed += *n;
      if (*n > 0) continue;
    }
    if (p.done()) break;
    if (!more()) {
      if (p.head_done() && p.need_eof()) {
        if (auto st = p.PutEof(); !st) o.error = -1;
      }
      break;
    }
  }
  o.done = p.done();
  if (p.head_done()) {
    Head& h = p.head();
    o.method = h.method;
    o.target = h.target;
    o.status = h.status;
    o.reason = h.reason;
    o.version = h.version;
    o.fields = h.headers.entries();
  }
  return o;
}

struct Message {
  Parser::Kind kind;
  std::string text;
  bool skip_body = false;  // a response to HEAD
  bool complete = true;    // false: the input ends inside the message
};

// The requests and responses that the package's tests and its clients
// exchange, and the framings a client may choose.
std::vector<Message> Corpus() {
  using K = Parser::Kind;
  const std::string propfind =
      "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>";
  const std::string chunked = "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  return {
      {K::kRequest, "GET /a%20b?x=1 HTTP/1.1\r\nHost: h1\r\n\r\n"},
      {K::kRequest, "POST /p HTTP/1.1\r\nHost: h2\r\nContent-Length: 3\r\n\r\nabc"},
      {K::kRequest, "GET /last HTTP/1.1\r\nHost: h3\r\nConnection: close\r\n\r\n"},
      {K::kRequest, "GET / HTTP/1.0\r\n\r\n"},
      {K::kRequest, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {K::kRequest, "PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody"},
      {K::kRequest, "PROPFIND /d/ HTTP/1.1\r\nHost: h\r\nDepth: 1\r\nContent-Type: text/xml\r\n"
                    "Content-Length: " + std::to_string(propfind.size()) + "\r\n\r\n" + propfind},
      {K::kRequest, chunked + "0\r\n\r\n"},
      {K::kRequest, chunked + "00;a=b\r\n\r\n"},
      {K::kRequest, chunked + "0\r\nTrailer-X: t\r\n\r\n"},
      {K::kRequest, chunked + "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n"},
      {K::kRequest, chunked + "1\r\na\r\n1\r\nb\r\n0\r\nX: 1\r\nY: 2\r\n\r\n"},
      {K::kRequest, chunked + "A\r\n0123456789\r\n0\r\n\n", false, false},
      {K::kRequest, chunked + "zz\r\n"},
      {K::kRequest, "GE(T / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {K::kRequest, "GET / HTTP/1.2\r\n\r\n"},
      {K::kRequest, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {K::kRequest, "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
      {K::kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: x\r\n\r\nhello"},
      {K::kResponse, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {K::kResponse, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {K::kResponse, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: v\r\n\r\n"},
      {K::kResponse, "HTTP/1.0 500 Internal Server Error\r\n\r\nsome text"},
      {K::kResponse, "HTTP/1.1 204 No Content\r\n\r\n"},
      {K::kResponse, "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n"},
      {K::kResponse, "HTTP/1.1 100 Continue\r\n\r\n"},
      {K::kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true},
      {K::kResponse, "HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Basic realm=\"x\"\r\n"
                     "Content-Length: 13\r\nConnection: close\r\n\r\nUnauthorized\n"},
  };
}

// Every message parses the same whether it arrives whole, in two pieces cut
// at any offset, in three, or a byte at a time (a last chunk that arrives
// in pieces once tripped an assertion inside Beast and aborted the process).
TEST(Parser, InputSplitAnywhereParsesAsWhole) {
  for (const Message& m : Corpus()) {
    SCOPED_TRACE(m.text);
    Outcome whole = FeedCut(m.kind, m.skip_body, m.text, {});
    if (whole.error == 0) {
      EXPECT_EQ(whole.done, m.complete);
    }
    const size_t n = m.text.size();
    for (size_t i = 1; i < n; i++) {
      ASSERT_EQ(FeedCut(m.kind, m.skip_body, m.text, {i}), whole) << "cut at " << i;
      for (size_t j = i + 1; j < n && j < i + 8; j++)
        ASSERT_EQ(FeedCut(m.kind, m.skip_body, m.text, {i, j}), whole) << "cuts " << i << "," << j;
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i < n; i++) bytes.push_back(i);
    EXPECT_EQ(FeedCut(m.kind, m.skip_body, m.text, bytes), whole) << "byte by byte";
  }
}

}  // namespace
}  // namespace vorn::http::wire
