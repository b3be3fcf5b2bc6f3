/*
 * Checks the date formatters against fixed strings, including a leap day and the second before
 * 1970, and then against the HTTP layer's own formatter.
 */
#include "pkg/servers/webdavserver/dav/timefmt.h"

#include <ctime>

#include <gtest/gtest.h>

#include "pkg/http/http.h"

namespace vorn::webdavserver::dav {
namespace {

TEST(TimeFormat, KnownDates) {
  struct Case {
    int64_t t;
    const char* http;
    const char* rfc3339;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00:00Z"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT", "1969-12-31T23:59:59Z"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT", "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    std::string h, r;
    AppendHTTPDate(h, c.t);
    AppendRFC3339(r, c.t);
    EXPECT_EQ(h, c.http);
    EXPECT_EQ(r, c.rfc3339);
  }
}

TEST(TimeFormat, AgreesWithTheHTTPLayerOverManyDays) {
  // Starts 800 days before 1970 and runs for about 140 years. The step of 13 days, one hour and
  // seven seconds shifts weekday, date and time of day together.
  for (int64_t t = -86400LL * 800; t < 86400LL * 366 * 140; t += 86400 * 13 + 3607) {
    std::string mine;
    AppendHTTPDate(mine, t);
    ASSERT_EQ(mine, http::FormatHTTPDate(std::chrono::system_clock::from_time_t(t))) << t;
  }
}

}  // namespace
}  // namespace vorn::webdavserver::dav
