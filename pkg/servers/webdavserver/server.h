// The WebDAV file server: one directory served over HTTP or HTTPS by the
// WebDAV protocol handler (dav/), wrapped in the request handling of this
// package (handler.cpp): cross-origin headers, OPTIONS, Basic
// authentication, macOS client headers and the request and outcome log.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/unique_fd.h"
#include "pkg/http/hosts.h"
#include "pkg/http/http.h"
#include "pkg/servers/webdavserver/auth.h"
#include "pkg/servers/webdavserver/config.h"
#include "pkg/servers/webdavserver/logging.h"

namespace vorn::webdavserver {

namespace dav { class Handler; }

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen, then Serve.
  Status Start();
  // Gets the listener ready without serving yet (server.cpp): generates
  // the certificate first when HTTPS needs one, loads it and binds the
  // port. Returns why it cannot (a port in use, a bad certificate).
  Status Listen();
  // Serves until serving fails or Stop is called; after a Listen that
  // succeeded. Returns an error, or success after Stop (or when Stop came
  // before it).
  Status Serve();
  // Ends serving: closes the listener and every connection and waits until
  // the HTTP server's threads have ended; Start then returns. A Start that
  // comes after Stop returns at once.
  void Stop();
  // Stop with a grace for the requests in progress (http::Server::Shutdown).
  void Shutdown(std::chrono::milliseconds grace);

  // The request handler, registered under BasePath by Start (handler.cpp).
  void ServeHTTP(http::Request& r, http::ResponseWriter& w);
  // The screen of a request with a body, from its header alone (handler.cpp):
  // answers a refusal (authentication, an XML body over the limit) so that
  // the body is not read, or leaves the writer untouched.
  void Screen(http::Request& r, http::ResponseWriter& w);

  // The settings; Start fills in generated certificate paths.
  const Config& config() const { return config_; }
  // "Host:TCPPort", the (first) listen address.
  const std::string& address() const { return httpOptions_.address; }
  // The Host names answered.
  const http::HostAllowList& hosts() const { return hosts_; }

  // Figures for the console's dashboard, counted by ServeHTTP: requests,
  // request bytes announced by Content-Length, response body bytes.
  struct Stats {
    std::atomic<uint64_t> requests{0}, bytes_in{0}, bytes_out{0};
    // Answered requests by method (the WebDAV ones, else "OTHER") and
    // status, for the console's /metrics.
    void countAnswer(std::string_view method, int status);
    std::vector<std::pair<std::pair<std::string, int>, uint64_t>> answers() const;

   private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, int>, uint64_t> answers_;
  };
  const Stats& stats() const { return stats_; }
  // Connections the HTTP server holds open now (0 when not serving).
  size_t openConnections();

 private:
  friend Result<std::shared_ptr<Server>> NewServer(Config config);
  explicit Server(Config config);

  void logRequest(const http::Request& r, const Error* err) const;
  // The access log's line for an answered request (handler.cpp), when the
  // access log is in common log format.
  void accessLog(const http::Request& r, int status, uint64_t bytes) const;
  // Basic authentication when it is on: false when the request was answered
  // (a challenge or a refusal).
  bool authorize(http::Request& r, http::ResponseWriter& w);
  // Reads an XML request body into memory for the debug log (handler.cpp);
  // false when the request was answered (too large).
  bool bufferBody(http::Request& r, http::ResponseWriter& w, std::unique_ptr<http::BodyReader>* keep);

  Config config_;
  std::mutex httpMu_;
  std::shared_ptr<http::Server> http_;  // while Start serves
  bool stopped_ = false;
  http::ServerOptions httpOptions_;  // address and time limits; TLS set by Start
  std::unique_ptr<dav::Handler> handler_;
  DebugLog debugLog_;
  http::HostAllowList hosts_{{}};
  // Origins given cross-origin headers (lower case); anyOrigin_ for "*".
  std::vector<std::string> corsOrigins_;
  bool anyOrigin_ = false;
  AuthThrottle throttle_;  // failed logins per client address
  enum class AccessLogMode { kClassic, kOff, kStderr, kFile } accessMode_ = AccessLogMode::kClassic;
  UniqueFd accessFile_;  // kFile: opened for appending
  Stats stats_;
};

// Builds the server: creates the served directory (with parents, mode 0755)
// and the protocol handler over it. Fails with "failed to create file
// system directory: ..." only.
Result<std::shared_ptr<Server>> NewServer(Config config);

// The directory beside the served one where generated certificates go:
// the parent of fileSystem joined with "certificates".
std::string CertificatesDir(const std::string& fileSystem);

}  // namespace vorn::webdavserver
