// Template values and HTML escaping.
#include "pkg/template/template.h"

#include <array>

#include "pkg/common/json.h"
#include "pkg/template/ast.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::tmpl {

// Holds the runtime side of template values: building and searching records, reading a value as a
// given type, turning it into JSON, and escaping text for HTML. Typed readers never fail on a
// wrong kind; they fall back to false, zero or a shared empty object, and the lookups and JSON
// conversion are built on them. Set overwrites the first field of that name and otherwise hands
// over to Add. Escaping works on plain strings, apart from the values: a scanner finds the next
// special character and the appender copies what lies between.
Record& Record::Set(std::string name, Value value) {
  for (auto& [n, v] : fields_)
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  return Add(std::move(name), std::move(value));
}

// Doesn't look for an existing field of the same name, so duplicates are possible; use Set to
// replace.
Record& Record::Add(std::string name, Value value) {
  // Records mostly have a handful of fields: room for them at once.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The pointer leads into fields_, so adding a field later may invalidate it.
const Value* Record::Find(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (SameName(n, name)) return &v;
  return nullptr;
}

// On a hit the field's index is also stored in hint; on a miss hint keeps its old value.
const Value* Record::FindFrom(std::string_view name, uint32_t* hint) const {
  for (size_t i = 0; i < fields_.size(); i++)
    if (SameName(fields_[i].first, name)) {
      *hint = static_cast<uint32_t>(i);
      return &fields_[i].second;
    }
  return nullptr;
}

namespace {
// The readers below return references, so their fallbacks must outlive the call; a local empty
// object would dangle.
const std::string kEmptyString;
const List kEmptyList;
const Map kEmptyMap;
const Record kEmptyRecord;
}  // namespace

// True only for a stored bool that is true: an int 1 gives false.
bool Value::AsBool() const {
  auto* b = std::get_if<bool>(&v_);
  return b && *b;
}
int64_t Value::AsInt() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  // The cast drops the fraction: 2.9 becomes 2 and -2.9 becomes -2.
  if (auto* d = std::get_if<double>(&v_)) return static_cast<int64_t>(*d);
  return 0;
}
double Value::AsDouble() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return 0;
}
const std::string& Value::AsString() const {
  auto* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmptyString;
}
const List& Value::AsList() const {
  auto* l = std::get_if<std::shared_ptr<const List>>(&v_);
  // Only the kind is checked: a stored list pointer must not be null, as it is dereferenced here.
  // Maps and records follow the same rule.
  return l ? **l : kEmptyList;
}
const Map& Value::AsMap() const {
  auto* m = std::get_if<std::shared_ptr<const Map>>(&v_);
  return m ? **m : kEmptyMap;
}
const Record& Value::AsRecord() const {
  auto* r = std::get_if<std::shared_ptr<const Record>>(&v_);
  return r ? **r : kEmptyRecord;
}

const Value* Value::Find(std::string_view name) const {
  if (kind() == Kind::Map) {
    const Map& m = AsMap();
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
  }
  if (kind() == Kind::Record) return AsRecord().Find(name);
  return nullptr;
}

Json Value::ToJSON() const {
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return AsBool();
    case Kind::Int: return AsInt();
    case Kind::Double: return AsDouble();
    case Kind::String: return AsString();
    case Kind::List: {
      Json a = Json::array();
      for (const auto& v : AsList()) a.push_back(v.ToJSON());
      return a;
    }
    case Kind::Map: {
      Json o = Json::object();
      for (const auto& [k, v] : AsMap()) o[k] = v.ToJSON();
      return o;
    }
    case Kind::Record: {
      Json o = Json::object();
      // With duplicate names the last value wins here, whereas Record::Find stops at the first
      // match.
      for (const auto& [k, v] : AsRecord().fields()) o[k] = v.ToJSON();
      return o;
    }
  }
  return nullptr;
}

std::string JSONText(const Value& v) { return EncodeJSON(v.ToJSON()); }

// Compares the JSON forms, so a Map and a Record with the same content can be equal though their
// kinds differ.
bool SameJSON(const Value& a, const Value& b) { return a.ToJSON() == b.ToJSON(); }

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Double: return "double";
    case Kind::String: return "text";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Record: return "record";
  }
  return "value";
}

namespace {

// The characters to escape, by value.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'&', '<', '>', '"', '\''}) t[c] = true;
  return t;
}();

// Where the next character to escape is at or after i; s.size() if none.
size_t NextSpecial(std::string_view s, size_t i) {
#if defined(__SSE2__)
  // Sixteen bytes at a time.
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\'');
  // The bound keeps each load inside s. With 20 bytes, one block covers 0 to 15 and the loop below
  // checks 16 to 19.
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)),
                                            _mm_cmpeq_epi8(v, apos)));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first hit:
    // mask 0x10 gives i + 4. The zero test must come first, as __builtin_ctz is undefined for 0.
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); i++)
    if (kSpecial[static_cast<unsigned char>(s[i])]) return i;
  return s.size();
}

}  // namespace

// s must not view out's own buffer, since appending may reallocate it. For "a<b", the hit at 1
// appends "a" and "&lt;" and sets start to 2; the next search returns 3, the size, and the tail
// "b" is added after the loop.
void AppendEscapedHTML(std::string& out, std::string_view s) {
  // Runs without a character to escape are copied whole.
  size_t start = 0;
  for (size_t i = NextSpecial(s, 0); i < s.size(); i = NextSpecial(s, start)) {
    std::string_view entity;
    switch (s[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&#34;"; break;
      // Only the apostrophe gets here; a character newly added to kSpecial needs its own case, or
      // it would come out as one.
      default: entity = "&#39;"; break;
    }
    out.append(s.data() + start, i - start);
    out.append(entity);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedHTML(out, s);
  return out;
}

// Values sharing one list, map or record give the same address. Other kinds give null, so two
// nulls say nothing about equality.
const void* Value::identity() const {
  switch (kind()) {
    case Kind::List: return std::get<std::shared_ptr<const List>>(v_).get();
    case Kind::Map: return std::get<std::shared_ptr<const Map>>(v_).get();
    case Kind::Record: return std::get<std::shared_ptr<const Record>>(v_).get();
    default: return nullptr;
  }
}

}  // namespace vorn::tmpl
