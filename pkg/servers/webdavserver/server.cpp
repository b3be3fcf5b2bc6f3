// Building the WebDAV server and bringing it on line: the served directory,
// the protocol handler, the BasePath route, and HTTPS with a certificate
// generated when the configured files are missing.
#include "pkg/servers/webdavserver/server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <filesystem>

#include <fmt/ranges.h>

#include "pkg/common/files.h"
#include "pkg/common/log.h"
#include "pkg/servers/webdavserver/certificate.h"
#include "pkg/servers/webdavserver/dav/fs.h"
#include "pkg/servers/webdavserver/dav/handler.h"
#include "pkg/servers/webdavserver/response_wrapper.h"
#include "pkg/servers/webdavserver/route.h"

namespace vorn::webdavserver {

std::string CertificatesDir(const std::string& fileSystem) {
  // The parent as a lexical operation on the path: everything up to the
  // last separator ("/tmp/vornagent" -> "/tmp", "data" -> ".").
  size_t slash = fileSystem.rfind('/');
  // The slash stays in dir so that "/vornagent" gives "/" and not an empty string. For a bare
  // name, "./certificates" is then normalized to "certificates".
  std::string dir = slash == std::string::npos ? "." : fileSystem.substr(0, slash + 1);
  return (std::filesystem::path(dir) / "certificates").lexically_normal().string();
}

namespace {

// The origins of a comma-separated list: blanks and a final "/" dropped,
// in lower case.
std::vector<std::string> OriginList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view o = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    while (!o.empty() && (o.front() == ' ' || o.front() == '\t')) o.remove_prefix(1);
    while (!o.empty() && (o.back() == ' ' || o.back() == '\t' || o.back() == '/')) o.remove_suffix(1);
    if (o.empty()) continue;
    std::string origin(o);
    for (char& ch : origin) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back(std::move(origin));
  }
  return out;
}

}  // namespace

// debugLog_ reads config_ and not the parameter, which has been moved from. This relies on config_
// being declared before debugLog_ in the class, as members are initialized in that order.
Server::Server(Config config) : config_(std::move(config)), debugLog_(config_.DebugMode) {}

// Defined here because server.h only declares dav::Handler, and the unique_ptr needs the full type
// to delete it.
Server::~Server() = default;

Result<std::shared_ptr<Server>> NewServer(Config config) {
  std::shared_ptr<Server> s(new Server(std::move(config)));
  const Config& c = s->config_;
  Logf("Creating new WebDAV server with config: host={}, TCPPort={}, basePath={}, fileSystem={}, "
       "debug={}, auth={}, https={}",
       c.Host, c.TCPPort, c.BasePath, c.FileSystem, c.DebugMode, c.UseAuth, c.UseHTTPS);

  if (auto st = MkdirAll(c.FileSystem, 0755); !st) {
    Logf("ERROR: Failed to create file system directory {}: {}", c.FileSystem, st.error());
    return Wrap("failed to create file system directory", st.error());
  }
  Logf("Using file system path: {}", c.FileSystem);

  // The protocol handler resolves every request below an absolute root; no
  // path prefix is stripped.
  dav::Options o;
  std::error_code ec;
  auto root = std::filesystem::absolute(c.FileSystem, ec);
  o.root = ec ? c.FileSystem : root.lexically_normal().string();
  if (o.root.size() > 1 && o.root.back() == '/') o.root.pop_back();
  dav::SetSyncWrites(c.Fsync);
  if (!c.Fsync) Logf("WebDAV writes are not flushed to disk before they are answered (-webdav-fsync=false)");
  // Temporary files of writes an earlier run did not finish.
  if (size_t n = dav::SweepTempFiles(o.root))
    Logf("Removed {} temporary files left by unfinished writes", n);
  if (c.AccessLog.empty()) {
    s->accessMode_ = Server::AccessLogMode::kClassic;
  } else if (c.AccessLog == "off") {
    s->accessMode_ = Server::AccessLogMode::kOff;
  } else if (c.AccessLog == "stderr") {
    s->accessMode_ = Server::AccessLogMode::kStderr;
  } else {
    int fd = ::open(c.AccessLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      Error e = Error::FromErrno("open " + c.AccessLog, errno);
      Logf("ERROR: Cannot open the WebDAV access log: {}", e);
      return Wrap("cannot open the access log", e);
    }
    s->accessFile_.reset(fd);
    s->accessMode_ = Server::AccessLogMode::kFile;
  }
  Server* raw = s.get();
  o.logger = [raw](const http::Request& r, const Error* err) { raw->logRequest(r, err); };
  o.max_infinite_propfind = static_cast<size_t>(std::max<int64_t>(0, c.MaxInfinitePropfind));
  o.own_origin = [raw](std::string_view origin, std::string_view host, bool tls) {
    return raw->hosts_.AllowsOrigin(origin, host, tls);
  };
  const std::string spool_dir = o.root;
  s->handler_ = std::make_unique<dav::Handler>(std::move(o));

  std::vector<std::string> addresses = http::ListenAddresses(c.Host, c.TCPPort);
  s->httpOptions_.address = addresses.front();
  s->httpOptions_.also_addresses.assign(addresses.begin() + 1, addresses.end());
  s->hosts_ = http::HostAllowList::FromText(c.AllowedHosts, c.Host);
  Logf("WebDAV server answers the host names {}", s->hosts_.Text());
  for (std::string& origin : OriginList(c.CORSOrigins)) {
    if (origin == "*") {
      // A page of any site that may send the user's credentials along is
      // what cross-origin rules exist to keep out.
      if (c.UseAuth) Logf("WARNING: WebDAV cross-origin origin \"*\" ignored: the server requires a login");
      else s->anyOrigin_ = true;
      continue;
    }
    s->corsOrigins_.push_back(std::move(origin));
  }
  if (s->anyOrigin_ || !s->corsOrigins_.empty())
    Logf("WebDAV cross-origin requests allowed from {}", s->anyOrigin_ ? std::string("any origin") : fmt::format("{}", fmt::join(s->corsOrigins_, ", ")));
  if (!c.UseAuth && !http::IsLoopbackBind(c.Host))
    Logf("WARNING: the WebDAV server listens on {} without authentication: anyone who can reach "
         "that address can read, change and delete the files in {}; set WEBDAV_AUTH=true and "
         "WEBDAV_PASSWORD, or bind it to loopback (-webdav-bind 127.0.0.1)",
         addresses.front(), c.FileSystem);
  s->httpOptions_.read_timeout = c.ReadTimeout;
  s->httpOptions_.write_timeout = c.WriteTimeout;
  // No idle limit of its own: a kept-alive connection may wait ReadTimeout
  // for its next request.
  s->httpOptions_.idle_timeout = std::chrono::nanoseconds(0);
  // Bodies are read as they arrive, before the handler runs, into unnamed
  // files of the served directory's file system, so that a PUT gives its
  // spool file a name instead of copying it.
  s->httpOptions_.body_timeout = c.BodyTimeout;
  s->httpOptions_.body_rate_window = c.BodyTimeout;
  s->httpOptions_.min_body_rate = static_cast<size_t>(std::max<int64_t>(0, c.MinBodyRate));
  s->httpOptions_.max_header_fields = static_cast<size_t>(std::max<int64_t>(0, c.MaxHeaderFields));
  s->httpOptions_.spool_dir = spool_dir;
  // A durable write waits on its thread for the disk's flushes, which
  // concurrent writes share (dav/commit.h): it steps out of the handler
  // threads while it waits, so the handler threads stay as many as the
  // cores want (more runnable threads than cores is what makes a read's
  // tail latency), while up to 64 writes wait together.
  s->httpOptions_.max_stepped_out = 64;
  return s;
}

Status Server::Start() {
  if (auto st = Listen(); !st) return st;
  return Serve();
}

Status Server::Listen() {
  Config& c = config_;
  const std::string& addr = httpOptions_.address;
  Logf("Starting WebDAV server at {} with file system {}", addr, c.FileSystem);

  const std::string pattern = c.BasePath;
  http::Handler router = [this, pattern](http::Request& r, http::ResponseWriter& answer) {
    responseWrapper w(answer);
    struct Logged {
      const Server& s;
      const http::Request& r;
      const responseWrapper& w;
      ~Logged() { s.accessLog(r, w.statusCode(), w.bytes()); }
    } logged{*this, r, w};
    switch (Route(pattern, r.path)) {
      case RouteResult::kServe:
        ServeHTTP(r, w);
        return;
      case RouteResult::kRedirect: {
        std::string to = pattern;
        if (!r.raw_query.empty()) to += "?" + r.raw_query;
        w.header().Set("Location", to);
        w.WriteHeader(301);
        return;
      }
      case RouteResult::kNotFound:
        http::ReplyError(w, "404 page not found", 404);
        return;
    }
  };

  http::ServerOptions options = httpOptions_;
  // Requests with bodies are screened from their header: a refusal (login,
  // size) goes out before the body is read.
  options.screen = [this, pattern](http::Request& r, http::ResponseWriter& answer) {
    if (Route(pattern, r.path) != RouteResult::kServe) return;  // answered without the body
    responseWrapper w(answer);
    Screen(r, w);
    if (w.statusCode() != 0) accessLog(r, w.statusCode(), w.bytes());
  };
  if (c.UseHTTPS) {
    if ((c.CertFile.empty() || c.KeyFile.empty()) && !c.AutoGenerateCerts) {
      Logf("ERROR: HTTPS enabled but certificate or key file not provided and auto-generation is disabled");
      return Fail("HTTPS enabled but certificate or key file not provided and auto-generation is disabled");
    }
    // Empty paths name the generated pair beside the served directory, so
    // that a pair generated by an earlier start is used again rather than
    // replaced by a new certificate on every start.
    const std::string dir = CertificatesDir(c.FileSystem);
    if (c.AutoGenerateCerts) {
      if (c.CertFile.empty()) c.CertFile = (std::filesystem::path(dir) / "webdav.crt").string();
      if (c.KeyFile.empty()) c.KeyFile = (std::filesystem::path(dir) / "webdav.key").string();
    }
    bool need = !fileExists(c.CertFile) || !fileExists(c.KeyFile);
    if (need && c.AutoGenerateCerts) {
      debugLog_("Certificate files not found, auto-generating...");
      if (auto st = MkdirAll(dir, 0755); !st) {
        Logf("ERROR: Failed to create certificates directory: {}", st.error());
        return Wrap("failed to create certificates directory", st.error());
      }
      if (auto st = generateCertificate(c.CertFile, c.KeyFile, c.CertOrganization,
                                        c.CertValidityDays, debugLog_,
                                        CertificateNames(hosts_.names(), c.CertNames));
          !st) {
        Logf("ERROR: Failed to generate certificates: {}", st.error());
        return Wrap("failed to generate certificates", st.error());
      }
      Logf("Successfully generated self-signed certificates at {} and {}", c.CertFile, c.KeyFile);
    }
    if (!fileExists(c.CertFile) || !fileExists(c.KeyFile)) {
      Logf("ERROR: Certificate files not found at {} and/or {}", c.CertFile, c.KeyFile);
      return Fail("certificate files not found");
    }
    // The layer's TLS settings: TLS 1.2 lowest, the rest OpenSSL's defaults.
    options.cert_file = c.CertFile;
    options.key_file = c.KeyFile;
    Logf("Starting WebDAV server with HTTPS on {} using certificates: {}, {}", addr, c.CertFile,
         c.KeyFile);
  } else {
    Logf("Starting WebDAV server with HTTP on {}", addr);
  }

  auto server = std::make_shared<http::Server>(options, router);
  if (auto st = server->Listen(); !st) {
    Logf("ERROR: WebDAV server failed to start: {}", st.error());
    return st;
  }
  std::lock_guard lock(httpMu_);
  if (!stopped_) http_ = server;
  return Ok();
}

Status Server::Serve() {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(httpMu_);
    server = http_;
  }
  if (!server) return Ok();  // stopped before it served
  auto st = server->Serve();
  {
    std::lock_guard lock(httpMu_);
    http_.reset();
  }
  if (!st) Logf("ERROR: WebDAV server failed: {}", st.error());
  return st;
}

void Server::Stop() {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(httpMu_);
    stopped_ = true;
    server = http_;
  }
  if (server) server->Stop();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(httpMu_);
    stopped_ = true;
    server = http_;
  }
  if (server) server->Shutdown(grace);
}

}  // namespace vorn::webdavserver
