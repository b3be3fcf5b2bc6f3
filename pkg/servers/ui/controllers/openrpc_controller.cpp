/*
 * Turns loaded OpenRPC documents into the data of a console page, and runs one RPC posted as JSON.
 * Page data is built from the top down: documents, then one document's methods, then one method,
 * stopping at the first choice that is empty or not found, so a template must expect the later
 * keys to be absent. A call passes through parsing, a depth check, field decoding and conversion
 * of its params before the manager sees it. The controller itself holds just a shared pointer to a
 * const manager.
 */
#include "pkg/servers/ui/controllers/openrpc_controller.h"

#include "pkg/common/json.h"
#include "pkg/common/log.h"
#include "pkg/openrpc/models/describe.h"

namespace vorn::ui::controllers {

namespace om = openrpc::models;

namespace {

tmpl::List TextList(const std::vector<std::string>& v) {
  return tmpl::List(v.begin(), v.end());
}

// A content descriptor (parameter or result) as the page shows it: Type is
// the readable form of its schema; one given by a reference that could not
// be followed is shown by the reference's text and the reason.
tmpl::Value DescriptorValue(const om::ContentDescriptor& p) {
  const bool unresolved = p.Ref.State() == om::RefState::kUnresolved;
  tmpl::Record r;
  // SchemaDescription reads p.Schema in both cases, so the pointer must be set even when the
  // reference was not resolved.
  r.Set("Name", unresolved ? p.Ref.Ref() : p.Name)
      .Set("Summary", p.Summary)
      .Set("Description", p.Description)
      .Set("Required", p.Required)
      .Set("Deprecated", p.Deprecated)
      .Set("Unresolved", unresolved)
      .Set("Problem", p.Ref.Problem())
      .Set("Type", unresolved ? "unresolved reference" : om::TypeText(*p.Schema, 3))
      .Set("SchemaDescription", p.Schema->Resolved().Description);
  return r;
}

// The answer of the execute route: {"error": text} at the given status.
vorn::Status AnswerError(web::Context& c, int status, std::string text) {
  // The HTTP status carries the failure; the returned Status is that of c.JSON, so callers can
  // return this result directly.
  c.SetStatus(status);
  return c.JSON(Json{{"error", std::move(text)}});
}

}  // namespace

// Recurses once per nesting level, so the depth of the input must be bounded beforehand. Null,
// like the kinds not listed, becomes a default Value.
tmpl::Value JSONToValue(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>();
    // A double is exact for whole numbers up to 2^53; larger ones may be rounded.
    case nlohmann::json::value_t::number_unsigned: return v.get<double>();
    case nlohmann::json::value_t::number_float: return v.get<double>();
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      tmpl::List l;
      for (const auto& e : v) l.push_back(JSONToValue(e));
      return l;
    }
    case nlohmann::json::value_t::object: {
      tmpl::Map m;
      for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = JSONToValue(it.value());
      return m;
    }
    default: return tmpl::Value();
  }
}

// Builds the lists first and then moves them into the record. An entry whose reference was not
// resolved stays in its list, labelled with the reference's text, and a method without a result
// gets an empty Value under Result instead of a missing field.
tmpl::Value ToValue(const om::Method& m) {
  tmpl::List params;
  for (const auto& p : m.Params) params.push_back(DescriptorValue(p));
  tmpl::List examples;
  for (const auto& e : m.Examples) {
    tmpl::Record r;
    r.Set("Name", e.Ref.State() == om::RefState::kUnresolved ? e.Ref.Ref() : e.Name)
        .Set("Summary", e.Summary)
        .Set("Description", e.Description);
    examples.push_back(std::move(r));
  }
  tmpl::List errors;
  for (const auto& e : m.Errors) {
    tmpl::Record r;
    const bool unresolved = e.Ref.State() == om::RefState::kUnresolved;
    // Data is shown as encoded JSON text; when there is none, an empty string stands in and the
    // conversion is skipped.
    r.Set("Code", e.Code)
        .Set("Message", unresolved ? "unresolved reference " + e.Ref.Ref() : e.Message)
        .Set("Data", e.Data.empty() ? std::string() : EncodeJSON(om::JSONValue(e.Data)));
    errors.push_back(std::move(r));
  }
  tmpl::List tags;
  for (const auto& t : m.Tags) tags.push_back(t.Ref.State() == om::RefState::kUnresolved ? t.Ref.Ref() : t.Name);
  tmpl::Record r;
  r.Set("Name", m.Name)
      .Set("Summary", m.Summary)
      .Set("Description", m.Description)
      .Set("Deprecated", m.Deprecated)
      .Set("ParamStructure", m.ParamStructure)
      .Set("Tags", std::move(tags))
      .Set("Params", std::move(params))
      .Set("Result", m.Result ? DescriptorValue(*m.Result) : tmpl::Value())
      .Set("Examples", std::move(examples))
      .Set("Errors", std::move(errors));
  return r;
}

tmpl::Map BuildRPCUIPage(const models::OpenRPCUIManager& manager, const std::string& spec,
                         const std::string& method, const std::string& socketPath) {
  tmpl::Map data{{"Title", "OpenRPC UI"},
                 {"SpecList", TextList(manager.ListSpecs())},
                 {"SelectedSpec", spec},
                 {"SocketPath", socketPath}};
  // Set before the first early return, so that load failures reach the page even when no document
  // is chosen.
  tmpl::List failures;
  for (const auto& f : manager.LoadFailures()) {
    tmpl::Record r;
    r.Set("File", f.file).Set("Error", f.error.text());
    failures.push_back(std::move(r));
  }
  data["LoadFailures"] = std::move(failures);
  if (spec.empty()) return data;
  data["Methods"] = TextList(manager.ListMethods(spec));
  data["SelectedMethod"] = method;
  if (method.empty()) return data;
  auto m = manager.GetMethod(spec, method);
  // SelectedMethod stays set while Method is absent, which lets a template tell a name not found
  // from none chosen.
  if (!m) return data;
  data["Method"] = ToValue(*m);
  // doc may be null: ByPosition then falls back to false, and ExampleParamsFor receives the
  // pointer as it is.
  const om::OpenRPCSpec* doc = manager.GetSpec(spec);
  data["ByPosition"] = doc ? om::ByPosition(*doc, *m) : false;
  if (auto example = models::ExampleParamsFor(doc, *m)) data["ExampleParams"] = EncodeJSON(*example, "  ");
  return data;
}

// The manager must not be null: both handlers dereference it without a check.
OpenRPCController::OpenRPCController(std::shared_ptr<const models::OpenRPCUIManager> openrpcManager)
    : openrpcManager_(std::move(openrpcManager)) {}

std::shared_ptr<OpenRPCController> NewOpenRPCController(
    std::shared_ptr<const models::OpenRPCUIManager> openrpcManager) {
  return std::make_shared<OpenRPCController>(std::move(openrpcManager));
}

vorn::Status OpenRPCController::ShowOpenRPCUI(web::Context& c) {
  return c.Render("pages/rpcui", BuildRPCUIPage(*openrpcManager_, c.Query("spec"),
                                                c.Query("method"), c.Query("socketPath")));
}

vorn::Status OpenRPCController::ExecuteRPC(web::Context& c) {
  // The body is parsed without recursion; it is checked for depth before
  // anything recurses over its values.
  auto json = c.BodyJSON();
  if (!json) return AnswerError(c, 400, "Invalid request: " + json.error().text());
  if (auto st = CheckJSONDepth(*c.Body()); !st)
    return AnswerError(c, 400, "Invalid request: " + st.error().text());

  std::string spec, method, socketPath;
  // Stays empty when the body has no params; the manager then receives an empty optional, not a
  // JSON null.
  std::optional<OrderedJson> rawParams;
  FieldDecoder d;
  // A field that is absent leaves its string empty, which the check after decoding answers with
  // 400.
  d.Field("spec", [&](const OrderedJson& v) { return DecodeString(v, "spec", &spec); })
      .Field("method", [&](const OrderedJson& v) { return DecodeString(v, "method", &method); })
      .Field("socketPath",
             [&](const OrderedJson& v) { return DecodeString(v, "socketPath", &socketPath); })
      .Field("params", [&](const OrderedJson& v) -> vorn::Status {
        rawParams = v;
        return Ok();
      });
  if (auto st = d.Decode(*json, "ExecuteRequest"); !st)
    return AnswerError(c, 400, "Invalid request: " + st.error().text());

  if (spec.empty() || method.empty() || socketPath.empty())
    return AnswerError(c, 400, "Missing required fields: spec, method, or socketPath");

  std::optional<Json> params;
  if (rawParams) {
    // The manager takes the generic form, not the ordered one. A failed conversion is still the
    // request's fault, hence 400.
    auto generic = om::GenericJSON(*rawParams);
    if (!generic) return AnswerError(c, 400, "Invalid parameters: " + generic.error().text());
    params = std::move(*generic);
  }

  auto result = openrpcManager_->ExecuteRPC(spec, method, socketPath, params);
  if (!result) {
    Logf("Error executing RPC: {}", result.error());
    return AnswerError(c, 500, result.error().text());
  }
  c.SetStatus(200);
  return c.JSON(Json{{"result", std::move(*result)}});
}

}  // namespace vorn::ui::controllers
