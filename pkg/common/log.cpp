#include "pkg/common/log.h"

#include "pkg/common/strconv.h"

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

std::string EscapeInvalidUTF8(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      n = 1;
    } else {
      out.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
  return out;
}

void LogLine(std::string_view message) {
  // Most lines are ASCII; only a line with a high byte is checked closely.
  std::string escaped;
  for (unsigned char c : message) {
    if (c >= 0x80) {
      escaped = EscapeInvalidUTF8(message);
      message = escaped;
      break;
    }
  }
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
