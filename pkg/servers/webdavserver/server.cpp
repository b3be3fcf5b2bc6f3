// Building the WebDAV server and bringing it on line: the served directory,
// the protocol handler, the BasePath route, and HTTPS with a certificate
// generated when the configured files are missing.
#include "pkg/servers/webdavserver/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "pkg/common/log.h"
#include "pkg/servers/webdavserver/certificate.h"
#include "pkg/servers/webdavserver/dav/handler.h"
#include "pkg/servers/webdavserver/route.h"

namespace vorn::webdavserver {

// Calls itself for the parent until it meets a directory that exists, then creates the missing
// ones on the way back. Directories already there keep their mode, and the process umask applies
// to new ones. A file in the way gives ENOTDIR with the path of that file, not of the full
// directory asked for.
Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as a directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return FailErrno(fmt::format("mkdir {}", dir), ENOTDIR);
  }
  // Parents first, then this one.
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // Trailing slashes are gone by now, so "a/b/" has the parent "a" and not "a/b". A slash at
  // position 0 means the parent is the root, and no slash means a relative name; neither has a
  // parent to create.
  size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto p = MkdirAll(parent.substr(0, slash), mode); !p) return p;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return FailErrno(fmt::format("mkdir {}", dir), err);
  }
  return Ok();
}

std::string CertificatesDir(const std::string& fileSystem) {
  // The parent as a lexical operation on the path: everything up to the
  // last separator ("/tmp/vornagent" -> "/tmp", "data" -> ".").
  size_t slash = fileSystem.rfind('/');
  // The slash stays in dir so that "/vornagent" gives "/" and not an empty string. For a bare
  // name, "./certificates" is then normalized to "certificates".
  std::string dir = slash == std::string::npos ? "." : fileSystem.substr(0, slash + 1);
  return (std::filesystem::path(dir) / "certificates").lexically_normal().string();
}

// debugLog_ reads config_ and not the parameter, which has been moved from. This relies on config_
// being declared before debugLog_ in the class, as members are initialized in that order.
Server::Server(Config config) : config_(std::move(config)), debugLog_(config_.DebugMode) {}

// Defined here because server.h only declares dav::Handler, and the unique_ptr needs the full type
// to delete it.
Server::~Server() = default;

Result<std::shared_ptr<Server>> NewServer(Config config) {
  std::shared_ptr<Server> s(new Server(std::move(config)));
  // Refers to the server's own copy, as the parameter was moved away in the line above.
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
  // With an error code, absolute reports failure through ec and does not throw for it; the path is
  // then used as configured.
  std::error_code ec;
  auto root = std::filesystem::absolute(c.FileSystem, ec);
  o.root = ec ? c.FileSystem : root.lexically_normal().string();
  // Normalizing keeps a final slash, so "/srv/dav/" is cut to "/srv/dav" here, while the root "/"
  // stays.
  if (o.root.size() > 1 && o.root.back() == '/') o.root.pop_back();
  // A plain pointer, because the server owns the handler that holds this callback. A shared_ptr in
  // it would make the server keep itself alive for good.
  Server* raw = s.get();
  o.logger = [raw](const http::Request& r, const Error* err) { raw->logRequest(r, err); };
  s->handler_ = std::make_unique<dav::Handler>(std::move(o));

  s->httpOptions_.address = fmt::format("{}:{}", c.Host, c.TCPPort);
  s->httpOptions_.read_timeout = c.ReadTimeout;
  s->httpOptions_.write_timeout = c.WriteTimeout;
  return s;
}

Status Server::Start() {
  Config& c = config_;
  const std::string& addr = httpOptions_.address;
  Logf("Starting WebDAV server at {} with file system {}", addr, c.FileSystem);

  const std::string pattern = c.BasePath;
  http::Handler router = [this, pattern](http::Request& r, http::ResponseWriter& w) {
    switch (Route(pattern, r.path)) {
      case RouteResult::kServe:
        // Route used the cleaned path only to decide; the handler gets the path as it arrived.
        ServeHTTP(r, w);
        return;
      case RouteResult::kRedirect: {
        std::string to = pattern;
        // The query moves along with the redirect: with the pattern "/docs/", "/docs?x=1" is sent
        // to "/docs/?x=1".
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

  // A copy, so the certificate paths set below do not change httpOptions_.
  http::ServerOptions options = httpOptions_;
  if (c.UseHTTPS) {
    if ((c.CertFile.empty() || c.KeyFile.empty()) && !c.AutoGenerateCerts) {
      Logf("ERROR: HTTPS enabled but certificate or key file not provided and auto-generation is disabled");
      return Fail("HTTPS enabled but certificate or key file not provided and auto-generation is disabled");
    }
    // One missing file is enough, since the certificate and its key belong together and both paths
    // go to generateCertificate in one call.
    bool need = c.CertFile.empty() || c.KeyFile.empty() || !fileExists(c.CertFile) ||
                !fileExists(c.KeyFile);
    if (need && c.AutoGenerateCerts) {
      debugLog_("Certificate files not found, auto-generating...");
      std::string dir = CertificatesDir(c.FileSystem);
      if (auto st = MkdirAll(dir, 0755); !st) {
        Logf("ERROR: Failed to create certificates directory: {}", st.error());
        return Wrap("failed to create certificates directory", st.error());
      }
      // Only empty settings get a default: for "/srv/dav" the certificate goes to
      // "/srv/certificates/webdav.crt". A configured path whose file is missing is kept and passed
      // on. As c refers to config_, the chosen paths are also what config() returns afterwards.
      if (c.CertFile.empty()) c.CertFile = (std::filesystem::path(dir) / "webdav.crt").string();
      if (c.KeyFile.empty()) c.KeyFile = (std::filesystem::path(dir) / "webdav.key").string();
      if (auto st = generateCertificate(c.CertFile, c.KeyFile, c.CertOrganization,
                                        c.CertValidityDays, debugLog_);
          !st) {
        Logf("ERROR: Failed to generate certificates: {}", st.error());
        return Wrap("failed to generate certificates", st.error());
      }
      Logf("Successfully generated self-signed certificates at {} and {}", c.CertFile, c.KeyFile);
    }
    // Catches configured files that do not exist when generation is off, and also checks the
    // result when it was on.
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

  http::Server server(options, router);
  auto st = server.Serve();
  if (!st) {
    Logf("ERROR: WebDAV server failed to start: {}", st.error());
    return st;
  }
  return Ok();
}

}  // namespace vorn::webdavserver
