// NewApp: the console's start checks and the application it builds.
#include "pkg/servers/ui/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "pkg/common/datadir.h"
#include "pkg/common/log.h"
#include "pkg/servers/ui/routes/routes.h"
#include "pkg/servers/ui/security.h"

namespace vorn::ui {

namespace {

// Ends the process at start: the line on standard error, exit status 2.
// _Exit, because other services already run threads that static
// destructors would pull the ground from under.
[[noreturn]] void StartFailure(const std::string& line) {
  WriteAll(2, line + "\n");
  std::fflush(nullptr);
  std::_Exit(2);
}

// Only a missing path counts; other failures to look are ignored.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::shared_ptr<web::App> NewApp(const AppConfig& config) {
  if (config.Data != "sample" && config.Data != "live")
    StartFailure("Unknown console data \"" + config.Data + "\" (-ui-data, UI_DATA): use sample or live");
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) StartFailure("Failed to get current working directory: " + ec.message());
  // The working directory's views, else the installed ones (datadir.h).
  const std::string views = datadir::Find(datadir::kViews, {std::string(kViewsDir)});
  if (Missing(views)) StartFailure("Views directory does not exist: " + views);
  const std::string ext(tmpl::Engine::kDefaultExtension);
  for (std::string_view name : kRequiredTemplates) {
    std::string file = views + "/" + std::string(name) + ext;
    if (Missing(file)) StartFailure("Required template file does not exist: " + file);
  }
  WriteAll(2, "Views directory found at: " + views + "\n");
  WriteAll(2, "All required template files exist\n");

  web::AppOptions options;
  options.views = std::make_shared<tmpl::Engine>(views, ext, /*reload=*/true);
  options.error_handler = ConsoleErrorHandler;
  options.pass_locals_to_views = true;
  options.before_send = AddSecurityHeaders;
  auto app = std::make_shared<web::App>(std::move(options));
  const std::string static_dir = datadir::Find(datadir::kStatic, {std::string(kStaticDir)});
  app->Static("/static", static_dir);
  // Browsers ask for it on every page.
  app->Static("/favicon.ico", static_dir + "/favicon.ico");
  routes::SetupRoutes(*app, config);
  return app;
}

}  // namespace vorn::ui
