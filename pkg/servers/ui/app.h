// The console application: NewApp with its start checks, and the console's
// error handler with its diagnostic page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/servers/ui/app_config.h"
#include "pkg/web/web.h"

namespace vorn::ui {

// Builds the console from the working directory (or where datadir.h finds
// the views and static files): checks that
// pkg/servers/ui/views and its required templates (layouts/base,
// pages/dashboard, components/navbar, components/sidebar) exist, creates the
// reloading template engine, serves ./pkg/servers/ui/static under /static
// and sets up the routes. A failed check writes its line to standard error
// and ends the process with status 2.
std::shared_ptr<web::App> NewApp(const AppConfig& config);

// Where the console's files are, relative to the agent's working directory:
// the one place that says so.
inline constexpr std::string_view kViewsDir = "pkg/servers/ui/views";
inline constexpr std::string_view kStaticDir = "./pkg/servers/ui/static";

// The templates NewApp requires, in the order it checks them.
inline constexpr std::string_view kRequiredTemplates[] = {
    "layouts/base", "pages/dashboard", "components/navbar", "components/sidebar"};

// The console's error handler: logs "ERROR: %v"; for a GET request with a
// non-empty error text answers 500 with the diagnostic page, otherwise the
// framework's default answer.
void ConsoleErrorHandler(web::Context& c, const Error& err);

// What the diagnostic page shows of an error text: the template and line of
// the first "NAME":LINE and the field of "field 'NAME' does not exist",
// each "Unknown ..." when absent or when the text lacks the engine's marker.
struct TemplateErrorInfo {
  std::string Template = "Unknown template";
  std::string Line = "Unknown line";
  std::string Variable = "Unknown variable";
};
TemplateErrorInfo ExtractTemplateError(std::string_view text);

// The complete HTML document of the diagnostic page; every value escaped.
std::string DiagnosticPage(const TemplateErrorInfo& info, std::string_view error_text);

}  // namespace vorn::ui
