#include "pkg/openrpc/models/describe.h"

#include <algorithm>

#include <fmt/core.h>

#include "pkg/common/json.h"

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

// The values of a JSON list text, written compactly and joined by ", ".
std::string Values(const JSONText& list) {
  // Read as written (integers stay integers), not as doubles.
  auto parsed = ParseJSON(list);
  std::string out;
  if (!parsed || !parsed->is_array()) return out;
  const OrderedJson& v = *parsed;
  for (const auto& e : v) {
    if (!out.empty()) out += ", ";
    // Shown to people as written: no \u003c escapes (the page escapes HTML).
    out += e.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
  return out;
}

std::string OneType(const SchemaObject& s, const std::string& type, int depth) {
  if (type == "array") {
    if (s.Items) return "array of " + TypeText(*s.Items, depth);
    if (!s.ItemsList().empty()) return "array [" + Join(s.ItemsList(), ", ", depth) + "]";
    return "array";
  }
  if (type == "object") {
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
      bool required = std::find(s.Required.begin(), s.Required.end(), name) != s.Required.end();
      out += name + (required ? "" : "?") + ": " + TypeText(*prop, depth - 1);
    }
    return out + "}";
  }
  if (!s.Format().empty()) return type + " (" + s.Format() + ")";
  return type;
}

}  // namespace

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
      if (t->Ref.State() == RefState::kCycle) return s.Ref.Name() + " (recursive)";
      if (depth <= 0) return s.Ref.Name();
      return s.Ref.Name() + " (" + TypeText(*s.Target, depth - 1) + ")";
    }
    case RefState::kNone:
      break;
  }
  if (!s.Const().empty()) return "const " + s.Const();
  if (!s.Enum.empty()) return "one of " + Values(s.Enum);
  std::vector<std::string> types = s.Type();
  if (types.empty()) {
    if (!s.Properties.empty() || s.AdditionalProperties()) types = {"object"};
    else if (s.Items || !s.ItemsList().empty()) types = {"array"};
  }
  std::string out;
  for (const auto& t : types) {
    if (!out.empty()) out += " | ";
    out += OneType(s, t, depth);
  }
  auto add = [&](std::string part) {
    out = out.empty() ? std::move(part) : out + ", " + part;
  };
  if (!s.OneOf().empty()) add("one of (" + Join(s.OneOf(), " | ", depth) + ")");
  if (!s.AnyOf().empty()) add("any of (" + Join(s.AnyOf(), " | ", depth) + ")");
  if (!s.AllOf().empty()) add("all of (" + Join(s.AllOf(), " & ", depth) + ")");
  if (s.Not()) add("not " + TypeText(*s.Not(), depth));
  if (out.empty()) return s.Title().empty() ? "any" : s.Title();
  return out;
}

Json ExampleValue(const SchemaObject& schema, int depth) {
  const SchemaObject& s = schema.Resolved();
  if (s.Ref.IsRef() || depth <= 0 || s.Boolean) return nullptr;  // a cycle or unresolved
  if (!s.Examples().empty()) {
    Json v = JSONValue(s.Examples());
    if (v.is_array() && !v.empty()) return v[0];
  }
  if (!s.Default().empty()) return JSONValue(s.Default());
  if (!s.Const().empty()) return JSONValue(s.Const());
  if (!s.Enum.empty()) {
    Json v = JSONValue(s.Enum);
    if (v.is_array() && !v.empty()) return v[0];
  }
  std::string type;
  const std::vector<std::string> types = s.Type();
  for (const auto& t : types)
    if (t != "null") {
      type = t;
      break;
    }
  if (type.empty() && types.empty()) {
    if (!s.Properties.empty()) type = "object";
    else if (s.Items || !s.ItemsList().empty()) type = "array";
    else if (!s.OneOf().empty()) return ExampleValue(*s.OneOf().front(), depth - 1);
    else if (!s.AnyOf().empty()) return ExampleValue(*s.AnyOf().front(), depth - 1);
    else if (!s.AllOf().empty()) {
      Json merged = nullptr;
      for (const auto& part : s.AllOf()) {
        Json v = ExampleValue(*part, depth - 1);
        if (v.is_object() && (merged.is_object() || merged.is_null())) merged.update(v);
        else if (merged.is_null()) merged = std::move(v);
      }
      return merged;
    }
  }
  if (type == "string") return "example";
  if (type == "number" || type == "integer") return 0.0;
  if (type == "boolean") return false;
  // A part that leads back into a schema being expanded (or nowhere) is
  // left out rather than shown as null: an empty list, a missing member.
  auto endless = [](const SchemaObject& part) { return part.Resolved().Ref.IsRef(); };
  if (type == "array") {
    Json list = Json::array();
    if (s.Items && !endless(*s.Items)) list.push_back(ExampleValue(*s.Items, depth - 1));
    for (const auto& item : s.ItemsList())
      if (!endless(*item)) list.push_back(ExampleValue(*item, depth - 1));
    return list;
  }
  if (type == "object") {
    Json obj = Json::object();
    for (const auto& [name, prop] : s.Properties)
      if (!endless(*prop)) obj[name] = ExampleValue(*prop, depth - 1);
    return obj;
  }
  return nullptr;
}

}  // namespace vorn::openrpc::models
