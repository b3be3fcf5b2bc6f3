/*
 * Checks the path functions with tables of inputs and expected results, and a few direct
 * comparisons for the string helpers. The accepting tables compare the resource path produced; the
 * refusing ones compare the errno carried by the error, because the handler's answer depends on
 * it. No files are touched: the functions work on text alone.
 */
#include "pkg/servers/webdavserver/dav/path.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vorn::webdavserver::dav {
namespace {

// Empty and "." segments disappear wherever they stand, while "..a" and "b.." survive because ".."
// is compared with the whole segment. "%3F" becomes a '?' inside the name and cuts nothing off.
TEST(ResourcePath, CleansAndDecodes) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"/", ""},
      {"", ""},
      {"/a/b", "a/b"},
      {"/a/b/", "a/b"},
      {"//a///b//", "a/b"},
      {"/a/./b/.", "a/b"},
      {"/a%20b/c", "a b/c"},
      {"/res-%e2%82%ac", "res-\xe2\x82\xac"},
      {"/frag/#ment", "frag/#ment"},  // a '#' that reaches us is a name, never a cut
      {"/x%3Fy", "x?y"},
      {"/.hidden", ".hidden"},
      {"/..a/b..", "..a/b.."},
  };
  for (const auto& c : cases) {
    auto got = ResourcePath(c.raw);
    // An assertion, not an expectation: a failed result holds no value for the next line to read.
    ASSERT_TRUE(got) << c.raw << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

// Dots are tried plain, half encoded and fully encoded, since the check comes after decoding.
// "/a%2f..%2f..%2fetc" is one segment that decodes to "a/../../etc", so the '/' in it is what
// refuses it.
TEST(ResourcePath, RefusesWhatCouldLeaveTheRoot) {
  struct Case {
    const char* raw;
    int err;
  } cases[] = {
      {"/..", EPERM},
      {"/a/../../etc/passwd", EPERM},
      {"/a/..", EPERM},
      {"/%2e%2e/etc", EPERM},
      {"/%2E%2e/etc", EPERM},
      {"/.%2e/etc", EPERM},
      {"/a%2f..%2f..%2fetc", EPERM},  // an encoded slash never splits a segment
      {"/a%2Fb", EPERM},
      {"/a%00b", EPERM},
      {"/%", EINVAL},
      {"/a%2", EINVAL},
      {"/a%zz", EINVAL},
      {"/.vorndav-props/props", ENOENT},
      {"/a/.vorndav-tmp-1234", ENOENT},
  };
  for (const auto& c : cases) {
    auto got = ResourcePath(c.raw);
    ASSERT_FALSE(got) << c.raw << " gave " << *got;
    EXPECT_EQ(got.error().sys_errno(), c.err) << c.raw;
  }
}

// A default port may be missing on either side, the host's case is ignored, and user information,
// query and fragment are dropped. A plain path is never compared with the host, hence "whatever".
TEST(DestinationPath, AcceptsURLsOfThisServerAndPaths) {
  struct Case {
    const char* dest;
    const char* host;
    // Selects the default port to strip from host: ":443" when true, ":80" otherwise.
    bool tls;
    const char* want;
  } cases[] = {
      {"http://localhost:9001/a/b", "localhost:9001", false, "a/b"},
      {"http://LOCALHOST:9001/a%20b/", "localhost:9001", false, "a b"},
      {"http://example.org/x", "example.org:80", false, "x"},
      {"http://example.org:80/x", "example.org", false, "x"},
      {"https://example.org/x", "example.org:443", true, "x"},
      {"http://user@example.org/x?q=1#f", "example.org", false, "x"},
      {"http://example.org", "example.org", false, ""},
      {"/a/b", "whatever", false, "a/b"},
  };
  for (const auto& c : cases) {
    auto got = DestinationPath(c.dest, c.host, c.tls);
    ASSERT_TRUE(got) << c.dest << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.dest;
  }
}

// The host is fixed at "localhost:9001", so a different port alone gives EREMOTE. The last three
// cases show that refusals of ResourcePath come through with their errno unchanged.
TEST(DestinationPath, RefusesOtherServersAndBadForms) {
  struct Case {
    const char* dest;
    int err;
  } cases[] = {
      {"http://other:9001/a", EREMOTE},
      {"http://localhost:9002/a", EREMOTE},
      {"ftp://localhost:9001/a", EINVAL},
      {"a/b", EINVAL},
      {"", EINVAL},
      {"http://localhost:9001/a/../../x", EPERM},
      {"http://localhost:9001/%2e%2e/x", EPERM},
      {"/.vorndav-props/x", ENOENT},
  };
  for (const auto& c : cases) {
    auto got = DestinationPath(c.dest, "localhost:9001", false);
    ASSERT_FALSE(got) << c.dest;
    EXPECT_EQ(got.error().sys_errno(), c.err) << c.dest;
  }
}

// "a" against "ab" is the case that a bare prefix comparison would get wrong.
TEST(Paths, TreeRelations) {
  EXPECT_TRUE(InTree("", "a"));
  EXPECT_TRUE(InTree("a", "a"));
  EXPECT_TRUE(InTree("a", "a/b"));
  EXPECT_FALSE(InTree("a", "ab"));
  EXPECT_FALSE(InTree("a/b", "a"));
  EXPECT_EQ(ParentPath("a/b/c"), "a/b");
  EXPECT_EQ(ParentPath("a"), "");
  EXPECT_EQ(BaseName("a/b/c"), "c");
  EXPECT_EQ(Join("", "x"), "x");
  EXPECT_EQ(Join("a", "x"), "a/x");
}

// The last case turns '<', '&', '>' and '"' into percent escapes, so none of them reaches the XML.
TEST(Paths, HrefsAreEncoded) {
  EXPECT_EQ(Href("", true), "/");
  EXPECT_EQ(Href("a b/c", false), "/a%20b/c");
  EXPECT_EQ(Href("dir", true), "/dir/");
  EXPECT_EQ(Href("x<&>\"y", false), "/x%3C%26%3E%22y");
}

}  // namespace
}  // namespace vorn::webdavserver::dav
