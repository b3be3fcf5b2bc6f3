#include "pkg/common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace vorn {

namespace {
std::mutex g_log_mu;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void LogLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char stamp[32];
  size_t len = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(len + message.size() + 1);
  line.append(stamp, len).append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_log_mu);
  WriteAll(STDERR_FILENO, line);
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace vorn
