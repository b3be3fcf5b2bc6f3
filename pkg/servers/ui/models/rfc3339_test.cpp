/*
 * Checks the text of fixed instants in several zones, one table row at a time. The zone is
 * process-wide state read by the formatter, so each row sets it before the call.
 */
#include "pkg/servers/ui/models/rfc3339.h"

#include <gtest/gtest.h>

#include "pkg/testing/zone.h"

namespace vorn::ui::models {
namespace {

using namespace std::chrono;

TEST(RFC3339, LocalTimeWithOffsetAndFraction) {
  // 2025-03-14T10:31:04Z
  const system_clock::time_point t = system_clock::time_point(seconds(1741948264));
  const system_clock::time_point dst = system_clock::time_point(seconds(1743296400));  // 2025-03-30T01:00:00Z
  struct Case {
    const char* tz;
    TimePoint when;
    const char* want;
  };
  // POSIX TZ offsets count westwards, the reverse of the printed sign: IST-5:30 is UTC+05:30, so
  // 10:31:04 UTC becomes 16:01:04, and PST8 is UTC-08:00, which gives 02:31:04. The unset time
  // stays the same in either zone.
  const Case cases[] = {
      {"UTC0", t, "2025-03-14T10:31:04Z"},
      {"UTC0", t + milliseconds(500), "2025-03-14T10:31:04.5Z"},
      {"UTC0", t + nanoseconds(123456789), "2025-03-14T10:31:04.123456789Z"},
      {"UTC0", t + microseconds(10), "2025-03-14T10:31:04.00001Z"},
      {"IST-5:30", t, "2025-03-14T16:01:04+05:30"},
      {"PST8", t, "2025-03-14T02:31:04-08:00"},
      // Across the start of summer time: the offset changes at 01:00 UTC.
      {"CET-1CEST,M3.5.0,M10.5.0/3", dst - seconds(1), "2025-03-30T01:59:59+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", dst, "2025-03-30T03:00:00+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", dst - seconds(1) + milliseconds(250), "2025-03-30T01:59:59.25+01:00"},
      {"UTC0", system_clock::time_point(seconds(-1)), "1969-12-31T23:59:59Z"},
      {"UTC0", std::nullopt, "0001-01-01T00:00:00Z"},
      {"PST8", std::nullopt, "0001-01-01T00:00:00Z"},
  };
  vorn::testing::ScopedZone zone("UTC0");
  for (const auto& c : cases) {
    zone.Set(c.tz);
    EXPECT_EQ(FormatRFC3339(c.when), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace vorn::ui::models
