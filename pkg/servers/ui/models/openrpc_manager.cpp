#include "pkg/servers/ui/models/openrpc_manager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <fmt/core.h>

#include "pkg/common/datadir.h"
#include "pkg/common/json.h"
#include "pkg/common/log.h"
#include "pkg/common/rawjson.h"
#include "pkg/common/strconv.h"
#include "pkg/openrpc/models/describe.h"
#include "pkg/http/client.h"
#include "pkg/netio/netio.h"

namespace vorn::ui::models {

namespace {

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

std::shared_ptr<OpenRPCUIManager> NewOpenRPCManagerFrom(const std::vector<std::string>& dirs,
                                                       CallOptions options) {
  openrpc::ORPCManager manager = openrpc::NewORPCManager();
  for (const auto& dir : dirs) {
    size_t failed_before = manager.Failures().size();
    if (!manager.LoadSpecs(dir)) continue;
    const auto& failures = manager.Failures();
    for (size_t i = failed_before; i < failures.size(); i++)
      Logf("Could not load OpenRPC document {}: {}", failures[i].file, failures[i].error);
    if (failures.size() == failed_before) break;
  }
  return std::make_shared<OpenRPCManager>(std::move(manager), std::move(options));
}

std::shared_ptr<OpenRPCUIManager> NewOpenRPCManager(CallOptions options) {
  // The working directory's documents, then the installed ones (datadir.h).
  return NewOpenRPCManagerFrom(datadir::Dirs(datadir::kOpenRPC, OpenRPCSpecDirs()), std::move(options));
}

// ---- where calls may go ----------------------------------------------------

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A URL with its scheme and authority in lower case, the rest as it is.
std::string NormalURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t end = url.find_first_of("/?#", sep + 3);
  if (end == std::string_view::npos) end = url.size();
  return Lower(url.substr(0, end)) + std::string(url.substr(end));
}

// Whether prefix covers target: equal, or target goes on past a prefix that
// ends in "/" or at a "/", "?" or "#" of its own.
bool Covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty() || !target.starts_with(prefix)) return false;
  if (target.size() == prefix.size() || prefix.back() == '/') return true;
  const char next = target[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

// The part of a server URL before its first variable ("{port}").
std::string_view Fixed(std::string_view url) { return url.substr(0, url.find('{')); }

bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1" || host == "[::1]" ||
         host == "0.0.0.0" || host == "::" || host == "[::]" || host.ends_with(".localhost");
}

// "host" and "port" of an http(s) URL (the default port filled in).
std::pair<std::string, std::string> HostPort(std::string_view url) {
  std::string origin = Origin(url);  // scheme://host:port
  std::string_view hp = std::string_view(origin).substr(origin.find("://") + 3);
  size_t colon = hp.rfind(':');
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

}  // namespace

Status CheckTarget(std::string_view target, const openrpc::models::OpenRPCSpec* spec,
                   const CallOptions& options) {
  const bool path = target.starts_with("/");
  const std::string normal = path ? std::string(target) : NormalURL(target);
  if (!path && !normal.starts_with("http://") && !normal.starts_with("https://"))
    return std::unexpected(Error::WithCode(400, fmt::format("the service must be a Unix socket path "
                                                            "(beginning with /) or an http(s) URL, not {}",
                                                            RedactedURL(target)),
                                           ErrorKind::InvalidArgument));
  if (path && target.find("/../") != std::string_view::npos)
    return std::unexpected(Error::WithCode(400, "a socket path must not contain /../", ErrorKind::InvalidArgument));
  // Listed exactly: allowed, the agent's own sockets included.
  for (const auto& a : options.allow)
    if ((path ? a : NormalURL(a)) == normal) return Ok();
  // The agent's own sockets and ports are never reached otherwise.
  for (const auto& own : options.own) {
    if (path && own == normal)
      return std::unexpected(Error::WithCode(403, fmt::format("{} is one of this agent's own sockets", normal),
                                             ErrorKind::InvalidArgument));
    if (!path && own.starts_with(":")) {
      auto [host, port] = HostPort(normal);
      if (":" + port == own && IsLocalHost(host))
        return std::unexpected(Error::WithCode(
            403, fmt::format("{} is one of this agent's own services", RedactedURL(target)), ErrorKind::InvalidArgument));
    }
  }
  for (const auto& a : options.allow) {
    if (a == "*") return Ok();
    if (Covers(path ? a : NormalURL(a), normal)) return Ok();
  }
  if (spec) {
    auto listed = [&](const std::vector<openrpc::models::Server>& servers) {
      for (const auto& s : servers) {
        std::string url(Fixed(s.URL));
        if (url.starts_with("unix://")) url = url.substr(7);
        if (url.empty()) continue;
        const bool variable = url.size() != s.URL.size();
        // A variable in the host or port ("http://{host}:9100/") leaves no
        // fixed place to go to.
        if (variable && !url.starts_with("/")) {
          auto sep = url.find("://");
          if (sep == std::string::npos || url.find('/', sep + 3) == std::string::npos) continue;
        }
        std::string want = url.starts_with("/") ? url : NormalURL(url);
        if (variable ? normal.starts_with(want) : Covers(want, normal)) return true;
      }
      return false;
    };
    if (listed(spec->Servers)) return Ok();
    for (const auto& m : spec->Methods)
      if (listed(m.Servers)) return Ok();
  }
  return std::unexpected(Error::WithCode(
      403,
      fmt::format("{} is not among the document's servers or the allowed targets (-rpc-allow, RPC_ALLOW)",
                  RedactedURL(target)),
      ErrorKind::InvalidArgument));
}

// ---- the call --------------------------------------------------------------

namespace {

Error Refusal(std::string text) { return Error::WithCode(400, std::move(text), ErrorKind::InvalidArgument); }

bool IsNull(const std::optional<std::string>& params) {
  return !params || rawjson::Trim(*params) == "null";
}

RPCOutcome Failed(std::string via, std::string text) {
  RPCOutcome o;
  o.kind = RPCOutcome::Kind::kFailed;
  o.via = std::move(via);
  o.failure = std::move(text);
  return o;
}

// Whether an id (text) is the request's, 1.
bool IsRequestID(std::string_view id) {
  if (id == "1") return true;
  if (rawjson::KindOf(id) != rawjson::Kind::kNumber) return false;
  return std::strtod(std::string(id).c_str(), nullptr) == 1;
}

}  // namespace

OpenRPCManager::OpenRPCManager(openrpc::ORPCManager manager, CallOptions options)
    : manager_(std::move(manager)), options_(std::move(options)), http_(std::make_shared<http::Client>()) {}

Result<std::string> MarshalRPCRequest(std::string_view methodName, const std::optional<std::string>& params,
                                      bool byPosition, bool notification) {
  std::string out = notification ? R"({"jsonrpc":"2.0","method":)" : R"({"id":1,"jsonrpc":"2.0","method":)";
  AppendJSONString(out, methodName);
  // JSON-RPC 2.0 has no null params: none are left out, or sent as an
  // empty list to a by-position method.
  if (!IsNull(params)) {
    const std::string_view p = rawjson::Trim(*params);
    const auto kind = rawjson::KindOf(p);
    if (kind != rawjson::Kind::kArray && kind != rawjson::Kind::kObject)
      return std::unexpected(Refusal(fmt::format(
          "params must be a list (by position) or an object (by name), not {}", rawjson::KindName(kind))));
    out += R"(,"params":)";
    rawjson::AppendSafe(out, p);
  } else if (byPosition) {
    out += R"(,"params":[])";
  }
  out += "}";
  return out;
}

Result<std::string> PositionalParams(const openrpc::models::Method& m, const std::optional<std::string>& params) {
  if (IsNull(params)) {
    for (size_t i = 0; i < m.Params.size(); i++)
      if (m.Params[i].Required)
        return std::unexpected(Refusal(fmt::format("{} needs its parameter {} ({} by position)", m.Name,
                                                   m.Params[i].Name, i + 1)));
    return std::string("[]");
  }
  const std::string_view p = rawjson::Trim(*params);
  const auto kind = rawjson::KindOf(p);
  if (kind == rawjson::Kind::kArray) {
    const size_t given = rawjson::Elements(p).size();
    for (size_t i = given; i < m.Params.size(); i++)
      if (m.Params[i].Required)
        return std::unexpected(Refusal(fmt::format("{} needs its parameter {} ({} by position); {} given",
                                                   m.Name, m.Params[i].Name, i + 1, given)));
    return std::string(p);
  }
  if (kind != rawjson::Kind::kObject)
    return std::unexpected(Refusal(fmt::format(
        "params must be a list (by position) or an object (by name), not {}", rawjson::KindName(kind))));
  const auto members = rawjson::Members(p);
  for (const auto& member : members) {
    const bool known = std::any_of(m.Params.begin(), m.Params.end(),
                                   [&](const auto& q) { return !q.Name.empty() && q.Name == member.key; });
    if (!known)
      return std::unexpected(Refusal(
          fmt::format("{} takes its parameters by position, and {} is not one of them", m.Name, member.key)));
  }
  // Each parameter in order, up to the last one given; none may be left out
  // before it, and every required one must be there.
  std::vector<std::string_view> values(m.Params.size());
  std::vector<bool> have(m.Params.size(), false);
  size_t last = 0;
  for (size_t i = 0; i < m.Params.size(); i++) {
    for (const auto& member : members)
      if (member.key == m.Params[i].Name) {
        values[i] = member.value;
        have[i] = true;
        last = i + 1;
        break;
      }
  }
  for (size_t i = 0; i < m.Params.size(); i++) {
    if (have[i]) continue;
    if (m.Params[i].Required)
      return std::unexpected(Refusal(fmt::format("{} needs its parameter {} ({} by position)", m.Name,
                                                 m.Params[i].Name, i + 1)));
    if (i < last)
      return std::unexpected(Refusal(fmt::format(
          "{} takes its parameters by position: {} ({}) must be given before {} can be", m.Name,
          m.Params[i].Name.empty() ? "an unnamed parameter" : m.Params[i].Name, i + 1, m.Params[last - 1].Name)));
  }
  std::string list = "[";
  for (size_t i = 0; i < last; i++) {
    if (i) list += ",";
    list += values[i];
  }
  return list + "]";
}

RPCOutcome InterpretAnswer(std::string answer, bool notification) {
  RPCOutcome o;
  const std::string_view text = rawjson::Trim(answer);
  if (text.empty()) {
    if (notification) {
      o.kind = RPCOutcome::Kind::kNotification;
      return o;
    }
    o.failure = "the service answered nothing";
    return o;
  }
  if (auto st = rawjson::Validate(text); !st) {
    o.failure = "failed to parse response: " + st.error().text();
    o.answer = std::move(answer);
    return o;
  }
  auto shown = [&](RPCOutcome::Kind kind, std::string_view value) {
    o.kind = kind;
    o.value_at = static_cast<size_t>(value.data() - answer.data());
    o.value_size = value.size();
  };
  const auto kind = rawjson::KindOf(text);
  if (kind == rawjson::Kind::kArray) {
    const auto elements = rawjson::Elements(text);
    const bool responses = !elements.empty() && std::all_of(elements.begin(), elements.end(), [](std::string_view e) {
      return rawjson::KindOf(e) == rawjson::Kind::kObject &&
             (rawjson::Find(e, "result") || rawjson::Find(e, "error"));
    });
    if (!responses) {
      o.failure = "the answer is a list that is not a batch of JSON-RPC responses";
    } else {
      shown(RPCOutcome::Kind::kBatch, text);
    }
    o.answer = std::move(answer);
    return o;
  }
  if (kind != rawjson::Kind::kObject) {
    o.failure = fmt::format("the answer is not a JSON-RPC response but a {}", rawjson::KindName(kind));
    o.answer = std::move(answer);
    return o;
  }
  const auto id = rawjson::Find(text, "id");
  auto error = rawjson::Find(text, "error");
  if (error && rawjson::KindOf(*error) == rawjson::Kind::kNull) error.reset();  // "error":null is no error
  const auto result = rawjson::Find(text, "result");
  if (error) {
    // An error about a request the service could not read carries a null id.
    if (!notification && id && !IsRequestID(*id) && rawjson::KindOf(*id) != rawjson::Kind::kNull)
      o.failure = fmt::format("the answer's id {} is not the request's id 1", *id);
    else
      shown(RPCOutcome::Kind::kError, *error);
  } else if (notification) {
    o.kind = RPCOutcome::Kind::kNotification;
  } else if (!id || !IsRequestID(*id)) {
    o.failure = fmt::format("the answer's id {} is not the request's id 1", id ? *id : "(none)");
  } else if (!result) {
    o.failure = "the answer has neither a result nor an error";
  } else {
    shown(RPCOutcome::Kind::kResult, *result);
  }
  o.answer = std::move(answer);
  return o;
}

Result<RPCOutcome> OpenRPCManager::ExecuteRPC(const RPCCall& call) const {
  const openrpc::models::OpenRPCSpec* spec = manager_.GetSpec(call.spec);
  if (auto st = CheckTarget(call.target, spec, options_); !st) return std::unexpected(st.error());
  // The document says how the method takes its parameters and whether it
  // answers; a method it does not describe is called by name, as given.
  bool by_position = false, notification = false;
  std::optional<std::string> sent = call.params;
  if (spec) {
    for (const auto& m : spec->Methods) {
      if (m.Name != call.method) continue;
      by_position = openrpc::models::ByPosition(*spec, m);
      notification = !m.Result.has_value();
      if (by_position) {
        auto list = PositionalParams(m, sent);
        if (!list) return std::unexpected(list.error());
        sent = std::move(*list);
      }
      break;
    }
  }
  auto request = MarshalRPCRequest(call.method, sent, by_position, notification);
  if (!request) return std::unexpected(request.error());
  if (call.target.starts_with("/")) return executeUnixSocketRPC(call.target, *request, notification, options_);
  return executeHTTPRPC(*http_, call.target, *request, notification, options_);
}

RPCOutcome executeUnixSocketRPC(const std::string& socketPath, std::string_view requestJSON, bool notification,
                                const CallOptions& options) {
  auto conn = netio::Dial("unix", socketPath, options.limit);
  if (!conn) return Failed("unix", Wrap(fmt::format("failed to connect to socket {}", socketPath), conn.error()).error().text());
  // The connection closes on every way out (Socket's destructor).
  const netio::Deadline deadline = std::chrono::steady_clock::now() + options.limit;
  const std::string peer = fmt::format("unix ->{}", socketPath);

  // One line: services that read lines and services that read one JSON
  // value both see the whole request.
  std::string line(requestJSON);
  line += '\n';
  if (auto st = netio::WriteFullBefore(conn->fd(), line, deadline); !st)
    return Failed("unix", "failed to send request: " + Error::Wrap("write " + peer, st.error()).text());
  if (notification) {
    RPCOutcome o;
    o.kind = RPCOutcome::Kind::kNotification;
    o.via = "unix";
    return o;
  }

  std::string response;
  rawjson::ValueEnd end;
  char buf[64 * 1024];
  for (;;) {
    auto n = netio::ReadSomeBefore(conn->fd(), buf, sizeof buf, deadline);
    if (!n) return Failed("unix", "failed to read response: " + Error::Wrap("read " + peer, n.error()).text());
    if (*n == 0) {
      end.Finish();
      break;
    }
    if (response.size() + *n > options.max_answer)
      return Failed("unix", fmt::format("failed to read response: read {}: response larger than {} bytes", peer,
                                        options.max_answer));
    response.append(buf, *n);
    if (end.Feed(std::string_view(buf, *n))) break;
  }
  conn->Close();
  if (end.done()) response.resize(end.end());
  else if (!rawjson::Trim(response).empty())
    return Failed("unix", "failed to parse response: the service closed the connection in the middle of its answer");
  RPCOutcome o = InterpretAnswer(std::move(response), notification);
  o.via = "unix";
  return o;
}

RPCOutcome executeHTTPRPC(http::Client& client, const std::string& endpoint, std::string_view requestJSON,
                          bool notification, const CallOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  std::string url = endpoint;
  Result<http::ClientResponse> resp = Fail("no request sent");
  // A redirect to the same scheme, host and port is followed once, with the
  // same POST; any other redirect is the answer.
  for (int hop = 0; hop < 2; hop++) {
    auto req = http::NewRequest("POST", url, std::string(requestJSON));
    if (!req) return Failed("http", "failed to create HTTP request: " + WithoutPassword(req.error(), url).text());
    req->headers.Set("Content-Type", "application/json");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) left = std::chrono::milliseconds(1);
    resp = client.Do(*req, left, options.max_answer);
    if (!resp) return Failed("http", "failed to send HTTP request: " + WithoutPassword(resp.error(), url).text());
    const int code = resp->status_code;
    const std::string location = resp->headers.Get("Location");
    if (hop > 0 || (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) || location.empty())
      break;
    std::string next = ResolveLocation(url, location);
    if (Origin(next).empty() || Origin(next) != Origin(url)) break;
    url = std::move(next);
  }
  const int status = resp->status_code;
  std::string status_text = resp->status;
  // A JSON-RPC response is the answer whatever the status (services answer
  // errors with 400 or 500); anything else at a status other than 2xx is an
  // HTTP error with the start of its body.
  std::string excerpt = status < 200 || status > 299 ? BodyExcerpt(resp->body) : std::string();
  RPCOutcome o = InterpretAnswer(std::move(resp->body), notification);
  if (o.kind == RPCOutcome::Kind::kFailed && (status < 200 || status > 299)) {
    o.failure = fmt::format("HTTP error: {}", status_text);
    if (!excerpt.empty()) o.failure += ": " + excerpt;
  } else if (status == 204 && o.kind == RPCOutcome::Kind::kFailed && !notification) {
    o.failure = "the service answered nothing (HTTP 204 No Content)";
  }
  o.via = "http";
  o.http_status = status;
  o.http_status_text = std::move(status_text);
  return o;
}

// ---- values ----------------------------------------------------------------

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

namespace vorn::ui::models {

std::optional<std::string> ExampleParamsText(const openrpc::models::OpenRPCSpec* spec,
                                             const openrpc::models::Method& m) {
  namespace om = openrpc::models;
  const bool by_position = spec ? om::ByPosition(*spec, m) : m.ParamStructure == "by-position";
  std::vector<std::pair<std::string, std::string>> values;  // in parameter order, as JSON text
  if (!m.Examples.empty() && m.Examples.front().Params) {
    const auto& given = *m.Examples.front().Params;
    for (size_t i = 0; i < given.size(); i++) {
      const om::ExampleObject& e = given[i];
      std::string name = i < m.Params.size() && !m.Params[i].Name.empty() ? m.Params[i].Name : e.Name;
      values.emplace_back(std::move(name), e.Value.empty() ? "null" : e.Value);
    }
  } else {
    for (const auto& p : m.Params) {
      if (p.Ref.State() == om::RefState::kUnresolved) continue;
      values.emplace_back(p.Name, openrpc::models::ExampleText(*p.Schema));
    }
  }
  if (!by_position && values.empty()) return std::nullopt;
  std::string text = by_position ? "[" : "{";
  std::vector<std::string> seen;
  bool first = true;
  for (auto& [name, v] : values) {
    if (!by_position) {
      // A later parameter of the same name replaces an earlier one.
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
    }
    if (!first) text += ",";
    first = false;
    if (!by_position) {
      AppendJSONString(text, name);
      text += ":";
    }
    text += v;
  }
  text += by_position ? "]" : "}";
  if (!rawjson::Validate(text)) return std::nullopt;
  return rawjson::Indent(text, "  ", rawjson::Text::kReadable);
}

}  // namespace vorn::ui::models
