// ContentTypeFor: the one table, its two styles, and what is no extension.
#include "pkg/common/mime.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// Each name is looked up in both styles, so a row with two equal columns also shows that the style
// makes no difference to it.
TEST(ContentTypeFor, ByExtensionInEitherStyle) {
  struct Case {
    std::string_view name;
    std::string_view files, web;  // kFiles, kWeb
  };
  // The names that end as octet-stream get there by different ways: "README" has no dot, "name."
  // has nothing after it, "x.verylongext" and "dir.css/file" have more than five bytes after it,
  // "x.htmlx" has exactly five and misses in the table, and "/srv/a.b/c" is short enough that the
  // slash check has to reject it. ".html" has an extension although nothing stands before the dot.
  const Case cases[] = {
      {"a.html", "text/html; charset=utf-8", "text/html; charset=utf-8"},
      {"A.HTML", "text/html; charset=utf-8", "text/html; charset=utf-8"},
      {"static/app.css", "text/css; charset=utf-8", "text/css; charset=utf-8"},
      {"x.js", "text/javascript; charset=utf-8", "text/javascript; charset=utf-8"},
      {"x.json", "application/json", "application/json"},
      {"x.svg", "image/svg+xml", "image/svg+xml"},
      {"x.woff2", "font/woff2", "font/woff2"},
      {"x.map", "application/json", "application/json"},
      {"clip.MP4", "video/mp4", "video/mp4"},
      {"7z.7z", "application/x-7z-compressed", "application/x-7z-compressed"},
      // The two entries where the styles differ.
      {"favicon.ico", "image/vnd.microsoft.icon", "image/x-icon"},
      {"feed.xml", "text/xml; charset=utf-8", "application/xml"},
      // No extension the table knows.
      {"data.bin", "application/octet-stream", "application/octet-stream"},
      {"README", "application/octet-stream", "application/octet-stream"},
      {"name.", "application/octet-stream", "application/octet-stream"},
      {".html", "text/html; charset=utf-8", "text/html; charset=utf-8"},
      {"x.htmlx", "application/octet-stream", "application/octet-stream"},
      {"x.verylongext", "application/octet-stream", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream", "application/octet-stream"},
      {"/srv/a.b/c", "application/octet-stream", "application/octet-stream"},
      {"", "application/octet-stream", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // The name is streamed to tell which row failed, as the loop goes on after a mismatch.
    EXPECT_EQ(ContentTypeFor(c.name, MimeStyle::kFiles), c.files) << c.name;
    EXPECT_EQ(ContentTypeFor(c.name, MimeStyle::kWeb), c.web) << c.name;
  }
}

}  // namespace
}  // namespace vorn
