/*
 * Decodes and encodes %XX escapes byte by byte, without regard to character boundaries, so a UTF-8
 * character of two bytes becomes two escapes.
 */
#include "pkg/common/percent.h"

namespace vorn {

std::expected<std::string, size_t> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s. In "a%4" the '%' is at 1 and 1 + 2 < 3 fails, so the error
      // is offset 1.
      int hi = i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(i);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

constexpr bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

void AppendPercentEncoded(std::string& out, std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escape in one piece.
    size_t run = i;
    while (run < s.size() &&
           (Unreserved(static_cast<unsigned char>(s[run])) || (keep_slash && s[run] == '/')))
      run++;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    // Unsigned, because c >> 4 indexes kHex and a negative char would give a negative index. 0xC3
    // splits into 12 and 3, giving "%C3".
    unsigned char c = static_cast<unsigned char>(s[run]);
    char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, 3);
    i = run + 1;
  }
}

}  // namespace vorn
