// The WebDAV server's log forms: the debug logger, header maps written the
// way the request and response lines show them, and the escaping that keeps
// text from a request from forging log lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/http/http.h"

namespace vorn::webdavserver {

// Logs "[WebDAV DEBUG] " and the formatted text in debug mode; does
// nothing (and formats nothing) otherwise.
class DebugLog {
 public:
  explicit DebugLog(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  template <typename... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_) LogLine("[WebDAV DEBUG] " + fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  bool enabled_;
};

// Control characters of s written as \xNN (and a backslash as \\), so a
// request path or header value cannot start a new log line.
std::string LogSafe(std::string_view s);

// Header fields that are never logged: the credentials.
bool IsSecretHeader(std::string_view name);

// The values of one field as a bracketed list: "[a b]".
std::string ValueList(const std::vector<std::string>& values);

// The header map as "map[Accept:[*/*] Depth:[1]]": names sorted, each with
// its values, leaving out the secret fields and Host (the request line
// carries it).
std::string HeaderMap(const http::Headers& h);

// The field names in the order they first appear, without the secret ones
// and Host.
std::vector<std::string> LoggableNames(const http::Headers& h);

}  // namespace vorn::webdavserver
