/*
 * Runs ParseIfHeader on literal header values and checks either the parsed lists or the refusal.
 * Two tests follow accepted input, one for each form of the header, down to the resource, token,
 * etag and negation of conditions. The third feeds a table of malformed values and expects an
 * error for each.
 */
#include "pkg/servers/webdavserver/dav/if_header.h"

#include <gtest/gtest.h>

namespace vorn::webdavserver::dav {
namespace {

TEST(IfHeader, UntaggedLists) {
  auto h = ParseIfHeader("(<opaquelocktoken:a> [\"e1\"]) (Not <DAV:no-lock> [W/\"e2\"])");
  ASSERT_TRUE(h) << h.error().text();
  // Fatal on purpose: the lines below index the vector and must not run when it is shorter.
  ASSERT_EQ(h->lists.size(), 2u);
  EXPECT_EQ(h->lists[0].resource, "");
  ASSERT_EQ(h->lists[0].conditions.size(), 2u);
  EXPECT_EQ(h->lists[0].conditions[0].token, "opaquelocktoken:a");
  EXPECT_FALSE(h->lists[0].conditions[0].negated);
  EXPECT_EQ(h->lists[0].conditions[1].etag, "\"e1\"");
  ASSERT_EQ(h->lists[1].conditions.size(), 2u);
  EXPECT_TRUE(h->lists[1].conditions[0].negated);
  EXPECT_EQ(h->lists[1].conditions[0].token, "DAV:no-lock");
  EXPECT_FALSE(h->lists[1].conditions[1].negated);
  EXPECT_EQ(h->lists[1].conditions[1].etag, "W/\"e2\"");
}

TEST(IfHeader, TaggedListsKeepTheirTagUntilTheNext) {
  auto h = ParseIfHeader(
      "<http://h/a> (<urn:x>) ([\"t\"])\t<http://h/b>(not<urn:y>)");
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->lists.size(), 3u);
  EXPECT_EQ(h->lists[0].resource, "http://h/a");
  // The second list has no tag of its own and takes the one before it.
  EXPECT_EQ(h->lists[1].resource, "http://h/a");
  EXPECT_EQ(h->lists[1].conditions[0].etag, "\"t\"");
  EXPECT_EQ(h->lists[2].resource, "http://h/b");
  EXPECT_TRUE(h->lists[2].conditions[0].negated);  // "Not" in any letter case
  EXPECT_EQ(h->lists[2].conditions[0].token, "urn:y");
}

TEST(IfHeader, RefusesWhatIsOutsideTheGrammar) {
  const char* bad[] = {
      "",
      "   ",
      "()",                          // a list needs a condition
      "(<urn:x>",                    // unclosed
      "<urn:x>",                     // a tag needs a list
      "(<urn:x>) <http://h/a> (<urn:y>)",  // untagged and tagged mixed
      "<http://h/a> (<urn:x>) (<urn:y>) junk",
      "(urn:x)",                     // a state token needs <>
      "([e1])",                      // an entity tag needs quotes
      "([\"e1\")",
      "(Not)",
      "(<>)",
      "(<urn:a b>)",
  };
  // Prints the input on failure, since the loop goes on and the line number alone would not tell
  // which entry was accepted.
  for (const char* b : bad) EXPECT_FALSE(ParseIfHeader(b)) << b;
}

}  // namespace
}  // namespace vorn::webdavserver::dav
