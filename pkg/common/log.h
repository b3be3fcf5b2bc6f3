// Log lines on standard error: "YYYY/MM/DD HH:MM:SS message" in local time,
// each line written whole with one write, so lines of different threads
// never interleave.
#pragma once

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

// Writes text to a file descriptor in one piece (retrying short writes);
// used for the undated lines some programs print to stderr or stdout.
void WriteAll(int fd, std::string_view text);

}  // namespace vorn
