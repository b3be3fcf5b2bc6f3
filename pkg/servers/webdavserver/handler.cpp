// The request handler around the WebDAV protocol handler: every request
// passes here first (cross-origin headers, OPTIONS, Basic authentication,
// macOS client headers) and its outcome is logged here afterwards.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "pkg/common/log.h"
#include "pkg/servers/webdavserver/auth.h"
#include "pkg/servers/webdavserver/dav/handler.h"
#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/response_wrapper.h"
#include "pkg/servers/webdavserver/server.h"

namespace vorn::webdavserver {

namespace {

constexpr const char* kChallenge = "Basic realm=\"WebDAV Server\"";
constexpr const char* kServerName = "VornLauncher WebDAV Server";
// The answer to OPTIONS: the methods the protocol handler serves, the same
// list its 405 answers carry (locking included, as "DAV: 1, 2" promises;
// POST is not served).
constexpr const char* kOptionsAllow = dav::kAllowedMethods;

bool IsMacOSClient(std::string_view ua) {
  return ua.find("WebDAVFS") != std::string_view::npos ||
         ua.find("WebDAVLib") != std::string_view::npos ||
         ua.find("Darwin") != std::string_view::npos;
}

// Methods whose bodies are XML documents: read whole (bounded by
// dav::kMaxXmlBody, the protocol handler's own limit) so that debug mode can
// log them.
bool HasXMLBody(std::string_view method) {
  return method == "PROPFIND" || method == "PROPPATCH" || method == "REPORT" || method == "LOCK";
}

// A body that hands out bytes already read, then the rest of the original.
class ReplayBody : public http::BodyReader {
 public:
  ReplayBody(std::string data, http::BodyReader* rest) : data_(std::move(data)), rest_(rest) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (off_ < data_.size()) {
      size_t k = std::min(n, data_.size() - off_);
      std::copy_n(data_.data() + off_, k, buf);
      off_ += k;
      return k;
    }
    if (!rest_) return 0;
    return rest_->Read(buf, n);
  }

 private:
  std::string data_;
  size_t off_ = 0;
  http::BodyReader* rest_;  // null: the data is the whole body
};

}  // namespace

void Server::logRequest(const http::Request& r, const Error* err) const {
  // Most paths need no escaping; those are logged without a copy.
  std::string_view path = r.path;
  std::string escaped;
  if (std::any_of(path.begin(), path.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7f || c == '\\';
      })) {
    escaped = LogSafe(path);
    path = escaped;
  }
  if (err) Logf("ERROR: WebDAV: {} {} - {}", r.method, path, err->text());
  else if (accessMode_ == AccessLogMode::kClassic) Logf("WebDAV: {} {}", r.method, path);
  // The arguments cost work of their own: made only in debug mode.
  if (!debugLog_.enabled()) return;
  debugLog_("Request Headers: {}", HeaderMap(r.headers));
  debugLog_("Request RemoteAddr: {}", r.remote_addr);
  debugLog_("Request UserAgent: {}", LogSafe(r.headers.Get("User-Agent")));
}

void Server::accessLog(const http::Request& r, int status, uint64_t bytes) const {
  if (accessMode_ != AccessLogMode::kStderr && accessMode_ != AccessLogMode::kFile) return;
  // host ident authuser [date] "request line" status bytes
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char date[64];
  ::strftime(date, sizeof date, "%d/%b/%Y:%H:%M:%S %z", &tm);
  // Control bytes and backslashes as LogSafe writes them, quotes as \".
  auto field = [](std::string_view v) {
    std::string out;
    for (char ch : LogSafe(v)) {
      if (ch == '"') out += '\\';
      out += ch;
    }
    return out;
  };
  std::string line = fmt::format("{} - - [{}] \"{} {} {}\" {} {}", ClientAddress(r.remote_addr), date,
                                 field(r.method), field(r.target), r.proto, status ? status : 200,
                                 bytes ? std::to_string(bytes) : std::string("-"));
  if (accessMode_ == AccessLogMode::kStderr) {
    Logf("{}", line);
    return;
  }
  line += '\n';
  (void)!::write(accessFile_.get(), line.data(), line.size());  // one write: whole lines
}

bool Server::bufferBody(http::Request& r, http::ResponseWriter& w,
                        std::unique_ptr<http::BodyReader>* keep) {
  // Refused before a byte is read, so that the answer goes out at once (and
  // a client waiting for "100 Continue" is not told to send it).
  if (r.content_length > static_cast<int64_t>(dav::kMaxXmlBody)) {
    http::ReplyError(w, http::StatusText(413), 413);
    return false;
  }
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n) {
      // The request goes on with what was read followed by the rest.
      *keep = std::make_unique<ReplayBody>(std::move(data), r.body);
      r.body = keep->get();
      return true;
    }
    if (*n == 0) break;
    if (data.size() + *n > dav::kMaxXmlBody) {
      http::ReplyError(w, http::StatusText(413), 413);
      return false;
    }
    data.append(buf, *n);
  }
  if (debugLog_.enabled()) debugLog_("Request body: {}", LogSafe(data));
  *keep = std::make_unique<ReplayBody>(std::move(data), nullptr);
  r.body = keep->get();
  return true;
}

bool Server::authorize(http::Request& r, http::ResponseWriter& w) {
  http::Headers& h = w.header();
  if (config_.UseAuth) {
    debugLog_("Authentication required for request");
    const std::string header = r.headers.Get("Authorization");
    const std::string address = ClientAddress(r.remote_addr);
    const auto now = std::chrono::steady_clock::now();
    if (!header.empty()) {
      if (auto wait = throttle_.Wait(address, now); wait.count() > 0) {
        h.Set("Retry-After", std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()));
        http::ReplyError(w, "Too many failed logins; try again later", 429);
        return false;
      }
    }
    AuthResult a = CheckBasicAuth(header, config_.Username, config_.Password);
    if (a.outcome == AuthOutcome::kWrongCredentials || a.outcome == AuthOutcome::kNoColon) {
      int failures = throttle_.Record(address, false, now);
      // The user name as sent (made safe), never the password.
      Logf("WebDAV: failed login for user \"{}\" from {} ({} in a row{})", LogSafe(a.user), address,
           failures, failures >= AuthThrottle::kLockAfter ? "; refused for 15 minutes" : "");
    } else if (a.outcome == AuthOutcome::kOK) {
      throttle_.Record(address, true, now);
    }
    switch (a.outcome) {
      case AuthOutcome::kMissing:
        debugLog_("No Authorization header provided for non-OPTIONS request");
        h.Set("WWW-Authenticate", kChallenge);
        http::ReplyError(w, "Unauthorized", 401);
        return false;
      case AuthOutcome::kNotBasic:
        debugLog_("Invalid Authorization header format");
        http::ReplyError(w, "Invalid authorization header", 400);
        return false;
      case AuthOutcome::kBadBase64:
        debugLog_("Failed to decode Authorization header: {}", a.decode_error);
        http::ReplyError(w, "Invalid authorization header", 400);
        return false;
      case AuthOutcome::kNoColon:
        debugLog_("Invalid credential format: could not split into username:password");
        h.Set("WWW-Authenticate", kChallenge);
        http::ReplyError(w, "Unauthorized", 401);
        return false;
      case AuthOutcome::kWrongCredentials:
        debugLog_("Received credentials for user: {}", LogSafe(a.user));
        debugLog_("Invalid credentials provided, expected user: {}", LogSafe(config_.Username));
        h.Set("WWW-Authenticate", kChallenge);
        http::ReplyError(w, "Unauthorized", 401);
        return false;
      case AuthOutcome::kOK:
        debugLog_("Received credentials for user: {}", LogSafe(a.user));
        debugLog_("Authentication successful for user: {}", LogSafe(a.user));
        break;
    }
  }
  return true;
}

void Server::Screen(http::Request& r, http::ResponseWriter& w) {
  if (http::RefuseMisdirected(hosts_, r, w)) {
    Logf("WARNING: WebDAV refused {} {} for host {:?}: not one of this server's names", r.method,
         LogSafe(r.path), r.host);
    return;
  }
  if (r.method == "OPTIONS") return;
  if (!authorize(r, w)) return;
  if (HasXMLBody(r.method) && r.content_length > static_cast<int64_t>(dav::kMaxXmlBody))
    http::ReplyError(w, http::StatusText(413), 413);
}

void Server::Stats::countAnswer(std::string_view method, int status) {
  static constexpr std::string_view kMethods[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE",
                                                  "PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE",
                                                  "LOCK", "UNLOCK"};
  std::string_view name = "OTHER";
  for (std::string_view m : kMethods)
    if (m == method) name = m;
  std::lock_guard lock(mu_);
  answers_[{std::string(name), status}]++;
}

std::vector<std::pair<std::pair<std::string, int>, uint64_t>> Server::Stats::answers() const {
  std::lock_guard lock(mu_);
  return {answers_.begin(), answers_.end()};
}

size_t Server::openConnections() {
  std::lock_guard lock(httpMu_);
  return http_ ? http_->OpenConnections() : 0;
}

void Server::ServeHTTP(http::Request& r, http::ResponseWriter& w) {
  LogService service("webdav");
  // Every answer is counted by method and status, however it was given.
  struct CountAnswer {
    Stats& stats;
    const http::Request& r;
    http::ResponseWriter& w;
    ~CountAnswer() { stats.countAnswer(r.method, w.status() ? w.status() : 200); }
  } countAnswer{stats_, r, w};
  stats_.requests.fetch_add(1, std::memory_order_relaxed);
  if (r.content_length > 0) stats_.bytes_in.fetch_add(static_cast<uint64_t>(r.content_length), std::memory_order_relaxed);
  const std::string userAgent = r.headers.Get("User-Agent");
  if (debugLog_.enabled()) {
    debugLog_("Received request: {} {} from {}", r.method, LogSafe(r.path), r.remote_addr);
    debugLog_("Request Protocol: {}", r.proto);
    debugLog_("User-Agent: {}", LogSafe(userAgent));
    for (const std::string& name : LoggableNames(r.headers))
      debugLog_("Header: {} = {}", name, ValueList(r.headers.Values(name)));
    debugLog_("Depth header: {}", LogSafe(r.headers.Get("Depth")));
  }

  // A name this server is not known by (a page of another site whose name
  // was made to resolve here) gets nothing.
  if (http::RefuseMisdirected(hosts_, r, w)) {
    Logf("WARNING: WebDAV refused {} {} for host {:?}: not one of this server's names", r.method,
         LogSafe(r.path), r.host);
    return;
  }

  http::Headers& h = w.header();
  // Cross-origin headers only for the origins named: a page of any other
  // site gets no permission to use the files through the user's browser.
  if (anyOrigin_ || !corsOrigins_.empty()) {
    // The answer depends on the Origin when it may name one.
    if (!corsOrigins_.empty()) h.Add("Vary", "Origin");
    std::string origin = r.headers.Get("Origin");
    for (char& ch : origin) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool named = !origin.empty() &&
                       std::find(corsOrigins_.begin(), corsOrigins_.end(), origin) != corsOrigins_.end();
    if (named || anyOrigin_) {
      // Never "*" with credentials: a named origin is echoed and told that
      // it may send them.
      h.Set("Access-Control-Allow-Origin", named ? r.headers.Get("Origin") : std::string("*"));
      if (named && config_.UseAuth) h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Access-Control-Allow-Methods",
            "GET, HEAD, POST, PUT, DELETE, OPTIONS, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK");
      h.Set("Access-Control-Allow-Headers",
            "Depth, Authorization, Content-Type, X-Requested-With, Destination, Overwrite, If, Lock-Token, Timeout");
      h.Set("Access-Control-Expose-Headers", "DAV, ETag, Lock-Token, Location");
      h.Set("Access-Control-Max-Age", "86400");
    }
  }

  const bool macOS = IsMacOSClient(userAgent);
  if (r.method == "OPTIONS") {
    h.Set("DAV", "1, 2");
    h.Set("MS-Author-Via", "DAV");
    h.Set("Allow", kOptionsAllow);
    if (macOS) {
      debugLog_("Detected macOS WebDAV client OPTIONS request, adding macOS-specific headers");
      h.Set("X-Dav-Server", kServerName);
    }
    w.WriteHeader(200);
    return;
  }

  if (!authorize(r, w)) return;

  // Bodies come spooled by the HTTP layer (a PUT's in a file it may
  // link into place); the small XML bodies are read into memory.
  std::unique_ptr<http::BodyReader> buffered;
  if (HasXMLBody(r.method) && !bufferBody(r, w, &buffered)) return;

  if (macOS) {
    debugLog_("Adding macOS-specific headers for better compatibility");
    h.Set("MS-Author-Via", "DAV");
    h.Set("X-Dav-Server", kServerName);
    h.Set("DAV", "1, 2");
    if (r.method == "PROPFIND") {
      debugLog_("Handling macOS PROPFIND request with special compatibility");
      h.Set("Content-Type", "text/xml; charset=utf-8");
    }
  }

  responseWrapper wrapped(w);
  if (debugLog_.enabled()) debugLog_("Handling WebDAV request: {} {}", r.method, LogSafe(r.path));
  handler_->ServeHTTP(r, wrapped);
  stats_.bytes_out.fetch_add(wrapped.bytes(), std::memory_order_relaxed);

  if (debugLog_.enabled()) {
    int code = wrapped.statusCode();
    debugLog_("Response status: {}", code);
    debugLog_("Response content type: {}", wrapped.header().Get("Content-Type"));
    if (code < 400) {
      debugLog_("WebDAV request succeeded with status {}", code);
    } else {
      debugLog_("ERROR: WebDAV request failed with status {}", code);
      debugLog_("Request method: {}, path: {}", r.method, LogSafe(r.path));
      debugLog_("Response headers: {}", HeaderMap(wrapped.header()));
    }
  }
}

}  // namespace vorn::webdavserver
