#include "pkg/servers/redisserver/keys_pattern.h"

#include <re2/re2.h>

namespace vorn::redisserver {

std::string regexPattern(std::string_view pattern) {
  std::string out;
  bool escaping = false;
  for (char c : pattern) {
    if (escaping) {
      out.push_back(c);
      escaping = false;
      continue;
    }
    switch (c) {
      case '*': out += ".*"; break;
      case '?': out += "."; break;
      case '.': out += "\\."; break;
      case '+': out += "\\+"; break;
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '^': out += "\\^"; break;
      case '$': out += "\\$"; break;
      case '\\':
        out += "\\";
        escaping = true;
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Bytes that make the conversion more than a literal.
bool IsSpecial(char c) {
  return std::string_view("*?.+()^$[]\\|{}").find(c) != std::string_view::npos;
}

}  // namespace

KeysPattern::KeysPattern(std::string_view pattern) {
  if (pattern == "*") {
    mode_ = Mode::kAll;
    return;
  }
  // "literal*" (the shape the job workers ask for) needs no expression:
  // a prefix test plus the rule that ".*" does not cross a line feed.
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view head = pattern.substr(0, pattern.size() - 1);
    bool literal = true;
    for (char c : head)
      if (IsSpecial(c) || c == '\n') literal = false;
    if (literal) {
      mode_ = Mode::kPrefix;
      prefix_ = std::string(head);
      return;
    }
  }
  // Character semantics for UTF-8 patterns; byte semantics (Latin-1) for a
  // pattern holding other bytes, so that they match the same bytes in keys.
  RE2::Options opts;
  opts.set_log_errors(false);
  if (!ValidUtf8(pattern)) opts.set_encoding(RE2::Options::EncodingLatin1);
  re_ = std::make_unique<RE2>("^" + regexPattern(pattern) + "$", opts);
  mode_ = re_->ok() ? Mode::kRegex : Mode::kNothing;
}

KeysPattern::~KeysPattern() = default;

bool KeysPattern::Matches(std::string_view key) const {
  switch (mode_) {
    case Mode::kNothing: return false;
    case Mode::kAll: return true;
    case Mode::kPrefix:
      return key.size() >= prefix_.size() && key.compare(0, prefix_.size(), prefix_) == 0 &&
             key.find('\n', prefix_.size()) == std::string_view::npos;
    case Mode::kRegex: return RE2::PartialMatch(key, *re_);
  }
  return false;
}

}  // namespace vorn::redisserver
