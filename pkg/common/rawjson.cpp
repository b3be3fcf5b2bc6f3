/*
 * Works on JSON as text, without building a tree. Validate checks a whole text once, and the
 * readers (Members, Elements, Find, StringValue, Indent) then walk it with SkipValue, relying on
 * that check instead of reporting errors themselves. Elements and Find return views into the
 * caller's text, which must outlive them. Output goes through AppendSafe, which copes with bytes
 * Validate lets pass, such as broken UTF-8. ValueEnd stands apart: it keeps its state between
 * calls to find where a value ends while the text still arrives in pieces.
 */
#include "pkg/common/rawjson.h"

#include <cctype>

#include <fmt/core.h>

namespace vorn::rawjson {

namespace {

// Just the four blanks JSON allows; isspace would also accept vertical tab and form feed.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character as an error text shows it.
std::string Shown(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Bytes outside printable ASCII are shown in hex, so one byte of a multi-byte character cannot
  // make the error text invalid UTF-8.
  if (u < 0x20 || u >= 0x7f) return fmt::format("\\x{:02x}", u);
  // Bad() puts the character between single quotes.
  if (c == '\'') return "\\'";
  return std::string(1, c);
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t UTF8Length(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  // These bounds apply to the second byte only. e0 and f0 raise the lower one to refuse overlong
  // forms, ed lowers the upper one to refuse surrogates, and f4 does so to stop at U+10FFFF. Leads
  // c0 and c1 could only begin overlong forms and fall through to 0.
  unsigned lo = 0x80, hi = 0xbf;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
  }
  return n;
}

// A checker for one pass over the text. i_ is the next unread byte, and error messages take their
// position from it, so the methods move it onto the offending byte before they fail. Open
// containers are kept in a string, not in recursive calls, so deep nesting does not use up the
// call stack.
class Validator {
 public:
  Validator(std::string_view t, size_t max_depth) : t_(t), max_depth_(max_depth) {}

  // The outer loop expects a value, the inner one handles what follows it. In [1,{"a":2}] the '['
  // is pushed and continues to the value 1; the comma breaks out to the next value; '{' is pushed
  // and Key() moves on to 2; then '}' and ']' are popped in the inner loop, and the empty stack at
  // the end of the text means success.
  Status Run() {
    std::string stack;  // 'a' or 'o' per open container
    SkipBlanks();
    for (;;) {
      // A value is expected here.
      if (i_ >= t_.size()) return Fault("unexpected end of JSON input");
      const char c = t_[i_];
      if (c == '{' || c == '[') {
        // Checked before the push, so max_depth open containers are accepted and one more is not;
        // with 0 only scalars pass.
        if (stack.size() >= max_depth_) return Fault("exceeded max depth");
        stack.push_back(c == '{' ? 'o' : 'a');
        i_++;
        SkipBlanks();
        // An empty container is recognised only right after its opening bracket. That is why
        // "[1,]" fails: after the comma a ']' is read as the start of a value.
        if (i_ < t_.size() && t_[i_] == (c == '{' ? '}' : ']')) {
          i_++;
          stack.pop_back();
        } else if (c == '{') {
          if (auto st = Key(); !st) return st;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (auto st = String(); !st) return st;
      } else if (c == '-' || Digit(c)) {
        if (auto st = Number(); !st) return st;
      } else if (c == 't' || c == 'f' || c == 'n') {
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        // substr stops at the end of the text, so a cut-off "tru" just compares unequal. i_ has
        // not moved, and the error names the word's first letter.
        if (t_.substr(i_, word.size()) != word) return Bad("in literal " + std::string(word));
        i_ += word.size();
      } else {
        return Bad("looking for beginning of value");
      }
      // After a value: a comma, the end of a container, or the end.
      for (;;) {
        SkipBlanks();
        if (stack.empty()) {
          if (i_ < t_.size()) return Bad("after top-level value");
          return Ok();
        }
        if (i_ >= t_.size()) return Fault("unexpected end of JSON input");
        const char d = t_[i_];
        const char close = stack.back() == 'o' ? '}' : ']';
        if (d == close) {
          i_++;
          // The closed container is itself a finished value of the one around it, so the loop goes
          // round again to see what follows.
          stack.pop_back();
          continue;
        }
        if (d != ',') return Bad(stack.back() == 'o' ? "after object key:value pair" : "after array element");
        i_++;
        SkipBlanks();
        if (stack.back() == 'o')
          if (auto st = Key(); !st) return st;
        break;
      }
    }
  }

 private:
  void SkipBlanks() {
    while (i_ < t_.size() && Blank(t_[i_])) i_++;
  }

  // Where offset i is, as "line L column C" (both from 1; columns count bytes).
  std::string Where(size_t i) const {
    size_t line = 1, col = 1;
    for (size_t k = 0; k < i && k < t_.size(); k++) {
      if (t_[k] == '\n') {
        line++;
        col = 1;
      } else {
        col++;
      }
    }
    return fmt::format("line {} column {}", line, col);
  }
  Status Fault(std::string_view what) const {
    return std::unexpected(Error(ErrorKind::InvalidArgument, fmt::format("{} at {}", what, Where(i_))));
  }
  Status Bad(std::string_view context) const {
    // At the end of the text there is no character to show, so the error becomes the end-of-input
    // one.
    if (i_ >= t_.size()) return Fault("unexpected end of JSON input");
    return std::unexpected(Error(ErrorKind::InvalidArgument,
                                 fmt::format("invalid character '{}' {} at {}", Shown(t_[i_]), context, Where(i_))));
  }

  // A key, blanks and the colon; leaves i_ at the value.
  Status Key() {
    if (i_ >= t_.size()) return Fault("unexpected end of JSON input");
    if (t_[i_] != '"') return Bad("looking for beginning of object key string");
    if (auto st = String(); !st) return st;
    SkipBlanks();
    if (i_ >= t_.size()) return Fault("unexpected end of JSON input");
    if (t_[i_] != ':') return Bad("after object key");
    i_++;
    SkipBlanks();
    return Ok();
  }

  Status String() {
    i_++;  // the opening quote
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"') {
        i_++;
        return Ok();
      }
      if (static_cast<unsigned char>(c) < 0x20) return Bad("in string literal");
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape; leaving the loop reports the end of
        // input.
        if (i_ + 1 >= t_.size()) break;
        const char e = t_[i_ + 1];
        if (e == 'u') {
          for (size_t k = 2; k < 6; k++) {
            if (i_ + k >= t_.size()) return Fault("unexpected end of JSON input");
            if (Hex(t_[i_ + k]) < 0) {
              // Moves to the digit that failed, so the error shows that character and its place,
              // not the backslash.
              i_ += k;
              return Bad("in \\u hexadecimal character escape");
            }
          }
          i_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          i_++;
          return Bad("in string escape code");
        }
        i_ += 2;
        continue;
      }
      i_++;
    }
    return Fault("unexpected end of JSON input");
  }

  // Takes the longest valid number and leaves the byte after it to Run(). A leading 0 stands
  // alone, so in "01" the number is 0 and the 1 is refused as a character after the value.
  Status Number() {
    if (t_[i_] == '-') i_++;
    if (i_ >= t_.size()) return Fault("unexpected end of JSON input");
    if (t_[i_] == '0') {
      i_++;
    } else if (Digit(t_[i_])) {
      while (i_ < t_.size() && Digit(t_[i_])) i_++;
    } else {
      return Bad("in numeric literal");
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      i_++;
      if (i_ >= t_.size()) return Fault("unexpected end of JSON input");
      if (!Digit(t_[i_])) return Bad("after decimal point in numeric literal");
      while (i_ < t_.size() && Digit(t_[i_])) i_++;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      i_++;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) i_++;
      if (i_ >= t_.size()) return Fault("unexpected end of JSON input");
      if (!Digit(t_[i_])) return Bad("in exponent of numeric literal");
      while (i_ < t_.size() && Digit(t_[i_])) i_++;
    }
    return Ok();
  }

  std::string_view t_;
  size_t max_depth_;
  size_t i_ = 0;
};

// The end of the validated value starting at s[i] (no blanks before it).
size_t SkipValue(std::string_view s, size_t i) {
  const char c = s[i];
  if (c == '"') {
    for (i++; i < s.size(); i++) {
      if (s[i] == '\\') i++;
      else if (s[i] == '"') return i + 1;
    }
    return s.size();
  }
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (; i < s.size(); i++) {
      const char d = s[i];
      if (d == '"') {
        // Brackets inside a string must not count, so the string is skipped whole; the 1 is taken
        // off because the loop adds it again.
        i = SkipValue(s, i) - 1;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !Blank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
  return i;
}

size_t SkipBlanksFrom(std::string_view s, size_t i) {
  while (i < s.size() && Blank(s[i])) i++;
  return i;
}

// The lead byte carries the top bits and each following byte six more. U+20AC takes the third
// branch: 2, 0x02 and 0x2c become e2 82 ac.
void AppendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

Status Validate(std::string_view text, size_t max_depth) { return Validator(text, max_depth).Run(); }

std::string_view Trim(std::string_view v) {
  while (!v.empty() && Blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && Blank(v.back())) v.remove_suffix(1);
  return v;
}

// Decides by the first byte alone and checks nothing else, so whatever matches no case counts as a
// number. Empty text counts as null.
Kind KindOf(std::string_view value) {
  value = Trim(value);
  if (value.empty()) return Kind::kNull;
  switch (value.front()) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kBool: return "bool";
    case Kind::kNull: break;
  }
  return "null";
}

// Members come in the order of the text and duplicate keys are all kept. Anything but an object
// gives an empty list, the same as {}.
std::vector<Member> Members(std::string_view object) {
  std::vector<Member> out;
  object = Trim(object);
  if (object.empty() || object.front() != '{') return out;
  size_t i = SkipBlanksFrom(object, 1);
  while (i < object.size() && object[i] == '"') {
    size_t key_end = SkipValue(object, i);
    std::string key = StringValue(object.substr(i, key_end - i));
    // In validated text the next byte that is not blank after a key is the colon, so one step
    // passes it without a test.
    i = SkipBlanksFrom(object, key_end) + 1;  // past ':'
    i = SkipBlanksFrom(object, i);
    size_t value_end = SkipValue(object, i);
    out.push_back({std::move(key), object.substr(i, value_end - i)});
    i = SkipBlanksFrom(object, value_end);
    if (i < object.size() && object[i] == ',') i = SkipBlanksFrom(object, i + 1);
  }
  return out;
}

std::vector<std::string_view> Elements(std::string_view array) {
  std::vector<std::string_view> out;
  array = Trim(array);
  if (array.empty() || array.front() != '[') return out;
  size_t i = SkipBlanksFrom(array, 1);
  while (i < array.size() && array[i] != ']') {
    size_t end = SkipValue(array, i);
    out.push_back(array.substr(i, end - i));
    i = SkipBlanksFrom(array, end);
    if (i < array.size() && array[i] == ',') i = SkipBlanksFrom(array, i + 1);
  }
  return out;
}

// The first member with the key wins when there are duplicates, and the walk stops there.
std::optional<std::string_view> Find(std::string_view object, std::string_view key) {
  // Members() decodes every key; this walks the top level without keeping them.
  object = Trim(object);
  if (object.empty() || object.front() != '{') return std::nullopt;
  size_t i = SkipBlanksFrom(object, 1);
  while (i < object.size() && object[i] == '"') {
    size_t key_end = SkipValue(object, i);
    // The key without its quotes: key_end is past the closing one, so two bytes come off the
    // length.
    std::string_view raw = object.substr(i + 1, key_end - i - 2);
    const bool match = raw.find('\\') == std::string_view::npos
                           ? raw == key
                           : StringValue(object.substr(i, key_end - i)) == key;
    i = SkipBlanksFrom(object, SkipBlanksFrom(object, key_end) + 1);
    size_t value_end = SkipValue(object, i);
    if (match) return object.substr(i, value_end - i);
    i = SkipBlanksFrom(object, value_end);
    if (i < object.size() && object[i] == ',') i = SkipBlanksFrom(object, i + 1);
  }
  return std::nullopt;
}

// Drops the first and last byte as the quotes without looking at them, so it should be given a
// string value only.
std::string StringValue(std::string_view s) {
  s = Trim(s);
  std::string out;
  if (s.size() < 2) return out;
  s = s.substr(1, s.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t at) -> int {
          if (at + 4 > s.size()) return -1;
          int v = 0;
          for (size_t k = 0; k < 4; k++) v = v * 16 + Hex(s[at + k]);
          return v;
        };
        int cp = hex4(i + 1);
        // Leaves i on the last hex digit, and the loop's own step moves past it.
        i += 4;
        if (cp >= 0xd800 && cp < 0xdc00 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          int lo = hex4(i + 3);
          if (lo >= 0xdc00 && lo < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            i += 6;
          }
        }
        if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;  // a lone surrogate
        AppendUTF8(out, static_cast<unsigned>(cp));
        break;
      }
      // The quote, the backslash and the slash stand for themselves.
      default: out.push_back(e);
    }
  }
  return out;
}

// Takes text that is already in JSON form: quotes, backslashes and existing escapes are copied as
// they are. Unchanged bytes are copied in runs, with flush() called before each replacement and
// once at the end.
void AppendSafe(std::string& out, std::string_view s) {
  size_t plain = 0;  // start of the bytes not yet copied
  auto flush = [&](size_t upto) { out.append(s.data() + plain, upto - plain); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Written as escapes, these cannot open a tag or an entity when the JSON is placed in an HTML
    // page, and they still decode to the same characters.
    if (c == '<' || c == '>' || c == '&') {
      flush(i);
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      plain = ++i;
      continue;
    }
    if (c < 0x80) {
      i++;
      continue;
    }
    const size_t n = UTF8Length(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      plain = ++i;
      continue;
    }
    // U+2028 and U+2029 (e2 80 a8 and e2 80 a9) are allowed in JSON strings, but older JavaScript
    // takes them as line ends inside a literal.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      flush(i);
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 3;
      plain = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
}

namespace {

// A string value as AppendSafe writes it, with the escapes of the four
// characters HTML escapes on its own written as the characters.
void AppendReadable(std::string& out, std::string_view string_value) {
  std::string safe;
  // AppendSafe runs first, so broken bytes and the two line separators keep their escapes; just
  // the four characters below are turned back.
  AppendSafe(safe, string_value);
  for (size_t i = 0; i < safe.size(); i++) {
    if (safe[i] != '\\') {
      out += safe[i];
      continue;
    }
    // An escape: \uXXXX or a backslash and one character.
    if (i + 5 < safe.size() && safe[i + 1] == 'u' && safe[i + 2] == '0' && safe[i + 3] == '0') {
      const char hi = safe[i + 4], lo = static_cast<char>(std::tolower(static_cast<unsigned char>(safe[i + 5])));
      const char plain = hi == '3' && lo == 'c' ? '<' : hi == '3' && lo == 'e' ? '>' : hi == '2' && lo == '6' ? '&'
                       : hi == '2' && lo == '7' ? '\'' : '\0';
      if (plain != '\0') {
        out += plain;
        i += 5;
        continue;
      }
    }
    out += safe[i];
    if (i + 1 < safe.size()) out += safe[++i];
  }
}

}  // namespace

// Lays out validated text again, token by token, dropping the blanks it had. An empty indent gives
// the compact form, with no line breaks and no blank after a colon.
std::string Indent(std::string_view s, std::string_view indent, Text text) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  size_t depth = 0;
  auto newline = [&] {
    if (indent.empty()) return;
    out += '\n';
    for (size_t k = 0; k < depth; k++) out += indent;
  };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (Blank(c)) {
      i++;
      continue;
    }
    if (c == '"') {
      size_t end = SkipValue(s, i);
      if (text == Text::kReadable) AppendReadable(out, s.substr(i, end - i));
      else AppendSafe(out, s.substr(i, end - i));
      i = end;
    } else if (c == '{' || c == '[') {
      size_t next = SkipBlanksFrom(s, i + 1);
      // An empty container is written closed up even when blanks lay between its brackets, and
      // depth stays as it was.
      if (next < s.size() && s[next] == (c == '{' ? '}' : ']')) {
        out += c == '{' ? "{}" : "[]";
        i = next + 1;
        continue;
      }
      out += c;
      depth++;
      newline();
      i++;
    } else if (c == '}' || c == ']') {
      // Lowered before the line break, so the closing bracket lines up with the line that opened
      // it.
      depth--;
      newline();
      out += c;
      i++;
    } else if (c == ',') {
      out += ',';
      newline();
      i++;
    } else if (c == ':') {
      out += indent.empty() ? ":" : ": ";
      i++;
    } else {
      // Numbers and literals are copied byte for byte, so 1.0 or a very long integer keeps its
      // spelling.
      size_t end = SkipValue(s, i);
      out.append(s.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

// Can be called with pieces cut at any byte; seen_ counts over all of them, so end_ is an offset
// from the first byte ever fed. With {"a":"} and then "} x, the brace at offset 6 is inside a
// string and ignored, the one at 8 closes the object, and end_ is 9. Once done, further calls
// return true and change nothing.
bool ValueEnd::Feed(std::string_view more) {
  if (done_) return true;
  for (size_t k = 0; k < more.size(); k++, seen_++) {
    const char c = more[k];
    if (!started_) {
      if (Blank(c)) continue;
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        in_string_ = true;
      } else {
        scalar_ = true;
      }
      continue;
    }
    if (scalar_) {
      if (Blank(c) || c == ',' || c == '}' || c == ']' || c == '"' || c == '{' || c == '[') {
        done_ = true;
        // A scalar ends before the byte that stops it, which is not part of it; strings and
        // containers include their closing byte, hence seen_ + 1 there.
        end_ = seen_;
        return true;
      }
      continue;
    }
    if (in_string_) {
      // Kept as a member because a piece may end right after the backslash.
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        // At depth 0 the string was the whole value; deeper, it is a key or a value inside a
        // container still open.
        if (depth_ == 0) {
          done_ = true;
          end_ = seen_ + 1;
          return true;
        }
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      depth_++;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        done_ = true;
        end_ = seen_ + 1;
        return true;
      }
    }
  }
  return false;
}

// To be called when no more text will come. After "12" Feed() cannot tell whether another digit
// follows, so only the end of the input completes such a scalar. A string or container still open,
// or nothing but blanks, stays unfinished and gives false.
bool ValueEnd::Finish() {
  if (!done_ && started_ && scalar_) {
    done_ = true;
    end_ = seen_;
  }
  return done_;
}

}  // namespace vorn::rawjson
