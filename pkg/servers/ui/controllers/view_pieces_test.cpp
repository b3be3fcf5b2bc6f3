// Kept pieces of views: the watch that says when view files may have
// changed, the versions looked up through it, and pieces cut at a marker.
#include "pkg/servers/ui/controllers/view_pieces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "pkg/testing/files.h"
#include "pkg/testing/process.h"

namespace vorn::ui::controllers {
namespace {

namespace fs = std::filesystem;

// Every way of changing what a path names counts, on the file, its
// directory or a directory above it; looking, and changes elsewhere
// beside the way down, do not.
TEST(ViewWatchTest, EveryChangeOnTheWayToAFileCounts) {
  const std::string base = ::vorn::testing::TempDir("view-watch");
  fs::create_directories(base + "/real/views/components");
  fs::create_directories(base + "/other/views/components");
  fs::create_directories(base + "/app");
  ::vorn::testing::WriteFile(base + "/real/views/components/row.html", "one");
  ::vorn::testing::WriteFile(base + "/other/views/components/row.html", "two");
  fs::create_directory_symlink(base + "/real", base + "/app/ui");
  const std::string path = base + "/app/ui/views/components/row.html";
  ViewWatch watch;
  ASSERT_TRUE(watch.Add(path));
  uint64_t last = watch.Changes();
  ASSERT_GT(last, 0u);
  struct Case {
    const char* what;
    std::function<void()> change;
    bool counts;
  };
  const std::string dir = base + "/real/views/components";
  const Case cases[] = {
      {"read", [&] { (void)::vorn::testing::ReadFile(path); }, false},
      {"stat", [&] { struct stat st {}; (void)::stat(path.c_str(), &st); }, false},
      {"written over in place", [&] { ::vorn::testing::WriteFile(path, "uno"); }, true},
      {"appended to", [&] { ::vorn::testing::AppendFile(path, "!"); }, true},
      {"replaced by a rename", [&] {
         ::vorn::testing::WriteFile(dir + "/row.new", "eins");
         fs::rename(dir + "/row.new", dir + "/row.html");
       }, true},
      {"times set", [&] { fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1)); }, true},
      {"removed", [&] { fs::remove(path); }, true},
      {"made again", [&] { ::vorn::testing::WriteFile(path, "une"); }, true},
      {"its directory replaced", [&] {
         fs::rename(base + "/real/views/components", base + "/real/views/old");
         fs::create_directories(base + "/real/views/components");
         ::vorn::testing::WriteFile(path, "yksi");
       }, true},
      {"written over in the new directory", [&] { ::vorn::testing::WriteFile(path, "kaksi"); }, true},
      {"the symlink above retargeted", [&] {
         fs::remove(base + "/app/ui");
         fs::create_directory_symlink(base + "/other", base + "/app/ui");
       }, true},
      {"read through the new way", [&] { (void)::vorn::testing::ReadFile(path); }, false},
      {"written over where the new way leads", [&] { ::vorn::testing::WriteFile(path, "zwei"); }, true},
  };
  for (const auto& c : cases) {
    c.change();
    uint64_t now = watch.Changes();
    if (c.counts) EXPECT_GT(now, last) << c.what;
    else EXPECT_EQ(now, last) << c.what;
    last = now;
  }
}

// Versions through the watch: the same while nothing changed, a new one
// after each edit; none while the file is younger than the settling time,
// or missing.
TEST(ViewVersionsTest, FollowTheFile) {
  const std::string dir = ::vorn::testing::TempDir("view-versions");
  fs::create_directories(dir + "/components");
  const std::string path = dir + "/components/row.html";
  ::vorn::testing::WriteFile(path, "a");
  tmpl::Engine views(dir, ".html", true);
  ViewVersions versions(std::chrono::nanoseconds(0));
  auto v1 = versions.Of(views, "components/row");
  ASSERT_TRUE(v1);
  EXPECT_EQ(versions.Of(views, "components/row"), v1);
  ::vorn::testing::WriteFile(path, "bb");
  auto v2 = versions.Of(views, "components/row");
  ASSERT_TRUE(v2);
  EXPECT_NE(*v2, *v1);
  EXPECT_EQ(v2->size, 2u);
  EXPECT_FALSE(versions.Of(views, "components/none"));
  // Several at once: each one's version, none when one is missing.
  ::vorn::testing::WriteFile(dir + "/components/chip.html", "chip");
  auto both = versions.Of(views, {"components/row", "components/chip"});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0], *v2);
  EXPECT_EQ((*both)[1].size, 4u);
  EXPECT_FALSE(versions.Of(views, {"components/row", "components/none"}));
  ::vorn::testing::WriteFile(dir + "/components/chip.html", "chip2");
  auto later = versions.Of(views, {"components/row", "components/chip"});
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)[0], *v2);
  EXPECT_EQ((*later)[1].size, 5u);
  // With the usual settling time a file just written has no version yet.
  ViewVersions settling;
  ::vorn::testing::WriteFile(path, "ccc");
  EXPECT_FALSE(settling.Of(views, "components/row"));
  EXPECT_FALSE(VersionOf(views, "components/row"));
  EXPECT_TRUE(VersionOf(views, "components/row", std::chrono::nanoseconds(0)));
}

// A piece cut at its markers, put together with a value escaped at each.
TEST(ViewPiecesTest, CutAndPutTogether) {
  const std::string dir = ::vorn::testing::TempDir("view-piece");
  ::vorn::testing::WriteFile(dir + "/row.html", "<a x=\"{{ t }}\">{{ name }}</a>{{ t }}|");
  tmpl::Engine views(dir, ".html", true);
  struct Case {
    std::string marker, name, value, want;
  };
  const Case cases[] = {
      {"MARK", "n", "v", "<a x=\"v\">n</a>v|"},
      {"MARK", "MAR", "<&>", "<a x=\"&lt;&amp;&gt;\">MAR</a>&lt;&amp;&gt;|"},
      {"", "n", "v", "<a x=\"\">n</a>|"},  // no marker: the text as rendered
  };
  for (const auto& c : cases) {
    tmpl::Map data{{"t", c.marker}, {"name", c.name}};
    auto piece = RenderPiece(views, "row", tmpl::Value(std::move(data)), c.marker);
    ASSERT_TRUE(piece) << piece.error().text();
    EXPECT_EQ(piece->cuts.size(), c.marker.empty() ? 0u : 2u);
    std::string out;
    AppendPiece(out, *piece, c.value);
    EXPECT_EQ(out, c.want) << c.marker;
  }
  EXPECT_FALSE(RenderPiece(views, "none", tmpl::Map{}, "M"));
}

}  // namespace
}  // namespace vorn::ui::controllers
