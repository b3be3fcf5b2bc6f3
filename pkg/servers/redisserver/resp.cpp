/*
 * Turns the bytes of a connection into argument lists and appends encoded replies to an output
 * string. Parse picks a mode from a request's first byte, then hands the buffer to the array or
 * the inline parser, and both keep their progress in the same members. An incomplete result leaves
 * that progress for the next call, while every other result clears it. Array arguments become
 * views into the buffer, whereas inline words are rebuilt in parser-owned strings and viewed
 * there. The reply writers hold no state and share two line helpers.
 */
#include "pkg/servers/redisserver/resp.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "pkg/common/percent.h"

namespace vorn::redisserver {

namespace {

// Parses the decimal integer of a header line ("*3", "$5" without the type
// byte). Returns false when it is not a plain integer.
bool ParseLength(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Both checks are needed: an overflowing number sets ec, while "3x" parses as 3 but stops before
  // the x. A minus sign is accepted, so "-1" succeeds and callers must do their own range checks.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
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
      // A quote changes the state without starting a new word, so ab"c d" gives the single word
      // abc d, and "" gives an empty word.
      if (inq) {
        if (i >= line.size()) return false;  // unterminated quotes
        char c = line[i];
        // Needs both hex digits inside the line; otherwise the next branch takes over and \x
        // yields a plain x. For \x41 the byte is 4 * 16 + 1 = 65, 'A'. The index moves by 3 here
        // and by one more at the end of the loop.
        if (c == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
            HexDigitValue(line[i + 2]) >= 0 && HexDigitValue(line[i + 3]) >= 0) {
          cur.push_back(static_cast<char>(HexDigitValue(line[i + 2]) * 16 + HexDigitValue(line[i + 3])));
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
        // Inside single quotes only \' is an escape; any other backslash is kept as an ordinary
        // character.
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
      // Steps past the character just handled, including a closing quote or the blank that ended
      // the word.
      if (i < line.size()) i++;
    }
    words->push_back(std::move(cur));
  }
}

}  // namespace

// Leaves error_ and inline_storage_ alone, because Parse calls this before returning and the
// caller still reads the error text and the inline argument views afterwards.
void RequestParser::Reset() {
  mode_ = Mode::kNone;
  count_ = -1;
  bulk_len_ = -1;
  pos_ = 0;
  scan_ = 0;
  needed_ = 0;
  // A huge request's slots are not kept for the connection's life.
  if (spans_.capacity() > 1024) std::vector<std::pair<size_t, size_t>>().swap(spans_);
  else spans_.clear();
}

size_t RequestParser::FindCRLF(std::string_view buf, size_t from) {
  // scan_ may lie beyond from when an earlier call already searched part of this line.
  size_t at = std::max(from, scan_);
  size_t e = at < buf.size() ? buf.find("\r\n", at) : std::string_view::npos;
  if (e != std::string_view::npos) {
    // Cleared on success so that the next header's search starts at its own position.
    scan_ = 0;
    return e;
  }
  // A CR as the last byte may be the start of the CRLF still to come.
  scan_ = buf.empty() ? 0 : std::max(from, buf.size() - 1);
  return e;
}

RequestParser::Result RequestParser::Parse(std::string_view buf, size_t* consumed,
                                           std::vector<std::string_view>* args) {
  args->clear();
  if (mode_ == Mode::kNone) {
    if (buf.empty()) return Result::kIncomplete;
    // Decided once per request and kept until Reset, so later calls do not look at the first byte
    // again.
    mode_ = buf[0] == '*' ? Mode::kMultibulk : Mode::kInline;
  }
  Result r = mode_ == Mode::kMultibulk ? ParseMultibulk(buf, consumed, args)
                                       : ParseInline(buf, consumed, args);
  if (r != Result::kIncomplete) Reset();
  return r;
}

RequestParser::Result RequestParser::ParseMultibulk(std::string_view buf, size_t* consumed,
                                                    std::vector<std::string_view>* args) {
  // Any value from an earlier call is stale; only the wait for bulk data below sets it again.
  needed_ = 0;
  if (count_ < 0) {
    size_t eol = FindCRLF(buf, 0);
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
    pos_ = eol + 2;
    if (count <= 0) {  // an empty array: the handler answers "empty command"
      *consumed = pos_;
      return Result::kRequest;
    }
    // From here on count_ is not negative, so a resumed call skips the header and continues at
    // pos_.
    count_ = count;
    spans_.clear();
    spans_.reserve(static_cast<size_t>(std::min<int64_t>(count, 16)));
  }
  while (static_cast<int64_t>(spans_.size()) < count_) {
    if (bulk_len_ < 0) {
      if (pos_ >= buf.size()) return Result::kIncomplete;
      // Checked before looking for the line end, so a wrong type byte fails as soon as it arrives.
      if (buf[pos_] != '$') {
        error_ = std::string("expected '$', got '") + buf[pos_] + "'";
        return Result::kError;
      }
      size_t e = FindCRLF(buf, pos_);
      if (e == std::string_view::npos) {
        if (buf.size() - pos_ > kMaxInlineLength) {
          error_ = "invalid bulk length";
          return Result::kError;
        }
        return Result::kIncomplete;
      }
      int64_t len;
      if (!ParseLength(buf.substr(pos_ + 1, e - pos_ - 1), &len) || len < 0 ||
          len > kMaxBulkLength) {
        error_ = "invalid bulk length";
        return Result::kError;
      }
      // Length and position advance together: a call resumed during the data must not read the "$"
      // header again.
      bulk_len_ = len;
      pos_ = e + 2;
    }
    // The end comes from the declared length and not from a search, so the data may itself contain
    // CRLF.
    size_t end = pos_ + static_cast<size_t>(bulk_len_) + 2;  // the CRLF after the data
    if (buf.size() < end) {
      needed_ = end - buf.size();
      return Result::kIncomplete;
    }
    spans_.emplace_back(pos_, static_cast<size_t>(bulk_len_));
    pos_ = end;
    bulk_len_ = -1;
  }
  args->reserve(spans_.size());
  // Views are made only now, from offsets, because buf may have had another address in the calls
  // that recorded the spans.
  for (auto [off, len] : spans_) args->emplace_back(buf.data() + off, len);
  *consumed = pos_;
  return Result::kRequest;
}

RequestParser::Result RequestParser::ParseInline(std::string_view buf, size_t* consumed,
                                                 std::vector<std::string_view>* args) {
  size_t nl = scan_ < buf.size() ? buf.find('\n', scan_) : std::string_view::npos;
  if (nl == std::string_view::npos) {
    if (buf.size() > kMaxInlineLength) {
      error_ = "too big inline request";
      return Result::kError;
    }
    // The terminator is a single byte, so everything searched so far can be skipped without
    // stepping back.
    scan_ = buf.size();
    return Result::kIncomplete;
  }
  std::string_view line = buf.substr(0, nl);
  // A line may end in LF alone or in CRLF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  *consumed = nl + 1;
  inline_storage_.clear();
  if (!SplitArgs(line, &inline_storage_)) {
    error_ = "unbalanced quotes in request";
    return Result::kError;
  }
  if (inline_storage_.empty()) return Result::kSkip;
  // Views are taken after all words are stored, since growth of the vector would move the strings.
  // They hold until the next inline line is split.
  for (const auto& w : inline_storage_) args->emplace_back(w);
  return Result::kRequest;
}

namespace {
void AppendLine(std::string& out, char type, std::string_view s) {
  out.push_back(type);
  size_t start = out.size();
  out.append(s);
  // A CR or LF in the text would end the reply line early, so each becomes a space: "a\r\nb" is
  // sent as "a  b".
  for (size_t i = start; i < out.size(); i++)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out.append("\r\n");
}

void AppendNumberLine(std::string& out, char type, int64_t n) {
  // The longest int64_t takes 20 characters with its sign. to_chars writes no terminator, so
  // res.ptr marks the end.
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

// The length counts bytes and the data goes out unchanged, so CR, LF and zero bytes survive.
void AppendBulk(std::string& out, std::string_view s) {
  AppendNumberLine(out, '$', static_cast<int64_t>(s.size()));
  out.append(s);
  out.append("\r\n");
}

void AppendNull(std::string& out) { out.append("$-1\r\n"); }

// Writes the header alone; the caller must append exactly n values after it.
void AppendArrayHeader(std::string& out, size_t n) {
  AppendNumberLine(out, '*', static_cast<int64_t>(n));
}

}  // namespace vorn::redisserver
