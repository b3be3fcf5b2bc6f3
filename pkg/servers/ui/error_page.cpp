// The console's error handler and its diagnostic page for failed pages.
#include <openssl/evp.h>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/servers/ui/app.h"

namespace vorn::ui {

// Reads only the typed location attached to the error, so an error without one comes back with the
// struct's defaults. A location that has a field but no line fills Variable alone.
TemplateErrorInfo TemplateErrorInfoOf(const Error& err) {
  TemplateErrorInfo info;
  const tmpl::ErrorLocation* at = err.detail<tmpl::ErrorLocation>();
  if (!at) return info;
  // Name and line are taken together: without a line the name is dropped too, and Template keeps
  // its default.
  if (at->line) {
    info.Template = at->name;
    info.Line = std::to_string(*at->line);
  }
  if (!at->field.empty()) info.Variable = at->field;
  return info;
}

namespace {

// Used twice, as the page's style element and as the input of the hash in the policy. The two must
// stay byte for byte the same, so whitespace added around {4} in the page would make browsers
// refuse the style.
constexpr std::string_view kDiagnosticStyle = R"(
    body { font-family: Arial, sans-serif; margin: 20px; }
    .error-box { background-color: #f8d7da; border: 1px solid #f5c6cb; padding: 15px; border-radius: 5px; }
    .error-details { background-color: #f8f9fa; border: 1px solid #dee2e6; padding: 15px; border-radius: 5px; margin-top: 20px; }
    pre { white-space: pre-wrap; }
    .highlight { background-color: #ffeb3b; font-weight: bold; }
  )";

}  // namespace

// The four values are escaped first because fmt inserts them as they are. The style goes in
// unescaped, and its braces do no harm because it is an argument; a literal brace in the page text
// itself would have to be doubled.
std::string DiagnosticPage(const TemplateErrorInfo& info, std::string_view error_text) {
  const std::string tmpl_name = tmpl::EscapeHTML(info.Template);
  const std::string line = tmpl::EscapeHTML(info.Line);
  const std::string var = tmpl::EscapeHTML(info.Variable);
  const std::string text = tmpl::EscapeHTML(error_text);
  return fmt::format(R"(<!DOCTYPE html>
<html>
<head>
  <title>Template Error</title>
  <style>{4}</style>
</head>
<body>
  <h1>Template Error</h1>
  <div class="error-box">
    <h3>Error Details:</h3>
    <p><strong>Template:</strong> {0}</p>
    <p><strong>Line:</strong> {1}</p>
    <p><strong>Missing Variable:</strong> <span class="highlight">{2}</span></p>
    <pre>{3}</pre>
  </div>
  <div class="error-details">
    <h3>Debugging Tips:</h3>
    <p>1. Check if the variable <span class="highlight">{2}</span> is passed to the template</p>
    <p>2. Visit <a href="/debug">/debug</a> to see available template variables</p>
    <p>3. Check for typos in variable names</p>
    <p>4. Ensure the variable is of the expected type</p>
    <p>5. Check the controller that renders this template to ensure all required data is provided</p>
  </div>
</body>
</html>
)",
                     tmpl_name, line, var, text, kDiagnosticStyle);
}

namespace {

// The page's own policy: nothing but its one style sheet, allowed by hash.
std::string DiagnosticPolicy() {
  // SHA-256 gives 32 bytes, which Base64 turns into 44 characters and a closing NUL, so 64 bytes
  // are enough.
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(kDiagnosticStyle.data(), kDiagnosticStyle.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return fmt::format(
      "default-src 'none'; style-src 'sha256-{}'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'",
      std::string_view(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)));
}

}  // namespace

namespace {

// Whether the client asked for a page (a browser's navigation), not for
// data: the styled error page is for it, plain text for everyone else.
bool WantsPage(web::Context& c) {
  if (c.Method() != "GET" && c.Method() != "HEAD") return false;
  if (c.request().path.starts_with("/api/") || c.request().path == "/metrics") return false;
  return c.request().headers.Get("Accept").find("text/html") != std::string::npos;
}

std::string_view StatusHeading(int status) {
  switch (status) {
    case 400: return "Bad request";
    case 403: return "Not allowed";
    case 404: return "Page not found";
    case 405: return "Method not allowed";
    case 408: return "Request timed out";
    case 413: return "Request too large";
    case 429: return "Too many requests";
    case 503: return "Service unavailable";
  }
  return status >= 500 ? "Something went wrong" : "Request refused";
}

// The error as a page of the console, with its layout and navigation; false
// when the page itself cannot be rendered.
bool SendStyledError(web::Context& c, int status, const Error& err) {
  // What the failed handler set (Allow on a 405) stays.
  std::string allow = c.response_headers().Get("Allow");
  c.ResetResponse();
  c.SetStatus(status);
  if (!allow.empty()) c.Set("Allow", allow);
  const std::string heading(StatusHeading(status));
  auto st = c.Render("pages/error", tmpl::Map{{"Title", heading},
                                              {"Heading", heading},
                                              {"Status", static_cast<int64_t>(status)},
                                              {"Message", err.text()}});
  return st.has_value();
}

}  // namespace

void ConsoleErrorHandler(web::Context& c, const Error& err) {
  Logf("ERROR: {}", err.text());
  const bool template_error = err.detail<tmpl::ErrorLocation>() != nullptr;
  int status = web::HTTPErrorStatus(err);
  if (status == 0) status = 500;
  // An error that carries its status (no route: 404, a method the path does
  // not take: 405, a handler's HTTPError) is answered with that status, as
  // a page of the console for a browser and as plain text otherwise; the
  // diagnostic page is for a page that failed to render and for the other
  // failures of a page, which are 500.
  const bool diagnostic = !err.text().empty() && !c.RoutePath().empty() && c.Method() == "GET" &&
                          (template_error || status == 500);
  if (!diagnostic) {
    if (err.text().empty() || !WantsPage(c) || !SendStyledError(c, status, err))
      web::DefaultErrorHandler(c, err);
    return;
  }
  TemplateErrorInfo info = TemplateErrorInfoOf(err);
  if (template_error)
    Logf("Template Error Details - Template: {}, Line: {}, Variable: {}", info.Template, info.Line,
         info.Variable);
  c.ResetResponse();
  c.SetStatus(500);
  c.Type("text/html; charset=utf-8");
  static const std::string policy = DiagnosticPolicy();
  c.Set("Content-Security-Policy", policy);
  (void)c.SendString(DiagnosticPage(info, err.text()));
}

}  // namespace vorn::ui
