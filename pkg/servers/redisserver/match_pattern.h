// The MATCH pattern language of SCAN and HSCAN: a pattern matches a whole
// name, character by character (UTF-8 code points). "*" matches any run of
// characters without "/", "?" one character other than "/", "[...]" one
// character of a class (ranges lo-hi, "^" first to negate, backslash makes
// the next character literal; a class may match "/"), a backslash the
// character after it. A malformed pattern matches nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 { class RE2; }

namespace vorn::redisserver {

class MatchPattern {
 public:
  explicit MatchPattern(std::string_view pattern);
  ~MatchPattern();
  MatchPattern(const MatchPattern&) = delete;
  MatchPattern& operator=(const MatchPattern&) = delete;

  bool Matches(std::string_view name) const;
  bool malformed() const { return malformed_; }
  // A literal every matching name begins with ("" when there is none).
  std::string_view LiteralPrefix() const {
    return (mode_ == Mode::kPrefix || mode_ == Mode::kExact) ? std::string_view(literal_)
                                                             : std::string_view();
  }

 private:
  enum class Mode { kNothing, kAnyWithoutSlash, kExact, kPrefix, kRegex };
  Mode mode_ = Mode::kNothing;
  bool malformed_ = false;
  std::string literal_;  // kExact: the name; kPrefix: the prefix before "*"
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace vorn::redisserver
