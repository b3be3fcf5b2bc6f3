/*
 * Pins the exact values and error texts that the number, boolean and UTF-8 helpers give. Where a
 * test has a table, one loop walks its rows and compares each result with the expected one. The
 * tests share no state, so they can run alone or in any order.
 */
#include "pkg/common/strconv.h"

#include "pkg/common/log.h"

#include <cmath>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ParseInt64, AcceptsAndRejects) {
  struct Case { const char* in; bool ok; int64_t want; const char* err; };
  // The rows come in pairs around each limit: 9223372036854775807 parses, while
  // 9223372036854775808 is out of range. The last row overflows before its x is reached, yet must
  // report invalid syntax, so a parser may not stop at the overflow.
  const Case cases[] = {
      {"0", true, 0, ""},
      {"+42", true, 42, ""},
      {"-42", true, -42, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", false, 0, "parsing \"-9223372036854775809\": value out of range"},
      {"", false, 0, "parsing \"\": invalid syntax"},
      {"-", false, 0, "parsing \"-\": invalid syntax"},
      {" 1", false, 0, "parsing \" 1\": invalid syntax"},
      {"1.5", false, 0, "parsing \"1.5\": invalid syntax"},
      {"0x10", false, 0, "parsing \"0x10\": invalid syntax"},
      {"99999999999999999999x", false, 0, "parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt64(c.in);
    // Fatal on a mismatch, because the lines below read either the value or the error, and only
    // one of them exists.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.in;
    else EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(ParseUint32, DigitsOnly) {
  EXPECT_EQ(*ParseUint32("007"), 7u);
  EXPECT_EQ(*ParseUint32("4294967295"), 4294967295u);
  // One past the 32-bit maximum must be refused, not wrapped to 0.
  EXPECT_FALSE(ParseUint32("4294967296"));
  EXPECT_FALSE(ParseUint32("-1"));
  EXPECT_FALSE(ParseUint32("+1"));
  EXPECT_FALSE(ParseUint32("abc"));
  EXPECT_FALSE(ParseUint32(""));
}

TEST(FormatNumbers, JSONAndDefaultForms) {
  struct Case { double v; const char* json; const char* def; };
  // The two forms part at different exponents: 0.00001 and 1e6 stay plain in JSON but take an
  // exponent by default. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal
  // itself rounds to the 9007199254740992 expected here.
  const Case cases[] = {
      {7, "7", "7"},
      {-2.5, "-2.5", "-2.5"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {1e6, "1000000", "1e+06"},
      {123456, "123456", "123456"},
      {1e21, "1e+21", "1e+21"},
      {1e-7, "1e-7", "1e-07"},
      {9007199254740993.0, "9007199254740992", "9.007199254740992e+15"},
      {0, "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJSONNumber(c.v), c.json) << c.v;
    EXPECT_EQ(FormatDefault(c.v), c.def) << c.v;
  }
}

TEST(EnvBool, AcceptedSpellingsAndNoneForOthers) {
  struct Case {
    const char* value;
    std::optional<bool> want;
  };
  // "tru" rules out prefix matching, and "2" rules out taking any nonzero number as true.
  const Case cases[] = {
      {"true", true},   {"TRUE", true},   {"True", true},   {"1", true},
      {"yes", true},    {"YES", true},    {"on", true},     {"On", true},
      {"false", false}, {"0", false},     {"no", false},    {"OFF", false},
      {"", false},      {"enabled", std::nullopt}, {"2", std::nullopt}, {"tru", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(EnvBool(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace vorn

TEST(Utf8SequenceLength, ValidFormsAndEveryKindOfInvalidOne) {
  struct Case {
    std::string_view bytes;
    size_t want;
  };
  // Each literal becomes a string_view by its length up to the first NUL, so a row containing a
  // zero byte would be cut short.
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},            // é
      {"\xE2\x82\xAC", 3},        // €
      {"\xF0\x9F\x98\x80", 4},    // U+1F600
      {"\xF4\x8F\xBF\xBF", 4},    // U+10FFFF, the last code point
      {"\x80", 0},                // stray continuation byte
      {"\xC0\xAF", 0},            // overlong '/'
      {"\xE0\x80\xAF", 0},        // overlong, three bytes
      {"\xF0\x80\x80\xAF", 0},    // overlong, four bytes
      {"\xED\xA0\x80", 0},        // a surrogate (U+D800)
      {"\xF4\x90\x80\x80", 0},    // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},    // a lead byte that never starts a sequence
      {"\xE2\x82", 0},            // cut off by the end
      {"\xC3(", 0},               // second byte not a continuation
  };
  for (const auto& c : cases)
    EXPECT_EQ(vorn::Utf8SequenceLength(c.bytes), c.want) << vorn::EscapeInvalidUTF8(c.bytes);
  // At an offset inside a longer text.
  EXPECT_EQ(vorn::Utf8SequenceLength("ab\xE2\x82\xAC", 2), 3u);
}
