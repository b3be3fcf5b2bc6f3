// PathWatch: which changes move its count and which leave it.
#include "pkg/common/path_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/testing/process.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every change that alters what dir/sub/a.css names, made right after the
// count was taken, is in the next count; nothing else moves it. Each case
// starts from a fresh tree and a watch of sub/a.css.
TEST(PathWatch, EveryChangeToAWatchedPathMovesTheCount) {
  struct Case {
    const char* name;
    bool moves;
    std::function<void(const std::string& top)> change;  // top holds dir/
  };
  const Case cases[] = {
      {"nothing", false, [](const std::string&) {}},
      {"a file beside the directory", false, [](const std::string& t) { Write(t + "/beside.txt", "x"); }},
      {"edited in place", true, [](const std::string& t) { Write(t + "/dir/sub/a.css", "new"); }},
      {"another file renamed over it", true,
       [](const std::string& t) {
         Write(t + "/other.css", "o");  // outside the directory: not itself a change
         fs::rename(t + "/other.css", t + "/dir/sub/a.css");
       }},
      {"removed", true, [](const std::string& t) { fs::remove(t + "/dir/sub/a.css"); }},
      {"a new file in the directory", true, [](const std::string& t) { Write(t + "/dir/b.css", "b"); }},
      {"the subdirectory renamed", true, [](const std::string& t) { fs::rename(t + "/dir/sub", t + "/dir/old"); }},
      {"the directory replaced", true,
       [](const std::string& t) {
         fs::rename(t + "/dir", t + "/gone");
         fs::create_directories(t + "/dir/sub");
       }},
      {"times set", true,
       [](const std::string& t) { fs::last_write_time(t + "/dir/sub/a.css", fs::file_time_type{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = testing::TempDir("pathwatch");
    fs::create_directories(top + "/dir/sub");
    Write(top + "/dir/sub/a.css", "a");
    PathWatch w(top + "/dir");
    uint64_t before = w.Changes();
    ASSERT_NE(before, 0u);
    ASSERT_TRUE(w.Watch("sub/a.css"));
    EXPECT_EQ(w.Changes(), before);  // adding the watch is no change
    c.change(top);
    uint64_t after = w.Changes();
    if (c.moves) {
      EXPECT_GT(after, before);
    } else {
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(w.Changes(), after);  // taken once
  }
}

TEST(PathWatch, AMissingFileIsNotWatched) {
  const std::string top = testing::TempDir("pathwatch-missing");
  PathWatch w(top);
  EXPECT_FALSE(w.Watch("none.css"));
  EXPECT_FALSE(w.Watch("no/such/dir.css"));
}

}  // namespace
}  // namespace vorn
