// NewApp: the console's start checks and the application it builds.
#include "pkg/servers/ui/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "pkg/common/datadir.h"
#include "pkg/common/log.h"
#include "pkg/servers/ui/routes/routes.h"
#include "pkg/servers/ui/security.h"

namespace vorn::ui {

namespace {

// A failed start check: the error whose text is the line the program ends
// with (see StartCheckFailure).
std::unexpected<Error> StartFailure(ErrorKind kind, std::string line) {
  return std::unexpected(Error(kind, line).WithDetail(StartCheckFailure{line}));
}

// Only a missing path counts; other failures to look are ignored.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Result<std::shared_ptr<web::App>> NewApp(const AppConfig& config) {
  if (config.Data != "sample" && config.Data != "live")
    return StartFailure(ErrorKind::InvalidArgument,
                        "Unknown console data \"" + config.Data + "\" (-ui-data, UI_DATA): use sample or live");
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return StartFailure(KindFromErrno(ec.value()), "Failed to get current working directory: " + ec.message());
  // The working directory's views, else the installed ones (datadir.h).
  const std::string views = datadir::Find(datadir::kViews, {std::string(kViewsDir)});
  if (Missing(views)) return StartFailure(ErrorKind::NotFound, "Views directory does not exist: " + views);
  const std::string ext(tmpl::Engine::kDefaultExtension);
  for (std::string_view name : kRequiredTemplates) {
    std::string file = views + "/" + std::string(name) + ext;
    if (Missing(file)) return StartFailure(ErrorKind::NotFound, "Required template file does not exist: " + file);
  }
  Logf("Views directory found at: {}", views);
  Logf("All required template files exist");

  web::AppOptions options;
  options.views = std::make_shared<tmpl::Engine>(
      views, ext, /*reload=*/true, tmpl::Engine::ReloadCheck::Watch,
      config.CompareViewRenders ? tmpl::Engine::Run::Compared : tmpl::Engine::Run::Compiled);
  options.error_handler = ConsoleErrorHandler;
  options.pass_locals_to_views = true;
  // Pages kept by RenderKept take each request's CSRF token (security.h).
  options.per_request_local = "CsrfToken";
  options.before_send = AddSecurityHeaders;
  auto app = std::make_shared<web::App>(std::move(options));
  const std::string static_dir = datadir::Find(datadir::kStatic, {std::string(kStaticDir)});
  app->Static("/static", static_dir);
  // Browsers ask for it on every page.
  app->Static("/favicon.ico", static_dir + "/favicon.ico");
  if (auto st = routes::SetupRoutes(*app, config); !st) return std::unexpected(st.error());
  return app;
}

}  // namespace vorn::ui
