// Log lines: the stamp, one line per call, and text that stays valid UTF-8
// whatever bytes a message quotes.
#include <gtest/gtest.h>

#include "pkg/common/log.h"

namespace vorn {
namespace {

TEST(Log, InvalidUTF8IsEscapedAndValidTextKept) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain /a b", "plain /a b"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"/x\xff\xfe", "/x\\xff\\xfe"},
      {"\x80 stray", "\\x80 stray"},
      {"\xc3", "\\xc3"},                      // cut off
      {"\xc3(", "\\xc3("},                    // bad continuation
      {"\xc0\xaf", "\\xc0\\xaf"},             // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},    // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},    // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},    // cut-off emoji
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeInvalidUTF8(c.in), c.out) << c.in;

  ::testing::internal::CaptureStderr();
  LogLine("WebDAV: GET /caf\xc3\xa9/\xe9t\xe9");
  std::string line = ::testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD HH:MM:SS " then the message and one line feed.
  ASSERT_GT(line.size(), 20u);
  EXPECT_EQ(line.substr(20), "WebDAV: GET /caf\xc3\xa9/\\xe9t\\xe9\n");
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[13], ':');
}

}  // namespace
}  // namespace vorn
