// Kept pieces of views: the versions of view files looked up through a
// watch, and pieces cut at a marker.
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
