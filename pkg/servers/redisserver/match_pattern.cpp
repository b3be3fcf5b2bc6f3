#include "pkg/servers/redisserver/match_pattern.h"

#include <re2/re2.h>

#include <utility>

namespace vorn::redisserver {

namespace {

// Length of the UTF-8 character at s[i]; an invalid byte counts as one.
size_t CharLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Appends one literal character to a regular expression, escaped.
void AppendLiteral(std::string& re, std::string_view ch) {
  re += RE2::QuoteMeta(ch);
}

// Appends a class member character for use inside [...].
void AppendClassChar(std::string& re, std::string_view ch) {
  if (ch.size() == 1 && (ch[0] == '\\' || ch[0] == ']' || ch[0] == '[' || ch[0] == '^' ||
                         ch[0] == '-'))
    re.push_back('\\');
  re += ch;
}

// Translates the pattern into an RE2 expression; false when malformed.
bool Translate(std::string_view p, std::string* re) {
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      *re += "[^/]*";
      i++;
    } else if (c == '?') {
      *re += "[^/]";
      i++;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return false;  // backslash at the end
      size_t n = CharLen(p, i + 1);
      AppendLiteral(*re, p.substr(i + 1, n));
      i += 1 + n;
    } else if (c == '[') {
      i++;
      std::string cls = "[";
      if (i < p.size() && p[i] == '^') {
        cls += "^";
        i++;
      }
      int members = 0;
      for (;;) {
        if (i >= p.size()) return false;  // unclosed class
        if (p[i] == ']') {
          if (members == 0) return false;  // empty class
          i++;
          break;
        }
        // One member: a character or lo-hi.
        auto member_char = [&](std::string_view* out) -> bool {
          if (i >= p.size()) return false;
          if (p[i] == '-' || p[i] == ']') return false;
          if (p[i] == '\\') {
            if (i + 1 >= p.size()) return false;
            size_t n = CharLen(p, i + 1);
            *out = p.substr(i + 1, n);
            i += 1 + n;
            return true;
          }
          size_t n = CharLen(p, i);
          *out = p.substr(i, n);
          i += n;
          return true;
        };
        std::string_view lo, hi;
        if (!member_char(&lo)) return false;
        if (i < p.size() && p[i] == '-') {
          i++;
          if (!member_char(&hi)) return false;
          // A reversed range z-a is the range a-z (the regular expression
          // engine would reject it and the whole pattern with it). UTF-8
          // byte order is code point order.
          if (hi < lo) std::swap(lo, hi);
          AppendClassChar(cls, lo);
          cls += "-";
          AppendClassChar(cls, hi);
        } else {
          AppendClassChar(cls, lo);
        }
        members++;
      }
      *re += cls + "]";
    } else {
      size_t n = CharLen(p, i);
      AppendLiteral(*re, p.substr(i, n));
      i += n;
    }
  }
  return true;
}

bool HasMeta(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

}  // namespace

MatchPattern::MatchPattern(std::string_view pattern) {
  std::string re;
  if (!Translate(pattern, &re)) {
    malformed_ = true;
    mode_ = Mode::kNothing;
    return;
  }
  // Fast paths for the common shapes; everything else goes through RE2.
  if (pattern == "*") {
    mode_ = Mode::kAnyWithoutSlash;
  } else if (!HasMeta(pattern)) {
    mode_ = Mode::kExact;
    literal_ = std::string(pattern);
  } else if (pattern.back() == '*' && !HasMeta(pattern.substr(0, pattern.size() - 1))) {
    mode_ = Mode::kPrefix;
    literal_ = std::string(pattern.substr(0, pattern.size() - 1));
  } else {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_dot_nl(true);
    re_ = std::make_unique<RE2>(re, opts);
    mode_ = re_->ok() ? Mode::kRegex : Mode::kNothing;
  }
}

MatchPattern::~MatchPattern() = default;

bool MatchPattern::Matches(std::string_view name) const {
  switch (mode_) {
    case Mode::kNothing:
      return false;
    case Mode::kAnyWithoutSlash:
      return name.find('/') == std::string_view::npos;
    case Mode::kExact:
      return name == literal_;
    case Mode::kPrefix:
      return name.size() >= literal_.size() &&
             name.compare(0, literal_.size(), literal_) == 0 &&
             name.find('/', literal_.size()) == std::string_view::npos;
    case Mode::kRegex:
      return RE2::FullMatch(name, *re_);
  }
  return false;
}

}  // namespace vorn::redisserver
