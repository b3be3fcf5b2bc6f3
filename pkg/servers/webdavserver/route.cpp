/*
 * Decides whether a request path belongs to the configured pattern. Route first passes the path
 * through CleanPath and compares only the cleaned form, so dot segments and doubled slashes cannot
 * change the outcome. Both work on text alone and never look at the file system.
 */
#include "pkg/servers/webdavserver/route.h"

#include <vector>

namespace vorn::webdavserver {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  bool trailing = !path.empty() && path.back() == '/';
  // "x/." and "x/.." name a directory too.
  if (!trailing && path.size() >= 2 &&
      (path.substr(path.size() - 2) == "/." ||
       (path.size() >= 3 && path.substr(path.size() - 3) == "/..")))
    trailing = true;
  // The size check keeps the root as "/" instead of "//".
  if (trailing && out.size() > 1) out.push_back('/');
  return out;
}

RouteResult Route(std::string_view pattern, std::string_view path) {
  std::string clean = CleanPath(path);
  if (!pattern.empty() && pattern.back() == '/') {
    if (clean.compare(0, pattern.size(), pattern) == 0) return RouteResult::kServe;
    // Here the path is the pattern less its last slash: "/docs" has 5 characters and "/docs/" has
    // 6.
    if (clean.size() + 1 == pattern.size() && pattern.compare(0, clean.size(), clean) == 0)
      return RouteResult::kRedirect;
    return RouteResult::kNotFound;
  }
  return clean == pattern ? RouteResult::kServe : RouteResult::kNotFound;
}

}  // namespace vorn::webdavserver
