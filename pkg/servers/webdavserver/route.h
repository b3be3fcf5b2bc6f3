// Which requests reach the WebDAV handler: the BasePath pattern. A pattern
// ending in "/" takes every path below it, any other pattern exactly its
// own path. Paths are cleaned before matching ("/docs/../x" is "/x"), so a
// path that climbs out of the pattern is not taken.
#pragma once

#include <string>
#include <string_view>

namespace vorn::webdavserver {

enum class RouteResult {
  kServe,
  kRedirect,  // the pattern's directory without its slash: 301 to pattern
  kNotFound,
};

RouteResult Route(std::string_view pattern, std::string_view path);

// Lexical cleaning of a slash-separated path as for URLs: repeated slashes,
// "." and ".." resolved, rooted at "/", a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace vorn::webdavserver
