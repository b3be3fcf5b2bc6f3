// JSON helpers shared by every JSON format of the system (job records, mail
// messages, console answers, OpenRPC documents), declared over nlohmann's
// forward declarations: a header that only names Json or OrderedJson, or
// code that only writes and decodes through these helpers, includes this
// one; code that builds or reads the values themselves includes
// pkg/common/json.h, which adds nlohmann's full header.
//
// Writing follows one set of rules everywhere: compact output (or indented
// by a given string), object members in ascending byte order of their keys
// (nlohmann::json keeps them sorted), '<', '>' and '&' written as \u003c,
// \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, invalid UTF-8
// as \ufffd, and doubles in their shortest form (1e+21, 1e-7, 0.5).
//
// Reading records goes through FieldDecoder: a member matches a field by its
// exact key or, failing that, without regard to letter case; unknown members
// are ignored; null leaves a field as it is; a wrong JSON type or a number
// that does not fit fails the whole read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/common/error.h"

namespace vorn {

using Json = nlohmann::json;                // members sorted by key
using OrderedJson = nlohmann::ordered_json;  // members in document order

// Appends s as a JSON string literal (with the quotes).
void AppendJSONString(std::string& out, std::string_view s);

// Writes v compactly (indent empty) or indented with the given unit per
// level, members separated by ",", keys by ": " when indented.
std::string EncodeJSON(const Json& v, std::string_view indent = {});
std::string EncodeJSON(const OrderedJson& v, std::string_view indent = {});

// Parses one JSON document (the whole text). Errors carry the parser's text.
Result<OrderedJson> ParseJSON(std::string_view text);

// The deepest nesting of arrays and objects accepted from outside input:
// copying, converting and writing a value recurse once per level (up to
// about 1 KiB of stack each in a sanitizer build), so a deeper document
// could exhaust a thread's stack. Real documents nest a few dozen levels.
inline constexpr size_t kMaxJSONDepth = 1000;

// Fails with "exceeded max depth" when text nests arrays and objects more
// than max_depth levels deep (brackets inside strings do not count). It
// looks at nothing else: run it before ParseJSON on untrusted text.
Status CheckJSONDepth(std::string_view text, size_t max_depth = kMaxJSONDepth);

// Name of a value's JSON type as the decoder reports it: "string",
// "number", "bool", "array", "object", "null".
std::string JSONTypeName(const OrderedJson& v);

// Typed field readers for FieldDecoder; each fails with
// "cannot unmarshal <type> into field <key> of type <want>".
Status DecodeString(const OrderedJson& v, std::string_view key, std::string* out);
Status DecodeBool(const OrderedJson& v, std::string_view key, bool* out);
Status DecodeInt64(const OrderedJson& v, std::string_view key, int64_t* out);
Status DecodeUint32(const OrderedJson& v, std::string_view key, uint32_t* out);
Status DecodeDouble(const OrderedJson& v, std::string_view key, double* out);
Status DecodeStringList(const OrderedJson& v, std::string_view key,
                        std::vector<std::string>* out);

// Matches the members of a JSON object to named fields and calls each
// field's reader with the member's value; null members are skipped.
class FieldDecoder {
 public:
  using Reader = std::function<Status(const OrderedJson& value)>;
  FieldDecoder& Field(std::string key, Reader reader);
  // v must be an object (or null, which decodes nothing); what_type names
  // the record in the error for another JSON type.
  Status Decode(const OrderedJson& v, std::string_view what_type) const;
  // Parses text as one JSON document (ParseJSON: a failure carries the
  // parser's text) and decodes it as Decode does.
  Status DecodeText(std::string_view text, std::string_view what_type) const;

 private:
  std::vector<std::pair<std::string, Reader>> fields_;
};

// Calls each with every element of the array v in order, stopping at the
// first failure. Another JSON type fails with "cannot unmarshal <type> into
// field <key> of type <want>", the type as JSONTypeName names it.
Status DecodeEach(const OrderedJson& v, std::string_view key, std::string_view want,
                  const FieldDecoder::Reader& each);

// Converts every number of v to a double, as a generic decoder whose
// numbers are doubles would give them (integers above 2^53 are rounded).
OrderedJson NumbersToDoubles(const OrderedJson& v);

}  // namespace vorn
