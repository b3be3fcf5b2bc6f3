/*
 * Reads a scan's cursor and its option pairs into a ScanArgs, and writes the reply that pairs the
 * next cursor with the items found.
 */
#include "pkg/servers/redisserver/scan_args.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "pkg/servers/redisserver/resp.h"

namespace vorn::redisserver {

bool ParseKeyScanArgs(const Args& a, size_t at, ScanArgs* sa, std::string& out) {
  std::string text(a[at]);
  // strtoull sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // cursor.
  errno = 0;
  char* end = nullptr;
  unsigned long long cursor = std::strtoull(text.c_str(), &end, 10);
  // strtoull skips leading blanks and stops quietly at the first non-digit, so " 5" and "5x" need
  // checks of their own.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end != '\0' ||
      errno == ERANGE) {
    AppendError(out, "ERR invalid cursor");
    return false;
  }
  sa->cursor = cursor;
  // A repeated option overrides the earlier one, and sa keeps whatever was read before an error.
  for (size_t i = at + 1; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) {
      AppendError(out, kSyntaxError);
      return false;
    }
    if (Is(a[i], "count")) {
      int64_t n;
      if (!ParseRedisInt(a[i + 1], &n)) {
        AppendError(out, kNotInteger);
        return false;
      }
      if (n < 1) {
        AppendError(out, kSyntaxError);
        return false;
      }
      sa->count = static_cast<size_t>(n);
    } else if (Is(a[i], "match")) {
      // Reset, not skipped, so that "*" also drops a pattern from an earlier MATCH.
      if (a[i + 1] == "*") sa->pattern.reset();
      else sa->pattern = std::string(a[i + 1]);
    } else {
      AppendError(out, kSyntaxError);
      return false;
    }
  }
  return true;
}

void ReplyScan(std::string& out, uint64_t next, const std::vector<std::string>& items) {
  AppendArrayHeader(out, 2);
  AppendBulk(out, std::to_string(next));
  ReplyStrings(out, items);
}

}  // namespace vorn::redisserver
