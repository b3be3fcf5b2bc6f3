#include "pkg/common/log.h"

#include <limits.h>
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
  // The stamp is made once a second per thread: localtime_r takes a
  // process-wide lock, which busy servers that log every request feel.
  thread_local time_t last = -1;
  thread_local char stamp[32];
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    ::localtime_r(&now, &tm);
    len = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    last = now;
  }
  std::string line;
  line.reserve(len + message.size() + 1);
  line.append(stamp, len).append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write(2) of at most PIPE_BUF bytes reaches a pipe, a terminal or a
  // file whole, so such lines need no lock (and busy threads do not queue
  // on it); longer ones take the lock in case the kernel splits them.
  if (line.size() <= PIPE_BUF) {
    WriteAll(STDERR_FILENO, line);
    return;
  }
  std::lock_guard lock(g_log_mu);
  WriteAll(STDERR_FILENO, line);
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace vorn
