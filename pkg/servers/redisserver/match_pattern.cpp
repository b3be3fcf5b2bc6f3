/*
 * Tests names against a stored glob: a lone "*" answers without calling GlobMatch, and a pattern
 * without special bytes is its own whole prefix.
 */
#include "pkg/servers/redisserver/match_pattern.h"

#include "pkg/servers/redisserver/glob.h"

namespace vorn::redisserver {

MatchPattern::MatchPattern(std::string_view pattern) : pattern_(pattern) {
  any_ = pattern == "*";
  size_t special = pattern.find_first_of("*?[\\");
  prefix_ = std::string(pattern.substr(0, special));
}

bool MatchPattern::Matches(std::string_view name) const {
  return any_ || GlobMatch(pattern_, name);
}

}  // namespace vorn::redisserver
