/*
 * Checks the packed forms of a Location in both directions. The tests compare exact bytes, decode
 * them again to prove nothing is lost, and pin the exact error texts and, where two rules are
 * broken at once, which one is reported.
 */
#include "pkg/data/kestdb/location.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace vorn::kestdb {
namespace {

using ::testing::ElementsAreArray;

// Copies out just the size() bytes in use, so a wrong entry length fails the comparison as well as
// wrong content.
std::vector<uint8_t> Bytes(const LookupBytes& b) {
  return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

TEST(LocationTest, EncodesEveryKeySizeBigEndian) {
  struct Case {
    uint8_t keysize;
    Location loc;
    std::vector<uint8_t> want;
  };
  // File number 258 is 0x0102, so its two bytes differ and a swapped order would show. 16777215
  // and 65535 are the largest positions that 3 and 2 bytes can hold.
  const Case cases[] = {
      {6, {258, 0x03040506}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
      {4, {0, 0x01020304}, {0x01, 0x02, 0x03, 0x04}},
      {3, {0, 0xabcdef}, {0xab, 0xcd, 0xef}},
      {3, {0, 16777215}, {0xff, 0xff, 0xff}},
      {2, {0, 65535}, {0xff, 0xff}},
      {2, {0, 1}, {0x00, 0x01}},
      {6, {0, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "keysize " << int(c.keysize));
    auto b = c.loc.ToLookupBytes(c.keysize);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_THAT(Bytes(*b), ElementsAreArray(c.want));
    // The round trip can compare whole locations because the cases narrower than 6 bytes all use
    // file number 0, which is what decoding fills in.
    auto back = DecodeLookupBytes(c.keysize, *b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.loc);
  }
}

TEST(LocationTest, ToBytesIsTheSixByteFormWhateverTheKeySize) {
  Location loc{258, 0x03040506};
  EXPECT_EQ(loc.ToBytes(), (std::array<uint8_t, 6>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((Location{0, 1}.ToBytes()), (std::array<uint8_t, 6>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(LocationFromBytes(loc.ToBytes()), loc);
}

TEST(LocationTest, EncodingErrors) {
  struct Case {
    uint8_t keysize;
    Location loc;
    const char* want;
  };
  // 70000 and 16777216 are too large for their widths and come with file number 1, so both rules
  // are broken and the expected text shows which is tested first.
  const Case cases[] = {
      // The position is checked before the file number.
      {2, {1, 70000}, "position exceeds max value for keysize=2 (max 65535)"},
      {2, {1, 5}, "file_nr must be 0 for keysize=2"},
      {3, {1, 16777216}, "position exceeds max value for keysize=3 (max 16777215)"},
      {3, {1, 5}, "file_nr must be 0 for keysize=3"},
      {4, {1, 5}, "file_nr must be 0 for keysize=4"},
      {5, {0, 5}, "invalid keysize: 5"},
      {0, {0, 5}, "invalid keysize: 0"},
  };
  for (const auto& c : cases) {
    auto b = c.loc.ToLookupBytes(c.keysize);
    ASSERT_FALSE(b) << c.want;
    EXPECT_EQ(b.error().text(), c.want);
  }
}

TEST(LocationTest, DecodeRightAlignsShortInputAndRefusesLongInput) {
  const uint8_t two[] = {0x01, 0x02};
  // Padded to 00 00 00 00 01 02, the first two bytes give file number 0 and the last four give
  // position 258.
  auto loc = DecodeLookupBytes(6, two);
  ASSERT_TRUE(loc);
  EXPECT_EQ(*loc, (Location{0, 258}));

  loc = DecodeLookupBytes(3, two);
  ASSERT_TRUE(loc);
  EXPECT_EQ(*loc, (Location{0, 258}));

  const uint8_t seven[] = {1, 2, 3, 4, 5, 6, 7};
  loc = DecodeLookupBytes(6, seven);
  ASSERT_FALSE(loc);
  EXPECT_EQ(loc.error().text(), "input bytes exceed keysize");

  // Two bytes would fit in five, so the refusal here comes from the key size alone.
  loc = DecodeLookupBytes(5, two);
  ASSERT_FALSE(loc);
  EXPECT_EQ(loc.error().text(), "keysize must be 2, 3, 4 or 6");
}

}  // namespace
}  // namespace vorn::kestdb
