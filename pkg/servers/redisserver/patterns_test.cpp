#include <gtest/gtest.h>

#include "pkg/servers/redisserver/keys_pattern.h"
#include "pkg/servers/redisserver/match_pattern.h"

namespace vorn::redisserver {
namespace {

TEST(KeysPattern, ConversionAndMatching) {
  EXPECT_EQ(regexPattern("user.?*"), "user\\...*");
  EXPECT_EQ(regexPattern("[^a]"), "[\\^a]");
  EXPECT_EQ(regexPattern("a\\*b"), "a\\*b");
  struct Case { const char* pattern; const char* key; bool match; };
  const Case cases[] = {
      {"*", "anything\nat all", true},
      {"user.?", "user.1", true},
      {"user.?", "userx1", false},
      {"a|b", "apple", true},
      {"a|b", "crab", true},
      {"a|b", "cat", false},
      {"[", "[", false},            // does not compile: matches nothing
      {"[^a]", "^", true},          // no negation: a class of ^ and a
      {"[^a]", "b", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"\\d", "7", true},
      {"vornqueue:*", "vornqueue:email", true},
      {"vornqueue:*", "vornqueue:", true},
      {"vornqueue:*", "vornqueue:a\nb", false},  // ".*" stops at a line feed
      {"vornqueue:*", "xvornqueue:a", false},
      {"k?y", "k\xC3\xA9y", true},                // one UTF-8 character
      {"k\xFF*", "k\xFFz", true},                 // byte patterns match bytes
      {"h(i)", "h(i)", true},
      {"a+", "a+", true},
      {"a+", "aa", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeysPattern(c.pattern).Matches(c.key), c.match) << c.pattern << " / " << c.key;
}

// SCAN's MATCH is redis-server's glob, byte by byte (each case as
// redis-server 7.0 answers it).
TEST(MatchPattern, Language) {
  struct Case { const char* pattern; const char* name; bool match; };
  const Case cases[] = {
      {"*", "abc", true},
      {"*", "a/b", true},  // "/" is a byte like any other
      {"*/*", "a/b", true},
      {"url:*", "url:http://x/y", true},
      {"?", "/", true},
      {"?", "\xC3\xA9", false},  // one byte, not one character
      {"??", "\xC3\xA9", true},
      {"k[0-9]", "k5", true},
      {"k[0-9]", "kx", false},
      {"k[^0-9]", "kx", true},
      {"k[^0-9]", "k5", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"[\\-]", "-", true},
      {"[\\]]", "]", true},
      {"k*", "k1/2", true},
      {"k1", "k10", false},
      {"*1", "k21", true},
      {"[z-ab]", "b", true},
      {"[z-a]", "m", true},
      {"[^z-a]", "A", true},
      {"[", "[", false},
      {"[]", "]", false},
      {"[a", "a", true},
      {"a\\", "a", false},
      {"[-]", "-", true},
      {"[a-]", "a", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchPattern(c.pattern).Matches(c.name), c.match) << c.pattern << " / " << c.name;
  EXPECT_EQ(MatchPattern("ab*c").LiteralPrefix(), "ab");
  EXPECT_EQ(MatchPattern("a\\*").LiteralPrefix(), "a");
  EXPECT_EQ(MatchPattern("*").LiteralPrefix(), "");
}

}  // namespace
}  // namespace vorn::redisserver
