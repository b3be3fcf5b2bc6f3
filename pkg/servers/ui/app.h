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
// and sets up the routes. A failed check is an error whose text is the line
// the program ends with, carrying a StartCheckFailure; NewApp itself never
// ends the process.
Result<std::shared_ptr<web::App>> NewApp(const AppConfig& config);

// The detail of NewApp's failed start checks ("Views directory does not
// exist: ...", "Required template file does not exist: ...", ...): the
// program writes line alone to standard error (no date, no prefix) and ends
// with kStartCheckExitStatus, however the error was wrapped on its way up.
struct StartCheckFailure {
  std::string line;
};
inline constexpr int kStartCheckExitStatus = 2;

// Where the console's files are, relative to the agent's working directory:
// the one place that says so.
inline constexpr std::string_view kViewsDir = "pkg/servers/ui/views";
inline constexpr std::string_view kStaticDir = "./pkg/servers/ui/static";

// The templates NewApp requires, in the order it checks them.
inline constexpr std::string_view kRequiredTemplates[] = {
    "layouts/base", "pages/dashboard", "components/navbar", "components/sidebar"};

// The console's error handler: logs "ERROR: %v". A GET request with a
// non-empty error text gets the diagnostic page with status 500 when the
// error is a template error (it carries a tmpl::ErrorLocation) or has no
// status of its own (web::HTTPErrorStatus 0 or 500); an error with another
// status (404 for no route, 405, a handler's HTTPError) and every request
// that is not GET get the framework's default answer.
void ConsoleErrorHandler(web::Context& c, const Error& err);

// What the diagnostic page shows of an error: the template and line of a
// template error's position and the field it found missing, each
// "Unknown ..." when the error has no such part.
struct TemplateErrorInfo {
  std::string Template = "Unknown template";
  std::string Line = "Unknown line";
  std::string Variable = "Unknown variable";
};
TemplateErrorInfo TemplateErrorInfoOf(const Error& err);

// The complete HTML document of the diagnostic page; every value escaped.
std::string DiagnosticPage(const TemplateErrorInfo& info, std::string_view error_text);

}  // namespace vorn::ui
