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

namespace {

// The length of the valid UTF-8 sequence at the start of s, 0 if none.
size_t ValidSequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;       // overlong
    else if (c == 0xed) hi = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;       // overlong
    else if (c == 0xf4) hi = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; i++)
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  return n;
}

}  // namespace

std::string EscapeInvalidUTF8(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    size_t n = ValidSequence(s);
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
