// ETagListMatches: lists, weak and strong comparison, malformed lists.
#include "pkg/common/etag.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ETagListMatches, WeakAndStrong) {
  struct Case {
    std::string_view list, etag;
    bool weak_match, strong_match;
  };
  const Case cases[] = {
      {"\"a\"", "\"a\"", true, true},
      {"  \"a\"  ", "\"a\"", true, true},
      {"\"b\"", "\"a\"", false, false},
      {"\"b\", \"a\"", "\"a\"", true, true},
      {"\"b\",\"a\"", "\"a\"", true, true},
      {"\"b\" ,\t\"a\"", "\"a\"", true, true},
      {"\"b\", W/\"a\"", "\"a\"", true, false},  // weak tag: only the weak comparison
      {"\"a\"", "W/\"a\"", true, false},
      {"W/\"a\"", "W/\"a\"", true, false},
      {"\"a,b\"", "\"a,b\"", true, true},      // a comma inside a tag is part of it
      {"\"a,b\"", "\"a\"", false, false},
      {"*", "\"anything\"", true, true},
      {" * ", "\"anything\"", true, true},
      {"*, \"a\"", "\"a\"", false, false},     // "*" is only a whole value
      {"a", "\"a\"", false, false},            // unquoted: malformed
      {"\"x\", a, \"a\"", "\"a\"", false, false},  // nothing from the bad entry on
      {"\"a", "\"a\"", false, false},
      {"", "\"a\"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ETagListMatches(c.list, c.etag, true), c.weak_match) << c.list << " / " << c.etag;
    EXPECT_EQ(ETagListMatches(c.list, c.etag, false), c.strong_match) << c.list << " / " << c.etag;
  }
  EXPECT_EQ(StripWeakETag("W/\"a\""), "\"a\"");
  EXPECT_EQ(StripWeakETag("\"a\""), "\"a\"");
}

}  // namespace
}  // namespace vorn
