// The console's error handler and its diagnostic page for failed pages.
#include <cctype>

#include <openssl/evp.h>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/servers/ui/app.h"

namespace vorn::ui {

TemplateErrorInfo ExtractTemplateError(std::string_view text) {
  TemplateErrorInfo info;
  if (text.find(tmpl::kErrorMarker) == std::string_view::npos) return info;

  // The first "NAME":DIGITS, trying every double quote as an opening one.
  for (size_t open = text.find('"'); open != std::string_view::npos;
       open = text.find('"', open + 1)) {
    size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) break;
    size_t d = close + 2;
    if (close + 1 < text.size() && text[close + 1] == ':' && d < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[d]))) {
      size_t end = d;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) end++;
      info.Template = std::string(text.substr(open + 1, close - open - 1));
      info.Line = std::string(text.substr(d, end - d));
      break;
    }
  }

  // The first "field 'NAME' does not exist".
  static constexpr std::string_view kOpen = "field '";
  static constexpr std::string_view kClose = "' does not exist";
  for (size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    size_t name = at + kOpen.size();
    size_t quote = text.find('\'', name);
    if (quote == std::string_view::npos) break;
    if (text.substr(quote, kClose.size()) == kClose) {
      info.Variable = std::string(text.substr(name, quote - name));
      break;
    }
  }
  return info;
}

namespace {

constexpr std::string_view kDiagnosticStyle = R"(
    body { font-family: Arial, sans-serif; margin: 20px; }
    .error-box { background-color: #f8d7da; border: 1px solid #f5c6cb; padding: 15px; border-radius: 5px; }
    .error-details { background-color: #f8f9fa; border: 1px solid #dee2e6; padding: 15px; border-radius: 5px; margin-top: 20px; }
    pre { white-space: pre-wrap; }
    .highlight { background-color: #ffeb3b; font-weight: bold; }
  )";

}  // namespace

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

void ConsoleErrorHandler(web::Context& c, const Error& err) {
  Logf("ERROR: {}", err.text());
  if (err.text().empty() || c.RoutePath().empty() || c.Method() != "GET") {
    web::DefaultErrorHandler(c, err);
    return;
  }
  TemplateErrorInfo info = ExtractTemplateError(err.text());
  if (err.text().find(tmpl::kErrorMarker) != std::string::npos)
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
