#include "pkg/servers/redisserver/glob.h"

#include <cctype>
#include <cstddef>

namespace vorn::redisserver {

namespace {
unsigned char Fold(unsigned char c, bool nocase) {
  return nocase ? static_cast<unsigned char>(std::tolower(c)) : c;
}

// Matches the one byte c against the element of pattern at *p (not "*"),
// moving *p past it.
bool MatchOne(std::string_view pat, size_t* p, unsigned char c, bool nocase) {
  size_t i = *p;
  unsigned char pc = static_cast<unsigned char>(pat[i]);
  if (pc == '?') {
    *p = i + 1;
    return true;
  }
  if (pc == '\\' && i + 1 < pat.size()) {
    *p = i + 2;
    return Fold(static_cast<unsigned char>(pat[i + 1]), nocase) == Fold(c, nocase);
  }
  if (pc != '[') {
    *p = i + 1;
    return Fold(pc, nocase) == Fold(c, nocase);
  }
  i++;
  bool negate = i < pat.size() && pat[i] == '^';
  if (negate) i++;
  bool hit = false;
  unsigned char fc = Fold(c, nocase);
  while (i < pat.size() && pat[i] != ']') {
    if (pat[i] == '\\' && i + 1 < pat.size()) {
      if (Fold(static_cast<unsigned char>(pat[i + 1]), nocase) == fc) hit = true;
      i += 2;
    } else if (i + 2 < pat.size() && pat[i + 1] == '-') {
      unsigned char lo = Fold(static_cast<unsigned char>(pat[i]), nocase);
      unsigned char hi = Fold(static_cast<unsigned char>(pat[i + 2]), nocase);
      if (lo > hi) {
        unsigned char t = lo;
        lo = hi;
        hi = t;
      }
      if (fc >= lo && fc <= hi) hit = true;
      i += 3;
    } else {
      if (Fold(static_cast<unsigned char>(pat[i]), nocase) == fc) hit = true;
      i++;
    }
  }
  *p = i < pat.size() ? i + 1 : i;  // past "]"
  return negate ? !hit : hit;
}
}  // namespace

// One backtracking point is enough: a later "*" can absorb whatever an
// earlier one would have, so only the last star's choice is ever revised.
bool GlobMatch(std::string_view pat, std::string_view s, bool nocase) {
  size_t p = 0, i = 0;
  size_t star_p = std::string_view::npos, star_i = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      while (p < pat.size() && pat[p] == '*') p++;
      if (p == pat.size()) return true;
      star_p = p;
      star_i = i;
      continue;
    }
    size_t next = p;
    if (p < pat.size() && MatchOne(pat, &next, static_cast<unsigned char>(s[i]), nocase)) {
      p = next;
      i++;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    i = ++star_i;
  }
  while (p < pat.size() && pat[p] == '*') p++;
  return p == pat.size();
}

}  // namespace vorn::redisserver
