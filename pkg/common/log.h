// Log lines on standard error: "YYYY/MM/DD HH:MM:SS message" in local time,
// each line written whole with one write, so lines of different threads
// never interleave.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vorn {

// Bytes of message that are not part of valid UTF-8 are written as \xNN
// (two lower-case hex digits), so the log stays text whatever it quotes.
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

// s with every byte that is not part of a valid UTF-8 sequence (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF,
// cut-off sequences) replaced by "\xNN".
std::string EscapeInvalidUTF8(std::string_view s);

// Writes text to a file descriptor in one piece (retrying short writes);
// used for the undated lines some programs print to stderr or stdout.
void WriteAll(int fd, std::string_view text);

}  // namespace vorn
