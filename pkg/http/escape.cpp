/*
 * Applies the shared percent coding to URL paths and queries; the two decoders differ only in
 * whether '+' becomes a blank.
 */
#include "pkg/common/percent.h"
#include "pkg/http/http.h"

namespace vorn::http {

namespace {

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  auto out = PercentDecode(s, plus_is_space);
  // The decoder's error is the offset of the bad escape; substr stops at the end, so "ok%" quotes
  // just "%".
  if (!out) return Failf("invalid URL escape \"{}\"", s.substr(out.error(), 3));
  return std::move(*out);
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendPercentEncoded(out, s);
  return out;
}

}  // namespace vorn::http
