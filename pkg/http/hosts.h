// Where an HTTP service listens and which names it answers to: the bind
// address a service is given (-ui-bind, -webdav-bind) turned into listen
// addresses, and the allow-list of Host names (-ui-hosts, -webdav-hosts)
// that keeps a page of another site, whose name was made to resolve to
// this machine (DNS rebinding), from talking to the service. The console
// and the WebDAV server both use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/http.h"

namespace vorn::http {

// The bind value meaning both loopback addresses, 127.0.0.1 and ::1.
inline constexpr std::string_view kLoopbackBind = "localhost";

// The addresses to listen on for a bind value and a port: "" is every
// interface (":port"), "localhost" the pair "127.0.0.1:port" and
// "[::1]:port", anything else the one address ("[...]" added around an
// IPv6 address).
std::vector<std::string> ListenAddresses(std::string_view bind, int64_t port);
std::vector<std::string> ListenAddresses(std::string_view bind, std::string_view port);

// Whether a bind value reaches no farther than this machine: "localhost",
// 127.0.0.0/8 or ::1.
bool IsLoopbackBind(std::string_view bind);

// The client's address in a request's remote address, without the port:
// "1.2.3.4:5678" -> "1.2.3.4", "[::1]:5678" -> "::1".
std::string ClientAddress(std::string_view remote_addr);

// The name in a Host header or an origin's authority, as the list compares
// it: without the port and the brackets of an IPv6 address, in lower case,
// without a final dot ("[::1]:9002" -> "::1", "Example.COM.:80" ->
// "example.com").
std::string HostName(std::string_view authority);

// The Host names a service answers. Thread-safe once built (read only).
class HostAllowList {
 public:
  // Every name given, normalised as HostName does.
  explicit HostAllowList(const std::vector<std::string>& names);

  // The list of a comma-separated text (blanks around names ignored), or,
  // when the text names nothing, Defaults(bind).
  static HostAllowList FromText(std::string_view list, std::string_view bind);

  // localhost, 127.0.0.1, ::1, the bind address (for every interface: the
  // addresses of this machine's interfaces) and the machine's host name.
  static std::vector<std::string> Defaults(std::string_view bind);

  // Whether a request with this Host header is answered. A request without
  // one (HTTP/1.0) is: no browser sends such a request.
  bool AllowsHost(std::string_view host_header) const;

  // Whether origin ("http://localhost:9002") is a page of this service: its
  // scheme is http or https (https exactly when tls), its host on the list,
  // and its port that of host_header (the scheme's default when either has
  // none). "null" and anything else malformed are not.
  bool AllowsOrigin(std::string_view origin, std::string_view host_header, bool tls) const;

  const std::vector<std::string>& names() const { return names_; }
  // "localhost, 127.0.0.1, ..." for the log.
  std::string Text() const;

 private:
  std::vector<std::string> names_;
};

// Answers a request whose Host is not on the list with 421 Misdirected
// Request and returns true; returns false and leaves w alone otherwise.
bool RefuseMisdirected(const HostAllowList& hosts, const Request& r, ResponseWriter& w);

// The text of that answer.
inline constexpr std::string_view kMisdirectedText =
    "Misdirected Request: this server does not answer to that host name";

}  // namespace vorn::http
