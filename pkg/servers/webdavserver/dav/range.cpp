/*
 * Parses a Range header into byte ranges clipped to the content's size. ParseRange walks the
 * comma-separated list once: bad syntax ends it at once as unsatisfiable, while a well-formed
 * range outside the content is merely dropped. What remains decides the outcome, including a
 * fallback to the whole content when the ranges add up to more than its size.
 */
#include "pkg/servers/webdavserver/dav/range.h"

#include <limits>

#include "pkg/common/strconv.h"

namespace vorn::webdavserver::dav {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, no sign; false on overflow or anything else.
bool ParseDigits(std::string_view s, int64_t* out) {
  // This also rejects "bytes=-", where both sides of the dash are empty.
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, because signed overflow is undefined: v * 10 + digit fits exactly
    // when v is no greater than (max - digit) / 10.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

constexpr size_t kMaxRanges = 64;

}  // namespace

RangeRequest ParseRange(std::string_view header, int64_t size) {
  RangeRequest r;
  header = Trim(header);
  if (header.empty()) return r;
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || !EqualFold(Trim(header.substr(0, eq)), "bytes")) return r;
  // Some clients send a Range with every request; an empty file is simply
  // sent whole rather than refused.
  if (size == 0) return r;
  RangeRequest bad;
  bad.kind = RangeRequest::Kind::kUnsatisfiable;
  std::string_view set = header.substr(eq + 1);
  size_t parsed = 0;
  int64_t total = 0;
  while (true) {
    size_t comma = set.find(',');
    std::string_view spec = Trim(set.substr(0, comma));
    if (!spec.empty()) {
      // Counts ranges that are dropped later too, so the limit bounds the parsing work and not
      // just the result.
      if (++parsed > kMaxRanges) return bad;
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return bad;
      std::string_view first = Trim(spec.substr(0, dash)), last = Trim(spec.substr(dash + 1));
      ByteRange br;
      if (first.empty()) {  // suffix: the last N bytes
        int64_t n;
        if (!ParseDigits(last, &n)) return bad;
        if (n > 0 && size > 0) {
          // "-500" of 100 bytes becomes n = 100, giving start 0 and length 100.
          if (n > size) n = size;
          br = {size - n, n};
          r.ranges.push_back(br);
        }
      } else {
        // The default for b stands for an open end: "90-" of 100 bytes is clipped to b = 99,
        // giving start 90 and length 10.
        int64_t a, b = std::numeric_limits<int64_t>::max();
        if (!ParseDigits(first, &a)) return bad;
        if (!last.empty() && !ParseDigits(last, &b)) return bad;
        if (b < a) return bad;
        if (a < size) {
          if (b >= size) b = size - 1;
          r.ranges.push_back({a, b - a + 1});
        }
      }
    } else if (comma == std::string_view::npos && parsed == 0) {
      return bad;  // "bytes=" or "bytes= ,"
    }
    if (comma == std::string_view::npos) break;
    set = set.substr(comma + 1);
  }
  if (r.ranges.empty()) return bad;
  for (const auto& br : r.ranges) total += br.length;
  // "0-60,40-100" of 100 bytes is 61 + 60 = 121, so the whole content is sent.
  if (total > size) return RangeRequest{};
  r.kind = RangeRequest::Kind::kPartial;
  return r;
}

}  // namespace vorn::webdavserver::dav
