/*
 * Turns Unix seconds into UTC calendar fields with integer arithmetic alone, then writes them out
 * in one of two fixed layouts. Both formatters fill a stack buffer through small helpers that
 * return the position after what they wrote, and append the result to the caller's string in one
 * step.
 */
#include "pkg/servers/webdavserver/dav/timefmt.h"

namespace vorn::webdavserver::dav {

namespace {

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int weekday;  // 0 = Sunday
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days).
Civil ToCivil(int64_t t) {
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  // Division truncates towards zero, so times before 1970 need a step back: -1 gives day 0 and
  // second -1, corrected to day -1 and second 86399.
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  Civil c;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // The remainder lies in -6..6, so adding 11 keeps it positive; day 0 gives 4, Thursday, and day
  // -1 gives 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Counts days from 1 March of year 0, which puts the leap day at the end of the counted year.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

char* Two(char* p, int v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* Year(char* p, int64_t y) {
  // Keeps the year at four digits, which the buffer sizes below rely on.
  if (y < 0 || y > 9999) y = y < 0 ? 0 : 9999;  // outside what the formats can say
  int v = static_cast<int>(y);
  *p++ = static_cast<char>('0' + v / 1000);
  *p++ = static_cast<char>('0' + v / 100 % 10);
  *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* Copy(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void AppendHTTPDate(std::string& out, int64_t unix_seconds) {
  Civil c = ToCivil(unix_seconds);
  // The text is 29 characters and is appended by length, so no terminator is written.
  char buf[32];
  char* p = Copy(buf, kDays[c.weekday]);
  p = Copy(p, ", ");
  p = Two(p, c.day);
  *p++ = ' ';
  p = Copy(p, kMonths[c.month - 1]);
  *p++ = ' ';
  p = Year(p, c.year);
  *p++ = ' ';
  p = Two(p, c.hour);
  *p++ = ':';
  p = Two(p, c.minute);
  *p++ = ':';
  p = Two(p, c.second);
  p = Copy(p, " GMT");
  out.append(buf, p - buf);
}

void AppendRFC3339(std::string& out, int64_t unix_seconds) {
  Civil c = ToCivil(unix_seconds);
  char buf[24];
  char* p = Year(buf, c.year);
  *p++ = '-';
  p = Two(p, c.month);
  *p++ = '-';
  p = Two(p, c.day);
  *p++ = 'T';
  p = Two(p, c.hour);
  *p++ = ':';
  p = Two(p, c.minute);
  *p++ = ':';
  p = Two(p, c.second);
  *p++ = 'Z';
  out.append(buf, p - buf);
}

}  // namespace vorn::webdavserver::dav
