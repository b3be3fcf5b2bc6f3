// Content types by file-name extension.
#pragma once

#include <string_view>

namespace vorn::webdavserver::dav {

// The media type for a file name ("a.HTML" -> "text/html; charset=utf-8");
// "application/octet-stream" for an unknown or missing extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace vorn::webdavserver::dav
