/*
 * Turns request text and header fields into forms fit for one log line. HeaderMap takes its names
 * from LoggableNames, which drops credentials and Host, and formats the values of each through
 * ValueList. Names and values both pass through LogSafe, so a control character in either cannot
 * break the line.
 */
#include "pkg/servers/webdavserver/logging.h"

#include <algorithm>

#include "pkg/common/strconv.h"

namespace vorn::webdavserver {

// The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for
// control characters and pass unchanged. Doubling the backslash keeps a typed \x0a apart from an
// escaped line feed.
std::string LogSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else if (c == '\\') out += "\\\\";
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

bool IsSecretHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization");
}

std::string ValueList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); i++) {
    if (i) out.push_back(' ');
    out += LogSafe(values[i]);
  }
  out.push_back(']');
  return out;
}

std::vector<std::string> LoggableNames(const http::Headers& h) {
  std::vector<std::string> names;
  for (const auto& [name, value] : h.entries()) {
    if (IsSecretHeader(name) || EqualFold(name, "Host")) continue;
    // A field sent twice must be listed once, since HeaderMap prints all its values for each name
    // it gets.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::string HeaderMap(const http::Headers& h) {
  std::vector<std::string> names = LoggableNames(h);
  std::sort(names.begin(), names.end());
  std::string out = "map[";
  for (size_t i = 0; i < names.size(); i++) {
    if (i) out.push_back(' ');
    out += LogSafe(names[i]) + ":" + ValueList(h.Values(names[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace vorn::webdavserver
