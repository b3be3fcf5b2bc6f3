/*
 * Renders a parsed schema in two forms: a one-line description of its type and a sample value as
 * JSON text. TypeText, OneType and Join call each other to build the description, which spends
 * depth only on following a reference or entering an object property. ExampleText calls itself and
 * spends depth at every nested schema, and ExampleValue turns its text into a Json. References
 * marked as cycles end both recursions, so a schema that contains itself still gives finite text.
 */
#include "pkg/openrpc/models/describe.h"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "pkg/common/json.h"
#include "pkg/common/rawjson.h"

namespace vorn::openrpc::models {

namespace {

std::string Join(const std::vector<SchemaPtr>& list, std::string_view sep, int depth) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += sep;
    out += TypeText(*s, depth);
  }
  return out;
}

// The values of a JSON list text, as written (compact already) and joined
// by ", ".
std::string Values(const JSONText& list) {
  std::string out;
  // Text that is not valid JSON, or not an array, yields an empty string instead of an error.
  if (!rawjson::Validate(list) || rawjson::KindOf(rawjson::Trim(list)) != rawjson::Kind::kArray) return out;
  for (std::string_view e : rawjson::Elements(list)) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

// Describes one type name; list items and additional properties keep the caller's depth, since
// only named properties use it up.
std::string OneType(const SchemaObject& s, const std::string& type, int depth) {
  if (type == "array") {
    if (s.Items) return "array of " + TypeText(*s.Items, depth);
    if (!s.ItemsList().empty()) return "array [" + Join(s.ItemsList(), ", ", depth) + "]";
    return "array";
  }
  if (type == "object") {
    // With no properties, or no depth left to list them, the object is described by its additional
    // properties. A plain true or false there names no type, so it reads as just "object".
    if (s.Properties.empty() || depth <= 0) {
      if (s.AdditionalProperties() && !s.AdditionalProperties()->Boolean)
        return "object of " + TypeText(*s.AdditionalProperties(), depth);
      return "object";
    }
    std::string out = "object {";
    bool first = true;
    for (const auto& [name, prop] : s.Properties) {
      if (!first) out += ", ";
      first = false;
      // Optional members get a "?": a required string name and an optional integer age read
      // "object {name: string, age?: integer}".
      bool required = std::find(s.Required.begin(), s.Required.end(), name) != s.Required.end();
      out += name + (required ? "" : "?") + ": " + TypeText(*prop, depth - 1);
    }
    return out + "}";
  }
  if (!s.Format().empty()) return type + " (" + s.Format() + ")";
  return type;
}

}  // namespace

// The first match wins for a boolean schema, a reference, a const and an enum; past those, the
// types and the combinators are gathered into one text.
std::string TypeText(const SchemaObject& s, int depth) {
  if (s.Boolean) return *s.Boolean ? "any" : "nothing";
  switch (s.Ref.State()) {
    case RefState::kCycle:
      return s.Ref.Name() + " (recursive)";
    case RefState::kUnresolved:
      return "unresolved " + s.Ref.Ref();
    case RefState::kResolved: {
      if (!s.Target) return s.Ref.Name();
      // A chain of references that only name each other reads as its
      // first name and what it ends in ("Loop (recursive)").
      const SchemaObject* t = s.Target.get();
      while (t->Ref.State() == RefState::kResolved && t->Target) t = t->Target.get();
      // Tested before depth, so a recursive reference is marked as such even when no depth is
      // left.
      if (t->Ref.State() == RefState::kCycle) return s.Ref.Name() + " (recursive)";
      if (depth <= 0) return s.Ref.Name();
      // Expands the direct target, not the end of the chain, so names in between show: A to B to
      // string reads "A (B (string))" at depth 2 and "A (B)" at depth 1.
      return s.Ref.Name() + " (" + TypeText(*s.Target, depth - 1) + ")";
    }
    case RefState::kNone:
      break;
  }
  if (!s.Const().empty()) return "const " + s.Const();
  if (!s.Enum.empty()) return "one of " + Values(s.Enum);
  std::vector<std::string> types = s.Type();
  // A schema without a type is still described by its shape: properties imply an object, items an
  // array.
  if (types.empty()) {
    if (!s.Properties.empty() || s.AdditionalProperties()) types = {"object"};
    else if (s.Items || !s.ItemsList().empty()) types = {"array"};
  }
  std::string out;
  for (const auto& t : types) {
    if (!out.empty()) out += " | ";
    out += OneType(s, t, depth);
  }
  // Combinators follow the type after a comma, as in "object, one of (A | B)", or stand alone when
  // there is no type.
  auto add = [&](std::string part) {
    out = out.empty() ? std::move(part) : out + ", " + part;
  };
  if (!s.OneOf().empty()) add("one of (" + Join(s.OneOf(), " | ", depth) + ")");
  if (!s.AnyOf().empty()) add("any of (" + Join(s.AnyOf(), " | ", depth) + ")");
  if (!s.AllOf().empty()) add("all of (" + Join(s.AllOf(), " & ", depth) + ")");
  if (s.Not()) add("not " + TypeText(*s.Not(), depth));
  // The title is a last resort, used only when nothing above described the schema.
  if (out.empty()) return s.Title().empty() ? "any" : s.Title();
  return out;
}

namespace {

// The first element of a JSON list text, if it has one.
std::optional<std::string_view> FirstElement(const JSONText& list) {
  // Invalid text, a non-array and an empty list all give nullopt, which lets ExampleText go on to
  // its next source.
  if (!rawjson::Validate(list) || rawjson::KindOf(rawjson::Trim(list)) != rawjson::Kind::kArray) return std::nullopt;
  auto elements = rawjson::Elements(list);
  if (elements.empty()) return std::nullopt;
  return elements.front();
}

}  // namespace

std::string ExampleText(const SchemaObject& schema, int depth) {
  const SchemaObject& s = schema.Resolved();
  // This comes before the document's own values are looked at, so at depth 0 even a schema with a
  // default gives null.
  if (s.Ref.IsRef() || depth <= 0 || s.Boolean) return "null";  // a cycle or unresolved
  // Values the document gives are its own text: numbers as written.
  if (!s.Examples().empty())
    if (auto first = FirstElement(s.Examples())) return std::string(*first);
  if (!s.Default().empty()) return s.Default();
  if (!s.Const().empty()) return s.Const();
  if (!s.Enum.empty())
    if (auto first = FirstElement(s.Enum)) return std::string(*first);
  std::string type;
  const std::vector<std::string> types = s.Type();
  // Takes the first type other than null, so ["null", "integer"] gives 0.
  for (const auto& t : types)
    if (t != "null") {
      type = t;
      break;
    }
  // A type list holding only "null" must not be guessed from shape; it falls through to the final
  // null.
  if (type.empty() && types.empty()) {
    if (!s.Properties.empty()) type = "object";
    else if (s.Items || !s.ItemsList().empty()) type = "array";
    else if (!s.OneOf().empty()) return ExampleText(*s.OneOf().front(), depth - 1);
    else if (!s.AnyOf().empty()) return ExampleText(*s.AnyOf().front(), depth - 1);
    else if (!s.AllOf().empty()) {
      // The parts' objects merged, a later member replacing an earlier
      // one in its place; the first part that is not an object otherwise.
      std::vector<std::pair<std::string, std::string>> members;
      std::optional<std::string> other;
      for (const auto& part : s.AllOf()) {
        std::string v = ExampleText(*part, depth - 1);
        if (rawjson::KindOf(v) == rawjson::Kind::kObject) {
          for (auto& m : rawjson::Members(v)) {
            // Replacing in place keeps the first position: {"a":1,"b":2} merged with {"a":3} gives
            // {"a":3,"b":2}.
            auto at = std::find_if(members.begin(), members.end(), [&](const auto& kv) { return kv.first == m.key; });
            if (at != members.end()) at->second = std::string(m.value);
            else members.emplace_back(m.key, std::string(m.value));
          }
        } else if (!other && members.empty() && v != "null") {
          // Kept only as a fallback: once any part supplies a member, the merged object is
          // returned instead.
          other = std::move(v);
        }
      }
      if (members.empty()) return other.value_or("null");
      std::string out = "{";
      for (const auto& [k, v] : members) {
        if (out.size() > 1) out += ",";
        // Keys need quoting and escaping here; values are already JSON text and go in unchanged.
        AppendJSONString(out, k);
        out += ":" + v;
      }
      return out + "}";
    }
  }
  // The quotes belong to the result, which has to be valid JSON text.
  if (type == "string") return R"("example")";
  if (type == "number" || type == "integer") return "0";
  if (type == "boolean") return "false";
  // A part that leads back into a schema being expanded (or nowhere) is
  // left out rather than shown as null: an empty list, a missing member.
  auto endless = [](const SchemaObject& part) { return part.Resolved().Ref.IsRef(); };
  if (type == "array") {
    std::string out = "[";
    auto add = [&](const SchemaObject& item) {
      if (endless(item)) return;
      if (out.size() > 1) out += ",";
      // Items cost a level: an array of strings gives [null] at depth 1 and ["example"] at depth
      // 2.
      out += ExampleText(item, depth - 1);
    };
    if (s.Items) add(*s.Items);
    for (const auto& item : s.ItemsList()) add(*item);
    return out + "]";
  }
  if (type == "object") {
    std::string out = "{";
    for (const auto& [name, prop] : s.Properties) {
      // Skipping before the comma is written keeps the separators right when a member is left out.
      if (endless(*prop)) continue;
      if (out.size() > 1) out += ",";
      AppendJSONString(out, name);
      out += ":" + ExampleText(*prop, depth - 1);
    }
    return out + "}";
  }
  return "null";
}

Json ExampleValue(const SchemaObject& schema, int depth) { return JSONValue(ExampleText(schema, depth)); }

}  // namespace vorn::openrpc::models
