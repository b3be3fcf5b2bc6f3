/*
 * Feeds ParseRange header values with a content size and compares the kind of answer and, for
 * partial answers, the ranges. One table covers syntax, clipping and the fallbacks; a separate
 * test covers the limit on the number of ranges.
 */
#include "pkg/servers/webdavserver/dav/range.h"

#include <gtest/gtest.h>

namespace vorn::webdavserver::dav {
namespace {

using Kind = RangeRequest::Kind;

// Nearly all cases use 100 bytes, so the last valid offset is 99: "90-500" ends there with length
// 10, and "100-" starts just past it and is unsatisfiable.
TEST(Range, Table) {
  struct Case {
    const char* header;
    int64_t size;
    Kind kind;
    // Left empty for the other kinds, whose ranges are not compared.
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
  } cases[] = {
      {"", 100, Kind::kWhole, {}},
      {"bytes=0-9", 100, Kind::kPartial, {{0, 10}}},
      {"bytes=90-", 100, Kind::kPartial, {{90, 10}}},
      {"bytes=90-500", 100, Kind::kPartial, {{90, 10}}},  // clipped to the end
      {"bytes=-10", 100, Kind::kPartial, {{90, 10}}},     // suffix
      {"bytes=-500", 100, Kind::kPartial, {{0, 100}}},    // suffix longer than the file
      {"bytes=0-0,-1", 100, Kind::kPartial, {{0, 1}, {99, 1}}},
      {" bytes = 1-2 , 5-6 ", 100, Kind::kPartial, {{1, 2}, {5, 2}}},
      {"BYTES=1-2", 100, Kind::kPartial, {{1, 2}}},
      {"bytes=0-9,200-300", 100, Kind::kPartial, {{0, 10}}},  // the unsatisfiable one dropped
      {"bytes=100-", 100, Kind::kUnsatisfiable, {}},
      {"bytes=200-300", 100, Kind::kUnsatisfiable, {}},
      {"bytes=-0", 100, Kind::kUnsatisfiable, {}},
      {"bytes=5-1", 100, Kind::kUnsatisfiable, {}},   // last before first: invalid
      {"bytes=abc", 100, Kind::kUnsatisfiable, {}},
      {"bytes=1-2-3", 100, Kind::kUnsatisfiable, {}},
      {"bytes=", 100, Kind::kUnsatisfiable, {}},
      {"bytes=+1-2", 100, Kind::kUnsatisfiable, {}},
      {"bytes=99999999999999999999-", 100, Kind::kUnsatisfiable, {}},
      {"items=0-9", 100, Kind::kWhole, {}},   // another unit: ignored
      {"bytes=0-9", 0, Kind::kWhole, {}},     // an empty file is sent whole
      {"bytes=0-60,40-100", 100, Kind::kWhole, {}},  // more bytes asked than there are
  };
  for (const auto& c : cases) {
    RangeRequest r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // Skips on a wrong kind too, as comparing ranges would then only add noise to the failure
    // already recorded.
    if (r.kind != c.kind || c.kind != Kind::kPartial) continue;
    ASSERT_EQ(r.ranges.size(), c.ranges.size()) << c.header;
    for (size_t i = 0; i < c.ranges.size(); i++) {
      EXPECT_EQ(r.ranges[i].start, c.ranges[i].first) << c.header;
      EXPECT_EQ(r.ranges[i].length, c.ranges[i].second) << c.header;
    }
  }
}

// Builds 100 one-byte ranges, "0-0" to "99-99". They lie within the 1000 bytes and add up to only
// 100, so their number is the sole ground for refusal; parsing stops at the 65th.
TEST(Range, TooManyRangesAreRefused) {
  std::string h = "bytes=0-0";
  for (int i = 1; i < 100; i++) h += "," + std::to_string(i) + "-" + std::to_string(i);
  EXPECT_EQ(ParseRange(h, 1000).kind, Kind::kUnsatisfiable);
}

}  // namespace
}  // namespace vorn::webdavserver::dav
