// Log lines on standard error, all through one writer: in the text form
// (the default) "YYYY/MM/DD HH:MM:SS message" in local time, in the JSON
// form (-log-format json) one object a line:
//   {"time":"2027-01-04T11:49:00.123+01:00","level":"info","service":"webdav","msg":"..."}
// Each line is written whole with one write, so lines of different threads
// never interleave. Whatever a message quotes, it stays one line of text:
// control characters (CR, LF, ESC, ...) and bytes that are not valid UTF-8
// are written as \xNN, and a line longer than kMaxLogLine is cut, saying so.
// A message beginning "ERROR: " or "WARNING: " has that level; every other
// one is "info".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vorn {

void LogLine(std::string_view message);
[[noreturn]] void FatalLine(std::string_view message);  // logs, then exit(1)

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// The longest line written, its line feed included; a longer one ends in
// kCutMark and the length the message had.
inline constexpr size_t kMaxLogLine = 8192;
inline constexpr std::string_view kCutMark = " [line cut: ";  // "... [line cut: 102400 bytes]"

enum class LogFormat { kText, kJSON };
// Chosen once at start, before other threads log.
void SetLogFormat(LogFormat format);
LogFormat CurrentLogFormat();
// "text" or "json"; false for anything else.
bool ParseLogFormat(std::string_view text, LogFormat* format);

// The service a thread's lines belong to (the JSON form's "service"):
// "agent" unless set. A LogService scope sets it for the thread while it
// lives; SetThreadLogService for the rest of a thread's life. name must
// outlive its use (a literal).
void SetThreadLogService(const char* name);
const char* ThreadLogService();
class LogService {
 public:
  explicit LogService(const char* name) : previous_(ThreadLogService()) { SetThreadLogService(name); }
  ~LogService() { SetThreadLogService(previous_); }
  LogService(const LogService&) = delete;
  LogService& operator=(const LogService&) = delete;

 private:
  const char* previous_;
};

// s with every byte that is not part of a valid UTF-8 sequence (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF,
// cut-off sequences) replaced by "\xNN".
std::string EscapeInvalidUTF8(std::string_view s);

// What the writer does to every message: EscapeInvalidUTF8, and the C0
// controls, DEL and the C1 controls (U+0080 to U+009F) written as \xNN of
// their bytes, so that a quoted CR or LF cannot begin a line of its own and
// an ESC cannot steer a terminal. Backslashes stay as they are.
std::string EscapeForLog(std::string_view s);

// The text line and the JSON line the writer makes of a message (without
// the line feed), for a given stamp; exposed for the tests.
std::string FormatTextLine(std::string_view stamp, std::string_view message);
std::string FormatJSONLine(std::string_view time, std::string_view service, std::string_view message);

// Writes text to a file descriptor in one piece (retrying short writes);
// used for what programs print that is no log line (usage, reports).
void WriteAll(int fd, std::string_view text);

}  // namespace vorn
