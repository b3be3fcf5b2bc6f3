/*
 * Checks the two halves of the diagnostic page: reading a template error's location, and writing
 * the values into HTML. The first test renders small broken templates with a real engine, so the
 * locations come from the engine itself, and compares them with errors built by hand. The second
 * passes markup characters in every value and searches the page for their escaped forms.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/servers/ui/app.h"

namespace vorn::ui {
namespace {

// What the page shows comes from the error's typed location, never from its
// text: an error without a location shows nothing of a text that looks like
// the engine's.
TEST(ErrorPageTest, TemplateLineAndVariableFromTheLocation) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files, and the removal clears what an earlier run with the same id left behind.
  const std::string dir = std::string(VORN_BINARY_DIR) + "/testtmp/error-page-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  // Adds the suffix the engine below is created with, and makes the subdirectory a name such as
  // "pages/jobs" needs.
  auto write = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name + ".html", std::ios::trunc) << text;
  };
  write("pages/jobs", "a\nb\n{{ Foo }}");
  write("pages/nav", "{% include \"components/navbar\" %}");
  write("components/navbar", "\n\n{% if %}");
  write("pages/gone", "\n{% include \"components/gone\" %}");
  tmpl::Engine engine(dir, ".html", true);
  auto render = [&](const char* name) {
    auto out = engine.Render(name, tmpl::Map{});
    EXPECT_FALSE(out) << name;
    return out ? Error("rendered") : out.error();
  };
  struct Case {
    Error err;
    const char* text;
    const char* tmpl;
    const char* line;
    const char* var;
  };
  const Case cases[] = {
      {render("pages/jobs"), "template: \"pages/jobs\":3: executing: field 'Foo' does not exist", "pages/jobs",
       "3", "Foo"},
      {render("pages/nav"), "template: \"components/navbar\":3: parse: empty expression", "components/navbar", "3",
       "Unknown variable"},
      {render("pages/gone"), "template: \"pages/gone\":2: executing: template \"components/gone\" does not exist",
       "pages/gone", "2", "Unknown variable"},
      // The marker without a position.
      {render("pages/none"), "template: template \"pages/none\" does not exist", "Unknown template",
       "Unknown line", "Unknown variable"},
      // Wrapped: the location is still found.
      {Error::Wrap("page", render("pages/jobs")),
       "page: template: \"pages/jobs\":3: executing: field 'Foo' does not exist", "pages/jobs", "3", "Foo"},
      // No location: nothing is read from the text.
      {Error("Cannot GET /nope"), "Cannot GET /nope", "Unknown template", "Unknown line", "Unknown variable"},
      {Error("template: \"pages/jobs\":12: executing: field 'Foo' does not exist"),
       "template: \"pages/jobs\":12: executing: field 'Foo' does not exist", "Unknown template", "Unknown line",
       "Unknown variable"},
      // A location without a position but with a field.
      {Error("template: no such thing").WithDetail(tmpl::ErrorLocation{"", std::nullopt, "Bar"}),
       "template: no such thing", "Unknown template", "Unknown line", "Bar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    TemplateErrorInfo info = TemplateErrorInfoOf(c.err);
    EXPECT_EQ(info.Template, c.tmpl) << c.text;
    EXPECT_EQ(info.Line, c.line) << c.text;
    EXPECT_EQ(info.Variable, c.var) << c.text;
  }
  std::filesystem::remove_all(dir);
}

// Uses a different set of special characters in each value, so a missing escape shows at the value
// it belongs to.
TEST(ErrorPageTest, PageEscapesEveryValue) {
  TemplateErrorInfo info{"<t>", "1&2", "\"v\""};
  std::string page = DiagnosticPage(info, "<script>alert('x')</script>");
  EXPECT_NE(page.find("<title>Template Error</title>"), std::string::npos);
  EXPECT_NE(page.find("<p><strong>Template:</strong> &lt;t&gt;</p>"), std::string::npos);
  EXPECT_NE(page.find("<p><strong>Line:</strong> 1&amp;2</p>"), std::string::npos);
  EXPECT_NE(page.find("<p><strong>Missing Variable:</strong> <span class=\"highlight\">&#34;v&#34;</span></p>"),
            std::string::npos);
  EXPECT_NE(page.find("<pre>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</pre>"), std::string::npos);
  // The page has no script element of its own, so a raw tag could only come from the error text.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // The variable appears twice in the page, and the second place must be escaped too.
  EXPECT_NE(page.find("<p>1. Check if the variable <span class=\"highlight\">&#34;v&#34;</span> is passed to the template</p>"),
            std::string::npos);
  EXPECT_NE(page.find("<p>2. Visit <a href=\"/debug\">/debug</a> to see available template variables</p>"),
            std::string::npos);
  // Single braces here show that the style passed through the formatting unchanged.
  EXPECT_NE(page.find(".highlight { background-color: #ffeb3b; font-weight: bold; }"), std::string::npos);
}

}  // namespace
}  // namespace vorn::ui
