// NewApp's start checks come back as errors: the test process goes on after
// each one, and the error carries the line the agent ends with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/common/datadir.h"
#include "pkg/servers/ui/app.h"

namespace vorn::ui {
namespace {

namespace fs = std::filesystem;

TEST(NewAppTest, StartChecksReturnTheirLine) {
  const std::string dir = std::string(VORN_BINARY_DIR) + "/testtmp/newapp-" + std::to_string(::getpid());
  const std::string views = dir + "/views";
  struct Case {
    const char* what;
    std::string data;                 // the console data setting
    std::vector<std::string> remove;  // below the copied views; "" the whole directory
    std::string want;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"unknown data", "real", {}, "Unknown console data \"real\" (-ui-data, UI_DATA): use sample or live",
       ErrorKind::InvalidArgument},
      {"no views", "sample", {""}, "Views directory does not exist: " + views, ErrorKind::NotFound},
      // The first missing one in the order of the checks.
      {"no sidebar", "sample", {"components/sidebar.html"},
       "Required template file does not exist: " + views + "/components/sidebar.html", ErrorKind::NotFound},
      {"no sidebar, no dashboard", "live", {"components/sidebar.html", "pages/dashboard.html"},
       "Required template file does not exist: " + views + "/pages/dashboard.html", ErrorKind::NotFound},
      {"no base", "sample", {"layouts/base.html", "components/navbar.html"},
       "Required template file does not exist: " + views + "/layouts/base.html", ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", views, fs::copy_options::recursive);
    for (const auto& r : c.remove) fs::remove_all(views + "/" + r);
    datadir::SetExplicit(dir);
    AppConfig config;
    config.Data = c.data;
    auto app = NewApp(config);
    datadir::SetExplicit("");
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().text(), c.want);
    EXPECT_EQ(app.error().kind(), c.kind) << ErrorKindName(app.error().kind());
    // However it is wrapped on the way to main, the line is found again.
    Error wrapped = Error::Wrap("failed to start UI server", app.error());
    const StartCheckFailure* check = wrapped.detail<StartCheckFailure>();
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->line, c.want);
  }
  // With every file there the application is built.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", views, fs::copy_options::recursive);
  fs::copy(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/static", dir + "/static", fs::copy_options::recursive);
  datadir::SetExplicit(dir);
  auto app = NewApp(AppConfig{});
  datadir::SetExplicit("");
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_NE(*app, nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::ui
