// The helpers of the HTTP layer: header names, escapes, dates, status texts.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/http/http.h"

namespace vorn::http {
namespace {

TEST(CanonicalHeaderKey, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"www-authenticate", "Www-Authenticate"},
      {"x-dav-server", "X-Dav-Server"},
      {"ms-author-via", "Ms-Author-Via"},
      {"dav", "Dav"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"", ""},
      {"has space", "has space"},  // not a token: left alone
      {"bad:colon", "bad:colon"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others; the input is printed to
  // tell which row failed.
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Headers, CaseInsensitiveWithCanonicalNamesInOrder) {
  Headers h;
  h.Add("x-one", "1");
  h.Add("Accept", "a");
  h.Add("X-ONE", "2");
  EXPECT_EQ(h.Get("X-One"), "1");
  EXPECT_EQ(h.Values("x-one"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("ACCEPT"));
  EXPECT_EQ(h.Get("missing"), "");
  h.Set("x-one", "3");  // replaces both, keeps the first one's place
  // ASSERT ends the test here if the size is wrong, before the entries are indexed below.
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0], (std::pair<std::string, std::string>{"X-One", "3"}));
  EXPECT_EQ(h.entries()[1].first, "Accept");
  h.Set("new-field", "n");
  EXPECT_EQ(h.entries()[2].first, "New-Field");
  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.entries().size(), 2u);
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(207), "Multi-Status");
  EXPECT_EQ(StatusText(401), "Unauthorized");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(423), "Locked");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  // A code without a text gives an empty string, not an error.
  EXPECT_EQ(StatusText(299), "");
}

TEST(Escape, Unescape) {
  struct Case {
    const char* in;
    const char* path;   // nullptr: fails
    const char* query;  // nullptr: fails
  };
  // Only "a+b" tells the two decoders apart. The last four rows are cut short or not hexadecimal
  // and must fail in both.
  const Case cases[] = {
      {"/a%20b", "/a b", "/a b"},
      {"a+b", "a+b", "a b"},
      {"%2Fx%2f", "/x/", "/x/"},
      {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%", nullptr, nullptr},
      {"%4", nullptr, nullptr},
      {"%zz", nullptr, nullptr},
      {"ok%", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto p = PathUnescape(c.in);
    auto q = QueryUnescape(c.in);
    if (c.path) {
      // The result may be dereferenced only when it holds a value, so a failure has to end the
      // test here.
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(*p, c.path);
    } else {
      EXPECT_FALSE(p) << c.in;
    }
    if (c.query) {
      ASSERT_TRUE(q) << c.in;
      EXPECT_EQ(*q, c.query);
    } else {
      EXPECT_FALSE(q) << c.in;
    }
  }
  // The message quotes the three characters from the offending '%' on.
  EXPECT_EQ(PathUnescape("%zz").error().text(), "invalid URL escape \"%zz\"");
}

TEST(Escape, PathEscapeKeepsUnreservedAndSlash) {
  // The u with umlaut is two bytes in UTF-8 and each is encoded by itself, giving %C3%BC.
  EXPECT_EQ(PathEscape("/a b/ü?#%+&~._-"), "/a%20b/%C3%BC%3F%23%25%2B%26~._-");
  // Each of the 256 byte values, NUL included, must survive encoding and decoding; the string is
  // built byte by byte because a literal would end at the NUL.
  std::string all;
  for (int c = 0; c < 256; c++) all.push_back(static_cast<char>(c));
  auto back = PathUnescape(PathEscape(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(HTTPDate, FormatAndParseTheThreeForms) {
  auto t = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The epoch shows the zero padding of day and time and the weekday taken from the computed date.
  EXPECT_EQ(FormatHTTPDate(std::chrono::system_clock::from_time_t(0)),
            "Thu, 01 Jan 1970 00:00:00 GMT");
  // The same moment in each form; the second has only "94" for the year and relies on the century
  // rule to reach 1994.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto p = ParseHTTPDate(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  // Besides the empty and the unrelated text, each row breaks one rule: no " GMT", a one-digit
  // day, an unknown month, an hour that has the right shape but is out of range, and a blank left
  // over at the end.
  for (const char* s : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT",
                        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                        "Sun, 06 Nov 1994 08:49:37 GMT ", "yesterday"})
    EXPECT_FALSE(ParseHTTPDate(s)) << s;
}

// A body served from a string in pieces of at most step bytes.
class StringBody : public BodyReader {
 public:
  StringBody(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once off_ reaches the size this is 0, which BodyReader defines as the end of the body. A
    // step of 0 would therefore look like an empty body.
    size_t k = std::min({n, step_, s_.size() - off_});
    std::copy_n(s_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t step_;
  size_t off_ = 0;
};

TEST(ReadAll, LimitIsInclusive) {
  // StringBody keeps the default declared length of -1, so ReadAll cannot decide up front and has
  // to count. Pieces of at most 777 bytes do not divide 100000 evenly, so the last one is a
  // partial piece.
  StringBody exact(std::string(100000, 'x'), 777);
  auto r = ReadAll(exact, 100000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 100000u);
  // A single byte over the limit, noticed only while reading since no length is declared.
  StringBody over(std::string(100001, 'x'), 4096);
  auto o = ReadAll(over, 100000);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().code(), 413);
  EXPECT_TRUE(o.error().IsTooLarge());
  EXPECT_EQ(o.error().text(), "request body too large");
}

// A status error's kind follows from its status.
TEST(StatusError, KindsAndStatuses) {
  struct Case {
    int status;
    ErrorKind kind;
  };
  // 405 and 422 stand for the 4xx codes without a kind of their own, 501 for such 5xx codes, and
  // 302 for codes outside both ranges.
  const Case cases[] = {
      {404, ErrorKind::NotFound},    {410, ErrorKind::NotFound},        {409, ErrorKind::Exists},
      {400, ErrorKind::InvalidArgument}, {405, ErrorKind::InvalidArgument}, {422, ErrorKind::InvalidArgument},
      {413, ErrorKind::TooLarge},    {431, ErrorKind::TooLarge},        {408, ErrorKind::Timeout},
      {504, ErrorKind::Timeout},     {503, ErrorKind::Unavailable},     {502, ErrorKind::Unavailable},
      {500, ErrorKind::Internal},    {501, ErrorKind::Internal},        {302, ErrorKind::Unknown},
  };
  for (const Case& c : cases) {
    Error e = StatusError(c.status, "x");
    EXPECT_EQ(e.code(), c.status);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << ErrorKindName(e.kind());
    EXPECT_EQ(e.text(), "x");
  }
  // Wrapping keeps both.
  Error wrapped = Error::Wrap("outer", StatusError(503, "down"));
  EXPECT_EQ(wrapped.code(), 503);
  EXPECT_TRUE(wrapped.IsUnavailable());
}

// A writer that keeps the body; SendFile is the default one.
class MemoryWriter : public ResponseWriter {
 public:
  Headers& header() override { return h_; }
  void WriteHeader(int s) override {
    // As the interface asks, only the first status counts.
    if (!status_) status_ = s;
  }
  Status Write(std::string_view d) override {
    // A body without a status implies 200; the SendFile test below relies on this.
    if (!status_) status_ = 200;
    body += d;
    return Ok();
  }
  int status() const override { return status_; }
  std::string body;

 private:
  Headers h_;
  int status_ = 0;
};

TEST(ResponseWriter, DefaultSendFileCopiesTheRange) {
  char tmpl[] = "/tmp/vorn-http-sendfile-XXXXXX";
  int fd = mkstemp(tmpl);
  // The name goes at once while the open descriptor keeps the data, so no file stays behind even
  // when an ASSERT ends the test early.
  unlink(tmpl);
  std::string data;
  // The pattern repeats every 251 bytes, which does not divide the 65536-byte buffer of SendFile
  // (the remainder is 25), so a piece read from the wrong offset would not match.
  for (int i = 0; i < 200000; i++) data.push_back(static_cast<char>(i % 251));
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  MemoryWriter w;
  // 150000 bytes take three rounds: two of 65536 and one of 18928. The odd offset 7 shows that the
  // start is honoured.
  ASSERT_TRUE(w.SendFile(fd, 7, 150000));
  EXPECT_EQ(w.body, data.substr(7, 150000));
  EXPECT_EQ(w.status(), 200);
  MemoryWriter past;
  // The 100000 bytes that exist are written first, in pieces of 65536 and 34464; then pread
  // returns 0 with one byte still owed, and that is the failure.
  auto st = past.SendFile(fd, 100000, 100001);  // one byte more than there is
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "file shrank while being sent");
  close(fd);
}

}  // namespace
}  // namespace vorn::http
