/*
 * Converts between text and numbers, and holds small text helpers for case-blind comparison,
 * boolean settings and UTF-8. Both integer parsers go through ParseDigits, which reports bad
 * syntax and overflow separately so that they become different error kinds. Both float formatters
 * take the shortest digits and a decimal point position from ShortestDigits, then choose between
 * FixedForm and ExpForm by their own thresholds.
 */
#include "pkg/common/strconv.h"

#include "pkg/common/log.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace vorn {

namespace {

std::unexpected<Error> SyntaxError(std::string_view s) {
  return Failf(ErrorKind::InvalidArgument, "parsing \"{}\": invalid syntax", s);
}
std::unexpected<Error> RangeError(std::string_view s) {
  return Failf(ErrorKind::TooLarge, "parsing \"{}\": value out of range", s);
}

// Parses the digits of s into an unsigned 64-bit value with overflow
// detection; s must be non-empty and all digits.
bool ParseDigits(std::string_view s, uint64_t limit, uint64_t* out,
                 bool* overflow) {
  uint64_t v = 0;
  *overflow = false;
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (*overflow) continue;  // keep checking syntax
    // Tests before multiplying, so v never wraps. With limit 4294967295 and v 429496729, a digit 5
    // still fits, while 6 lowers the quotient to 429496728 and overflows. The limit must be at
    // least 9, or limit - d would wrap.
    if (v > (limit - d) / 10) {
      *overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Shortest round-trip digits of |v| and the decimal point position: the value
// is 0.d1d2d3... x 10^point.
void ShortestDigits(double v, std::string* digits, int* point) {
  // v must be finite, as the code below relies on finding an exponent. 1500 is written "1.5e+03",
  // which gives digits "15" and point 4.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v),
                           std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string mant(s.substr(0, e));
  int exp = std::stoi(std::string(s.substr(e + 1)));
  digits->clear();
  for (char c : mant)
    if (c != '.') digits->push_back(c);
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *point = exp + 1;
}

// With digits "15", point -1 gives "0.015", point 1 gives "1.5" and point 4 gives "1500".
std::string FixedForm(const std::string& digits, int point) {
  std::string out;
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// One digit stands before the point here, so the exponent is point - 1. Digits "15" with point -6
// give "1.5e-7", or "1.5e-07" when two exponent digits are asked for.
std::string ExpForm(const std::string& digits, int point, int min_exp_digits) {
  std::string out(1, digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  int exp = point - 1;
  out += exp < 0 ? "e-" : "e+";
  std::string e = std::to_string(std::abs(exp));
  while (static_cast<int>(e.size()) < min_exp_digits) e = "0" + e;
  return out + e;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The negative range reaches one further, to 2^63. A sign alone leaves no digits and is a syntax
  // error.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v;
  bool overflow;
  if (!ParseDigits(digits, limit, &v, &overflow)) return SyntaxError(s);
  if (overflow) return RangeError(s);
  // Negating while unsigned is well defined even for 2^63, which becomes the smallest int64_t.
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

// Takes no sign, so "+1" is a syntax error here though ParseInt64 accepts it.
Result<uint32_t> ParseUint32(std::string_view s) {
  uint64_t v;
  bool overflow;
  if (!ParseDigits(s, std::numeric_limits<uint32_t>::max(), &v, &overflow))
    return SyntaxError(s);
  if (overflow) return RangeError(s);
  return static_cast<uint32_t>(v);
}

std::string FormatJSONNumber(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int point;
  ShortestDigits(v, &digits, &point);
  double a = std::fabs(v);
  // 1e20 is written out in full, 1e21 becomes "1e+21" and 1e-7 becomes "1e-7".
  std::string body = (a < 1e-6 || a >= 1e21) ? ExpForm(digits, point, 1)
                                             : FixedForm(digits, point);
  return v < 0 ? "-" + body : body;
}

std::string FormatDefault(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int point;
  ShortestDigits(v, &digits, &point);
  int exp = point - 1;
  // 123456 stays as it is and 1000000 becomes "1e+06". Digits are not rounded away: 1234567 gives
  // "1.234567e+06".
  std::string body = (exp < -4 || exp >= 6) ? ExpForm(digits, point, 2)
                                            : FixedForm(digits, point);
  return v < 0 ? "-" + body : body;
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Empty counts as false, and a word in neither list gives nullopt, leaving that decision to the
// caller. Blanks are not trimmed.
std::optional<bool> EnvBool(std::string_view value) {
  for (std::string_view t : {"true", "1", "yes", "on"})
    if (EqualFold(value, t)) return true;
  for (std::string_view f : {"", "false", "0", "no", "off"})
    if (EqualFold(value, f)) return false;
  return std::nullopt;
}

// Returns the length of the valid sequence starting at i, or 0 if there is none; i must be inside
// s.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses what the lead byte alone can't: overlong forms (E0 80 80), surrogates (ED A0 80 is
  // U+D800) and values past U+10FFFF (F4 90 80 80).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace vorn
