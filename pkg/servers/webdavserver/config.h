// The settings of the WebDAV server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::webdavserver {

struct Config {
  // What the listener binds (http/hosts.h): "localhost" for 127.0.0.1 and
  // ::1, "" for every interface, or one address.
  std::string Host;
  int64_t TCPPort = 0;            // the port on each of those addresses
  // The Host names answered, comma-separated (ports ignored); others get
  // 421. Empty: localhost, the loopback addresses, Host and the machine's
  // name (http::HostAllowList::Defaults).
  std::string AllowedHosts;
  // Origins whose pages may call the server from a browser (cross-origin
  // headers), comma-separated ("https://app.example:8443"); "*" any origin,
  // only without authentication. Empty: no cross-origin headers at all.
  std::string CORSOrigins;
  std::string BasePath;           // URL path pattern the handler serves
  std::string FileSystem;         // served directory, created when built
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  // A request body must make progress within BodyTimeout and average at
  // least MinBodyRate bytes a second over each BodyTimeout, else 408.
  std::chrono::nanoseconds BodyTimeout{0};
  int64_t MinBodyRate = 0;
  int64_t MaxHeaderFields = 0;    // more fields in a request header: 431
  // The access log: "" (one line per request in the agent's log, as
  // "WebDAV: GET /path"), "off" (none), "stderr" (common log format in the
  // agent's log) or a file path (common log format lines appended to it).
  // Handling errors are logged whatever it says.
  std::string AccessLog;
  // Flush every write to disk before answering it (false: as nginx does,
  // leave it to the kernel; faster, and a crash may lose recent writes).
  bool Fsync = true;
  // PROPFIND Depth infinity over more members than this: 403 (0: no limit).
  int64_t MaxInfinitePropfind = 0;
  bool DebugMode = false;         // log every request and its outcome
  bool UseAuth = false;           // require HTTP Basic authentication
  std::string Username;
  std::string Password;           // no built-in value; empty matches nothing
  bool UseHTTPS = false;
  std::string CertFile;           // PEM certificate
  std::string KeyFile;            // PEM private key
  bool AutoGenerateCerts = false; // make a self-signed pair when missing
  // Names a generated certificate carries besides localhost, loopback, the
  // bind address and the host name: comma-separated host names or
  // addresses.
  std::string CertNames;
  int64_t CertValidityDays = 0;
  std::string CertOrganization;
};

// The defaults; reads TMPDIR at the moment of the call for FileSystem.
Config DefaultConfig();

}  // namespace vorn::webdavserver
