// The MATCH pattern language of SCAN and HSCAN: redis-server's glob
// (glob.h), byte by byte; "*" and "?" match "/" like any other byte.
#pragma once

#include <string>
#include <string_view>

namespace vorn::redisserver {

class MatchPattern {
 public:
  explicit MatchPattern(std::string_view pattern);

  bool Matches(std::string_view name) const;
  // A literal every matching name begins with ("" when there is none): the
  // bytes before the first special one.
  std::string_view LiteralPrefix() const { return prefix_; }

 private:
  std::string pattern_;
  std::string prefix_;
  bool any_ = false;  // "*": everything
};

}  // namespace vorn::redisserver
