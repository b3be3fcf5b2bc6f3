#include "pkg/servers/ui/models/openrpc_manager.h"

#include <cmath>
#include <sstream>

#include <fmt/core.h>

#include "pkg/common/datadir.h"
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

// The service's answer as one JSON object with numbers as doubles; a null
// answer counts as an empty object. first_value: only the first JSON value
// of the text counts (what follows it is not looked at).
Result<Json> ParseResponse(std::string_view text, bool first_value) {
  if (auto st = CheckJSONDepth(text); !st) return std::unexpected(st.error());
  OrderedJson doc;
  if (first_value) {
    try {
      std::istringstream in{std::string(text)};
      in >> doc;
    } catch (const nlohmann::json::exception& e) {
      return Fail(e.what());
    }
  } else {
    auto parsed = ParseJSON(text);
    if (!parsed) return std::unexpected(parsed.error());
    doc = std::move(*parsed);
  }
  if (doc.is_null()) return Json::object();
  if (!doc.is_object())
    return Failf("cannot unmarshal {} into value of type map[string]interface {{}}",
                 JSONTypeName(doc));
  return openrpc::models::GenericJSON(doc);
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
  return Error(text, e.sys_errno());
}

// Steps common to both transports once the answer is decoded.
Result<Json> RPCOutcome(const Json& response) {
  if (auto err = response.find("error"); err != response.end())
    return Failf("RPC error: {}", FormatValue(*err));
  if (auto res = response.find("result"); res != response.end()) return *res;
  return Json(nullptr);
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

Result<std::string> MarshalRPCRequest(std::string_view methodName,
                                      const std::optional<Json>& params) {
  if (params)
    if (auto st = CheckFinite(*params); !st) return Wrap("failed to marshal request", st.error());
  std::string out = R"({"id":1,"jsonrpc":"2.0","method":)";
  AppendJSONString(out, methodName);
  out += R"(,"params":)";
  out += params ? EncodeJSON(*params) : "null";
  out += "}";
  return out;
}

Result<Json> OpenRPCManager::ExecuteRPC(std::string_view specName, std::string_view methodName,
                                        std::string_view socketPath,
                                        const std::optional<Json>& params) const {
  auto request = MarshalRPCRequest(methodName, params);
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

  auto decoded = ParseResponse(response, false);
  if (!decoded) return Wrap("failed to parse response", decoded.error());
  return RPCOutcome(*decoded);
}

Result<Json> executeHTTPRPC(const std::string& endpoint, std::string_view requestJSON,
                            std::chrono::milliseconds limit) {
  auto req = http::NewRequest("POST", endpoint, std::string(requestJSON));
  if (!req) return Wrap("failed to create HTTP request", WithoutPassword(req.error(), endpoint));
  req->headers.Set("Content-Type", "application/json");
  auto resp = http::Do(*req, limit, kMaxResponseBytes);
  if (!resp) return Wrap("failed to send HTTP request", WithoutPassword(resp.error(), endpoint));
  if (resp->status_code != 200) return Failf("HTTP error: {}", resp->status);
  auto decoded = ParseResponse(resp->body, true);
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
    if (p.Ref.State != openrpc::models::RefState::kUnresolved) obj[p.Name] = generateExampleValue(*p.Schema);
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
      if (p.Ref.State == om::RefState::kUnresolved) continue;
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
