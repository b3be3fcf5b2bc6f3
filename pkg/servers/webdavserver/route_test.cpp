// The BasePath route and path cleaning.
#include <gtest/gtest.h>

#include "pkg/servers/webdavserver/route.h"

namespace vorn::webdavserver {
namespace {

// The cases cover empty input, a path without a leading slash, doubled slashes and ".." above the
// root. "/a/b/.." gives "/a/" with a slash, because a final dot segment names a directory.
TEST(CleanPath, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},           {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/../../x", "/x"},
      {"/a/b/", "/a/b/"}, {"/a/b/..", "/a/"},   {"/a/.", "/a/"},
      {"a/b", "/a/b"},    {"/docs/../x", "/x"}, {"/..", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// "/docsx/a" shows that the slash of the pattern takes part in the match, so a longer name with
// the same start is refused. "/docs/../secret" is cleaned to "/secret" before it is compared and
// so falls outside "/docs/".
TEST(Route, PrefixAndExactPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    RouteResult want;
  };
  const Case cases[] = {
      {"/", "/", RouteResult::kServe},
      {"/", "/docs/a.txt", RouteResult::kServe},
      {"/", "/../etc/passwd", RouteResult::kServe},  // cleans to /etc/passwd, still below /
      {"/docs/", "/docs/a.txt", RouteResult::kServe},
      {"/docs/", "/docs/", RouteResult::kServe},
      {"/docs/", "/docs", RouteResult::kRedirect},
      {"/docs/", "/docsx/a", RouteResult::kNotFound},
      {"/docs/", "/other/a.txt", RouteResult::kNotFound},
      {"/docs/", "/docs/../secret", RouteResult::kNotFound},
      {"/docs/", "//docs//a", RouteResult::kServe},
      {"/file.txt", "/file.txt", RouteResult::kServe},
      {"/file.txt", "/file.txt/x", RouteResult::kNotFound},
      {"/file.txt", "/other", RouteResult::kNotFound},
  };
  // The pattern and path are printed on failure, since all cases share this one check.
  for (const auto& c : cases)
    EXPECT_EQ(Route(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace vorn::webdavserver
