/*
 * Parses OpenRPC JSON with simdjson and decodes it into records, following references within the
 * document and to neighbouring files. Workspace::Decode gets a parsed tree from Impl::Open, and
 * Impl::Document walks it member by member; Record, List and Schema recurse into nested values and
 * pass along a Path that names the place in error texts. Impl holds what the walk shares: opened
 * files, decoded schemas, the references being expanded and the nesting depth. Free-form values
 * are kept as JSON text, from the source where the tree would print a number differently.
 * MetaCheck lists structural problems, and UnresolvedReferences walks the finished records.
 */
#include "pkg/openrpc/models/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>

#include "pkg/common/rawjson.h"
#include "pkg/common/strconv.h"

namespace vorn::openrpc::models {

namespace dom = simdjson::dom;

// ---- small things ------------------------------------------------------------

namespace {

// Percent-decodes a URI fragment ("%24defs" is "$defs").
std::string PercentDecoded(std::string_view s) {
  // Decoding is lenient: a '%' without two hex digits after it is copied as it stands, so "50%"
  // and "%zz" come out unchanged.
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // For "%24" this is 2 * 16 + 4 = 36, the character '$'. Adding 2 to i skips the digits, and
      // the loop's own step skips the '%'.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The string is a function-local static, so the reference returned stays valid after the call.
const std::string& ExampleObject::NoText() {
  static const std::string empty;
  return empty;
}

const std::string& Reference::Empty() {
  static const std::string empty;
  return empty;
}

// The last segment of the fragment, or the file part when the fragment is empty or just "/".
// "#/components/schemas/Pet" gives "Pet", "./pet.json" gives "pet.json", and "#" alone has neither
// part and gives the reference text itself.
std::string Reference::Name() const {
  std::string_view r = Ref();
  auto hash = r.find('#');
  std::string_view frag = hash == std::string_view::npos ? std::string_view() : r.substr(hash + 1);
  if (!frag.empty() && frag != "/") {
    auto slash = frag.rfind('/');
    // Without a slash rfind returns npos, and npos + 1 wraps round to 0, so the whole fragment is
    // taken as the name.
    std::string name = PercentDecoded(frag.substr(slash + 1));
    // Pointer escapes: ~1 is '/', ~0 is '~'.
    for (size_t p; (p = name.find("~1")) != std::string::npos;) name.replace(p, 2, "/");
    for (size_t p; (p = name.find("~0")) != std::string::npos;) name.replace(p, 2, "~");
    return name;
  }
  std::string_view file = hash == std::string_view::npos ? r : r.substr(0, hash);
  if (file.starts_with("./")) file.remove_prefix(2);
  return file.empty() ? std::string(r) : std::string(file);
}

// Stops at the first schema that is not a resolved reference, which may be this one. An unresolved
// or cycle node is therefore returned as itself, and the caller must still look at its Ref.
const SchemaObject& SchemaObject::Resolved() const {
  const SchemaObject* s = this;
  // Chains are finite: a chain back onto itself ends in a cycle node.
  for (int i = 0; i < 64 && s->Ref.State() == RefState::kResolved && s->Target; i++) s = s->Target.get();
  return *s;
}

// Whether the schema leaves the value open. For a boolean schema the answer is the boolean itself:
// true accepts anything and counts as empty, false does not. Title, description and format are not
// looked at, so a schema with nothing but these still counts as empty.
bool SchemaObject::IsEmpty() const {
  if (Boolean) return *Boolean;
  return !Ref.IsRef() && TypeMask == 0 && Properties.empty() && !Items && Enum.empty() &&
         (!More || (More->OtherTypes.empty() && More->ItemsList.empty() && !More->AdditionalProperties &&
                    More->OneOf.empty() && More->AnyOf.empty() && More->AllOf.empty() && !More->Not &&
                    More->Const.empty()));
}

namespace {
// Read in both directions: Type() turns bits into names in this order, and SetTypes turns names
// into bits. An entry added here needs a bit of its own in TypeMask.
constexpr std::pair<SchemaType, std::string_view> kTypeNames[] = {
    {kTypeString, "string"}, {kTypeNumber, "number"}, {kTypeInteger, "integer"}, {kTypeBoolean, "boolean"},
    {kTypeObject, "object"}, {kTypeArray, "array"},   {kTypeNull, "null"}};
}  // namespace

// The order is that of kTypeNames and not of the document: ["null", "string"] comes back as
// string, null. Names the table does not know follow at the end, in the order they were read.
std::vector<std::string> SchemaObject::Type() const {
  std::vector<std::string> out;
  for (const auto& [bit, name] : kTypeNames)
    if (TypeMask & bit) out.emplace_back(name);
  if (More) out.insert(out.end(), More->OtherTypes.begin(), More->OtherTypes.end());
  return out;
}

const std::string& SchemaObject::Empty() {
  static const std::string empty;
  return empty;
}
const std::vector<SchemaPtr>& SchemaObject::NoSchemas() {
  static const std::vector<SchemaPtr> none;
  return none;
}
const SchemaPtr& SchemaObject::NoSchema() {
  static const SchemaPtr none;
  return none;
}

// Schema() hands out this one object for a null schema, so unrelated places may share its address.
// RefWalk, which remembers schemas by address, then visits it once, and loses nothing by that
// because it holds no reference.
SchemaPtr EmptySchema() {
  static const SchemaPtr empty = std::make_shared<const SchemaObject>();
  return empty;
}

Status OpenRPCSpec::Validate() const { return Ok(); }

// An explicit structure decides. With "either", no value or an unknown word, the examples do:
// BareExamples is set when some example gave a parameter as a bare value.
bool ByPosition(const OpenRPCSpec& spec, const Method& m) {
  if (m.ParamStructure == "by-position") return true;
  if (m.ParamStructure == "by-name") return false;
  return spec.BareExamples;
}

// ---- the decoder ----------------------------------------------------------------

namespace {

// Where a member sits ("methods[2].params[0].schema.type"), as a chain on
// the stack: the text is built only for an error.
struct Path {
  // Not owned: a child points at the Path it was made from, so the parent must stay alive and in
  // place while the child is in use. The walkers keep parents in the calling frames, and
  // TargetPath keeps its nodes in one vector.
  const Path* parent = nullptr;
  std::string_view key;   // a member name, or
  int64_t index = -1;     // a list position
  std::string_view file;  // at the root: the file, when not the document itself

  Path Child(std::string_view k) const { return Path{this, k, -1, {}}; }
  Path At(size_t i) const { return Path{this, {}, static_cast<int64_t>(i), {}}; }
  // Builds the parent's text first and appends one step, so "methods", 2, "name" becomes
  // "methods[2].name". No dot follows a file prefix: "pet.json: properties.id". The index is
  // tested before the key because a list step has an empty key, which would otherwise end the text
  // early.
  std::string Text() const {
    std::string up = parent ? parent->Text() : std::string();
    if (!parent && !file.empty()) up = std::string(file) + ": ";
    if (index >= 0) return up + "[" + std::to_string(index) + "]";
    if (key.empty()) return up;
    if (up.empty() || up.ends_with(": ")) return up + std::string(key);
    return up + "." + std::string(key);
  }
};

const char* TypeName(dom::element v) {
  switch (v.type()) {
    case dom::element_type::ARRAY: return "array";
    case dom::element_type::OBJECT: return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return "number";
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "bool";
    default: return "null";
  }
}

// A number is shown with its value, as in "cannot unmarshal number 5 into field info.title of type
// string"; other kinds are shown by kind alone. At the root of the document the path is empty, and
// the field part is left out.
std::unexpected<Error> TypeError(dom::element v, const Path& path, std::string_view want) {
  std::string shown = TypeName(v);
  if (v.is_number()) shown += " " + simdjson::to_string(v);
  std::string where = path.Text();
  if (where.empty()) return Failf("cannot unmarshal {} into value of type {}", shown, want);
  return Failf("cannot unmarshal {} into field {} of type {}", shown, where, want);
}

// ASCII case-insensitive equality: a member matches its key this way.
bool Is(std::string_view k, std::string_view want) {
  if (k.size() != want.size()) return false;
  for (size_t i = 0; i < k.size(); i++) {
    char a = k[i], b = want[i];
    if (a == b) continue;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// A bare "x-" is not an extension: at least one character must follow the dash.
bool IsExtension(std::string_view k) { return k.size() > 2 && (k[0] == 'x' || k[0] == 'X') && k[1] == '-'; }

// Null counts as absent here and in Bool and TextList: out keeps what it had and no error is
// raised. The get() of simdjson returns an error code, so a true condition means that the value
// has another type.
Status Text(dom::element v, const Path& p, std::string* out) {
  if (v.is_null()) return Ok();
  std::string_view s;
  if (v.get_string().get(s)) return TypeError(v, p, "string");
  out->assign(s);
  return Ok();
}

Status Bool(dom::element v, const Path& p, bool* out) {
  if (v.is_null()) return Ok();
  bool b;
  if (v.get_bool().get(b)) return TypeError(v, p, "bool");
  *out = b;
  return Ok();
}

// Gathers into a local list and moves it over at the end, so a failing element leaves out as it
// was. A null element becomes an empty string, because Text does not touch s for it.
Status TextList(dom::element v, const Path& p, std::vector<std::string>* out) {
  if (v.is_null()) return Ok();
  dom::array a;
  if (v.get_array().get(a)) return TypeError(v, p, "[]string");
  std::vector<std::string> list;
  size_t i = 0;
  for (dom::element e : a) {
    std::string s;
    if (auto st = Text(e, p.At(i++), &s); !st) return st;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return Ok();
}

// Whether the compact text of a parsed value may print a number otherwise
// than the source writes it: a double (simdjson prints every one with '.'
// or an exponent) or, when the source has "-0" somewhere, a zero (which
// "-0" becomes). Such a value is taken from the source text instead
// (Workspace::Impl::Written).
bool NeedsSource(std::string_view printed, bool negative_zero) {
  // Characters inside quotes must not count, so the scan tracks strings; escape makes it pass over
  // the character after a backslash, so that an escaped quote does not end the string early.
  bool in_string = false, escape = false;
  for (size_t i = 0; i < printed.size(); i++) {
    const char c = printed[i];
    if (in_string) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '.' || c == 'e' || c == 'E') {
      return true;
    } else if (negative_zero && c == '0' && (i == 0 || !std::isdigit(static_cast<unsigned char>(printed[i - 1]))) &&
               (i + 1 == printed.size() || !std::isdigit(static_cast<unsigned char>(printed[i + 1])))) {
      // A 0 gets here only with no digit on either side: when the source has a "-0", the value [0]
      // is taken from the source, while [10, 205] is not.
      return true;
    }
  }
  return false;
}

// Valid JSON text without the blanks between its tokens.
std::string Compact(std::string_view valid) {
  // Blanks inside strings stay: {"a b": 1} becomes {"a b":1}. The input is not checked, so the
  // caller must pass valid JSON; in an unclosed string the rest would be copied with its blanks.
  std::string out;
  out.reserve(valid.size());
  bool in_string = false, escape = false;
  for (char c : valid) {
    if (in_string) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    out += c;
  }
  return out;
}

// The text with every number the parser cannot hold replaced by a
// stand-in of the same length (blanks after it), so that it parses: one
// beyond a double's range (1e400) by 1e308 of its sign, an integer beyond
// 64 bits (12345678901234567890123) by 1e19 of its sign. nullopt when
// there is none. Such numbers are shown from the source text, as written.
std::optional<std::string> WithStandIns(std::string_view text) {
  // Stays empty until the first replacement, so a text without oversized numbers is not copied.
  std::optional<std::string> out;
  bool in_string = false, escape = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (in_string) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // Outside strings only a number starts with '-' or a digit, so names, brackets and commas are
    // passed over one character at a time.
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    bool exponent = false;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                                 text[end] == '+' || text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
      exponent |= text[end] == 'e' || text[end] == 'E';
      end++;
    }
    const std::string_view token = text.substr(i, end - i);
    const bool integer = token.find('.') == std::string_view::npos && !exponent;
    const size_t digits = token.size() - (c == '-' ? 1 : 0);
    std::string_view stand_in;
    // Shorter integers fit into 64 bits in any case. A negative one is tried as signed, the others
    // as unsigned: 18446744073709551615 fits and stays, while 18446744073709551616 overflows and
    // becomes 1e19 followed by 16 blanks.
    if (integer && digits >= 19) {
      // The conversions set errno on overflow but do not clear it on success, so an old ERANGE
      // would be taken for a new one.
      errno = 0;
      const std::string t(token);
      if (c == '-') (void)std::strtoll(t.c_str(), nullptr, 10);
      else (void)std::strtoull(t.c_str(), nullptr, 10);
      if (errno == ERANGE) stand_in = c == '-' ? "-1e19" : "1e19";
    } else if (!integer && (exponent || token.size() > 300)) {
      // Written without an exponent, a number must have more than 300 characters to pass a
      // double's limit of about 1.8e308, so shorter ones are not tried. A number too close to zero
      // does not come out infinite and is left as it is.
      if (std::isinf(std::strtod(std::string(token).c_str(), nullptr))) stand_in = c == '-' ? "-1e308" : "1e308";
    }
    if (!stand_in.empty()) {
      if (!out) out.emplace(text);
      std::string padded(stand_in);
      padded.resize(token.size(), ' ');
      out->replace(i, token.size(), padded);
    }
    // The loop's own step then moves on to the first character after the token.
    i = end - 1;
  }
  return out;
}

// The segments of a JSON pointer, unescaped.
std::vector<std::string> PointerSegments(std::string_view ptr) {
  // The empty pointer means the whole file and has no segments. Otherwise start skips the leading
  // '/', which Locate has checked, and "/components/schemas/Pet" gives three segments.
  std::vector<std::string> out;
  if (ptr.empty()) return out;
  size_t start = 1;
  for (;;) {
    size_t slash = ptr.find('/', start);
    std::string seg(ptr.substr(start, slash == std::string_view::npos ? ptr.npos : slash - start));
    for (size_t p; (p = seg.find("~1")) != std::string::npos;) seg.replace(p, 2, "/");
    for (size_t p; (p = seg.find("~0")) != std::string::npos;) seg.replace(p, 2, "~");
    out.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Nesting, references included, is bounded so that recursion cannot
// exhaust the stack.
constexpr int kMaxNesting = static_cast<int>(kMaxJSONDepth);

}  // namespace

namespace {

// ---- the OpenRPC 1.x meta-schema's structural rules -------------------------
//
// What the meta-schema requires of a document's shape, checked on the
// parsed file: required members, their JSON types, members a record does
// not have, unique method and parameter names. A reference object stands
// for its target and is not checked here (unresolved ones are reported
// from the records: UnresolvedReferences).

class MetaCheck {
 public:
  // Problems are appended to out, which belongs to the caller and must outlive the check.
  explicit MetaCheck(std::vector<std::string>* out) : out_(out) {}

  // Goes on after a problem, so one run lists what is wrong with several members; only a root that
  // is no object ends it at once. Keys must have their exact spelling here, while the decoder
  // compares with Is: "Methods" is decoded as the methods and still reported.
  void Document(dom::element root) {
    dom::object o;
    if (root.get_object().get(o)) return Problem("", "a document is an object");
    Allowed(o, "", {"openrpc", "info", "servers", "methods", "components", "externalDocs", "$schema"});
    dom::element v;
    if (o.at_key("openrpc").get(v)) {
      Problem("openrpc", "required");
    } else {
      std::string_view s;
      // A full version such as 1.2.6 has at least five characters, so "1.2" is reported just as
      // "2.0.0" is.
      if (v.get_string().get(s)) Problem("openrpc", "must be a string");
      else if (!s.starts_with("1.") || s.size() < 5) Problem("openrpc", fmt::format("\"{}\" is not an OpenRPC 1.x version", s));
    }
    if (o.at_key("info").get(v)) Problem("info", "required");
    else Info(v);
    if (!o.at_key("servers").get(v)) Servers(v, "servers");
    if (o.at_key("methods").get(v)) {
      Problem("methods", "required");
    } else if (dom::array methods; v.get_array().get(methods)) {
      Problem("methods", "must be an array");
    } else {
      // Shared by all calls below, so a repeated name is reported at the later method and not at
      // the first.
      std::set<std::string, std::less<>> names;
      size_t i = 0;
      for (dom::element m : methods) Method(m, fmt::format("methods[{}]", i++), &names);
    }
  }

 private:
  void Problem(std::string_view path, std::string_view what) {
    out_->push_back(path.empty() ? std::string(what) : fmt::format("{}: {}", path, what));
  }
  static std::string At(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
  }
  // Having the member is enough; whether its value is a string is checked by the decoder, in
  // RefOf.
  static bool IsRef(dom::object o) {
    dom::element r;
    return !o.at_key("$ref").get(r);
  }
  // Extension members pass in any object checked; other names must match the list to the letter.
  void Allowed(dom::object o, std::string_view path, std::initializer_list<std::string_view> names) {
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      if (IsExtension(k)) continue;
      if (std::find(names.begin(), names.end(), k) == names.end())
        Problem(At(path, k), "not a member of this object");
    }
  }
  // A member that must be a string when given (and is required when said).
  void Text(dom::object o, std::string_view path, std::string_view key, bool required) {
    dom::element v;
    if (o.at_key(key).get(v)) {
      if (required) Problem(At(path, key), "required");
      return;
    }
    if (!v.is_string()) Problem(At(path, key), "must be a string");
  }

  // Contact and license may be present but are not looked into here; their types are checked when
  // InfoMembers decodes them.
  void Info(dom::element v) {
    dom::object o;
    if (v.get_object().get(o)) return Problem("info", "must be an object");
    Allowed(o, "info", {"title", "description", "termsOfService", "version", "contact", "license"});
    Text(o, "info", "title", true);
    Text(o, "info", "version", true);
    Text(o, "info", "description", false);
    Text(o, "info", "termsOfService", false);
  }

  // Calls each(object, its path) for the objects of the array v at path,
  // skipping references; anything else there is a problem ("<what> is an
  // object").
  template <typename Each>
  void EachObject(dom::element v, const std::string& path, std::string_view what, Each each) {
    dom::array list;
    if (v.get_array().get(list)) return Problem(path, "must be an array");
    size_t i = 0;
    for (dom::element x : list) {
      std::string p = fmt::format("{}[{}]", path, i++);
      dom::object o;
      if (x.get_object().get(o)) {
        Problem(p, fmt::format("{} is an object", what));
        continue;
      }
      if (!IsRef(o)) each(o, p);
    }
  }

  // Used for the document's servers and for those of a method; path tells the two apart in the
  // texts.
  void Servers(dom::element v, const std::string& path) {
    EachObject(v, path, "a server", [&](dom::object o, const std::string& p) {
      Allowed(o, p, {"name", "url", "summary", "description", "variables"});
      Text(o, p, "url", true);
    });
  }

  void Method(dom::element v, const std::string& path, std::set<std::string, std::less<>>* names) {
    dom::object o;
    if (v.get_object().get(o)) return Problem(path, "a method is an object");
    if (IsRef(o)) return;
    Allowed(o, path, {"name", "summary", "description", "servers", "tags", "paramStructure", "params", "result",
                      "errors", "links", "examples", "deprecated", "externalDocs"});
    dom::element e;
    std::string_view name;
    if (o.at_key("name").get(e)) Problem(At(path, "name"), "required");
    else if (e.get_string().get(name)) Problem(At(path, "name"), "must be a string");
    else if (!names->insert(std::string(name)).second) Problem(At(path, "name"), fmt::format("\"{}\" is the name of an earlier method", name));
    if (!o.at_key("paramStructure").get(e)) {
      std::string_view s;
      // The read fails for a value that is no string, so a number gets the same message as an
      // unknown word.
      if (e.get_string().get(s) || (s != "by-name" && s != "by-position" && s != "either"))
        Problem(At(path, "paramStructure"), "must be \"by-name\", \"by-position\" or \"either\"");
    }
    if (!o.at_key("servers").get(e)) Servers(e, At(path, "servers"));
    if (o.at_key("params").get(e)) {
      Problem(At(path, "params"), "required");
    } else if (dom::array params; e.get_array().get(params)) {
      Problem(At(path, "params"), "must be an array");
    } else {
      std::set<std::string, std::less<>> seen;
      size_t i = 0;
      for (dom::element p : params) {
        std::string pp = fmt::format("{}.params[{}]", path, i++);
        // Descriptor returns an empty name for a reference and for a missing or non-string name.
        // Those are not compared, or the second of them would be reported as a duplicate.
        if (auto n = Descriptor(p, pp); !n.empty() && !seen.insert(n).second)
          Problem(pp + ".name", fmt::format("\"{}\" is the name of an earlier parameter", n));
      }
    }
    if (!o.at_key("result").get(e)) Descriptor(e, At(path, "result"));
    if (!o.at_key("errors").get(e))
      EachObject(e, At(path, "errors"), "an error", [&](dom::object eo, const std::string& ep) {
        Allowed(eo, ep, {"code", "message", "data"});
        dom::element c;
        if (eo.at_key("code").get(c)) Problem(ep + ".code", "required");
        else if (!c.is_int64()) Problem(ep + ".code", "must be an integer");
        Text(eo, ep, "message", true);
      });
    if (!o.at_key("examples").get(e))
      EachObject(e, At(path, "examples"), "an example pairing", [&](dom::object xo, const std::string& xp) {
        Allowed(xo, xp, {"name", "summary", "description", "params", "result"});
        Text(xo, xp, "name", true);
        dom::element ps;
        // An empty list satisfies the rule, so an example for a method without parameters writes
        // "params": [].
        if (xo.at_key("params").get(ps)) Problem(xp + ".params", "required");
        else if (!ps.is_array()) Problem(xp + ".params", "must be an array");
      });
  }

  // A content descriptor; its name when it has one.
  std::string Descriptor(dom::element v, const std::string& path) {
    dom::object o;
    if (v.get_object().get(o)) {
      Problem(path, "a content descriptor is an object");
      return "";
    }
    if (IsRef(o)) return "";
    Allowed(o, path, {"name", "summary", "description", "required", "schema", "deprecated"});
    dom::element e;
    std::string_view name;
    if (o.at_key("name").get(e)) Problem(At(path, "name"), "required");
    else if (e.get_string().get(name)) Problem(At(path, "name"), "must be a string");
    if (o.at_key("schema").get(e)) Problem(At(path, "schema"), "required");
    else if (!e.is_object() && !e.is_bool()) Problem(At(path, "schema"), "must be a schema (an object or a boolean)");
    if (!o.at_key("required").get(e) && !e.is_bool()) Problem(At(path, "required"), "must be a boolean");
    // Still empty when the member was missing or no string, which callers take as "no name to
    // compare".
    return std::string(name);
  }

  std::vector<std::string>* out_;
};

}  // namespace

// Lives as long as its Workspace, so that a file or schema several documents refer to is read and
// decoded once. Code that adds to depth or expanding takes it off again before looking at the
// result, so a failed decode leaves neither changed. The maps are changed without a lock, so calls
// must not run at the same time.
struct Workspace::Impl {
  struct File {
    // Becomes true only at the end of a successful Parse; root may be used only then.
    bool ok = false;
    // Tells a file that could not be read from one that was read and then failed.
    // Workspace::Decode chooses its message by it.
    bool read_failed = false;
    std::string error;
    // The parsed tree. The parser's own buffers (several bytes per
    // structural character) go as soon as parsing is done.
    std::unique_ptr<dom::document> doc;
    // Refers into doc and is usable only while doc lives.
    dom::element root;
    // The source text for values the tree cannot print as written
    // (Written): kept when the file came as text or needed stand-ins, else
    // read again from path when first needed, so that a file without such
    // values costs no second copy. The members and elements of the
    // containers looked into there are kept too.
    std::string path;
    std::optional<simdjson::padded_string> text;
    // Set before the second reading, so that a failed one is not tried again for each value.
    bool reread = false;
    bool negative_zero = false;  // "-0" occurs in the text (strings included)
    // Keyed by the address where the container starts in text, so the entries hold only while text
    // stays in place. They spare a new scan of a long list for each value looked up in it.
    std::unordered_map<const char*, std::vector<rawjson::Member>> members;
    std::unordered_map<const char*, std::vector<std::string_view>> elements;
  };

  std::string dir;
  // The Workspace's own set, or null when a text is decoded without a Workspace. Locate adds to
  // it.
  std::set<std::string>* referenced = nullptr;
  // A std::map does not move its entries, so a File* from Open stays valid while references open
  // further files.
  std::map<std::string, File, std::less<>> files;
  std::map<std::string, SchemaPtr, std::less<>> schemas;  // "file#pointer" -> decoded target
  std::set<std::string, std::less<>> expanding;           // "file#pointer" being decoded
  std::map<std::string, SchemaPtr, std::less<>> ref_nodes;  // "file#REF" -> its {"$ref"} node
  // Levels open at the moment, schemas and followed references counted together; Schema and Follow
  // compare it with kMaxNesting.
  int depth = 0;
  // Set by ExampleParam while the examples are read, cleared at the start of each document.
  bool bare_examples = false;

  // keep: the text stays with the tree (it cannot be read again).
  static void Parse(File* f, simdjson::padded_string text, bool keep) {
    // Tells the outcome through f: on failure ok stays false and error says why.
    dom::parser parser;
    if (auto err = parser.allocate(text.size(), kMaxJSONDepth); err) {
      f->error = simdjson::error_message(err);
      return;
    }
    // On the heap because root refers to the document by address: moving a File then moves only
    // the pointer and leaves the tree where root expects it.
    f->doc = std::make_unique<dom::document>();
    const std::string_view source(text.data(), text.size());
    f->negative_zero = source.find("-0") != std::string_view::npos;
    // The text is padded already: no copy.
    auto err = parser.parse_into_document(*f->doc, text.data(), text.size(), false).get(f->root);
    if (err == simdjson::NUMBER_ERROR) {
      // A number beyond a double's range is valid JSON: the tree gets a
      // stand-in, and the value is read from the source (Written).
      if (auto patched = WithStandIns(source)) {
        // Needed for this parse only, as the tree keeps its own strings. The text with the numbers
        // as written is the original one, which is why keep is set.
        const simdjson::padded_string copy(*patched);
        err = parser.parse_into_document(*f->doc, copy.data(), copy.size(), false).get(f->root);
        keep = true;
      }
    }
    if (err == simdjson::DEPTH_ERROR) {
      f->error = "exceeded max depth";
    } else if (err) {
      f->error = simdjson::error_message(err);
      // Where it went wrong, for people fixing the file.
      if (auto st = rawjson::Validate(source); !st) f->error += " (" + st.error().text() + ")";
    } else {
      f->ok = true;
      if (keep) f->text = std::move(text);
    }
  }

  // Reads and parses a file on first use. Does not return null: callers look at ok and error. The
  // entry is made before reading, so a file that failed is not tried again, and a text put in by
  // DecodeText is found here without going to the directory.
  File* Open(const std::string& name) {
    if (auto it = files.find(name); it != files.end()) return &it->second;
    File& f = files[name];
    // With an empty dir the name is used alone, relative to the current directory; a slash in
    // front would make it a name in the root directory.
    std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    if (auto st = InsideDirectory(path); !st) {
      f.read_failed = true;
      f.error = st.error().text();
      return &f;
    }
    auto text = ReadPadded(path);
    if (!text) {
      f.read_failed = true;
      f.error = text.error().text();
      return &f;
    }
    f.path = path;
    Parse(&f, std::move(*text), false);  // released here; the parsed tape keeps its own strings
    return &f;
  }

  // A file of the directory, or a symbolic link to one inside it: a link
  // leading out of the directory is refused (whoever may add a link there
  // must not make the console show any file it can read).
  Status InsideDirectory(const std::string& path) const {
    // lstat looks at the link itself, where stat would follow it. A plain file passes, and so does
    // a missing one, which ReadPadded then reports.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Ok();
    // Both paths are resolved before they are compared, so a directory that is itself reached
    // through a link still matches. The slash put after the directory keeps /data/specs-old from
    // counting as inside /data/specs; the root directory already ends in one.
    char* real_dir = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    char* real_file = ::realpath(path.c_str(), nullptr);
    // A link that leads nowhere fails when it is opened, as any missing file.
    bool inside = !real_file || (real_dir &&
                  std::string_view(real_file).starts_with(std::string(real_dir) + (std::string_view(real_dir) == "/" ? "" : "/")));
    std::free(real_dir);
    std::free(real_file);
    if (!inside) return Failf("open {}: a symbolic link leading out of the directory is not followed", path);
    return Ok();
  }

  // The whole file, in a buffer with the padding the parser reads past the
  // end; errors name the system call and the path.
  static Result<simdjson::padded_string> ReadPadded(const std::string& path) {
    // The size from fstat is a first guess: the buffer is made that large, so a file that does not
    // change is read straight into its final place. A short read is normal and simply goes round
    // the loop again.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailErrno("open " + path, errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return FailErrno("stat " + path, err);
    }
    std::string data;  // grows only for files whose size stat does not tell
    simdjson::padded_string buf(static_cast<size_t>(st.st_size));
    size_t have = 0;
    for (;;) {
      // The buffer is full, so one more byte is asked for to see whether the file goes on. A file
      // whose size is given as 0 comes here at once and is read through the string.
      if (have == buf.size()) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) break;
        // The file grew: fall back to reading the rest into a string.
        data.assign(buf.data(), have);
        data += c;
        char chunk[64 * 1024];
        for (;;) {
          ssize_t m = ::read(fd, chunk, sizeof chunk);
          if (m < 0 && errno == EINTR) continue;
          if (m < 0) {
            int err = errno;
            ::close(fd);
            return FailErrno("read " + path, err);
          }
          if (m == 0) break;
          data.append(chunk, static_cast<size_t>(m));
        }
        ::close(fd);
        return simdjson::padded_string(data);
      }
      ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return FailErrno("read " + path, err);
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    ::close(fd);
    // The file was shorter than its size said. The parser must see just the bytes read, so they
    // are copied into a buffer of their own length.
    if (have < buf.size()) return simdjson::padded_string(std::string_view(buf.data(), have));
    return buf;
  }

  // ---- values as written

  // The file a path leads into: its root names it, or it is the document.
  File* FileOf(const Path& p) {
    const Path* root = &p;
    while (root->parent) root = root->parent;
    auto it = files.find(root->file.empty() ? main_file : std::string(root->file));
    // Null also for a file that did not parse, so callers need not look at ok themselves.
    return it == files.end() || !it->second.ok ? nullptr : &it->second;
  }

  // The source text of the value at p, found by following p from the
  // file's root; nullopt when it cannot be followed.
  std::optional<std::string_view> SourceOf(const Path& p) {
    File* f = FileOf(p);
    if (!f) return std::nullopt;
    if (!f->text && !f->reread && !f->path.empty()) {
      // Read again, and looked into only if it is still valid JSON.
      f->reread = true;
      auto text = ReadPadded(f->path);
      if (text && rawjson::Validate(std::string_view(text->data(), text->size()))) f->text = std::move(*text);
    }
    if (!f->text) return std::nullopt;
    // A Path links from the value up to the root, but the text has to be entered from the root, so
    // the steps are collected here and taken in reverse below.
    std::vector<const Path*> steps;
    for (const Path* at = &p; at->parent; at = at->parent) steps.push_back(at);
    std::string_view v = rawjson::Trim(std::string_view(f->text->data(), f->text->size()));
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      const Path& step = **it;
      const auto kind = rawjson::KindOf(v);
      if (kind == rawjson::Kind::kObject && step.index < 0) {
        // The members are listed when the object is entered for the first time; later values of
        // the same object are looked up in the kept list.
        auto [at, fresh] = f->members.try_emplace(v.data());
        if (fresh) at->second = rawjson::Members(v);
        auto m = std::find_if(at->second.begin(), at->second.end(),
                              [&](const rawjson::Member& mm) { return mm.key == step.key; });
        if (m == at->second.end()) return std::nullopt;
        v = m->value;
      } else if (kind == rawjson::Kind::kArray) {
        int64_t index = step.index;
        // Steps made by At carry an index. Those of a TargetPath are text even for a list: a
        // reference to "/methods/2/params/0" gets here with the keys "2" and "0".
        if (index < 0) {
          auto n = ParseInt64(step.key);  // a pointer's segment
          if (!n) return std::nullopt;
          index = *n;
        }
        auto [at, fresh] = f->elements.try_emplace(v.data());
        if (fresh) at->second = rawjson::Elements(v);
        if (index < 0 || static_cast<size_t>(index) >= at->second.size()) return std::nullopt;
        v = at->second[static_cast<size_t>(index)];
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // A value as compact text with its numbers as the file writes them
  // (12345678901234567890123, 1.5e300, 1e400, -0): the tree prints its
  // doubles in a form of its own, so a value holding one comes from the
  // source.
  std::string Written(dom::element v, const Path& p) {
    // The printed form is tried first, so that most text costs no look at the source; it is also
    // the fallback when the source cannot be followed. A number written as 1.50 is a double, goes
    // to the source and stays 1.50.
    std::string printed = simdjson::to_string(v);
    File* f = FileOf(p);
    if (!NeedsSource(printed, f && f->negative_zero)) return printed;
    auto source = SourceOf(p);
    return source ? Compact(*source) : printed;
  }

  // Any JSON value as compact text.
  Status AnyValue(dom::element v, const Path& p, JSONText* out) {
    *out = Written(v, p);
    // A null is kept as the text null, so that "const": null differs from no const at all, whose
    // text is empty.
    return Ok();
  }

  Status AnyList(dom::element v, const Path& p, JSONText* out) {
    // Unlike in AnyValue, null leaves out as it was.
    if (v.is_null()) return Ok();
    if (!v.is_array()) return TypeError(v, p, "[]interface {}");
    return AnyValue(v, p, out);
  }

  // The "x-" members of an object (or the constraints of a schema),
  // gathered as one object's text; path is the object's.
  void AddExtension(std::string_view key, dom::element v, const Path& p, JSONText* out) {
    // out is either empty or a complete object, so its closing brace can be taken off and put
    // back: {"x-a":1} and then x-b with 2 gives {"x-a":1,"x-b":2}. A repeated key is appended
    // again and does not replace the first.
    std::string member;
    AppendJSONString(member, key);
    member += ":" + Written(v, p);
    if (out->empty()) {
      *out = "{" + member + "}";
    } else {
      out->pop_back();
      *out += "," + member + "}";
    }
  }

  // ---- references

  struct Target {
    std::string file;  // the file holding the target
    std::string key;   // "file#pointer"
    std::vector<std::string> segments;
    // Belongs to the tree of file, so that entry must stay in files while the target is in use.
    dom::element value;
  };

  // Finds what ref names, seen from a member of file; the text of the
  // problem when it cannot.
  std::expected<Target, std::string> Locate(const std::string& file, std::string_view ref) {
    // Splits ref at the first '#': "pet.json#/definitions/Pet" names the file pet.json and the
    // pointer /definitions/Pet. Without a file part the target is in the file the reference stands
    // in, which need not be the main document. Each failure gives a text that the callers store in
    // the Reference.
    auto hash = ref.find('#');
    std::string_view file_part = hash == std::string_view::npos ? ref : ref.substr(0, hash);
    std::string fragment = hash == std::string_view::npos ? "" : PercentDecoded(ref.substr(hash + 1));
    Target t;
    if (file_part.empty()) {
      t.file = file;
    } else {
      if (file_part.starts_with("./")) file_part.remove_prefix(2);
      // Only plain names of the same directory are followed: no other
      // directories, no URLs, nothing a document could use to read
      // elsewhere.
      if (file_part.empty() || file_part.find('/') != std::string_view::npos ||
          file_part.find(':') != std::string_view::npos || file_part == "." || file_part == ".." ||
          file_part.find('\\') != std::string_view::npos)
        return std::unexpected("only files of the document's own directory are followed");
      // Where no directory was given, references within the text still work and those to other
      // files end here.
      if (dir.empty()) return std::unexpected("no directory to look in");
      t.file = std::string(file_part);
      // Noted before the file is opened, so one that then fails counts as well. Workspace::Decode
      // keeps the trees of the files in this set.
      if (referenced) referenced->insert(t.file);
    }
    if (!fragment.empty() && fragment[0] != '/')
      return std::unexpected("not a JSON pointer: #" + fragment);
    File* f = Open(t.file);
    if (!f->ok) return std::unexpected(fmt::format("cannot read {}: {}", t.file, f->error));
    if (fragment.empty()) {
      t.value = f->root;
    } else if (f->root.at_pointer(fragment).get(t.value)) {
      return std::unexpected(fmt::format("nothing at #{} in {}", fragment, t.file));
    }
    // Built from the cleaned parts, so that different spellings of one target share a key:
    // "./pet.json#/%24defs/A" and "pet.json#/$defs/A" both give pet.json#/$defs/A. Without a
    // fragment the key is the file name and '#'.
    t.key = t.file + "#" + fragment;
    t.segments = PointerSegments(fragment);
    return t;
  }

  // The path of a located target, for error texts: built on the segments
  // the target owns.
  struct TargetPath {
    std::vector<Path> nodes;
    const Path& Get() const { return nodes.back(); }
  };
  // The nodes only view the strings of t, so t must outlive the result. Returning it keeps the
  // parent pointers good, as a moved vector hands over its buffer. The main document gets a root
  // without a file name, as in Document, so its places read alike however they were reached.
  static TargetPath PathOf(const Target& t, const std::string& main_file) {
    TargetPath tp;
    tp.nodes.reserve(t.segments.size() + 1);
    Path root;
    if (t.file != main_file) root.file = t.file;
    tp.nodes.push_back(root);
    for (const auto& s : t.segments) tp.nodes.push_back(tp.nodes.back().Child(s));
    // Child() pointed at the previous element of a vector that never
    // reallocates (reserved above).
    return tp;
  }

  // The name that a Path root without a file stands for. Document sets it before decoding starts.
  std::string main_file;

  // If v is a reference object: its text (else nullopt); fails when "$ref"
  // is not a string.
  Result<std::optional<std::string_view>> RefOf(dom::element v, const Path& p) {
    // There are three outcomes: an error, a result holding nothing, and a result holding the text.
    // Callers therefore test the result first and then what it holds. The text is a view into the
    // tree.
    dom::object o;
    if (v.get_object().get(o)) return std::optional<std::string_view>();
    dom::element r;
    if (o.at_key("$ref").get(r)) return std::optional<std::string_view>();
    std::string_view s;
    if (r.get_string().get(s)) return TypeError(r, p.Child("$ref"), "string");
    return std::optional<std::string_view>(s);
  }

  // Follows a reference to a record of kind T, decoding the target with
  // decode(element, path, file, out). Unfollowable references leave out
  // holding the text and the problem.
  template <typename T, typename F>
  Status Follow(std::string_view ref, const std::string& file, T* out, F decode) {
    // Set to resolved first and changed below if that fails. An unfollowable reference still
    // returns Ok, so that one bad link does not fail the document; an error comes back only from
    // decoding the target.
    out->Ref.Set(std::string(ref), RefState::kResolved);
    auto t = Locate(file, ref);
    if (!t) {
      out->Ref.SetState(RefState::kUnresolved, t.error());
      return Ok();
    }
    std::string key = "~" + t->key;  // records other than schemas: their own namespace
    // A key already in expanding means the target leads back to itself. Schemas have a cycle node
    // for that; other records do not, so the reference is marked unresolved with the reason.
    if (expanding.contains(key) || depth >= kMaxNesting) {
      out->Ref.SetState(RefState::kUnresolved,
                        depth >= kMaxNesting ? "references nested too deeply" : "refers to itself");
      return Ok();
    }
    expanding.insert(key);
    depth++;
    TargetPath tp = PathOf(*t, main_file);
    // Decoding writes into out, and a target that is a reference too would overwrite out->Ref, so
    // this one is set aside and put back afterwards.
    Reference keep = out->Ref;
    Status st = decode(t->value, tp.Get(), t->file, out);
    depth--;
    expanding.erase(key);
    if (!st) return st;
    // A target that is itself a reference keeps the outermost text.
    if (out->Ref.State() == RefState::kUnresolved) keep.SetState(RefState::kUnresolved, out->Ref.Problem());
    out->Ref = std::move(keep);
    return Ok();
  }

  // ---- schemas

  // A schema {"$ref": ref, ...}: kept apart from Schema so that the frame
  // of every nested level stays small (a schema chain recurses through
  // Schema once per level).
  [[gnu::noinline]] Result<SchemaPtr> RefSchema(dom::object o, std::string_view ref, const Path& p,
                                                const std::string& file) {
    auto s = std::make_shared<SchemaObject>();
    // Every {"$ref": X} of a file with nothing beside it stands for the
    // same thing: one shared node (documents repeat them by thousands).
    dom::element beside;
    const bool plain = o.at_key("description").get(beside) != simdjson::SUCCESS;
    std::string node_key;
    if (plain) {
      // The file is part of the key because "#/definitions/Id" can name a different schema in each
      // file.
      node_key = file + "#" + std::string(ref);
      if (auto it = ref_nodes.find(node_key); it != ref_nodes.end()) return it->second;
    }
    // Four outcomes follow: no target, one decoded earlier and now shared, one being decoded at
    // this moment, and a new one decoded here. If #/A has a property "next" that refers to #/A,
    // the outer reference decodes A, and the inner one finds it in expanding and becomes a cycle
    // node without a Target, so following targets comes to an end.
    s->Ref.Set(std::string(ref), RefState::kResolved);
    auto t = Locate(file, ref);
    if (!t) {
      s->Ref.SetState(RefState::kUnresolved, t.error());
    } else if (auto it = schemas.find(t->key); it != schemas.end()) {
      s->Target = it->second;
    } else if (expanding.contains(t->key)) {
      s->Ref.SetState(RefState::kCycle);
    } else {
      expanding.insert(t->key);
      depth++;
      TargetPath tp = PathOf(*t, main_file);
      auto target = Schema(t->value, tp.Get(), t->file);
      depth--;
      expanding.erase(t->key);
      if (!target) return target;
      // Added only when complete; until then the key is in expanding, which is how a reference
      // from inside the target is recognised.
      schemas.emplace(t->key, *target);
      s->Target = std::move(*target);
    }
    // Members beside "$ref" are ignored (draft 7), but a description
    // given there is what the author meant to show.
    if (!plain) {
      if (auto st = Text(beside, p.Child("description"), &s->Description); !st)
        return std::unexpected(st.error());
    } else if (s->Ref.State() != RefState::kCycle) {
      // A cycle node depends on what was being expanded: not shared.
      ref_nodes.emplace(std::move(node_key), s);
    }
    return SchemaPtr(std::move(s));
  }

  // The way into a schema from descriptors, lists and references alike. Null gives the shared
  // empty schema, a boolean a node with Boolean set, an object with "$ref" goes to RefSchema and
  // another object to SchemaMembers. A successful result is not a null pointer.
  Result<SchemaPtr> Schema(dom::element v, const Path& p, const std::string& file) {
    if (v.is_null()) return EmptySchema();
    if (v.is_bool()) {
      auto s = std::make_shared<SchemaObject>();
      s->Boolean = bool(v.get_bool().value_unsafe());
      return SchemaPtr(std::move(s));
    }
    dom::object o;
    if (v.get_object().get(o)) return TypeError(v, p, "SchemaObject or bool");
    // This fails the document, whereas Follow at the same limit only marks its reference
    // unresolved.
    if (depth >= kMaxNesting) return Fail("exceeded max depth");
    auto ref = RefOf(v, p);
    if (!ref) return std::unexpected(ref.error());
    if (*ref) return RefSchema(o, **ref, p, file);
    auto s = std::make_shared<SchemaObject>();

    depth++;
    Status st = SchemaMembers(o, p, file, s.get());
    depth--;
    if (!st) return std::unexpected(st.error());
    return SchemaPtr(std::move(s));
  }

  // Works like TextList: out changes only when the whole list has been decoded. A null element
  // becomes the shared empty schema, so the others keep their positions.
  Status SchemaList(dom::element v, const Path& p, const std::string& file, std::vector<SchemaPtr>* out) {
    if (v.is_null()) return Ok();
    dom::array a;
    if (v.get_array().get(a)) return TypeError(v, p, "[]SchemaObject");
    std::vector<SchemaPtr> list;
    size_t i = 0;
    for (dom::element e : a) {
      auto s = Schema(e, p.At(i++), file);
      if (!s) return std::unexpected(s.error());
      list.push_back(std::move(*s));
    }
    *out = std::move(list);
    return Ok();
  }

  // Null leaves out alone, while Schema would give the empty schema for it: "not": null means that
  // there is no such rule, not a rule about any value.
  Status OneSchema(dom::element v, const Path& p, const std::string& file, SchemaPtr* out) {
    if (v.is_null()) return Ok();
    auto s = Schema(v, p, file);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
    return Ok();
  }

  // Starts from nothing, so a second "type" member replaces the first and does not add to it.
  // Names outside kTypeNames are kept in OtherTypes, where Type() finds them.
  static void SetTypes(const std::vector<std::string>& names, SchemaObject* s) {
    s->TypeMask = 0;
    if (s->More) s->More->OtherTypes.clear();
    for (const auto& n : names) {
      bool known = false;
      for (const auto& [bit, name] : kTypeNames)
        if (n == name) {
          s->TypeMask |= bit;
          known = true;
        }
      if (!known) s->MoreDetails().OtherTypes.push_back(n);
    }
  }

  // The members of a schema object. Those holding schemas recurse through
  // Schema, so they are read here, in a small frame; the others are read by
  // SchemaValueMember, which no nesting passes through.
  Status SchemaMembers(dom::object o, const Path& path, const std::string& file, SchemaObject* s) {
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      const dom::element v = m.value;
      const Path p = path.Child(k);
      Status st = Ok();
      if (Is(k, "properties")) {
        if (v.is_null()) continue;
        dom::object props;
        if (v.get_object().get(props)) return TypeError(v, p, "map[string]SchemaObject");
        for (dom::key_value_pair prop : props) {
          auto ps = Schema(prop.value, p.Child(prop.key), file);
          if (!ps) return std::unexpected(ps.error());
          std::string name(prop.key);
          // A repeated name keeps its first position and takes the last schema, so Properties
          // holds each name once, in the order of the document.
          bool replaced = false;
          for (auto& [n, sch] : s->Properties)
            if (n == name) {
              sch = *ps;
              replaced = true;
            }
          if (!replaced) s->Properties.emplace_back(std::move(name), std::move(*ps));
        }
      } else if (Is(k, "items")) {
        // A list gives one schema for each position, another value one schema for the items in
        // general. Each form clears the other, so with a repeated "items" the two are not both
        // set.
        if (v.is_array()) {
          s->Items.reset();
          st = SchemaList(v, p, file, &s->MoreDetails().ItemsList);
        } else {
          if (s->More) s->More->ItemsList.clear();
          st = OneSchema(v, p, file, &s->Items);
        }
      } else if (Is(k, "additionalProperties")) {
        if (!v.is_null()) st = OneSchema(v, p, file, &s->MoreDetails().AdditionalProperties);
      } else if (Is(k, "additionalItems")) {
        if (!v.is_null()) st = OneSchema(v, p, file, &s->MoreDetails().AdditionalItems);
      } else if (Is(k, "not")) {
        if (!v.is_null()) st = OneSchema(v, p, file, &s->MoreDetails().Not);
      } else if (Is(k, "oneOf")) {
        if (!v.is_null()) st = SchemaList(v, p, file, &s->MoreDetails().OneOf);
      } else if (Is(k, "anyOf")) {
        if (!v.is_null()) st = SchemaList(v, p, file, &s->MoreDetails().AnyOf);
      } else if (Is(k, "allOf")) {
        if (!v.is_null()) st = SchemaList(v, p, file, &s->MoreDetails().AllOf);
      } else {
        st = SchemaValueMember(k, v, p, s);
      }
      if (!st) return st;
    }
    return Ok();
  }

  // A member of a schema object that holds no schema (unknown ones are
  // ignored).
  [[gnu::noinline]] Status SchemaValueMember(std::string_view k, dom::element v, const Path& p,
                                             SchemaObject* s) {
    if (Is(k, "type")) {
      std::vector<std::string> names;
      Status st = Ok();
      // Takes "string" as well as ["string", "null"]. A null leaves names empty, so SetTypes then
      // clears the types.
      if (v.is_array()) {
        st = TextList(v, p, &names);
      } else {
        std::string t;
        st = Text(v, p, &t);
        if (st && !v.is_null()) names = {std::move(t)};
        // Text would name a string as the only type wanted, so its error is replaced by one that
        // names both forms.
        if (!st) st = TypeError(v, p, "string or []string");
      }
      if (st) SetTypes(names, s);
      return st;
    }
    if (Is(k, "title")) return v.is_null() ? Ok() : Text(v, p, &s->MoreDetails().Title);
    if (Is(k, "description")) return Text(v, p, &s->Description);
    if (Is(k, "format")) return v.is_null() ? Ok() : Text(v, p, &s->MoreDetails().Format);
    // Draft 3 put "required": true on the property; later drafts list the
    // names on the object. Both are taken.
    if (Is(k, "required")) return v.is_bool() ? Ok() : TextList(v, p, &s->Required);
    if (Is(k, "enum")) return AnyList(v, p, &s->Enum);
    if (Is(k, "examples")) return v.is_null() ? Ok() : AnyList(v, p, &s->MoreDetails().Examples);
    // Null is not skipped for this member and the next, because it is a value they can really
    // have: "default": null must be kept.
    if (Is(k, "const")) return AnyValue(v, p, &s->MoreDetails().Const);
    if (Is(k, "default")) return AnyValue(v, p, &s->MoreDetails().Default);
    if (IsExtension(k)) AddExtension(k, v, p, &s->MoreDetails().Extensions);
    // These are stored and not interpreted: "minimum": 1 and "maxLength": 5 end up as the text
    // {"minimum":1,"maxLength":5}. The key must match exactly, unlike those compared with Is.
    for (std::string_view c : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf", "minLength",
                               "maxLength", "pattern", "minItems", "maxItems", "uniqueItems", "minProperties",
                               "maxProperties"})
      if (k == c) AddExtension(k, v, p, &s->MoreDetails().Constraints);
    return Ok();
  }

  // ---- OpenRPC records

  // Decodes v as a record of kind T: a reference object is followed, an
  // object is read by members(object, path, file, out), null leaves out
  // empty, anything else is a type error.
  template <typename T, typename F>
  Status Record(dom::element v, const Path& p, const std::string& file, std::string_view type, T* out,
                F members) {
    if (v.is_null()) return Ok();
    dom::object o;
    if (v.get_object().get(o)) return TypeError(v, p, type);
    auto ref = RefOf(v, p);
    if (!ref) return std::unexpected(ref.error());
    if (*ref) {
      // The target goes through Record again, so one that is itself a reference is followed in
      // turn, with tf as the file its own references start from. The checks in Follow end a chain
      // that does not end by itself. type is used only for error texts.
      return Follow(**ref, file, out, [&](dom::element tv, const Path& tp, const std::string& tf, T* o2) {
        return Record(tv, tp, tf, type, o2, members);
      });
    }
    return members(o, p, file, out);
  }

  // Each element goes through Record, so each may be a reference. A null element gives an empty
  // record and keeps its place; the first element that fails ends the decoding and leaves out
  // unchanged.
  template <typename T, typename F>
  Status List(dom::element v, const Path& p, const std::string& file, std::string_view type,
              std::vector<T>* out, F members) {
    if (v.is_null()) return Ok();
    dom::array a;
    if (v.get_array().get(a)) return TypeError(v, p, fmt::format("[]{}", type));
    std::vector<T> list;
    list.reserve(a.size());
    size_t i = 0;
    for (dom::element e : a) {
      T item;
      if (auto st = Record(e, p.At(i++), file, type, &item, members); !st) return st;
      list.push_back(std::move(item));
    }
    *out = std::move(list);
    return Ok();
  }

  // Shared by parameters and results. Unknown members are passed over without an error; for
  // descriptors written in place MetaCheck reports them.
  Status ContentDescriptorMembers(dom::object o, const Path& path, const std::string& file,
                                  ContentDescriptor* cd) {
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      const Path p = path.Child(k);
      Status st = Ok();
      if (Is(k, "name")) st = Text(m.value, p, &cd->Name);
      else if (Is(k, "summary")) st = Text(m.value, p, &cd->Summary);
      else if (Is(k, "description")) st = Text(m.value, p, &cd->Description);
      else if (Is(k, "required")) st = Bool(m.value, p, &cd->Required);
      else if (Is(k, "deprecated")) st = Bool(m.value, p, &cd->Deprecated);
      else if (Is(k, "schema")) {
        // A null gives the shared empty schema here, so only a descriptor without the member is
        // left with what cd->Schema held before.
        auto s = Schema(m.value, p, file);
        if (!s) return std::unexpected(s.error());
        cd->Schema = std::move(*s);
      } else if (IsExtension(k)) AddExtension(k, m.value, p, &cd->Extensions);
      if (!st) return st;
    }
    return Ok();
  }

  Status ExampleObjectMembers(dom::object o, const Path& path, const std::string&, ExampleObject* e) {
    ExampleObject::Notes notes;
    // Set as soon as one of the three note members occurs, so an example with just a name and a
    // value gets no Notes object.
    bool any_notes = false;
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      const Path p = path.Child(k);
      Status st = Ok();
      if (Is(k, "name")) st = Text(m.value, p, &e->Name);
      else if (Is(k, "summary")) st = Text(m.value, p, &notes.Summary), any_notes = true;
      else if (Is(k, "description")) st = Text(m.value, p, &notes.Description), any_notes = true;
      else if (Is(k, "value")) st = AnyValue(m.value, p, &e->Value);
      else if (Is(k, "externalValue")) st = Text(m.value, p, &notes.ExternalValue), any_notes = true;
      if (!st) return st;
    }
    if (any_notes) e->About = std::make_shared<const ExampleObject::Notes>(std::move(notes));
    return Ok();
  }

  // One entry of an example's "params": an example object, a reference to
  // one, or (in documents of by-position services) a bare value.
  Status ExampleParam(dom::element v, const Path& p, const std::string& file, ExampleObject* e) {
    if (v.is_object()) {
      dom::object o = v.get_object().value_unsafe();
      dom::element ignored;
      // One of these three members makes the object an example object. {"id": 7} has none of them
      // and is taken as the value of the parameter itself.
      bool example_like = !o.at_key("$ref").get(ignored) || !o.at_key("value").get(ignored) ||
                          !o.at_key("externalValue").get(ignored);
      if (example_like) {
        return Record(v, p, file, "ExampleObject", e,
                      [this](dom::object ob, const Path& pp, const std::string& f, ExampleObject* out) {
                        return ExampleObjectMembers(ob, pp, f, out);
                      });
      }
    }
    // The mark on the example and the flag for the document go together; the flag ends up in
    // BareExamples, which decides in ByPosition for methods that name no structure.
    e->Bare = true;
    bare_examples = true;
    return AnyValue(v, p, &e->Value);
  }

  Status ExampleMembers(dom::object o, const Path& path, const std::string& file, Example* e) {
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      const Path p = path.Child(k);
      Status st = Ok();
      if (Is(k, "name")) st = Text(m.value, p, &e->Name);
      else if (Is(k, "summary")) st = Text(m.value, p, &e->Summary);
      else if (Is(k, "description")) st = Text(m.value, p, &e->Description);
      else if (Is(k, "params")) {
        // Null leaves Params unset, while [] sets it to an empty list, so the two can be told
        // apart.
        if (m.value.is_null()) continue;
        dom::array a;
        if (m.value.get_array().get(a)) return TypeError(m.value, p, "[]ExampleObject");
        std::vector<ExampleObject> list;
        size_t i = 0;
        for (dom::element x : a) {
          ExampleObject eo;
          if (auto s2 = ExampleParam(x, p.At(i++), file, &eo); !s2) return s2;
          list.push_back(std::move(eo));
        }
        e->Params = std::move(list);
      } else if (Is(k, "result")) {
        if (m.value.is_null()) continue;
        // A bare result says nothing of how parameters are passed.
        bool bare_before = bare_examples;
        ExampleObject r;
        st = ExampleParam(m.value, p, file, &r);
        bare_examples = bare_before;
        e->Result = std::move(r);
      }
      if (!st) return st;
    }
    return Ok();
  }

  Status ErrorMembers(dom::object o, const Path& path, const std::string&, ErrorObject* e) {
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      const Path p = path.Child(k);
      Status st = Ok();
      if (Is(k, "code")) {
        const dom::element v = m.value;
        if (v.is_null()) continue;
        int64_t code;
        // A double is taken when it is whole and its size is below 2^63, about 9.22e18, so that
        // the cast is defined: -32000.0 gives -32000, while 1.5 is an error. A positive integer
        // too large for int64 passes neither test and is an error too.
        if (v.is_int64()) {
          code = v.get_int64().value_unsafe();
        } else if (v.is_double() && std::trunc(v.get_double().value_unsafe()) == v.get_double().value_unsafe() &&
                   std::fabs(v.get_double().value_unsafe()) < 9.2e18) {
          code = static_cast<int64_t>(v.get_double().value_unsafe());  // 3.0 is a whole number
        } else {
          return TypeError(v, p, "int64");
        }
        e->Code = code;
      } else if (Is(k, "message")) st = Text(m.value, p, &e->Message);
      else if (Is(k, "data")) st = AnyValue(m.value, p, &e->Data);
      if (!st) return st;
    }
    return Ok();
  }

  // Members other than these two are passed over without an error.
  Status TagMembers(dom::object o, const Path& path, const std::string&, Tag* t) {
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      const Path p = path.Child(k);
      Status st = Ok();
      if (Is(k, "name")) st = Text(m.value, p, &t->Name);
      else if (Is(k, "description")) st = Text(m.value, p, &t->Description);
      if (!st) return st;
    }
    return Ok();
  }

  // A missing url is no error here and leaves the field as it was; for servers written in place
  // MetaCheck reports it.
  Status ServerMembers(dom::object o, const Path& path, const std::string&, Server* s) {
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      const Path p = path.Child(k);
      Status st = Ok();
      if (Is(k, "name")) st = Text(m.value, p, &s->Name);
      else if (Is(k, "url")) st = Text(m.value, p, &s->URL);
      else if (Is(k, "summary")) st = Text(m.value, p, &s->Summary);
      else if (Is(k, "description")) st = Text(m.value, p, &s->Description);
      if (!st) return st;
    }
    return Ok();
  }

  // Read directly and not through Record, so a "$ref" in it is not followed. An empty object still
  // sets out, which sets it apart from null or no member.
  Status ExternalDocsOf(dom::element v, const Path& path, std::optional<ExternalDocs>* out) {
    if (v.is_null()) return Ok();
    dom::object o;
    if (v.get_object().get(o)) return TypeError(v, path, "ExternalDocumentationObject");
    ExternalDocs d;
    for (dom::key_value_pair m : o) {
      const Path p = path.Child(m.key);
      Status st = Ok();
      if (Is(m.key, "description")) st = Text(m.value, p, &d.Description);
      else if (Is(m.key, "url")) st = Text(m.value, p, &d.URL);
      if (!st) return st;
    }
    *out = std::move(d);
    return Ok();
  }

  // Each list passes a type name for error texts and a lambda that reads one element; List and
  // Record do the rest, references included. When the method itself was reached through a
  // reference, file is the file it stands in, so references inside it are looked up from there.
  Status MethodMembers(dom::object o, const Path& path, const std::string& file, Method* mt) {
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      const dom::element v = m.value;
      const Path p = path.Child(k);
      Status st = Ok();
      if (Is(k, "name")) st = Text(v, p, &mt->Name);
      else if (Is(k, "summary")) st = Text(v, p, &mt->Summary);
      else if (Is(k, "description")) st = Text(v, p, &mt->Description);
      else if (Is(k, "paramStructure")) st = Text(v, p, &mt->ParamStructure);
      else if (Is(k, "deprecated")) st = Bool(v, p, &mt->Deprecated);
      else if (Is(k, "params"))
        st = List(v, p, file, "ContentDescriptor", &mt->Params,
                  [this](dom::object ob, const Path& pp, const std::string& f, ContentDescriptor* out) {
                    return ContentDescriptorMembers(ob, pp, f, out);
                  });
      else if (Is(k, "result")) {
        // Null leaves Result unset, so a method without a result differs from one whose result
        // descriptor is empty.
        if (v.is_null()) continue;
        ContentDescriptor r;
        st = Record(v, p, file, "ContentDescriptor", &r,
                    [this](dom::object ob, const Path& pp, const std::string& f, ContentDescriptor* out) {
                      return ContentDescriptorMembers(ob, pp, f, out);
                    });
        mt->Result = std::move(r);
      } else if (Is(k, "errors"))
        st = List(v, p, file, "ErrorObject", &mt->Errors,
                  [this](dom::object ob, const Path& pp, const std::string& f, ErrorObject* out) {
                    return ErrorMembers(ob, pp, f, out);
                  });
      else if (Is(k, "examples"))
        st = List(v, p, file, "ExamplePairingObject", &mt->Examples,
                  [this](dom::object ob, const Path& pp, const std::string& f, Example* out) {
                    return ExampleMembers(ob, pp, f, out);
                  });
      else if (Is(k, "tags"))
        st = List(v, p, file, "TagObject", &mt->Tags,
                  [this](dom::object ob, const Path& pp, const std::string& f, Tag* out) {
                    return TagMembers(ob, pp, f, out);
                  });
      else if (Is(k, "servers"))
        st = List(v, p, file, "ServerObject", &mt->Servers,
                  [this](dom::object ob, const Path& pp, const std::string& f, Server* out) {
                    return ServerMembers(ob, pp, f, out);
                  });
      else if (Is(k, "externalDocs")) st = ExternalDocsOf(v, p, &mt->ExternalDocsLink);
      else if (IsExtension(k)) AddExtension(k, v, p, &mt->Extensions);
      if (!st) return st;
    }
    return Ok();
  }

  Status InfoMembers(dom::element v, const Path& path, InfoObject* info) {
    if (v.is_null()) return Ok();
    dom::object o;
    if (v.get_object().get(o)) return TypeError(v, path, "InfoObject");
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      const Path p = path.Child(k);
      Status st = Ok();
      if (Is(k, "version")) st = Text(m.value, p, &info->Version);
      else if (Is(k, "title")) st = Text(m.value, p, &info->Title);
      else if (Is(k, "description")) st = Text(m.value, p, &info->Description);
      else if (Is(k, "termsOfService")) st = Text(m.value, p, &info->TermsOfService);
      else if (Is(k, "license") || Is(k, "contact")) {
        if (m.value.is_null()) continue;
        dom::object lo;
        bool license = Is(k, "license");
        if (m.value.get_object().get(lo)) return TypeError(m.value, p, license ? "LicenseObject" : "ContactObject");
        // Made only when not there yet, so a repeated member adds to the first one and does not
        // start over. An empty object gives a record that is present with no text set.
        if (license && !info->License) info->License.emplace();
        if (!license && !info->Contact) info->Contact.emplace();
        for (dom::key_value_pair lm : lo) {
          const Path lp = p.Child(lm.key);
          Status s2 = Ok();
          if (license && Is(lm.key, "name")) s2 = Text(lm.value, lp, &info->License->Name);
          else if (license && Is(lm.key, "url")) s2 = Text(lm.value, lp, &info->License->URL);
          else if (!license && Is(lm.key, "name")) s2 = Text(lm.value, lp, &info->Contact->Name);
          else if (!license && Is(lm.key, "email")) s2 = Text(lm.value, lp, &info->Contact->Email);
          else if (!license && Is(lm.key, "url")) s2 = Text(lm.value, lp, &info->Contact->URL);
          if (!s2) return s2;
        }
      } else if (IsExtension(k)) AddExtension(k, m.value, p, &info->Extensions);
      if (!st) return st;
    }
    return Ok();
  }

  Result<OpenRPCSpec> Document(const std::string& file) {
    File* f = Open(file);
    if (!f->ok) return Fail(f->error);
    // Both must be set before the walk: FileOf takes main_file for paths without a file name, and
    // bare_examples may still be true from the previous document.
    main_file = file;
    bare_examples = false;
    const Path root;
    OpenRPCSpec spec;
    // A file holding just null decodes to an empty spec, and MetaCheck is not run on it.
    if (f->root.is_null()) return spec;
    dom::object o;
    if (f->root.get_object().get(o)) return TypeError(f->root, root, "OpenRPCSpec");
    for (dom::key_value_pair m : o) {
      std::string_view k = m.key;
      const dom::element v = m.value;
      const Path p = root.Child(k);
      Status st = Ok();
      if (Is(k, "openrpc")) st = Text(v, p, &spec.OpenRPC);
      else if (Is(k, "info")) st = InfoMembers(v, p, &spec.Info);
      else if (Is(k, "servers"))
        st = List(v, p, file, "ServerObject", &spec.Servers,
                  [this](dom::object ob, const Path& pp, const std::string& ff, Server* out) {
                    return ServerMembers(ob, pp, ff, out);
                  });
      else if (Is(k, "methods"))
        st = List(v, p, file, "MethodObject", &spec.Methods,
                  [this](dom::object ob, const Path& pp, const std::string& ff, Method* out) {
                    return MethodMembers(ob, pp, ff, out);
                  });
      else if (Is(k, "tags"))
        st = List(v, p, file, "TagObject", &spec.Tags,
                  [this](dom::object ob, const Path& pp, const std::string& ff, Tag* out) {
                    return TagMembers(ob, pp, ff, out);
                  });
      else if (Is(k, "externalDocs")) st = ExternalDocsOf(v, p, &spec.ExternalDocsLink);
      else if (IsExtension(k)) AddExtension(k, v, p, &spec.Extensions);
      if (!st) return std::unexpected(st.error());
    }
    // Copied only after the walk, as an example in the last method can still set it.
    spec.BareExamples = bare_examples;
    // Runs on the tree because the records no longer show which members were missing or unknown.
    // What it finds is listed in Problems and does not fail the decoding.
    MetaCheck(&spec.Problems).Document(f->root);
    return spec;
  }
};

// Impl gets a bare pointer to a member of this object, so it holds only while the Workspace stays
// at its address.
Workspace::Workspace(std::string dir) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  impl_->referenced = &referenced_;
}

// Defined here, after Impl, because the unique_ptr needs the complete type to delete it.
Workspace::~Workspace() = default;

Result<OpenRPCSpec> Workspace::Decode(const std::string& file) {
  auto spec = impl_->Document(file);
  if (!spec) {
    // The entry is still there, as Open keeps one for a file that failed too. A type error found
    // while decoding also gets the JSON text, since read_failed is false for it.
    const Impl::File& f = impl_->files[file];
    spec = Wrap(f.read_failed ? "failed to read file" : "failed to parse JSON", spec.error());
  }
  // A file nothing refers to is not needed again: its parsed form goes.
  if (!referenced_.contains(file)) impl_->files.erase(file);
  return spec;
}

Result<OpenRPCSpec> Workspace::DecodeText(const std::string& file, std::string_view text) {
  Impl::File& f = impl_->files[file];
  // Reset first, so that no error and no member list of an earlier text remains. The new text is
  // kept with its tree, as there is no path to read it from again, and Decode then finds this
  // entry through Open.
  f = Impl::File();
  Impl::Parse(&f, simdjson::padded_string(text), true);
  return Decode(file);
}

// One of the two members is enough, and its value is not looked at, so the decoding can still
// fail. The parsed file stays in files, and a Decode that follows does not read it again.
bool Workspace::LooksLikeDocument(const std::string& file) {
  Impl::File* f = impl_->Open(file);
  if (!f->ok) return false;
  dom::object o;
  if (f->root.get_object().get(o)) return false;
  for (dom::key_value_pair m : o)
    if (Is(m.key, "openrpc") || Is(m.key, "methods")) return true;
  return false;
}

Result<OpenRPCSpec> DecodeOpenRPCSpec(std::string_view text) {
  // An Impl of its own, with no directory and no set to note names in: references within the text
  // are followed, those to other files come back unresolved. It goes at the end of the call, and
  // the spec with its shared schemas remains.
  Workspace::Impl impl;
  Workspace::Impl::File& f = impl.files[""];
  Workspace::Impl::Parse(&f, simdjson::padded_string(text), true);
  return impl.Document("");
}

}  // namespace vorn::openrpc::models

namespace vorn::openrpc::models {

namespace {

class RefWalk {
 public:
  // Lines go to out, which belongs to the caller, in the form "methods[0].params[1].schema:
  // #/components/x: problem".
  explicit RefWalk(std::vector<std::string>* out) : out_(out) {}

  // Cycle nodes are not listed: a schema that refers to itself is valid, and its reference did
  // lead somewhere.
  void Ref(const Reference& r, const std::string& path) {
    if (r.State() == RefState::kUnresolved) out_->push_back(fmt::format("{}: {}: {}", path, r.Ref(), r.Problem()));
  }
  void Schema(const SchemaPtr& s, const std::string& path) {
    // References to one target share its schema, so it can be met many times. It is visited once,
    // which keeps the walk short, and a bad reference inside it is listed only at the place where
    // it was met first.
    if (!s || !seen_.insert(s.get()).second) return;
    Ref(s->Ref, path);
    // The target goes on under the path of the reference, so a place inside it reads as if it were
    // written there.
    if (s->Target) Schema(s->Target, path);
    for (const auto& [name, p] : s->Properties) Schema(p, path + ".properties." + name);
    Schema(s->Items, path + ".items");
    for (size_t i = 0; i < s->ItemsList().size(); i++) Schema(s->ItemsList()[i], fmt::format("{}.items[{}]", path, i));
    Schema(s->AdditionalItems(), path + ".additionalItems");
    Schema(s->AdditionalProperties(), path + ".additionalProperties");
    Each(s->OneOf(), path + ".oneOf");
    Each(s->AnyOf(), path + ".anyOf");
    Each(s->AllOf(), path + ".allOf");
    Schema(s->Not(), path + ".not");
  }
  void Each(const std::vector<SchemaPtr>& list, const std::string& path) {
    for (size_t i = 0; i < list.size(); i++) Schema(list[i], fmt::format("{}[{}]", path, i));
  }
  void Descriptor(const ContentDescriptor& d, const std::string& path) {
    Ref(d.Ref, path);
    Schema(d.Schema, path + ".schema");
  }

 private:
  std::vector<std::string>* out_;
  // Addresses only; the spec being walked keeps the schemas alive, so an address is not used again
  // for another schema during the walk.
  std::set<const SchemaObject*> seen_;
};

}  // namespace

// Reads the finished records and opens no file. One RefWalk serves the whole spec, so its memory
// of visited schemas spans the methods: a broken schema shared by two of them is listed under the
// earlier one.
std::vector<std::string> UnresolvedReferences(const OpenRPCSpec& spec) {
  std::vector<std::string> out;
  RefWalk w(&out);
  for (size_t i = 0; i < spec.Servers.size(); i++) w.Ref(spec.Servers[i].Ref, fmt::format("servers[{}]", i));
  for (size_t i = 0; i < spec.Methods.size(); i++) {
    const Method& m = spec.Methods[i];
    const std::string p = fmt::format("methods[{}]", i);
    w.Ref(m.Ref, p);
    for (size_t k = 0; k < m.Tags.size(); k++) w.Ref(m.Tags[k].Ref, fmt::format("{}.tags[{}]", p, k));
    for (size_t k = 0; k < m.Params.size(); k++) w.Descriptor(m.Params[k], fmt::format("{}.params[{}]", p, k));
    if (m.Result) w.Descriptor(*m.Result, p + ".result");
    for (size_t k = 0; k < m.Errors.size(); k++) w.Ref(m.Errors[k].Ref, fmt::format("{}.errors[{}]", p, k));
    for (size_t k = 0; k < m.Examples.size(); k++) {
      const Example& e = m.Examples[k];
      const std::string ep = fmt::format("{}.examples[{}]", p, k);
      w.Ref(e.Ref, ep);
      if (e.Params)
        for (size_t j = 0; j < e.Params->size(); j++) w.Ref((*e.Params)[j].Ref, fmt::format("{}.params[{}]", ep, j));
      if (e.Result) w.Ref(e.Result->Ref, ep + ".result");
    }
    for (size_t k = 0; k < m.Servers.size(); k++) w.Ref(m.Servers[k].Ref, fmt::format("{}.servers[{}]", p, k));
  }
  return out;
}

}  // namespace vorn::openrpc::models
