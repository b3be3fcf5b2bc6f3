// Listen addresses of a bind value, and the Host allow-list.
#include "pkg/http/hosts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "pkg/common/strconv.h"

namespace vorn::http {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits an authority into host and port text ("" when none): "[::1]:80",
// "::1" (an IPv6 address without brackets has no port), "a.b:80", "a.b".
void SplitAuthority(std::string_view a, std::string_view* host, std::string_view* port) {
  *port = {};
  if (a.starts_with("[")) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) {
      *host = a.substr(1);
      return;
    }
    *host = a.substr(1, close - 1);
    if (close + 1 < a.size() && a[close + 1] == ':') *port = a.substr(close + 2);
    return;
  }
  size_t colon = a.find(':');
  if (colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos) {
    *host = a.substr(0, colon);
    *port = a.substr(colon + 1);
    return;
  }
  *host = a;
}

// The addresses of this machine's interfaces that are up.
std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      // Link-local addresses need a zone in a URL; browsers do not use them.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool IsWildcard(std::string_view bind) { return bind.empty() || bind == "0.0.0.0" || bind == "::" || bind == "[::]"; }

}  // namespace

std::vector<std::string> ListenAddresses(std::string_view bind, int64_t port) {
  return ListenAddresses(bind, std::to_string(port));
}

std::vector<std::string> ListenAddresses(std::string_view bind, std::string_view port) {
  if (bind == kLoopbackBind)
    return {fmt::format("127.0.0.1:{}", port), fmt::format("[::1]:{}", port)};
  if (bind.find(':') != std::string_view::npos && !bind.starts_with("["))
    return {fmt::format("[{}]:{}", bind, port)};
  return {fmt::format("{}:{}", bind, port)};
}

bool IsLoopbackBind(std::string_view bind) {
  std::string host = HostName(bind);
  if (host == kLoopbackBind || host == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string ClientAddress(std::string_view remote_addr) {
  if (remote_addr.starts_with("[")) {
    size_t close = remote_addr.find(']');
    if (close != std::string_view::npos) return std::string(remote_addr.substr(1, close - 1));
  }
  size_t colon = remote_addr.rfind(':');
  if (colon != std::string_view::npos && remote_addr.find(':') == colon)
    return std::string(remote_addr.substr(0, colon));
  return std::string(remote_addr);
}

std::string HostName(std::string_view authority) {
  std::string_view host, port;
  SplitAuthority(Trim(authority), &host, &port);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return Lower(host);
}

HostAllowList::HostAllowList(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    std::string h = HostName(n);
    if (!h.empty() && std::find(names_.begin(), names_.end(), h) == names_.end()) names_.push_back(h);
  }
}

HostAllowList HostAllowList::FromText(std::string_view list, std::string_view bind) {
  std::vector<std::string> names;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view name = Trim(list.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (names.empty()) names = Defaults(bind);
  return HostAllowList(names);
}

std::vector<std::string> HostAllowList::Defaults(std::string_view bind) {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  if (IsWildcard(bind)) {
    for (std::string& a : InterfaceAddresses()) names.push_back(std::move(a));
  } else if (bind != kLoopbackBind) {
    names.emplace_back(bind);
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) names.emplace_back(host);
  return names;
}

bool HostAllowList::AllowsHost(std::string_view host_header) const {
  if (Trim(host_header).empty()) return true;
  std::string h = HostName(host_header);
  return std::find(names_.begin(), names_.end(), h) != names_.end();
}

bool HostAllowList::AllowsOrigin(std::string_view origin, std::string_view host_header,
                                 bool tls) const {
  std::string_view scheme = tls ? "https://" : "http://";
  if (origin.size() <= scheme.size() || !EqualFold(origin.substr(0, scheme.size()), scheme))
    return false;
  std::string_view authority = origin.substr(scheme.size());
  if (authority.find_first_of("/?#@ \t") != std::string_view::npos) return false;
  std::string_view host, port, own_host, own_port;
  SplitAuthority(authority, &host, &port);
  SplitAuthority(Trim(host_header), &own_host, &own_port);
  const std::string_view def = tls ? "443" : "80";
  if (port.empty()) port = def;
  if (own_port.empty()) own_port = def;
  if (port != own_port) return false;
  std::string h = HostName(authority);
  return !h.empty() && std::find(names_.begin(), names_.end(), h) != names_.end();
}

std::string HostAllowList::Text() const {
  std::string out;
  for (const std::string& n : names_) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool RefuseMisdirected(const HostAllowList& hosts, const Request& r, ResponseWriter& w) {
  if (hosts.AllowsHost(r.host.empty() ? r.headers.Get("Host") : r.host)) return false;
  ReplyError(w, kMisdirectedText, 421);
  return true;
}

}  // namespace vorn::http
