#include "pkg/common/log.h"

#include "pkg/common/strconv.h"

#include <limits.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace vorn {

namespace {

std::mutex g_log_mu;
std::atomic<LogFormat> g_format{LogFormat::kText};
thread_local const char* t_service = "agent";

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Whether s needs EscapeForLog at all: most lines are plain ASCII text.
bool NeedsEscape(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) return true;
  return false;
}

// The level of a message by its prefix, and the message without it.
std::string_view LevelOf(std::string_view* message) {
  if (message->starts_with("ERROR: ")) {
    message->remove_prefix(7);
    return "error";
  }
  if (message->starts_with("WARNING: ")) {
    message->remove_prefix(9);
    return "warning";
  }
  return "info";
}

// body cut to at most budget bytes, not inside a UTF-8 sequence or a \xNN
// escape, followed by the mark with the message's whole length.
std::string Cut(std::string_view body, size_t budget, size_t whole) {
  std::string mark = fmt::format("{}{} bytes]", kCutMark, whole);
  size_t keep = budget > mark.size() ? budget - mark.size() : 0;
  if (keep >= body.size()) return std::string(body);
  while (keep > 0 && (static_cast<unsigned char>(body[keep]) & 0xC0) == 0x80) keep--;
  for (size_t j = keep >= 3 ? keep - 3 : 0; j < keep; j++)
    if (body[j] == '\\' && j + 1 < body.size() && body[j + 1] == 'x' && j + 4 > keep) {
      keep = j;
      break;
    }
  return std::string(body.substr(0, keep)) + mark;
}

void AppendJSONText(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// "2027/01/04 11:49:00 " for the text form, once a second per thread:
// localtime_r takes a process-wide lock, which busy servers that log every
// request feel.
std::string_view TextStamp() {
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
  return {stamp, len};
}

// RFC 3339 with milliseconds and the zone: "2027-01-04T11:49:00.123+01:00".
std::string JSONTime() {
  thread_local time_t last = -1;
  thread_local char date[40];
  thread_local char zone[8];
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  if (tv.tv_sec != last) {
    struct tm tm;
    ::localtime_r(&tv.tv_sec, &tm);
    ::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    char z[8] = {};
    ::strftime(z, sizeof z, "%z", &tm);  // "+0100"
    std::snprintf(zone, sizeof zone, "%.3s:%.2s", z, z + 3);
    last = tv.tv_sec;
  }
  return fmt::format("{}.{:03d}{}", date, static_cast<int>(tv.tv_usec / 1000), zone);
}

void Write(const std::string& line) {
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

}  // namespace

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
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
      n = 1;
    } else {
      out.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string EscapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : Utf8SequenceLength(s, i);
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f)) ||
        (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0)) {
      // An invalid byte alone; a control character with all its bytes.
      if (n == 0) n = 1;
      for (size_t k = 0; k < n; k++) AppendHexByte(out, static_cast<unsigned char>(s[i + k]));
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  return out;
}

std::string FormatTextLine(std::string_view stamp, std::string_view message) {
  std::string escaped;
  std::string_view body = message;
  if (NeedsEscape(body)) body = escaped = EscapeForLog(body);
  const size_t budget = kMaxLogLine - 1 - stamp.size();
  std::string line;
  line.reserve(stamp.size() + std::min(body.size(), budget) + 1);
  line.append(stamp);
  if (body.size() <= budget) line.append(body);
  else line.append(Cut(body, budget, message.size()));
  return line;
}

std::string FormatJSONLine(std::string_view time, std::string_view service, std::string_view message) {
  std::string_view level = LevelOf(&message);
  std::string escaped;
  std::string_view body = message;
  if (NeedsEscape(body)) body = escaped = EscapeForLog(body);
  auto make = [&](std::string_view msg) {
    std::string line = "{\"time\":";
    AppendJSONText(line, time);
    line += ",\"level\":";
    AppendJSONText(line, level);
    line += ",\"service\":";
    AppendJSONText(line, service);
    line += ",\"msg\":";
    AppendJSONText(line, msg);
    line += "}";
    return line;
  };
  std::string line = make(body);
  // Too long: cut the message by what is over (quotes and backslashes
  // take two bytes each in the line, so once more may be needed).
  size_t budget = body.size();
  while (line.size() + 1 > kMaxLogLine && budget > 0) {
    size_t over = line.size() + 1 - kMaxLogLine;
    budget = budget > over + kCutMark.size() + 16 ? budget - over : 0;
    line = make(Cut(body, budget, message.size()));
  }
  return line;
}

void SetLogFormat(LogFormat format) { g_format.store(format, std::memory_order_relaxed); }
LogFormat CurrentLogFormat() { return g_format.load(std::memory_order_relaxed); }

bool ParseLogFormat(std::string_view text, LogFormat* format) {
  if (text == "text") *format = LogFormat::kText;
  else if (text == "json") *format = LogFormat::kJSON;
  else return false;
  return true;
}

void SetThreadLogService(const char* name) { t_service = name ? name : "agent"; }
const char* ThreadLogService() { return t_service; }

void LogLine(std::string_view message) {
  // One message is one line: a final line feed is the line's own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = CurrentLogFormat() == LogFormat::kJSON
                         ? FormatJSONLine(JSONTime(), t_service, message)
                         : FormatTextLine(TextStamp(), message);
  line.push_back('\n');
  Write(line);
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace vorn
