/*
 * Serves a console that shows OpenRPC documents and makes calls on their methods. BuildRPCUIPage
 * reads documents from a shared read-only manager and turns them into template values through
 * ToValue and DescriptorValue. ExecuteRPC works in a fixed order: it checks the caller and the
 * body, takes a slot from CallSlots, leaves the handler threads, lets the manager make the call,
 * gives the slot back and has OutcomeAnswer write the JSON. The slot counts, guarded by a mutex,
 * are the state that concurrent requests change. Parameters and service answers are handled as
 * JSON text, so numbers keep their digits.
 */
#include "pkg/servers/ui/controllers/openrpc_controller.h"

#include <fmt/core.h>

#include "pkg/common/json.h"
#include "pkg/common/log.h"
#include "pkg/common/rawjson.h"
#include "pkg/common/strconv.h"
#include "pkg/common/percent.h"
#include "pkg/openrpc/models/describe.h"
#include "pkg/servers/ui/controllers/auth_controller.h"

namespace vorn::ui::controllers {

namespace om = openrpc::models;

namespace {

tmpl::List TextList(const std::vector<std::string>& v) {
  return tmpl::List(v.begin(), v.end());
}

// "minimum 0, maximum 10, default 5": a schema's validation keywords and
// default, as written.
std::string ConstraintsText(const om::SchemaObject& s) {
  std::string out;
  // The separator goes in front of a part and only when something is already there, so an empty
  // schema gives an empty string and a single part has no comma.
  auto add = [&](std::string_view name, std::string_view value) {
    if (!out.empty()) out += ", ";
    out += std::string(name) + " " + std::string(value);
  };
  if (!s.Constraints().empty())
    for (const auto& m : rawjson::Members(s.Constraints())) add(m.key, m.value);
  // The default is held apart from the constraints, so it is added by hand and comes last.
  if (!s.Default().empty()) add("default", s.Default());
  return out;
}

// The "x-" members of a descriptor and of its schema, as written.
std::string ExtensionsText(const om::JSONText& own, const om::JSONText& schema) {
  std::string out;
  // The descriptor's own members come before the schema's. Values are raw JSON, so strings keep
  // their quotes: x-unit "ms" on the descriptor and x-hint "h" on the schema give: x-unit: "ms",
  // x-hint: "h".
  for (const om::JSONText* t : {&own, &schema}) {
    if (t->empty()) continue;
    for (const auto& m : rawjson::Members(*t)) {
      if (!out.empty()) out += ", ";
      out += m.key + ": " + std::string(m.value);
    }
  }
  return out;
}

// A content descriptor (parameter or result) as the page shows it: Type is
// the readable form of its schema; one given by a reference that could not
// be followed is shown by the reference's text and the reason.
tmpl::Value DescriptorValue(const om::ContentDescriptor& p) {
  // The schema is dereferenced below even when the reference is unresolved, so Schema must be set
  // in both cases; this flag only decides whether its type and constraints are shown.
  const bool unresolved = p.Ref.State() == om::RefState::kUnresolved;
  tmpl::Record r;
  r.Set("Name", unresolved ? p.Ref.Ref() : p.Name)
      .Set("Summary", p.Summary)
      .Set("Description", p.Description)
      .Set("Required", p.Required)
      .Set("Deprecated", p.Deprecated)
      .Set("Unresolved", unresolved)
      .Set("Problem", p.Ref.Problem())
      .Set("Type", unresolved ? "unresolved reference" : om::TypeText(*p.Schema, 3))
      .Set("SchemaDescription", p.Schema->Resolved().Description)
      .Set("Constraints", unresolved ? std::string() : ConstraintsText(p.Schema->Resolved()))
      .Set("Extensions", ExtensionsText(p.Extensions, p.Schema->Resolved().Extensions()));
  return r;
}

// The answer of the execute route for a call the console did not make.
vorn::Status Refuse(web::Context& c, int status, std::string_view text) {
  // The text passes through AppendJSONString because it can carry pieces of the request, such as
  // quotes in a bad value. There is no transport member, unlike in OutcomeAnswer, since nothing
  // was sent.
  std::string body = R"({"outcome":"refused","failure":)";
  AppendJSONString(body, text);
  body += "}";
  c.SetStatus(status);
  c.Type("application/json");
  return c.SendString(std::move(body));
}

std::string TransportJSON(const models::RPCOutcome& o) {
  std::string t = R"({"via":)";
  AppendJSONString(t, o.via.empty() ? "unix" : o.via);
  // A zero status means no HTTP answer came, so the status pair is left out: a socket call gives
  // {"via":"unix"}, an HTTP call with an answer {"via":"http","status":200,"statusText":"200 OK"}.
  if (o.http_status != 0) {
    t += fmt::format(R"(,"status":{},"statusText":)", o.http_status);
    AppendJSONString(t, o.http_status_text);
  }
  return t + "}";
}

// One element of a batch answer.
void AppendBatchElement(std::string& out, std::string_view e) {
  const auto error = rawjson::Find(e, "error");
  // An error member that is null counts as no error, for services that send both members:
  // {"id":3,"error":null,"result":[]} becomes {"outcome":"result","id":3,"result":[]}.
  const bool failed = error && rawjson::KindOf(*error) != rawjson::Kind::kNull;
  const auto id = rawjson::Find(e, "id");
  const auto result = rawjson::Find(e, "result");
  out += failed ? R"({"outcome":"error")" : R"({"outcome":"result")";
  out += R"(,"id":)";
  // An element without an id still gets one, as null, so the page can read the same members from
  // each element. A missing result is filled in as null in the same way below.
  rawjson::AppendSafe(out, id ? *id : "null");
  out += failed ? R"(,"error":)" : R"(,"result":)";
  rawjson::AppendSafe(out, failed ? *error : result ? *result : "null");
  out += "}";
}

// A field of the execute request: a string, or null for none.
Status TextField(std::string_view key, std::string_view value, std::string* out) {
  const auto kind = rawjson::KindOf(value);
  // Null leaves *out untouched, so the field stays empty and the caller's check for missing fields
  // catches it.
  if (kind == rawjson::Kind::kNull) return Ok();
  if (kind == rawjson::Kind::kString) {
    *out = rawjson::StringValue(value);
    return Ok();
  }
  // Numbers and booleans are quoted with their value, other kinds by name alone, which keeps a
  // large array or object out of the message: 5 gives "number 5", [1] gives "array".
  const std::string shown = kind == rawjson::Kind::kNumber || kind == rawjson::Kind::kBool
                                ? fmt::format("{} {}", rawjson::KindName(kind), value)
                                : std::string(rawjson::KindName(kind));
  return Failf("cannot unmarshal {} into field {} of type string", shown, key);
}

// The host of a remote address ("[::1]:4000" -> "::1").
std::string RemoteHost(std::string_view addr) {
  // An IPv6 address has colons of its own, so the brackets mark its end. Without brackets the last
  // colon splits off the port, and text with no colon is returned whole.
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    return std::string(addr.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(addr.substr(0, addr.rfind(':')));
}

bool FromLoopback(std::string_view addr) {
  std::string host = RemoteHost(addr);
  if (host.starts_with("::ffff:")) host = host.substr(7);
  return host == "::1" || host.starts_with("127.");
}

// The browser session a call counts against.
std::string SessionOf(web::Context& c) {
  std::string s = c.Cookies(kSessionCookie);
  if (s.empty()) s = c.Cookies("vorn_csrf");
  // The port is dropped here because it differs between connections; with it, a client without
  // cookies would get a fresh count for each connection and escape the per-session limit.
  if (s.empty()) s = "addr:" + RemoteHost(c.request().remote_addr);
  return s;
}

}  // namespace

tmpl::Value JSONToValue(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>();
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
    // Null ends up here and becomes an empty template value, as do the library's binary and
    // discarded kinds.
    default: return tmpl::Value();
  }
}

// Tags, errors, examples and example parameters given by a reference that cannot be followed show
// the reference's text where their name, message or value would stand, so the page says what is
// missing instead of leaving a gap.
tmpl::Value ToValue(const om::Method& m) {
  tmpl::List params;
  for (const auto& p : m.Params) params.push_back(DescriptorValue(p));
  tmpl::List examples;
  for (const auto& e : m.Examples) {
    // Each example's parameters by the method's parameter names, in order,
    // and the result it gives, as the document writes the values.
    tmpl::List values;
    if (e.Params) {
      for (size_t i = 0; i < e.Params->size(); i++) {
        const om::ExampleObject& x = (*e.Params)[i];
        tmpl::Record v;
        // Example values are matched to parameters by position. The example's own name is used
        // only when it has more values than the method has parameters, or when the parameter there
        // has no name.
        std::string name = i < m.Params.size() && !m.Params[i].Name.empty() ? m.Params[i].Name : x.Name;
        v.Set("Name", std::move(name))
            .Set("Value", x.Ref.State() == om::RefState::kUnresolved ? "unresolved reference " + x.Ref.Ref() : x.Value);
        values.push_back(std::move(v));
      }
    }
    tmpl::Record r;
    r.Set("Name", e.Ref.State() == om::RefState::kUnresolved ? e.Ref.Ref() : e.Name)
        .Set("Summary", e.Summary)
        .Set("Description", e.Description)
        .Set("Params", std::move(values))
        .Set("HasResult", e.Result.has_value())
        .Set("Result", e.Result ? e.Result->Value : std::string());
    examples.push_back(std::move(r));
  }
  tmpl::List errors;
  for (const auto& e : m.Errors) {
    tmpl::Record r;
    const bool unresolved = e.Ref.State() == om::RefState::kUnresolved;
    std::string data = e.Data;  // as the document writes it
    // The code is passed as text so that an unresolved error can show nothing; as a number it
    // would appear as 0, which looks like a real code.
    r.Set("Code", unresolved ? std::string() : std::to_string(e.Code))
        .Set("Message", unresolved ? "unresolved reference " + e.Ref.Ref() : e.Message)
        .Set("Data", std::move(data));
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

// Keys are added in stages and the two early returns decide which exist: without a spec there is
// no Methods key, and without a method found no Method key. Readers must be ready for a missing
// key, not just an empty value.
tmpl::Map BuildRPCUIPage(const models::OpenRPCUIManager& manager, const std::string& spec,
                         const std::string& method, const std::string& socketPath) {
  tmpl::Map data{{"Title", "OpenRPC UI"},
                 {"SpecList", TextList(manager.ListSpecs())},
                 {"SelectedSpec", spec},
                 {"SocketPath", socketPath}};
  tmpl::List failures;
  for (const auto& f : manager.LoadFailures()) {
    tmpl::Record r;
    r.Set("File", f.file).Set("Error", f.error.text());
    failures.push_back(std::move(r));
  }
  data["LoadFailures"] = std::move(failures);
  if (spec.empty()) return data;
  // An unknown document gives null here but does not end the build. The page still gets
  // SelectedMethod and Methods, while Servers, Problems and Unresolved are left out.
  const om::OpenRPCSpec* doc = manager.GetSpec(spec);
  data["SelectedMethod"] = method;
  auto m = method.empty() || !doc ? std::nullopt : manager.GetMethod(spec, method);
  // A method's page names only its own method: the script loads the list
  // (documents have up to a hundred thousand).
  if (m) {
    data["Methods"] = tmpl::List{tmpl::Value(method)};
    std::string url = "/api/rpcui/methods?spec=";
    // The document name is user input from the query, so it is encoded, slashes included, before
    // it becomes part of the URL.
    AppendPercentEncoded(url, spec, /*keep_slash=*/false);
    data["MethodsURL"] = std::move(url);
  } else {
    data["Methods"] = TextList(manager.ListMethods(spec));
  }
  if (doc) {
    // Where the document says its service is: offered, and the first one
    // filled in when no service was given.
    tmpl::List servers;
    auto add = [&](const std::vector<om::Server>& list) {
      for (const auto& s : list) {
        std::string url = s.URL.substr(0, s.URL.find('{'));
        if (url.starts_with("unix://")) url = url.substr(7);
        if (!url.empty() && url.size() == s.URL.size()) servers.push_back(tmpl::Value(url));
      }
    };
    // The method's servers go in before the document's, and the first entry becomes the default
    // target below, so a method with its own server is called there unless the user gave a target.
    if (m) add(m->Servers);
    add(doc->Servers);
    if (socketPath.empty() && !servers.empty()) data["SocketPath"] = servers.front();
    data["Servers"] = std::move(servers);
    tmpl::List problems(doc->Problems.begin(), doc->Problems.end());
    data["Problems"] = std::move(problems);
    auto refs = om::UnresolvedReferences(*doc);
    data["Unresolved"] = tmpl::List(refs.begin(), refs.end());
  }
  if (!m) return data;
  data["Method"] = ToValue(*m);
  data["ByPosition"] = doc ? om::ByPosition(*doc, *m) : false;
  // Without example text the key is left out, so the editor has nothing to fill in instead of
  // showing an empty or null value.
  if (auto example = models::ExampleParamsText(doc, *m)) data["ExampleParams"] = std::move(*example);
  return data;
}

// The test and both increments happen under one lock; otherwise two threads could each see the
// last free slot and both take it.
bool CallSlots::Enter(const std::string& session) {
  std::lock_guard lock(mu_);
  // The lookup creates an entry of zero for a new session. If that session is then refused, the
  // entry is erased again, or refused callers would make the map grow without end.
  size_t& mine = sessions_[session];
  if (total_ >= limits_.total || mine >= limits_.per_session) {
    if (mine == 0) sessions_.erase(session);
    return false;
  }
  total_++;
  mine++;
  return true;
}

// Call it once for each successful Enter and with the same session string: total_ is unsigned and
// would wrap below zero. The entry is removed when its count reaches zero, so the map holds just
// the sessions with calls under way.
void CallSlots::Leave(const std::string& session) {
  std::lock_guard lock(mu_);
  total_--;
  auto it = sessions_.find(session);
  if (it != sessions_.end() && --it->second == 0) sessions_.erase(it);
}

size_t CallSlots::busy() const {
  std::lock_guard lock(mu_);
  return total_;
}

// The status is 502 when the service could not be reached or used, and 200 otherwise. An error
// object from the service is also 200, because the call itself went through.
std::pair<int, std::string> OutcomeAnswer(const models::RPCOutcome& o) {
  using Kind = models::RPCOutcome::Kind;
  std::string out;
  // Room for the service's value plus the wrapper text, so a large answer is not copied again and
  // again while it is appended. Escaping may still make it grow beyond that.
  out.reserve(o.value_size + 256);
  int status = 200;
  switch (o.kind) {
    case Kind::kResult:
      out = R"({"outcome":"result","result":)";
      rawjson::AppendSafe(out, o.value());
      break;
    case Kind::kError:
      out = R"({"outcome":"error","error":)";
      rawjson::AppendSafe(out, o.value());
      break;
    case Kind::kBatch: {
      out = R"({"outcome":"batch","batch":[)";
      bool first = true;
      for (std::string_view e : rawjson::Elements(o.value())) {
        if (!first) out += ",";
        first = false;
        AppendBatchElement(out, e);
      }
      out += "]";
      break;
    }
    case Kind::kNotification:
      out = R"({"outcome":"notification")";
      break;
    case Kind::kFailed:
      status = 502;
      out = R"({"outcome":"failed","failure":)";
      AppendJSONString(out, o.failure);
      break;
  }
  // Each case above leaves its object open, and this line adds the transport and the closing
  // brace. A new case must do the same.
  out += R"(,"transport":)" + TransportJSON(o) + "}";
  return {status, std::move(out)};
}

// The slots are built from the same limits that ExecuteRPC names in its refusal. They belong to
// this controller, so the limits hold across requests only if the routes share one instance.
OpenRPCController::OpenRPCController(std::shared_ptr<const models::OpenRPCUIManager> openrpcManager,
                                     OpenRPCOptions options)
    : openrpcManager_(std::move(openrpcManager)),
      options_(options),
      slots_(std::make_unique<CallSlots>(options.Limits)) {}

std::shared_ptr<OpenRPCController> NewOpenRPCController(
    std::shared_ptr<const models::OpenRPCUIManager> openrpcManager, OpenRPCOptions options) {
  return std::make_shared<OpenRPCController>(std::move(openrpcManager), options);
}

vorn::Status OpenRPCController::ShowOpenRPCUI(web::Context& c) {
  return c.Render("pages/rpcui", BuildRPCUIPage(*openrpcManager_, c.Query("spec"),
                                                c.Query("method"), c.Query("socketPath")));
}

vorn::Status OpenRPCController::ListMethods(web::Context& c) {
  const std::string spec = c.Query("spec");
  // This check comes first because an unknown document would otherwise look like one that has no
  // methods.
  if (!openrpcManager_->GetSpec(spec)) {
    c.SetStatus(404);
    return c.JSON(Json{{"error", "no document named " + spec}});
  }
  std::string body = "[";
  bool first = true;
  for (const auto& name : openrpcManager_->ListMethods(spec)) {
    if (!first) body += ",";
    first = false;
    AppendJSONString(body, name);
  }
  body += "]";
  c.Type("application/json");
  return c.SendString(std::move(body));
}

vorn::Status OpenRPCController::ExecuteRPC(web::Context& c) {
  // Without a login anyone who reaches the console could make it call
  // anything it reaches; then only this machine's own users may.
  if (!options_.LoginConfigured && !FromLoopback(c.request().remote_addr))
    return Refuse(c, 403, "calls need a console login (UI_USERNAME, UI_PASSWORD) unless made from this machine");
  std::string type = c.Get("Content-Type");
  // Parameters and the spaces before them are cut off, so "application/json; charset=utf-8" is
  // compared as "application/json".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (type.size() < 4 || !EqualFold(std::string_view(type).substr(type.size() - 4), "json")) return Refuse(c, 400, "Invalid request: Unprocessable Entity");
  auto body = c.Body();
  if (!body) return Refuse(c, 413, "Invalid request: " + body.error().text());
  // The body is looked at as its text: the parameters go on as written.
  if (auto st = rawjson::Validate(*body); !st) return Refuse(c, 400, "Invalid request: " + st.error().text());
  // Valid JSON need not be an object: "[1]" passes the validation above and is refused here,
  // before its members are read.
  if (rawjson::KindOf(*body) != rawjson::Kind::kObject)
    return Refuse(c, 400, fmt::format("Invalid request: cannot unmarshal {} into value of type ExecuteRequest",
                                      rawjson::KindName(rawjson::KindOf(*body))));

  models::RPCCall call;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"spec", &call.spec}, {"method", &call.method}, {"socketPath", &call.target}};
  // find returns views, so members and body must stay alive until the fields and params have been
  // copied into call.
  const auto members = rawjson::Members(*body);
  // A member matches a field by its exact key or, failing that, without
  // regard to letter case.
  auto find = [&](std::string_view key) -> std::optional<std::string_view> {
    for (const auto& m : members)
      if (m.key == key) return m.value;
    for (const auto& m : members)
      if (EqualFold(m.key, key)) return m.value;
    return std::nullopt;
  };
  for (const auto& f : fields)
    if (auto v = find(f.key))
      if (auto st = TextField(f.key, *v, f.out); !st) return Refuse(c, 400, "Invalid request: " + st.error().text());
  // Null params count as none, as if the member were absent. Other values are copied as raw text
  // without being parsed into numbers, so 9007199254740993 goes on unchanged.
  if (auto p = find("params"); p && rawjson::KindOf(*p) != rawjson::Kind::kNull) call.params = std::string(*p);

  // One check covers absent, null and empty fields, because all three leave the string empty.
  if (call.spec.empty() || call.method.empty() || call.target.empty())
    return Refuse(c, 400, "Missing required fields: spec, method, or socketPath");

  // The key is worked out once and kept, since Enter and Leave have to be given the same string.
  const std::string session = SessionOf(c);
  // The call may wait on its service up to its time limit: its thread
  // steps out of the console's handler threads first (another takes its
  // place), so that pages and other calls never wait behind it.
  const bool entered = slots_->Enter(session);
  // Two things can fail here. If the slot was taken but the thread could not step out, the slot
  // must be given back, or it would stay counted with no call behind it.
  if (!entered || !c.StepOutOfHandlers()) {
    if (entered) slots_->Leave(session);
    c.Set("Retry-After", "2");
    return Refuse(c, 503, fmt::format("too many calls under way (at most {} in all, {} per session); try again shortly",
                                      options_.Limits.total, options_.Limits.per_session));
  }
  auto result = openrpcManager_->ExecuteRPC(call);
  // The slot is freed as soon as the service is done, before the answer is built and sent, so a
  // slow client does not hold it.
  slots_->Leave(session);
  // An error here means the manager refused the call; its own code is used, or 400 when it has
  // none. A call that was tried and failed arrives as a kFailed outcome instead and becomes a 502.
  if (!result) {
    Logf("WARNING: refused RPC call {} to {}: {}", call.method, call.target, result.error());
    return Refuse(c, result.error().code() ? result.error().code() : 400, result.error().text());
  }
  if (result->kind == models::RPCOutcome::Kind::kFailed)
    Logf("ERROR: executing RPC {}: {}", call.method, result->failure);
  auto [status, answer] = OutcomeAnswer(*result);
  *result = models::RPCOutcome();  // the service's answer is not needed any more
  c.SetStatus(status);
  c.Type("application/json");
  return c.SendString(std::move(answer));
}

}  // namespace vorn::ui::controllers
