/*
 * Checks the request parser and the reply writers against exact byte strings. Tables of whole
 * inputs cover results, arguments, consumed bytes and error texts, with a new parser for each
 * case. Another test feeds the same requests in pieces through one parser and compares the outcome
 * with a parse in one go. The last test appends several replies to one string, which also shows
 * that the writers add to what is there.
 */
#include "pkg/servers/redisserver/resp.h"

#include <gtest/gtest.h>

namespace vorn::redisserver {
namespace {

using R = RequestParser::Result;

TEST(RequestParser, ParsesRequests) {
  struct Case { std::string in; R result; std::vector<std::string> args; size_t consumed; };
  // The first case consumes 4 + 4 + 5 + 4 + 3 = 20 bytes, headers and line ends included.
  const Case cases[] = {
      {"*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", R::kRequest, {"GET", "k"}, 20},
      {"*2\r\n$3\r\nGET\r\n$1\r\nk", R::kIncomplete, {}, 0},
      {"*2\r\n$3\r\nGE", R::kIncomplete, {}, 0},
      {"*0\r\n", R::kRequest, {}, 4},
      {"*1\r\n$0\r\n\r\n", R::kRequest, {""}, 10},
      {"*1\r\n$3\r\na\r\n\r\n", R::kRequest, {"a\r\n"}, 13},  // binary-safe
      {"PING\r\n", R::kRequest, {"PING"}, 6},
      {"set k \"a b\\n\"\n", R::kRequest, {"set", "k", "a b\n"}, 14},
      {"set k 'it\\'s'\r\n", R::kRequest, {"set", "k", "it's"}, 15},
      {"get \"\\x41\\x42\"\r\n", R::kRequest, {"get", "AB"}, 16},
      {"   \r\n", R::kSkip, {}, 5},
      {"PIN", R::kIncomplete, {}, 0},
  };
  for (const auto& c : cases) {
    RequestParser p;
    size_t consumed = 0;
    std::vector<std::string_view> args;
    ASSERT_EQ(p.Parse(c.in, &consumed, &args), c.result) << c.in;
    // An incomplete parse sets neither consumed nor args, so there is nothing more to compare.
    if (c.result == R::kIncomplete) continue;
    EXPECT_EQ(consumed, c.consumed) << c.in;
    std::vector<std::string> got(args.begin(), args.end());
    EXPECT_EQ(got, c.args) << c.in;
  }
}

TEST(RequestParser, ProtocolErrors) {
  struct Case { std::string in; const char* reason; };
  // The numeric cases sit one above the limits: 1048577 is 1024 * 1024 + 1 and 536870913 is 512
  // MiB + 1. The 70000-byte inputs have no line end and exceed the 65536 bytes allowed while
  // waiting for one.
  const Case cases[] = {
      {"*x\r\n", "invalid multibulk length"},
      {"*1048577\r\n", "invalid multibulk length"},
      {"*1\r\n$-1\r\n", "invalid bulk length"},
      {"*1\r\n$536870913\r\n", "invalid bulk length"},
      {"*1\r\n$abc\r\n", "invalid bulk length"},
      {"*1\r\n+OK\r\n", "expected '$', got '+'"},
      {"set k \"abc\n", "unbalanced quotes in request"},
      {"set k \"a\"b\n", "unbalanced quotes in request"},
      {std::string(70000, 'a'), "too big inline request"},
      {"*" + std::string(70000, '1'), "invalid multibulk length"},
  };
  for (const auto& c : cases) {
    RequestParser p;
    size_t consumed = 0;
    std::vector<std::string_view> args;
    ASSERT_EQ(p.Parse(c.in, &consumed, &args), R::kError) << c.in.substr(0, 40);
    // The reason must still be readable although Parse has already reset the parser.
    EXPECT_EQ(p.error(), c.reason);
  }
}

// Requests that arrive in pieces parse exactly as when they arrive whole,
// whatever the cut; the parser goes on from where it stopped.
TEST(RequestParser, ResumesAcrossPieces) {
  // Longer than the 65536-byte line limit, which must not apply to bulk data.
  std::string big(70000, 'v');
  const std::string requests[] = {
      "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$70000\r\n" + big + "\r\n",
      "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n",
      "*1\r\n$3\r\na\r\n\r\n",
      "set k \"a b\"\r\n",
      "*0\r\n",
  };
  for (const auto& whole : requests) {
    RequestParser ref;
    size_t ref_consumed = 0;
    std::vector<std::string_view> ref_args;
    ASSERT_EQ(ref.Parse(whole, &ref_consumed, &ref_args), R::kRequest);
    std::vector<std::string> want(ref_args.begin(), ref_args.end());
    // A step of 1 cuts everywhere, also between CR and LF; 4096 splits only the large request.
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
      RequestParser p;
      std::string buf;
      size_t consumed = 0;
      std::vector<std::string_view> args;
      R r = R::kIncomplete;
      for (size_t at = 0; at < whole.size() && r == R::kIncomplete; at += step) {
        // append stops at the end of whole, so the last piece may be shorter than step.
        buf.append(whole, at, step);
        // The buffer may move between calls (a fresh copy each time).
        std::string moved = buf;
        r = p.Parse(moved, &consumed, &args);
        if (r == R::kRequest) {
          // Copied inside the loop because the views may point into moved, which is gone after
          // this iteration.
          std::vector<std::string> got(args.begin(), args.end());
          EXPECT_EQ(got, want) << whole.substr(0, 20) << " step " << step;
        }
      }
      EXPECT_EQ(r, R::kRequest) << whole.substr(0, 20) << " step " << step;
      EXPECT_EQ(consumed, ref_consumed);
    }
  }

  // A bulk's declared length tells how much is still to come.
  RequestParser p;
  size_t consumed = 0;
  std::vector<std::string_view> args;
  std::string head = "*2\r\n$3\r\nGET\r\n$100000\r\nabc";
  ASSERT_EQ(p.Parse(head, &consumed, &args), R::kIncomplete);
  // 3 of the 100000 data bytes have arrived and the closing CRLF adds 2, which leaves 99999.
  EXPECT_EQ(p.needed(), 100000u - 3 + 2);
  // A huge declared count reserves nothing up front, and after Reset the
  // parser starts a new request.
  ASSERT_EQ(p.Parse("*2\r\n$3\r\nGET\r\n$100000\r\nabc", &consumed, &args), R::kIncomplete);
  // Without this the parser would stay in array mode and take PING as more of the unfinished
  // request.
  p.Reset();
  ASSERT_EQ(p.Parse("PING\r\n", &consumed, &args), R::kRequest);
  EXPECT_EQ(args.size(), 1u);
}

TEST(Replies, Encodings) {
  std::string out;
  AppendSimple(out, "OK");
  AppendError(out, "ERR a\r\nb");
  AppendInteger(out, -42);
  AppendBulk(out, "hi");
  AppendNull(out);
  AppendArrayHeader(out, 2);
  // The CR and the LF in the error text each became a space, hence the two spaces between a and b.
  EXPECT_EQ(out, "+OK\r\n-ERR a  b\r\n:-42\r\n$2\r\nhi\r\n$-1\r\n*2\r\n");
}

}  // namespace
}  // namespace vorn::redisserver
