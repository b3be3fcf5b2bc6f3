// JSON kept as its text: validation of one value, navigation over a
// validated text by spans (members of an object, elements of a list), and
// the finding of where one value ends in a stream. Nothing is converted,
// so numbers stay exactly as written (9007199254740993, 1e400, -0) and a
// large value costs no tree: the text itself is the compact form.
//
// Spans are string_views into the caller's text and live as long as it.
// Navigation functions expect text that Validate accepted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/json_fwd.h"

namespace vorn::rawjson {

enum class Kind : unsigned char { kNull, kBool, kNumber, kString, kArray, kObject };

// Checks that text is exactly one JSON value (RFC 8259; blanks around it
// allowed), nesting at most max_depth arrays and objects. Any number the
// grammar allows is accepted, whatever its size. Errors read "invalid
// character 'x' looking for beginning of value at line 3 column 7" and the
// like (columns count bytes), of kind InvalidArgument.
Status Validate(std::string_view text, size_t max_depth = kMaxJSONDepth);

// The value without the blanks around it.
std::string_view Trim(std::string_view value);
// The kind of a validated value (from its first character).
Kind KindOf(std::string_view value);
// "object", "array", "string", "number", "bool", "null".
std::string_view KindName(Kind k);

struct Member {
  std::string key;         // decoded
  std::string_view value;  // the value's text, trimmed
};
// The members of a validated object, in document order (duplicates kept).
std::vector<Member> Members(std::string_view object);
// The elements of a validated array, trimmed.
std::vector<std::string_view> Elements(std::string_view array);
// The value of the first member of that exact key.
std::optional<std::string_view> Find(std::string_view object, std::string_view key);
// The decoded text of a validated string value.
std::string StringValue(std::string_view string_value);

// Appends validated text as it is, except that '<', '>' and '&' become
// \u003c, \u003e, \u0026, U+2028 and U+2029 become \u2028 and \u2029, and a
// byte that is not part of valid UTF-8 becomes \ufffd (such bytes can only
// stand inside strings, so the value is unchanged otherwise).
void AppendSafe(std::string& out, std::string_view valid);

// Validated text laid out again: compact with indent empty, else one member
// or element a line, indent once per level, ": " after keys, "[]" and "{}"
// when empty; what AppendSafe escapes escaped; numbers and strings as written.
// With Text::kReadable the text is for a person to read and edit inside
// HTML that escapes it anyway (a textarea): '<', '>', '&' and '\'' stand as
// themselves, also where the value spelled them \u003c, \u003e, \u0026 or
// \u0027; the value is the same.
enum class Text { kSafe, kReadable };
std::string Indent(std::string_view valid, std::string_view indent, Text text = Text::kSafe);

// Finds where the first JSON value of a stream ends, fed piece by piece.
// It follows strings, escapes and nesting only; Validate checks the
// value once it is complete. A scalar at the top (a number, true) ends at
// the first byte after it, or at the end of the stream (Finish).
class ValueEnd {
 public:
  // Looks at more bytes (the stream's next ones); true once the value is
  // complete, with end() its length from the stream's start.
  bool Feed(std::string_view more);
  // The stream ended: true when what came is a complete value.
  bool Finish();
  bool done() const { return done_; }
  size_t end() const { return end_; }

 private:
  size_t seen_ = 0;
  size_t end_ = 0;
  size_t depth_ = 0;
  bool started_ = false, scalar_ = false, in_string_ = false, escape_ = false, done_ = false;
};

}  // namespace vorn::rawjson
