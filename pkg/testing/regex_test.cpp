/*
 * Checks the regex helpers against small literal texts: captured groups, case, whole against
 * partial matches, replacement and repeated matches.
 */
#include "pkg/testing/regex.h"

#include <gtest/gtest.h>

namespace vorn::testing {
namespace {

TEST(TestRegex, SearchMatchReplaceAndAll) {
  std::vector<std::string> g;
  EXPECT_TRUE(RegexSearch("x Content-Length: 42\r\n", R"(Content-Length: (\d+))", &g));
  EXPECT_EQ(g, (std::vector<std::string>{"Content-Length: 42", "42"}));
  EXPECT_FALSE(RegexSearch("abc", "^b"));
  // A group that takes no part is empty.
  EXPECT_TRUE(RegexSearch("ab", "a(x)?b", &g));
  // g still held two strings from the first search; they are cleared first, so the size stays two.
  EXPECT_EQ(g, (std::vector<std::string>{"ab", ""}));

  EXPECT_TRUE(RegexSearchIgnoringCase("<a STYLE=x>", R"(\sstyle=)"));
  EXPECT_FALSE(RegexSearch("<a STYLE=x>", R"(\sstyle=)"));

  // A match is of the whole text, a search of any part.
  EXPECT_FALSE(RegexMatch("mail:in:abc:f:1 ", R"(mail:in:([a-z]{3}):([^:]+):(\d+))"));
  ASSERT_TRUE(RegexMatch("mail:in:abc:f/g:17", R"(mail:in:([a-z]{3}):([^:]+):(\d+))", &g));
  EXPECT_EQ(g, (std::vector<std::string>{"mail:in:abc:f/g:17", "abc", "f/g", "17"}));
  EXPECT_TRUE(RegexMatch("a\nb\n", "a\nb\n"));

  // In the format the backslash is literal and $& is the match, so "." becomes "\." and "$"
  // becomes "\$".
  EXPECT_EQ(RegexReplace("a.b$c", "[$.]", "\\$&"), "a\\.b\\$c");
  EXPECT_EQ(RegexReplace("{dir}/x/{dir}", "\\{dir\\}", "/tmp"), "/tmp/x//tmp");

  auto all = RegexAll(R"(<a href="/jobs/3"> <a href="/jobs/12">)", R"(/jobs/(\d+))");
  // An assertion that stops the test, since the lines below index both elements.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (std::vector<std::string>{"/jobs/3", "3"}));
  EXPECT_EQ(all[1], (std::vector<std::string>{"/jobs/12", "12"}));
  EXPECT_TRUE(RegexAll("none", "x").empty());
}

}  // namespace
}  // namespace vorn::testing
