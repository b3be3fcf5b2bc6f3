/*
 * Turns a time point into the fixed-width GMT text of HTTP and reads such text back. Parsing tries
 * the three forms in turn, each attempt with a fresh cursor over the whole text, and a form counts
 * only when it consumes everything. The fields then pass one common range check before they become
 * a time.
 */
#include <time.h>

#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include "pkg/http/http.h"

namespace vorn::http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; every Take* fails by returning false.
struct Scanner {
  std::string_view s;
  bool Lit(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Takes min to max digits, stopping at max even if more follow; on failure neither the cursor
  // nor *out changes.
  bool Digits(size_t min, size_t max, int* out) {
    size_t n = 0;
    int v = 0;
    while (n < max && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < min) return false;
    s.remove_prefix(n);
    *out = v;
    return true;
  }
  bool Month(int* out) {
    // The index counts from 0, as tm_mon does: "Nov" gives 10.
    for (int i = 0; i < 12; i++)
      if (Lit(kMonths[i])) {
        *out = i;
        return true;
      }
    return false;
  }
  bool Clock(tm* t) {
    return Digits(2, 2, &t->tm_hour) && Lit(":") && Digits(2, 2, &t->tm_min) && Lit(":") &&
           Digits(2, 2, &t->tm_sec);
  }
};

bool Valid(const tm& t) {
  // Digits cannot give a negative number, so hour, minute and second need only upper bounds;
  // second 60 is let through for a leap second.
  return t.tm_mon >= 0 && t.tm_mon < 12 && t.tm_mday >= 1 && t.tm_mday <= 31 &&
         t.tm_hour < 24 && t.tm_min < 60 && t.tm_sec < 61;
}

}  // namespace

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  tm g{};
  gmtime_r(&secs, &g);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[g.tm_wday], g.tm_mday,
                     kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  // A failed attempt may leave values in t, but a form that matches writes all six fields again.
  tm t{};
  int year = 0;
  bool ok = false;
  // "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 1123)
  for (const char* d : kDays) {
    Scanner sc{s};
    if (sc.Lit(d) && sc.Lit(", ") && sc.Digits(2, 2, &t.tm_mday) && sc.Lit(" ") &&
        sc.Month(&t.tm_mon) && sc.Lit(" ") && sc.Digits(4, 4, &year) && sc.Lit(" ") &&
        sc.Clock(&t) && sc.Lit(" GMT") && sc.s.empty()) {
      ok = true;
      break;
    }
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT" (RFC 850)
  if (!ok)
    for (const char* d : kLongDays) {
      Scanner sc{s};
      if (sc.Lit(d) && sc.Lit(", ") && sc.Digits(2, 2, &t.tm_mday) && sc.Lit("-") &&
          sc.Month(&t.tm_mon) && sc.Lit("-") && sc.Digits(2, 2, &year) && sc.Lit(" ") &&
          sc.Clock(&t) && sc.Lit(" GMT") && sc.s.empty()) {
        // 94 becomes 1994, 69 becomes 2069.
        year += year < 70 ? 2000 : 1900;
        ok = true;
        break;
      }
    }
  // "Sun Nov  6 08:49:37 1994" (asctime)
  if (!ok)
    for (const char* d : kDays) {
      Scanner sc{s};
      if (!sc.Lit(d) || !sc.Lit(" ") || !sc.Month(&t.tm_mon) || !sc.Lit(" ")) continue;
      // A one-digit day is padded with a second blank: in "Nov  6" it is taken here, while "Nov
      // 16" goes straight to the digits.
      if (!sc.Lit(" ") && !(sc.s.size() > 1 && sc.s[0] != ' ')) continue;
      if (sc.Digits(1, 2, &t.tm_mday) && sc.Lit(" ") && sc.Clock(&t) && sc.Lit(" ") &&
          sc.Digits(4, 4, &year) && sc.s.empty()) {
        ok = true;
        break;
      }
    }
  if (!ok) return std::nullopt;
  t.tm_year = year - 1900;
  if (!Valid(t)) return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  time_t secs = timegm(&t);
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace vorn::http
