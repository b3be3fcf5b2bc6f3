#include "pkg/servers/ui/models/rfc3339.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/core.h>

namespace vorn::ui::models {

namespace {

// The local zone's offset from UTC at t, in seconds. Zones change their
// offset only at quarter-hour boundaries of UTC, so one lookup serves every
// time in the same quarter hour; the cache spares glibc's zone lock, which
// every localtime_r call takes. A change of TZ empties it.
long LocalOffset(int64_t t) {
  struct Entry {
    int64_t quarter = INT64_MIN;
    long offset = 0;
  };
  thread_local Entry cache[8];
  thread_local std::string zone = "\x01unset";
  const char* tz = std::getenv("TZ");
  if (zone != (tz ? tz : "\x02none")) {
    zone = tz ? tz : "\x02none";
    for (Entry& e : cache) e = Entry{};
  }
  int64_t quarter = t >= 0 ? t / 900 : (t - 899) / 900;
  Entry& e = cache[static_cast<uint64_t>(quarter) % 8];
  if (e.quarter != quarter) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    e.quarter = quarter;
    e.offset = tm.tm_gmtoff;
  }
  return e.offset;
}

// The fraction of a second (trailing zeros dropped) and the zone: ".5Z",
// "+01:00".
std::string Zone(int64_t nanos, long off) {
  std::string out;
  if (nanos != 0) {
    char frac[10];
    int64_t v = nanos;
    for (int i = 8; i >= 0; i--, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (frac[len - 1] == '0') len--;
    out += '.';
    out.append(frac, static_cast<size_t>(len));
  }
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    long h = off / 3600, m = (off % 3600) / 60;
    if (h >= 100) out += std::to_string(h);
    else {
      out += static_cast<char>('0' + h / 10);
      out += static_cast<char>('0' + h % 10);
    }
    out += ':';
    out += static_cast<char>('0' + m / 10);
    out += static_cast<char>('0' + m % 10);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(const TimePoint& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto since = t->time_since_epoch();
  auto secs = floor<seconds>(since);
  int64_t nanos = duration_cast<nanoseconds>(since - secs).count();
  long off = LocalOffset(secs.count());
  // Local civil time: the calendar of (UTC + offset).
  sys_seconds local{secs + seconds(off)};
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999)
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", year, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count(), Zone(nanos, off));
  // Written digit by digit: pages show many of these.
  char buf[64];
  char* p = buf;
  auto digits = [&p](int64_t v, int width) {
    for (int i = width - 1; i >= 0; i--, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += width;
  };
  digits(year, 4);
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  digits(hms.hours().count(), 2);
  *p++ = ':';
  digits(hms.minutes().count(), 2);
  *p++ = ':';
  digits(hms.seconds().count(), 2);
  std::string out(buf, p);
  out += Zone(nanos, off);
  return out;
}

}  // namespace vorn::ui::models
