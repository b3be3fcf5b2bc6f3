/*
 * Turns nlohmann JSON values into text and back, and copies parsed values into typed C++
 * variables. Writing goes through one recursive encoder that both EncodeJSON overloads share, with
 * strings escaped by AppendJSONString. Reading runs from ParseJSON to FieldDecoder::Decode, which
 * hands each matching member to a reader, usually one of the Decode functions here. Failures
 * travel back as Status or Result values, and the first one ends the read. CheckJSONDepth works on
 * raw text, so it can run before a parse builds anything.
 */
#include "pkg/common/json.h"

#include <fmt/core.h>

#include "pkg/common/strconv.h"

namespace vorn {

namespace {

constexpr char kHex[] = "0123456789abcdef";


// Appends v to out and calls itself for each element, with depth counting the enclosing
// containers. Being a template, it serves both Json and OrderedJson, and members come out in
// whatever order the value iterates them. An empty indent means compact output, so every newline
// call in the containers is guarded by that test.
template <typename J>
void Encode(std::string& out, const J& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; i++) out.append(indent);
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += FormatJSONNumber(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendJSONString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      // Empty containers return early, so indented output shows "[]" on one line instead of a
      // bracket pair split over two.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!indent.empty()) newline(depth + 1);
        Encode(out, e, indent, depth + 1);
      }
      // The closing bracket sits at the container's own depth, one level less than its elements.
      if (!indent.empty()) newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!indent.empty()) newline(depth + 1);
        AppendJSONString(out, it.key());
        out += indent.empty() ? ":" : ": ";
        Encode(out, it.value(), indent, depth + 1);
      }
      if (!indent.empty()) newline(depth);
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
  }
}

// Numbers are shown with their value, because the type name alone would not explain a range or
// fraction failure: 1.5 read into a uint32 gives "number 1.5".
std::unexpected<Error> TypeError(const OrderedJson& v, std::string_view key,
                                 std::string_view want) {
  std::string shown = JSONTypeName(v);
  if (v.is_number()) shown = "number " + EncodeJSON(v);
  return Failf("cannot unmarshal {} into field {} of type {}", shown, key, want);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is consumed, so a
    // bad three-byte run can yield three replacement escapes, and scanning resumes at the very
    // next byte.
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string EncodeJSON(const Json& v, std::string_view indent) {
  std::string out;
  Encode(out, v, indent, 0);
  return out;
}

std::string EncodeJSON(const OrderedJson& v, std::string_view indent) {
  std::string out;
  Encode(out, v, indent, 0);
  return out;
}

// nlohmann reports bad input by throwing; the catch turns that into an error value, so callers
// test the result instead of handling exceptions.
Result<OrderedJson> ParseJSON(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

Status CheckJSONDepth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string
      // early, which would make later brackets inside it count.
      if (c == '\\') i++;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        // The level is counted before the comparison, so exactly max_depth levels pass: "[[1]]"
        // passes with 2 and fails with 1 at the second bracket.
        if (++depth > max_depth) return Fail("exceeded max depth");
        break;
      case ']': case '}':
        // depth is unsigned, so without this test "]][" would wrap to a huge value and be refused
        // as too deep.
        if (depth > 0) depth--;
        break;
      default: break;
    }
  }
  return Ok();
}

std::string JSONTypeName(const OrderedJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

// The type is tested first because get would throw on a mismatch. The target is written only on
// success, as in the other typed readers.
Status DecodeString(const OrderedJson& v, std::string_view key, std::string* out) {
  if (!v.is_string()) return TypeError(v, key, "string");
  *out = v.get<std::string>();
  return Ok();
}

Status DecodeBool(const OrderedJson& v, std::string_view key, bool* out) {
  if (!v.is_boolean()) return TypeError(v, key, "bool");
  *out = v.get<bool>();
  return Ok();
}

// The parser stores non-negative integers as unsigned and negative ones as signed, and
// is_number_integer is true for both, hence the two branches. Unsigned values above INT64_MAX are
// refused instead of wrapping. A float such as 1.0 fits neither branch and fails.
Status DecodeInt64(const OrderedJson& v, std::string_view key, int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return Ok();
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  return TypeError(v, key, "int64");
}

Status DecodeUint32(const OrderedJson& v, std::string_view key, uint32_t* out) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) {
    *out = static_cast<uint32_t>(v.get<uint64_t>());
    return Ok();
  }
  // Parsed text gives non-negative integers as unsigned; this branch accepts values built in code
  // from a signed int, after checking both ends of the range.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0 &&
      v.get<int64_t>() <= UINT32_MAX) {
    *out = static_cast<uint32_t>(v.get<int64_t>());
    return Ok();
  }
  return TypeError(v, key, "uint32");
}

Status DecodeDouble(const OrderedJson& v, std::string_view key, double* out) {
  if (!v.is_number()) return TypeError(v, key, "float64");
  *out = v.get<double>();
  return Ok();
}

Status DecodeStringList(const OrderedJson& v, std::string_view key,
                        std::vector<std::string>* out) {
  if (!v.is_array()) return TypeError(v, key, "[]string");
  // Elements gather in a local list, so a bad element leaves the caller's vector as it was. A null
  // element becomes an empty string, which keeps the positions of the others.
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(e, key, "string");
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return Ok();
}

FieldDecoder& FieldDecoder::Field(std::string key, Reader reader) {
  fields_.emplace_back(std::move(key), std::move(reader));
  return *this;
}

// Walks the members in document order, so readers run in that order and not in the order the
// fields were added. When a reader fails, fields read before it keep their new values.
Status FieldDecoder::Decode(const OrderedJson& v, std::string_view what_type) const {
  if (v.is_null()) return Ok();
  if (!v.is_object())
    return Failf("cannot unmarshal {} into value of type {}", JSONTypeName(v),
                 what_type);
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Reader* reader = nullptr;
    for (const auto& [key, r] : fields_)
      if (key == it.key()) { reader = &r; break; }
    // The case-insensitive pass runs only after the exact pass finds nothing, so with fields "id"
    // and "ID" each spelling reaches its own reader.
    if (!reader)
      for (const auto& [key, r] : fields_)
        if (EqualFold(key, it.key())) { reader = &r; break; }
    if (!reader || it.value().is_null()) continue;
    if (auto st = (*reader)(it.value()); !st) return st;
  }
  return Ok();
}

Status FieldDecoder::DecodeText(std::string_view text, std::string_view what_type) const {
  auto doc = ParseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  return Decode(*doc, what_type);
}

// Null elements are passed to the callback like any other, unlike null members in
// FieldDecoder::Decode, so the callback decides what they mean.
Status DecodeEach(const OrderedJson& v, std::string_view key, std::string_view want,
                  const FieldDecoder::Reader& each) {
  if (!v.is_array())
    return Failf("cannot unmarshal {} into field {} of type {}", JSONTypeName(v), key, want);
  for (const auto& e : v)
    if (auto st = each(e); !st) return st;
  return Ok();
}

// Builds a converted copy by recursion, leaving v unchanged. Members are inserted in iteration
// order, so the document order survives; strings, booleans and nulls are copied as they are.
OrderedJson NumbersToDoubles(const OrderedJson& v) {
  if (v.is_number()) return OrderedJson(v.get<double>());
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : v) out.push_back(NumbersToDoubles(e));
    return out;
  }
  if (v.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.key()] = NumbersToDoubles(it.value());
    return out;
  }
  return v;
}

}  // namespace vorn
