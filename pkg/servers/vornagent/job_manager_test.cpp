// NewJobManager's store directory: made with its parents, mode 0755, before
// anything else is set up; a failure says which directory.
#include "pkg/servers/vornagent/job_manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "pkg/testing/process.h"

namespace vorn::vornagent {
namespace {

// A Redis server that nobody runs.
RedisConnection NoServer() {
  RedisConnection conn;
  conn.TCPPort = testing::FreePort();
  return conn;
}

TEST(NewJobManagerTest, StoreDirectoryIsMadeWithItsParents) {
  const std::string base = testing::TempDir("jobmanager");
  mode_t old = ::umask(0);
  JobsConfig config;
  config.KestDBPath = base + "/deep/er/kestdb";
  config.WorkerCount = 1;
  // Nothing listens on the port: the manager fails at the Redis step, after
  // the directory and the store.
  auto mgr = NewJobManager(config, NoServer());
  ::umask(old);
  ASSERT_FALSE(mgr);
  EXPECT_NE(mgr.error().text().find("failed to connect to Redis"), std::string::npos)
      << mgr.error().text();
  for (const std::string& dir : {base + "/deep", base + "/deep/er", config.KestDBPath}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
}

TEST(NewJobManagerTest, StoreDirectoryThatCannotBeMadeFailsFirst) {
  const std::string base = testing::TempDir("jobmanager");
  std::ofstream(base + "/file") << "in the way";
  JobsConfig config;
  config.KestDBPath = base + "/file/kestdb";
  config.WorkerCount = 1;
  auto mgr = NewJobManager(config, NoServer());
  ASSERT_FALSE(mgr);
  EXPECT_EQ(mgr.error().text(),
            "failed to create KestDB directory: mkdir " + base + "/file: Not a directory");
  ASSERT_NE(mgr.error().cause(), nullptr);
  EXPECT_EQ(mgr.error().cause()->sys_errno(), ENOTDIR);
}

}  // namespace
}  // namespace vorn::vornagent
