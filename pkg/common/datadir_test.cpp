/*
 * Checks how data directories are looked up: which candidates Dirs lists and in what order, and
 * which of them Find picks. The directory given to SetExplicit stays set between calls, so both
 * tests set it before they look anything up and end with it set to "", or a later test in the same
 * process would see the wrong candidates.
 */
#include "pkg/common/datadir.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace vorn::datadir {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, WorkingDirectoryThenInstalledPrefixOrTheExplicitDirectoryAlone) {
  std::string cwd = fs::current_path().string();
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // Two steps up from the executable, then down again: /x/bin/prog gives /x/share/vorn.
  std::string share = fs::path(exe).parent_path().parent_path().string() + "/share/vorn";
  EXPECT_EQ(InstalledDir(), share);

  SetExplicit("");
  EXPECT_EQ(Dirs(kOpenRPC, {"./pkg/openrpc/services", "specs/openrpc"}),
            (std::vector<std::string>{cwd + "/pkg/openrpc/services", cwd + "/specs/openrpc",
                                      share + "/openrpc"}));
  SetExplicit("/opt/vorn/");
  EXPECT_EQ(Dirs(kViews, {"pkg/servers/ui/views"}),
            (std::vector<std::string>{"/opt/vorn/views", "/opt/vorn/pkg/servers/ui/views"}));
  SetExplicit("");
}

TEST(DataDir, FindTakesTheFirstThatExists) {
  char tmpl[] = "/tmp/vorn-datadir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  struct Case {
    std::vector<std::string> make;  // directories made below root
    std::string want;               // what Find gives, below root
  };
  const Case cases[] = {
      {{"views", "pkg/servers/ui/views"}, "views"},
      {{"pkg/servers/ui/views"}, "pkg/servers/ui/views"},
      {{}, "views"},  // nothing there: the first candidate, for the message
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that a directory made for the case before cannot be found in this
    // one.
    fs::remove_all(root / "d");
    for (const auto& m : c.make) fs::create_directories(root / "d" / m);
    SetExplicit((root / "d").string());
    EXPECT_EQ(Find(kViews, {"pkg/servers/ui/views"}), (root / "d" / c.want).string());
  }
  SetExplicit("");
  // Without an explicit directory the working directory comes first.
  fs::path old = fs::current_path();
  fs::create_directories(root / "w" / "pkg/servers/ui/static");
  fs::current_path(root / "w");
  EXPECT_EQ(Find(kStatic, {"./pkg/servers/ui/static"}), (root / "w/pkg/servers/ui/static").string());
  // Leave the tree before remove_all deletes it: current_path() fails in a directory that is gone.
  fs::current_path(old);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorn::datadir
