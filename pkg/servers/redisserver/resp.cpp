#include "pkg/servers/redisserver/resp.h"

#include <charconv>
#include <cstring>

namespace vorn::redisserver {

namespace {

// Parses the decimal integer of a header line ("*3", "$5" without the type
// byte). Returns false when it is not a plain integer.
bool ParseLength(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f';
}

// Splits an inline line into words, honouring double quotes (with the
// escapes \n \r \t \b \a \\ \" \xHH) and single quotes (with \'). A closing
// quote must be followed by a blank or the end of the line.
bool SplitArgs(std::string_view line, std::vector<std::string>* words) {
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsSpace(line[i])) i++;
    if (i >= line.size()) return true;
    std::string cur;
    bool inq = false, insq = false, done = false;
    while (!done) {
      if (inq) {
        if (i >= line.size()) return false;  // unterminated quotes
        char c = line[i];
        if (c == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
            HexValue(line[i + 2]) >= 0 && HexValue(line[i + 3]) >= 0) {
          cur.push_back(static_cast<char>(HexValue(line[i + 2]) * 16 + HexValue(line[i + 3])));
          i += 3;
        } else if (c == '\\' && i + 1 < line.size()) {
          i++;
          switch (line[i]) {
            case 'n': cur.push_back('\n'); break;
            case 'r': cur.push_back('\r'); break;
            case 't': cur.push_back('\t'); break;
            case 'b': cur.push_back('\b'); break;
            case 'a': cur.push_back('\a'); break;
            default: cur.push_back(line[i]); break;
          }
        } else if (c == '"') {
          // closing quote must be followed by a space or nothing at all
          if (i + 1 < line.size() && !IsSpace(line[i + 1])) return false;
          done = true;
        } else {
          cur.push_back(c);
        }
      } else if (insq) {
        if (i >= line.size()) return false;
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\'') {
          i++;
          cur.push_back('\'');
        } else if (c == '\'') {
          if (i + 1 < line.size() && !IsSpace(line[i + 1])) return false;
          done = true;
        } else {
          cur.push_back(c);
        }
      } else {
        if (i >= line.size()) {
          done = true;
          break;
        }
        char c = line[i];
        if (IsSpace(c)) {
          done = true;
        } else if (c == '"') {
          inq = true;
        } else if (c == '\'') {
          insq = true;
        } else {
          cur.push_back(c);
        }
      }
      if (i < line.size()) i++;
    }
    words->push_back(std::move(cur));
  }
}

}  // namespace

RequestParser::Result RequestParser::Parse(std::string_view buf, size_t* consumed,
                                           std::vector<std::string_view>* args) {
  args->clear();
  if (buf.empty()) return Result::kIncomplete;
  if (buf[0] == '*') return ParseMultibulk(buf, consumed, args);
  return ParseInline(buf, consumed, args);
}

RequestParser::Result RequestParser::ParseMultibulk(std::string_view buf, size_t* consumed,
                                                    std::vector<std::string_view>* args) {
  size_t eol = buf.find("\r\n");
  if (eol == std::string_view::npos) {
    if (buf.size() > kMaxInlineLength) {
      error_ = "invalid multibulk length";
      return Result::kError;
    }
    return Result::kIncomplete;
  }
  int64_t count;
  if (!ParseLength(buf.substr(1, eol - 1), &count) || count > kMaxMultibulkLength) {
    error_ = "invalid multibulk length";
    return Result::kError;
  }
  size_t pos = eol + 2;
  if (count <= 0) {  // an empty array: the handler answers "empty command"
    *consumed = pos;
    return Result::kRequest;
  }
  args->reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; i++) {
    if (pos >= buf.size()) return Result::kIncomplete;
    if (buf[pos] != '$') {
      error_ = std::string("expected '$', got '") + buf[pos] + "'";
      return Result::kError;
    }
    size_t e = buf.find("\r\n", pos);
    if (e == std::string_view::npos) {
      if (buf.size() - pos > kMaxInlineLength) {
        error_ = "invalid bulk length";
        return Result::kError;
      }
      return Result::kIncomplete;
    }
    int64_t len;
    if (!ParseLength(buf.substr(pos + 1, e - pos - 1), &len) || len < 0 ||
        len > kMaxBulkLength) {
      error_ = "invalid bulk length";
      return Result::kError;
    }
    size_t start = e + 2;
    if (buf.size() < start + static_cast<size_t>(len) + 2) return Result::kIncomplete;
    args->emplace_back(buf.data() + start, static_cast<size_t>(len));
    pos = start + static_cast<size_t>(len) + 2;  // the CRLF after the data
  }
  *consumed = pos;
  return Result::kRequest;
}

RequestParser::Result RequestParser::ParseInline(std::string_view buf, size_t* consumed,
                                                 std::vector<std::string_view>* args) {
  size_t nl = buf.find('\n');
  if (nl == std::string_view::npos) {
    if (buf.size() > kMaxInlineLength) {
      error_ = "too big inline request";
      return Result::kError;
    }
    return Result::kIncomplete;
  }
  std::string_view line = buf.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  *consumed = nl + 1;
  inline_storage_.clear();
  if (!SplitArgs(line, &inline_storage_)) {
    error_ = "unbalanced quotes in request";
    return Result::kError;
  }
  if (inline_storage_.empty()) return Result::kSkip;
  for (const auto& w : inline_storage_) args->emplace_back(w);
  return Result::kRequest;
}

namespace {
void AppendLine(std::string& out, char type, std::string_view s) {
  out.push_back(type);
  size_t start = out.size();
  out.append(s);
  for (size_t i = start; i < out.size(); i++)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out.append("\r\n");
}

void AppendNumberLine(std::string& out, char type, int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.push_back(type);
  out.append(buf, res.ptr);
  out.append("\r\n");
}
}  // namespace

void AppendSimple(std::string& out, std::string_view s) { AppendLine(out, '+', s); }
void AppendError(std::string& out, std::string_view s) { AppendLine(out, '-', s); }
void AppendInteger(std::string& out, int64_t n) { AppendNumberLine(out, ':', n); }

void AppendBulk(std::string& out, std::string_view s) {
  AppendNumberLine(out, '$', static_cast<int64_t>(s.size()));
  out.append(s);
  out.append("\r\n");
}

void AppendNull(std::string& out) { out.append("$-1\r\n"); }

void AppendArrayHeader(std::string& out, size_t n) {
  AppendNumberLine(out, '*', static_cast<int64_t>(n));
}

}  // namespace vorn::redisserver
