// PathWatch: which changes move its count and which leave it.
#include "pkg/common/path_watch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "pkg/testing/files.h"
#include "pkg/testing/process.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::AppendFile;
using testing::ReadFile;
using testing::WriteFile;

// Every way of changing what a path names counts, on the file, its
// directory or a directory above it (a link on the way retargeted too);
// looking, and changes beside the way down, do not. After each change the
// file is watched again before the next look, as the callers do: the way
// down may lead elsewhere now.
TEST(PathWatch, EveryChangeOnTheWayToAFileCounts) {
  const std::string base = testing::TempDir("path-watch");
  fs::create_directories(base + "/real/views/components");
  fs::create_directories(base + "/other/views/components");
  fs::create_directories(base + "/app");
  WriteFile(base + "/real/views/components/row.html", "one");
  WriteFile(base + "/other/views/components/row.html", "two");
  fs::create_directory_symlink(base + "/real", base + "/app/ui");
  const std::string rel = "components/row.html";
  const std::string path = base + "/app/ui/views/" + rel;
  PathWatch watch(base + "/app/ui/views");
  uint64_t last = watch.Changes();
  ASSERT_GT(last, 0u);
  ASSERT_TRUE(watch.Watch(rel));
  struct Case {
    const char* what;
    std::function<void()> change;
    bool counts;
  };
  const std::string dir = base + "/real/views/components";
  const Case cases[] = {
      {"read", [&] { (void)ReadFile(path); }, false},
      {"stat", [&] { struct stat st {}; (void)::stat(path.c_str(), &st); }, false},
      {"a file beside the views", [&] { WriteFile(base + "/real/beside.txt", "x"); }, false},
      {"written over in place", [&] { WriteFile(path, "uno"); }, true},
      {"appended to", [&] { AppendFile(path, "!"); }, true},
      {"replaced by a rename", [&] {
         WriteFile(base + "/row.new", "eins");  // made outside: only the rename counts
         fs::rename(base + "/row.new", dir + "/row.html");
       }, true},
      {"times set", [&] { fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1)); }, true},
      {"removed", [&] { fs::remove(path); }, true},
      {"made again", [&] { WriteFile(path, "une"); }, true},
      {"a new file beside it", [&] { WriteFile(dir + "/chip.html", "c"); }, true},
      {"its directory replaced", [&] {
         fs::rename(base + "/real/views/components", base + "/real/views/old");
         fs::create_directories(base + "/real/views/components");
         WriteFile(path, "yksi");
       }, true},
      {"written over in the new directory", [&] { WriteFile(path, "kaksi"); }, true},
      {"the link above retargeted", [&] {
         fs::remove(base + "/app/ui");
         fs::create_directory_symlink(base + "/other", base + "/app/ui");
       }, true},
      {"read through the new way", [&] { (void)ReadFile(path); }, false},
      {"written over where the new way leads", [&] { WriteFile(path, "zwei"); }, true},
  };
  for (const auto& c : cases) {
    c.change();
    uint64_t now = watch.Changes();
    if (c.counts) {
      EXPECT_GT(now, last) << c.what;
    } else {
      EXPECT_EQ(now, last) << c.what;
    }
    (void)watch.Watch(rel);  // false while the file is missing
    last = watch.Changes();
    EXPECT_EQ(last, now) << c.what << ": watching again is no change";
  }
}

TEST(PathWatch, AMissingFileIsNotWatched) {
  const std::string top = testing::TempDir("path-watch-missing");
  PathWatch w(top);
  EXPECT_FALSE(w.Watch("none.css"));
  EXPECT_FALSE(w.Watch("no/such/dir.css"));
}

}  // namespace
}  // namespace vorn
