#include "pkg/servers/ui/models/rfc3339.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>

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
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace vorn::ui::models
