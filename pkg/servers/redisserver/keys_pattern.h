// KEYS patterns. A pattern is turned into a regular expression one byte at
// a time ("*" -> ".*", "?" -> ".", the characters . + ( ) ^ $ escaped, a
// backslash passing the next byte through, everything else copied), then
// anchored as ^...$ and searched in each key. Since "|", "{" and "}" pass
// through, they keep their regular-expression meaning: a|b matches keys that
// begin with a or end with b. A pattern that does not compile matches
// nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 { class RE2; }

namespace vorn::redisserver {

// The byte-by-byte conversion (without the anchors).
std::string regexPattern(std::string_view pattern);

class KeysPattern {
 public:
  explicit KeysPattern(std::string_view pattern);
  ~KeysPattern();
  KeysPattern(const KeysPattern&) = delete;
  KeysPattern& operator=(const KeysPattern&) = delete;

  bool Matches(std::string_view key) const;
  // For a pattern of the form "literal*": the literal (every matching key
  // begins with it). "*" gives the empty prefix.
  std::optional<std::string_view> LiteralPrefix() const {
    if (mode_ == Mode::kPrefix || mode_ == Mode::kAll) return std::string_view(prefix_);
    return std::nullopt;
  }

 private:
  enum class Mode { kNothing, kAll, kPrefix, kRegex };
  Mode mode_ = Mode::kNothing;
  std::string prefix_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace vorn::redisserver
