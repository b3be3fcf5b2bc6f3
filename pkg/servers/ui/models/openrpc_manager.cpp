#include "pkg/servers/ui/models/openrpc_manager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include <fmt/core.h>

#include "pkg/common/datadir.h"
#include "pkg/common/json.h"
#include "pkg/common/log.h"
#include "pkg/common/strconv.h"
#include "pkg/openrpc/models/describe.h"
#include "pkg/http/client.h"
#include "pkg/netio/netio.h"

namespace vorn::ui::models {

namespace {

// Largest answer kept from a service over the socket; the transport reads
// to the end of the stream, so a service must not be able to fill memory.
constexpr size_t kMaxResponseBytes = 64 << 20;

// Fails on numbers JSON cannot carry (what a generic decoder never gives,
// but a caller may pass).
Status CheckFinite(const Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>()))
    return Failf("json: unsupported value: {}", FormatDefault(v.get<double>()));
  if (v.is_structured())
    for (const auto& e : v)
      if (auto st = CheckFinite(e); !st) return st;
  return Ok();
}

// The service's answer: one JSON value, the whole text (blanks around it
// allowed, nothing else), with numbers as doubles. A null answer counts as
// an empty object.
Result<Json> ParseResponse(std::string_view text) {
  if (auto st = CheckJSONDepth(text); !st) return std::unexpected(st.error());
  auto parsed = ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  const OrderedJson& doc = *parsed;
  if (doc.is_null()) return Json::object();
  if (!doc.is_object() && !doc.is_array())
    return Failf("cannot unmarshal {} into value of type map[string]interface {{}}", JSONTypeName(doc));
  return openrpc::models::GenericJSON(doc);
}

// Whether an answer is a JSON-RPC response (or a batch of them), whatever
// HTTP status came with it.
bool IsRPCResponse(const Json& v) {
  auto one = [](const Json& r) {
    return r.is_object() && (r.contains("result") || r.contains("error")) &&
           (r.contains("jsonrpc") || r.contains("id"));
  };
  if (v.is_array()) return !v.empty() && std::all_of(v.begin(), v.end(), one);
  return one(v);
}

// The URL with the password of its user information replaced by "xxxxx",
// as it may appear in error texts and logs; url itself when it has none.
std::string RedactedURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" +
         std::string(url.substr(start + at));
}

// An error of the HTTP exchange with any password of the endpoint kept out
// of its text (the text reaches the log and the page).
Error WithoutPassword(const Error& e, std::string_view endpoint) {
  std::string redacted = RedactedURL(endpoint);
  if (redacted == endpoint) return e;
  std::string text = e.text();
  for (size_t pos = 0; (pos = text.find(endpoint, pos)) != std::string::npos; pos += redacted.size())
    text.replace(pos, endpoint.size(), redacted);
  return Error(e.kind(), text, e.sys_errno());
}

// The request's id, which the answer must carry.
constexpr double kRequestID = 1;

// Steps common to both transports once the answer is decoded: a batch
// answer (a list) is the result as it is; an "error" member (even null)
// fails the call; otherwise the answer's id must be the request's and its
// "result" is the result (null when absent).
Result<Json> RPCOutcome(const Json& response) {
  if (response.is_array()) {
    if (!IsRPCResponse(response))
      return Fail("failed to parse response: a list that is not a batch of JSON-RPC responses");
    return response;
  }
  auto id = response.find("id");
  auto err = response.find("error");
  // An error about a request the service could not read carries a null id.
  const bool id_ok = id != response.end() ? (id->is_number() && id->get<double>() == kRequestID) ||
                                                (err != response.end() && id->is_null())
                                          : err != response.end();
  if (!id_ok)
    return Failf("the answer's id {} is not the request's id 1",
                 id == response.end() ? std::string("(none)") : EncodeJSON(*id));
  if (err != response.end()) return Failf("RPC error: {}", FormatValue(*err));
  if (auto res = response.find("result"); res != response.end()) return *res;
  return Json(nullptr);
}

// The first bytes of an answer body for an error text.
std::string BodyExcerpt(std::string_view body) {
  constexpr size_t kMax = 4096;
  if (body.size() <= kMax) return std::string(body);
  return std::string(body.substr(0, kMax)) + fmt::format("... ({} bytes in all)", body.size());
}

// scheme://host:port of a URL (lower case, the default port filled in),
// empty when it has none.
std::string Origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool has_port = !host.empty() && host.back() != ']' && host.find(':', host.rfind(']') == std::string::npos ? 0 : host.rfind(']')) != std::string::npos;
  if (!has_port) host += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + host;
}

// Where a redirect's Location leads, resolved against the request URL.
std::string ResolveLocation(std::string_view base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  auto sep = base.find("://");
  size_t path_start = base.find('/', sep == std::string_view::npos ? 0 : sep + 3);
  std::string origin(path_start == std::string_view::npos ? base : base.substr(0, path_start));
  if (location.starts_with("//")) return std::string(base.substr(0, sep + 1)) + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  std::string_view path = path_start == std::string_view::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

}  // namespace

// ---- loading ---------------------------------------------------------------

std::vector<std::string> OpenRPCSpecDirs() {
  return {"./pkg/openrpc/services", "./pkg/openrpc/specs", "./specs/openrpc"};
}

std::shared_ptr<OpenRPCUIManager> NewOpenRPCManagerFrom(const std::vector<std::string>& dirs) {
  openrpc::ORPCManager manager = openrpc::NewORPCManager();
  for (const auto& dir : dirs) {
    size_t failed_before = manager.Failures().size();
    if (!manager.LoadSpecs(dir)) continue;
    const auto& failures = manager.Failures();
    for (size_t i = failed_before; i < failures.size(); i++)
      Logf("Could not load OpenRPC document {}: {}", failures[i].file, failures[i].error);
    if (failures.size() == failed_before) break;
  }
  return std::make_shared<OpenRPCManager>(std::move(manager));
}

std::shared_ptr<OpenRPCUIManager> NewOpenRPCManager() {
  // The working directory's documents, then the installed ones (datadir.h).
  return NewOpenRPCManagerFrom(datadir::Dirs(datadir::kOpenRPC, OpenRPCSpecDirs()));
}

// ---- the call --------------------------------------------------------------

Result<std::string> MarshalRPCRequest(std::string_view methodName, const std::optional<Json>& params,
                                      bool byPosition) {
  if (params)
    if (auto st = CheckFinite(*params); !st) return Wrap("failed to marshal request", st.error());
  std::string out = R"({"id":1,"jsonrpc":"2.0","method":)";
  AppendJSONString(out, methodName);
  // JSON-RPC 2.0 has no null params: none are left out, or sent as an
  // empty list to a by-position method.
  if (params && !params->is_null()) {
    out += R"(,"params":)";
    out += EncodeJSON(*params);
  } else if (byPosition) {
    out += R"(,"params":[])";
  }
  out += "}";
  return out;
}

Result<Json> PositionalParams(const openrpc::models::Method& m, const Json& params) {
  if (!params.is_object()) return params;
  Json list = Json::array();
  size_t used = 0;
  for (const auto& p : m.Params) {
    if (used == params.size()) break;
    auto it = params.find(p.Name);
    if (it == params.end() || p.Name.empty()) {
      list.push_back(nullptr);  // a gap before a later parameter that is given
      continue;
    }
    list.push_back(*it);
    used++;
  }
  if (used != params.size()) {
    for (auto it = params.begin(); it != params.end(); ++it) {
      bool known = std::any_of(m.Params.begin(), m.Params.end(), [&](const auto& p) { return p.Name == it.key(); });
      if (!known)
        return Failf("{} takes its parameters by position, and {} is not one of them", m.Name, it.key());
    }
  }
  while (!list.empty() && list.back().is_null() && list.size() > used) list.erase(list.size() - 1);
  return list;
}

Result<Json> OpenRPCManager::ExecuteRPC(std::string_view specName, std::string_view methodName,
                                        std::string_view socketPath,
                                        const std::optional<Json>& params) const {
  // The document says how the method takes its parameters; a method it
  // does not describe is called by name, as given.
  bool by_position = false;
  std::optional<Json> sent = params;
  if (const auto* spec = manager_.GetSpec(specName)) {
    for (const auto& m : spec->Methods) {
      if (m.Name != methodName) continue;
      by_position = openrpc::models::ByPosition(*spec, m);
      if (by_position && sent) {
        auto list = PositionalParams(m, *sent);
        if (!list) return std::unexpected(list.error());
        sent = std::move(*list);
      }
      break;
    }
  }
  auto request = MarshalRPCRequest(methodName, sent, by_position);
  if (!request) return std::unexpected(request.error());
  if (socketPath.starts_with("/")) return executeUnixSocketRPC(std::string(socketPath), *request);
  return executeHTTPRPC(std::string(socketPath), *request);
}

Result<Json> executeUnixSocketRPC(const std::string& socketPath, std::string_view requestJSON,
                                  std::chrono::milliseconds limit) {
  auto conn = netio::Dial("unix", socketPath, limit);
  if (!conn) return Wrap(fmt::format("failed to connect to socket {}", socketPath), conn.error());
  // The connection closes on every way out (Socket's destructor).
  const netio::Deadline deadline = std::chrono::steady_clock::now() + limit;
  const std::string peer = fmt::format("unix ->{}", socketPath);

  if (auto st = netio::WriteFullBefore(conn->fd(), requestJSON, deadline); !st)
    return Wrap("failed to send request", Error::Wrap("write " + peer, st.error()));

  std::string response;
  char buf[16 * 1024];
  for (;;) {
    auto n = netio::ReadSomeBefore(conn->fd(), buf, sizeof buf, deadline);
    if (!n) return Wrap("failed to read response", Error::Wrap("read " + peer, n.error()));
    if (*n == 0) break;
    if (response.size() + *n > kMaxResponseBytes)
      return Wrap("failed to read response",
                  Error(fmt::format("read {}: response larger than {} bytes", peer,
                                    kMaxResponseBytes)));
    response.append(buf, *n);
  }

  auto decoded = ParseResponse(response);
  if (!decoded) return Wrap("failed to parse response", decoded.error());
  return RPCOutcome(*decoded);
}

Result<Json> executeHTTPRPC(const std::string& endpoint, std::string_view requestJSON,
                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string url = endpoint;
  Result<http::ClientResponse> resp = Fail("no request sent");
  // A redirect to the same scheme, host and port is followed once, with the
  // same POST; any other redirect is the answer.
  for (int hop = 0; hop < 2; hop++) {
    auto req = http::NewRequest("POST", url, std::string(requestJSON));
    if (!req) return Wrap("failed to create HTTP request", WithoutPassword(req.error(), url));
    req->headers.Set("Content-Type", "application/json");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) left = std::chrono::milliseconds(1);
    resp = http::Do(*req, left, kMaxResponseBytes);
    if (!resp) return Wrap("failed to send HTTP request", WithoutPassword(resp.error(), url));
    const int code = resp->status_code;
    const std::string location = resp->headers.Get("Location");
    if (hop > 0 || (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) || location.empty())
      break;
    std::string next = ResolveLocation(url, location);
    if (Origin(next).empty() || Origin(next) != Origin(url)) break;
    url = std::move(next);
  }
  // A JSON-RPC response is the answer whatever the status (services answer
  // errors with 400 or 500); anything else at a status other than 200 is an
  // HTTP error with the start of its body.
  auto decoded = ParseResponse(resp->body);
  if (decoded && IsRPCResponse(*decoded)) return RPCOutcome(*decoded);
  if (resp->status_code != 200) {
    std::string text = fmt::format("HTTP error: {}", resp->status);
    if (!resp->body.empty()) text += ": " + BodyExcerpt(resp->body);
    return Fail(text);
  }
  if (!decoded) return Wrap("failed to parse response", decoded.error());
  return RPCOutcome(*decoded);
}

// ---- values ----------------------------------------------------------------

std::string FormatValue(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return FormatDefault(v.get<double>());
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); i++) {
        if (i) out += " ";
        out += FormatValue(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // Json keeps keys sorted
        if (!first) out += " ";
        first = false;
        out += it.key() + ":" + FormatValue(it.value());
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

Json generateExampleValue(const openrpc::models::SchemaObject& schema) {
  return openrpc::models::ExampleValue(schema);
}

Json generateExampleParams(const std::vector<openrpc::models::Parameter>& params) {
  Json obj = Json::object();
  for (const auto& p : params)
    if (p.Ref.State() != openrpc::models::RefState::kUnresolved) obj[p.Name] = generateExampleValue(*p.Schema);
  return obj;
}

std::optional<Json> ExampleParamsFor(const openrpc::models::OpenRPCSpec* spec,
                                     const openrpc::models::Method& m) {
  namespace om = openrpc::models;
  const bool by_position = spec ? om::ByPosition(*spec, m) : m.ParamStructure == "by-position";
  std::vector<std::pair<std::string, Json>> values;  // in parameter order
  if (!m.Examples.empty() && m.Examples.front().Params) {
    const auto& given = *m.Examples.front().Params;
    for (size_t i = 0; i < given.size(); i++) {
      const om::ExampleObject& e = given[i];
      std::string name = i < m.Params.size() && !m.Params[i].Name.empty() ? m.Params[i].Name : e.Name;
      values.emplace_back(std::move(name), om::JSONValue(e.Value));
    }
  } else {
    for (const auto& p : m.Params) {
      if (p.Ref.State() == om::RefState::kUnresolved) continue;
      values.emplace_back(p.Name, generateExampleValue(*p.Schema));
    }
  }
  if (by_position) {
    Json list = Json::array();
    for (auto& [name, v] : values) list.push_back(std::move(v));
    return list;
  }
  if (values.empty()) return std::nullopt;
  Json obj = Json::object();
  for (auto& [name, v] : values) obj[name] = std::move(v);
  return obj;
}

}  // namespace vorn::ui::models
