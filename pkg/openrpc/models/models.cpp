#include "pkg/openrpc/models/models.h"

#include <cmath>

#include <fmt/core.h>

namespace vorn::openrpc::models {

namespace {

// ---- reading ---------------------------------------------------------------

// Where a member sits in the document ("methods.params.schema.type"), as a
// chain of keys on the stack: the text is only built for an error.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;

  Path Child(std::string_view k) const { return Path{this, k}; }
  std::string Text() const {
    if (!parent) return std::string(key);
    std::string up = parent->Text();
    return up.empty() ? std::string(key) : up + "." + std::string(key);
  }
};

std::unexpected<Error> TypeError(const OrderedJson& v, const Path& path, std::string_view want) {
  std::string shown = v.is_number() ? "number " + EncodeJSON(v) : JSONTypeName(v);
  std::string where = path.Text();
  if (where.empty()) return Failf("cannot unmarshal {} into value of type {}", shown, want);
  return Failf("cannot unmarshal {} into field {} of type {}", shown, where, want);
}

// A record member must be an object; null decodes nothing.
Status ExpectObject(const OrderedJson& v, const Path& path, std::string_view type) {
  if (v.is_object() || v.is_null()) return Ok();
  return TypeError(v, path, type);
}

// A field reader of pkg/common (DecodeString, ...) run with the member's
// path, which is spelled out only when the value does not fit.
template <typename T>
FieldDecoder::Reader Scalar(Status (*decode)(const OrderedJson&, std::string_view, T*), Path path,
                            T* out) {
  return [decode, path, out](const OrderedJson& v) -> Status {
    if (decode(v, "", out)) return Ok();
    return decode(v, path.Text(), out);
  };
}

FieldDecoder::Reader Text(Path path, std::string* out) { return Scalar(DecodeString, path, out); }

// Decodes a list of records: each element into a new empty record (a null
// element stays empty), replacing what the list held.
template <typename T, typename F>
Status DecodeList(const OrderedJson& v, const Path& path, std::string_view type,
                  std::vector<T>* out, F decode_one) {
  if (!v.is_array()) return TypeError(v, path, fmt::format("[]{}", type));
  std::vector<T> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    T item;
    if (auto st = decode_one(e, path, &item); !st) return st;
    list.push_back(std::move(item));
  }
  *out = std::move(list);
  return Ok();
}

Status DecodeSchema(const OrderedJson& v, const Path& path, SchemaObject* s);

// An optional schema: an object fills it (merging into one already there,
// as a repeated member does), null is skipped by the field decoder.
Status DecodeBoxedSchema(const OrderedJson& v, const Path& path, Boxed<SchemaObject>* out) {
  if (!v.is_object()) return TypeError(v, path, "SchemaObject");
  return DecodeSchema(v, path, &out->emplace());
}

Status DecodeSchema(const OrderedJson& v, const Path& path, SchemaObject* s) {
  if (auto st = ExpectObject(v, path, "SchemaObject"); !st) return st;
  FieldDecoder d;
  d.Field("type", Text(path.Child("type"), &s->Type))
      .Field("properties",
             [&](const OrderedJson& m) -> Status {
               Path p = path.Child("properties");
               if (!m.is_object()) return TypeError(m, p, "map[string]SchemaObject");
               for (auto it = m.begin(); it != m.end(); ++it) {
                 // A repeated key replaces the entry; a null value gives an
                 // empty schema.
                 SchemaObject prop;
                 if (auto st = DecodeSchema(it.value(), p, &prop); !st) return st;
                 s->Properties.insert_or_assign(it.key(), std::move(prop));
               }
               return Ok();
             })
      .Field("items",
             [&](const OrderedJson& m) { return DecodeBoxedSchema(m, path.Child("items"), &s->Items); })
      .Field("additionalProperties",
             [&](const OrderedJson& m) {
               return DecodeBoxedSchema(m, path.Child("additionalProperties"), &s->AdditionalProperties);
             })
      .Field("description", Text(path.Child("description"), &s->Description))
      .Field("enum", Scalar(DecodeStringList, path.Child("enum"), &s->Enum));
  return d.Decode(v, "SchemaObject");
}

Status DecodeInfo(const OrderedJson& v, const Path& path, InfoObject* info) {
  if (auto st = ExpectObject(v, path, "InfoObject"); !st) return st;
  FieldDecoder d;
  d.Field("version", Text(path.Child("version"), &info->Version))
      .Field("title", Text(path.Child("title"), &info->Title))
      .Field("description", Text(path.Child("description"), &info->Description))
      .Field("license", [&](const OrderedJson& m) -> Status {
        Path p = path.Child("license");
        if (!m.is_object()) return TypeError(m, p, "LicenseObject");
        if (!info->License) info->License.emplace();
        FieldDecoder ld;
        ld.Field("name", Text(p.Child("name"), &info->License->Name));
        return ld.Decode(m, "LicenseObject");
      });
  return d.Decode(v, "InfoObject");
}

Status DecodeServer(const OrderedJson& v, const Path& path, Server* s) {
  if (auto st = ExpectObject(v, path, "Server"); !st) return st;
  FieldDecoder d;
  d.Field("name", Text(path.Child("name"), &s->Name)).Field("url", Text(path.Child("url"), &s->URL));
  return d.Decode(v, "Server");
}

Status DecodeParameter(const OrderedJson& v, const Path& path, Parameter* p) {
  if (auto st = ExpectObject(v, path, "Parameter"); !st) return st;
  FieldDecoder d;
  d.Field("name", Text(path.Child("name"), &p->Name))
      .Field("description", Text(path.Child("description"), &p->Description))
      .Field("required", Scalar(DecodeBool, path.Child("required"), &p->Required))
      .Field("schema",
             [&](const OrderedJson& m) { return DecodeSchema(m, path.Child("schema"), &p->Schema); });
  return d.Decode(v, "Parameter");
}

Status DecodeResult(const OrderedJson& v, const Path& path, ResultObject* r) {
  if (auto st = ExpectObject(v, path, "ResultObject"); !st) return st;
  FieldDecoder d;
  d.Field("name", Text(path.Child("name"), &r->Name))
      .Field("description", Text(path.Child("description"), &r->Description))
      .Field("schema",
             [&](const OrderedJson& m) { return DecodeSchema(m, path.Child("schema"), &r->Schema); });
  return d.Decode(v, "ResultObject");
}

Status DecodeAny(const OrderedJson& v, const Path& path, Json* out) {
  auto g = GenericJSON(v);
  if (!g) return Wrap(fmt::format("field {}", path.Text()), g.error());
  *out = std::move(*g);
  return Ok();
}

Status DecodeExample(const OrderedJson& v, const Path& path, Example* e) {
  if (auto st = ExpectObject(v, path, "Example"); !st) return st;
  FieldDecoder d;
  d.Field("name", Text(path.Child("name"), &e->Name))
      .Field("params",
             [&](const OrderedJson& m) -> Status {
               Path p = path.Child("params");
               if (!m.is_array()) return TypeError(m, p, "[]map[string]interface {}");
               std::vector<Json> list;
               for (const auto& entry : m) {
                 if (!entry.is_object() && !entry.is_null())
                   return TypeError(entry, p, "map[string]interface {}");
                 Json value;
                 if (auto st = DecodeAny(entry, p, &value); !st) return st;
                 list.push_back(std::move(value));
               }
               e->Params = std::move(list);
               return Ok();
             })
      .Field("result", [&](const OrderedJson& m) -> Status {
        Path p = path.Child("result");
        if (auto st = ExpectObject(m, p, "ExampleResultObject"); !st) return st;
        FieldDecoder rd;
        rd.Field("name", Text(p.Child("name"), &e->Result.Name))
            .Field("value", [&](const OrderedJson& val) {
              return DecodeAny(val, p.Child("value"), &e->Result.Value);
            });
        return rd.Decode(m, "ExampleResultObject");
      });
  return d.Decode(v, "Example");
}

Status DecodeErrorObject(const OrderedJson& v, const Path& path, ErrorObject* e) {
  if (auto st = ExpectObject(v, path, "ErrorObject"); !st) return st;
  FieldDecoder d;
  d.Field("code", Scalar(DecodeInt64, path.Child("code"), &e->Code))
      .Field("message", Text(path.Child("message"), &e->Message))
      .Field("data", Text(path.Child("data"), &e->Data));
  return d.Decode(v, "ErrorObject");
}

Status DecodeMethod(const OrderedJson& v, const Path& path, Method* m) {
  if (auto st = ExpectObject(v, path, "Method"); !st) return st;
  FieldDecoder d;
  d.Field("name", Text(path.Child("name"), &m->Name))
      .Field("description", Text(path.Child("description"), &m->Description))
      .Field("params",
             [&](const OrderedJson& x) {
               return DecodeList(x, path.Child("params"), "Parameter", &m->Params, DecodeParameter);
             })
      .Field("result",
             [&](const OrderedJson& x) { return DecodeResult(x, path.Child("result"), &m->Result); })
      .Field("examples",
             [&](const OrderedJson& x) {
               return DecodeList(x, path.Child("examples"), "Example", &m->Examples, DecodeExample);
             })
      .Field("errors", [&](const OrderedJson& x) {
        return DecodeList(x, path.Child("errors"), "ErrorObject", &m->Errors, DecodeErrorObject);
      });
  return d.Decode(v, "Method");
}

// ---- writing ---------------------------------------------------------------

Json ToJSON(const Server& s) { return Json{{"name", s.Name}, {"url", s.URL}}; }

Json ToJSON(const InfoObject& info) {
  Json out = {{"version", info.Version}, {"title", info.Title}};
  if (!info.Description.empty()) out["description"] = info.Description;
  if (info.License) out["license"] = Json{{"name", info.License->Name}};
  return out;
}

template <typename T>
Json ListJSON(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(ToJSON(e));
  return out;
}

}  // namespace

Status OpenRPCSpec::Validate() const { return Ok(); }

Result<Json> GenericJSON(const OrderedJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d))
        return Failf("cannot unmarshal number {} into value of type float64", v.dump());
      return Json(d);
    }
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) {
        auto g = GenericJSON(e);
        if (!g) return g;
        out.push_back(std::move(*g));
      }
      return out;
    }
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto g = GenericJSON(it.value());
        if (!g) return g;
        out[it.key()] = std::move(*g);  // a repeated key: the last one wins
      }
      return out;
    }
    case nlohmann::json::value_t::string:
      return Json(v.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return Json(v.get<bool>());
    default:
      return Json(nullptr);
  }
}

Result<OpenRPCSpec> DecodeOpenRPCSpec(std::string_view text) {
  // Deep nesting is refused before anything recurses over it.
  if (auto st = CheckJSONDepth(text); !st) return std::unexpected(st.error());
  auto doc = ParseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  const OrderedJson& v = *doc;
  OpenRPCSpec spec;
  const Path root;
  if (auto st = ExpectObject(v, root, "OpenRPCSpec"); !st) return std::unexpected(st.error());
  FieldDecoder d;
  d.Field("openrpc", Text(root.Child("openrpc"), &spec.OpenRPC))
      .Field("info", [&](const OrderedJson& m) { return DecodeInfo(m, root.Child("info"), &spec.Info); })
      .Field("servers",
             [&](const OrderedJson& m) {
               return DecodeList(m, root.Child("servers"), "Server", &spec.Servers, DecodeServer);
             })
      .Field("methods", [&](const OrderedJson& m) {
        return DecodeList(m, root.Child("methods"), "Method", &spec.Methods, DecodeMethod);
      });
  if (auto st = d.Decode(v, "OpenRPCSpec"); !st) return std::unexpected(st.error());
  return spec;
}

Json ToJSON(const SchemaObject& s) {
  Json out = Json::object();
  if (!s.Type.empty()) out["type"] = s.Type;
  if (!s.Properties.empty()) {
    Json props = Json::object();
    for (const auto& [name, schema] : s.Properties) props[name] = ToJSON(schema);
    out["properties"] = std::move(props);
  }
  if (s.Items) out["items"] = ToJSON(*s.Items);
  if (s.AdditionalProperties) out["additionalProperties"] = ToJSON(*s.AdditionalProperties);
  if (!s.Description.empty()) out["description"] = s.Description;
  if (!s.Enum.empty()) out["enum"] = s.Enum;
  return out;
}

Json ToJSON(const Parameter& p) {
  Json out = {{"name", p.Name}, {"required", p.Required}, {"schema", ToJSON(p.Schema)}};
  if (!p.Description.empty()) out["description"] = p.Description;
  return out;
}

Json ToJSON(const ResultObject& r) {
  Json out = {{"name", r.Name}, {"schema", ToJSON(r.Schema)}};
  if (!r.Description.empty()) out["description"] = r.Description;
  return out;
}

Json ToJSON(const Example& e) {
  Json params = nullptr;
  if (e.Params) params = Json(*e.Params);
  return Json{{"name", e.Name},
              {"params", std::move(params)},
              {"result", Json{{"name", e.Result.Name}, {"value", e.Result.Value}}}};
}

Json ToJSON(const ErrorObject& e) {
  Json out = {{"code", e.Code}, {"message", e.Message}};
  if (!e.Data.empty()) out["data"] = e.Data;
  return out;
}

Json ToJSON(const Method& m) {
  Json out = {{"name", m.Name}, {"params", ListJSON(m.Params)}, {"result", ToJSON(m.Result)}};
  if (!m.Description.empty()) out["description"] = m.Description;
  if (!m.Examples.empty()) out["examples"] = ListJSON(m.Examples);
  if (!m.Errors.empty()) out["errors"] = ListJSON(m.Errors);
  return out;
}

Json ToJSON(const OpenRPCSpec& spec) {
  return Json{{"openrpc", spec.OpenRPC},
              {"info", ToJSON(spec.Info)},
              {"servers", ListJSON(spec.Servers)},
              {"methods", ListJSON(spec.Methods)}};
}

}  // namespace vorn::openrpc::models
