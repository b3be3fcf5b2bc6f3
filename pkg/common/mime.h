// Content types by file-name extension, one table for every server that
// sends files (the web framework's static files, WebDAV's GET and
// getcontenttype).
#pragma once

#include <string_view>

namespace vorn {

// The two entries where the table's users answer differently, each for its
// clients: kFiles as file servers and WebDAV clients expect
// (.ico "image/vnd.microsoft.icon", .xml "text/xml; charset=utf-8"), kWeb as
// browsers and web frameworks do (.ico "image/x-icon", .xml "application/xml").
enum class MimeStyle { kFiles, kWeb };

// The media type for a file name or path by its extension, in any letter
// case ("a.HTML" -> "text/html; charset=utf-8"); "application/octet-stream"
// for an unknown or missing extension (a dot in a directory name is not one).
std::string_view ContentTypeFor(std::string_view name, MimeStyle style);

}  // namespace vorn
