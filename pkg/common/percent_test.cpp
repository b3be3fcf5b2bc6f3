// Hex digits, percent-decoding and percent-encoding.
#include "pkg/common/percent.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

namespace vorn {
namespace {

TEST(Percent, HexDigitValue) {
  // Goes through all 256 byte values, so those above 127, negative where char is signed, are shown
  // to give -1 as well.
  for (int c = 0; c < 256; c++) {
    char ch = static_cast<char>(c);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(HexDigitValue(ch), want) << "byte " << c;
  }
}

TEST(Percent, Decode) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::string want;  // decoded text, when ok
    // Rows that leave this out expect success; a row with an offset expects failure, and its want
    // is not looked at.
    long bad = -1;     // offset of the malformed '%', or -1
  };
  // "%00x" needs an explicit length for its expected text, since a plain literal would end at the
  // zero byte.
  const Case cases[] = {
      {"", false, ""},
      {"plain", false, "plain"},
      {"a%20b", false, "a b"},
      {"%41%62%7e%7E", false, "Ab~~"},
      {"%2F%2f", false, "//"},
      {"%00x", false, std::string("\0x", 2)},
      {"%ff", false, "\xff"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%41", false, "A"},  // an escape that ends the text
      {"%", false, "", 0},
      {"a%4", false, "", 1},
      {"ab%", false, "", 2},
      {"%zz", false, "", 0},
      {"%4g", true, "", 0},
      {"ok%41%x1", false, "", 5},
  };
  for (const auto& c : cases) {
    auto got = PercentDecode(c.in, c.plus_is_space);
    if (c.bad < 0) {
      // ASSERT rather than EXPECT, because the next line reads the value, which is there only on
      // success.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), static_cast<size_t>(c.bad)) << c.in;
    }
  }
}

TEST(Percent, EncodeKeepsUnreservedAndSlash) {
  // The text already in out must survive, as the function appends. The "ü" is two bytes in UTF-8
  // and comes out as "%C3%BC".
  std::string out = "prefix:";
  AppendPercentEncoded(out, "/a b/ü?#%+&~._-");
  EXPECT_EQ(out, "prefix:/a%20b/%C3%BC%3F%23%25%2B%26~._-");

  std::string query;
  AppendPercentEncoded(query, "a/b c~", /*keep_slash=*/false);
  EXPECT_EQ(query, "a%2Fb%20c~");

  // Round trip over every byte value: the encoded text may hold only unreserved characters, '/'
  // and escapes, and decoding must restore the input exactly.
  std::string all;
  for (int c = 0; c < 256; c++) all.push_back(static_cast<char>(c));
  std::string enc;
  AppendPercentEncoded(enc, all);
  for (char c : enc) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || strchr("-._~/%", c)) << c;
  auto back = PercentDecode(enc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

}  // namespace
}  // namespace vorn
