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

TEST(MatchPattern, Language) {
  struct Case { const char* pattern; const char* name; bool match; };
  const Case cases[] = {
      {"*", "abc", true},
      {"*", "a/b", false},
      {"*/*", "a/b", true},
      {"?", "\xC3\xA9", true},       // one character, two bytes
      {"?", "ab", false},
      {"?", "/", false},
      {"k[0-9]", "k5", true},
      {"k[0-9]", "kx", false},
      {"k[^0-9]", "kx", true},
      {"k[^0-9]", "k5", false},
      {"[/]", "/", true},            // a class may match "/"
      {"a\\*", "a*", true},
      {"[\\-]", "-", true},
      {"[\\]]", "]", true},
      {"k*", "k1", true},
      {"k*", "k1/2", false},
      {"k1", "k1", true},
      {"k1", "k10", false},
      {"*1", "k21", true},
      {"[a-c]x*", "bxyz", true},
      // a reversed range is the range from the lower to the higher end
      {"[z-ab]", "b", true},
      {"[z-a]", "m", true},
      {"[z-a]", "A", false},
      {"[^z-a]", "A", true},
      {"k[9-0]", "k5", true},
      {"[\xC3\xBF-\xC3\xA0]", "\xC3\xA9", true},  // by code point: é in ÿ-à
      {"[\xC3\xBF-a]", "b", true},                      // a..ÿ
      // malformed patterns match nothing
      {"[", "[", false},
      {"[]", "]", false},
      {"[a", "a", false},
      {"a\\", "a", false},
      {"[-]", "-", false},
      {"[a-]", "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchPattern(c.pattern).Matches(c.name), c.match) << c.pattern << " / " << c.name;
  EXPECT_TRUE(MatchPattern("[").malformed());
  EXPECT_FALSE(MatchPattern("[a]").malformed());
}

}  // namespace
}  // namespace vorn::redisserver
