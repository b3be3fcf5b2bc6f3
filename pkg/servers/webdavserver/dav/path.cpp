/*
 * Turns a client's URL path or Destination value into a decoded relative path, and such a path
 * back into an href. ResourcePath is the gate: DestinationPath strips scheme, authority, query and
 * fragment, then hands it the rest, so both inputs meet the same refusals. The small helpers
 * further down do plain string work and check nothing themselves. No state is shared; BaseName and
 * ParentPath return views into their argument, which must outlive them.
 */
#include "pkg/servers/webdavserver/dav/path.h"

#include <cerrno>

#include "pkg/common/percent.h"
#include "pkg/common/strconv.h"

namespace vorn::webdavserver::dav {

// A prefix test, so ".vorndav-tmp-1" matches too; a segment shorter than the prefix simply
// compares unequal.
bool IsReservedName(std::string_view segment) {
  return segment.substr(0, kReservedPrefix.size()) == kReservedPrefix;
}

Result<std::string> ResourcePath(std::string_view raw_path) {
  std::string out;
  size_t i = 0;
  while (i <= raw_path.size()) {
    size_t end = raw_path.find('/', i);
    if (end == std::string_view::npos) end = raw_path.size();
    std::string_view enc = raw_path.substr(i, end - i);
    i = end + 1;
    // The tests below see decoded text, so "%2e%2e" is refused just like "..".
    auto decoded = PercentDecode(enc);
    if (!decoded) return std::unexpected(Error("malformed percent escape in path", EINVAL));
    const std::string& seg = *decoded;
    if (seg.empty() || seg == ".") continue;
    // Refused rather than resolved: even "a/..", which would end at the root, fails.
    if (seg == "..")
      return std::unexpected(Error("path climbs above the served directory", EPERM));
    if (seg.find('/') != std::string::npos)
      return std::unexpected(Error("encoded '/' inside a path segment", EPERM));
    if (seg.find('\0') != std::string::npos)
      return std::unexpected(Error("NUL byte in path", EPERM));
    if (IsReservedName(seg))
      return std::unexpected(Error("no such file or directory", ENOENT));
    if (!out.empty()) out.push_back('/');
    out += seg;
  }
  return out;
}

Result<std::string> DestinationPath(std::string_view dest, std::string_view host,
                                    bool tls) {
  std::string_view path = dest;
  size_t scheme_end = dest.find("://");
  size_t first_slash = dest.find('/');
  if (scheme_end != std::string_view::npos &&
      (first_slash == std::string_view::npos || scheme_end < first_slash)) {
    std::string_view scheme = dest.substr(0, scheme_end);
    bool https = EqualFold(scheme, "https");
    if (!https && !EqualFold(scheme, "http"))
      return std::unexpected(Error("Destination is not an http or https URL", EINVAL));
    std::string_view rest = dest.substr(scheme_end + 3);
    size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    path = auth_end == std::string_view::npos ? std::string_view("/") : rest.substr(auth_end);
    // The last '@' ends the user information, so "u@v@host" leaves "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    // "host" and "host:80" name the same server over http, ":443" over https.
    auto strip_default_port = [](std::string_view a, bool secure) {
      std::string_view port = secure ? ":443" : ":80";
      if (a.size() > port.size() && a.substr(a.size() - port.size()) == port)
        return a.substr(0, a.size() - port.size());
      return a;
    };
    if (!EqualFold(strip_default_port(authority, https), strip_default_port(host, tls)))
      return std::unexpected(Error("Destination names another server", EREMOTE));
  } else if (dest.empty() || dest[0] != '/') {
    return std::unexpected(Error("Destination is neither a URL nor an absolute path", EINVAL));
  }
  if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  return ResourcePath(path);
}

std::string_view BaseName(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string_view ParentPath(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string Join(std::string_view rel, std::string_view name) {
  // Without this case a member of the root would get a leading '/', which a resource path must not
  // have.
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out += rel;
  out += '/';
  out += name;
  return out;
}

bool InTree(std::string_view inner, std::string_view rel) {
  if (inner.empty()) return true;
  if (rel.size() < inner.size() || rel.substr(0, inner.size()) != inner) return false;
  // The byte after the prefix must be '/', or "ab" would count as lying inside "a".
  return rel.size() == inner.size() || rel[inner.size()] == '/';
}

void AppendHref(std::string& out, std::string_view rel, bool collection) {
  out += '/';
  AppendPercentEncoded(out, rel);
  // The root's href is already "/"; another slash would make it "//".
  if (collection && !rel.empty()) out += '/';
}

std::string Href(std::string_view rel, bool collection) {
  std::string out;
  AppendHref(out, rel, collection);
  return out;
}

}  // namespace vorn::webdavserver::dav
