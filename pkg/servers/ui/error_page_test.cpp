#include <gtest/gtest.h>

#include "pkg/servers/ui/app.h"

namespace vorn::ui {
namespace {

TEST(ErrorPageTest, ExtractsTemplateLineAndVariable) {
  struct Case {
    const char* text;
    const char* tmpl;
    const char* line;
    const char* var;
  };
  const Case cases[] = {
      {"template: \"pages/jobs\":12: executing: field 'Foo' does not exist", "pages/jobs", "12", "Foo"},
      {"template: \"components/navbar\":3: parse: unclosed {% if %}", "components/navbar", "3",
       "Unknown variable"},
      // The marker without a position: unknown place, but still the field.
      {"template: no such thing; field 'Bar' does not exist", "Unknown template", "Unknown line", "Bar"},
      {"template: template \"pages/none\" does not exist", "Unknown template", "Unknown line",
       "Unknown variable"},
      // The first quoted name that is followed by a colon and digits.
      {"template: \"a b\" and \"pages/x\":7: executing: field 'Y' does not exist; field 'Z' does not exist",
       "pages/x", "7", "Y"},
      {"template: \"pages/x\":: \"pages/y\":42", "pages/y", "42", "Unknown variable"},
      {"template: field 'unterminated", "Unknown template", "Unknown line", "Unknown variable"},
      // Without the marker nothing is read from the text.
      {"Cannot GET /nope", "Unknown template", "Unknown line", "Unknown variable"},
      {"\"pages/jobs\":12: field 'Foo' does not exist", "Unknown template", "Unknown line",
       "Unknown variable"},
  };
  for (const auto& c : cases) {
    TemplateErrorInfo info = ExtractTemplateError(c.text);
    EXPECT_EQ(info.Template, c.tmpl) << c.text;
    EXPECT_EQ(info.Line, c.line) << c.text;
    EXPECT_EQ(info.Variable, c.var) << c.text;
  }
}

TEST(ErrorPageTest, PageEscapesEveryValue) {
  TemplateErrorInfo info{"<t>", "1&2", "\"v\""};
  std::string page = DiagnosticPage(info, "<script>alert('x')</script>");
  EXPECT_NE(page.find("<title>Template Error</title>"), std::string::npos);
  EXPECT_NE(page.find("<p><strong>Template:</strong> &lt;t&gt;</p>"), std::string::npos);
  EXPECT_NE(page.find("<p><strong>Line:</strong> 1&amp;2</p>"), std::string::npos);
  EXPECT_NE(page.find("<p><strong>Missing Variable:</strong> <span class=\"highlight\">&#34;v&#34;</span></p>"),
            std::string::npos);
  EXPECT_NE(page.find("<pre>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</pre>"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<p>1. Check if the variable <span class=\"highlight\">&#34;v&#34;</span> is passed to the template</p>"),
            std::string::npos);
  EXPECT_NE(page.find("<p>2. Visit <a href=\"/debug\">/debug</a> to see available template variables</p>"),
            std::string::npos);
  EXPECT_NE(page.find(".highlight { background-color: #ffeb3b; font-weight: bold; }"), std::string::npos);
}

}  // namespace
}  // namespace vorn::ui
