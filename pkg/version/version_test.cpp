#include "pkg/version/version.h"

#include <gtest/gtest.h>

#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"

namespace vorn::version {
namespace {

TEST(Version, TheProjectVersionAndTheCheckoutsCommit) {
  EXPECT_EQ(Version(), VORN_VERSION);
  EXPECT_TRUE(testing::RegexMatch(Version(), "\\d+\\.\\d+\\.\\d+")) << Version();
  // The build was made from this checkout: a commit of its history (HEAD
  // itself, unless something was committed since the last build).
  int rc = 0;
  const std::string git = "git -C " + testing::SourceDir() + " ";
  testing::RunShell(git + "rev-parse --git-dir >/dev/null 2>&1", &rc);
  if (rc != 0) {
    EXPECT_EQ(Commit(), "unknown");
  } else {
    std::string commit(Commit().substr(0, Commit().find('+')));
    EXPECT_TRUE(testing::RegexMatch(commit, "[0-9a-f]{12}")) << Commit();
    testing::RunShell(git + "merge-base --is-ancestor " + commit + " HEAD", &rc);
    EXPECT_EQ(rc, 0) << Commit() << " is not in the history of HEAD";
  }
  EXPECT_EQ(Line("vornagent"), "vornagent " + std::string(Version()) + " (" + std::string(Commit()) + ")");
}

// Outside a git checkout the commit is "unknown"; the file is rewritten
// only when its text changes.
TEST(Version, CommitOutsideACheckoutIsUnknown) {
  // Not below the build tree, which is inside the checkout.
  std::string dir = testing::RunShell("mktemp -d /tmp/vorn-version-XXXXXX");
  dir.pop_back();
  std::string out = dir + "/commit.cpp";
  std::string run = std::string(VORN_CMAKE_COMMAND) + " -DSRC=" + dir + " -DOUT=" + out + " -P " +
                    testing::SourceDir() + "/pkg/version/commit.cmake";
  int rc = 0;
  testing::RunShell(run, &rc);
  ASSERT_EQ(rc, 0);
  std::string text = testing::RunShell("cat " + out);
  EXPECT_NE(text.find("extern const char kCommit[] = \"unknown\";"), std::string::npos) << text;
  testing::RunShell("touch -d 2001-01-01 " + out);
  testing::RunShell(run, &rc);
  EXPECT_EQ(testing::RunShell("date -r " + out + " +%Y"), "2001\n") << "rewritten without a change";
  testing::RunShell("rm -rf " + dir);
}

}  // namespace
}  // namespace vorn::version
