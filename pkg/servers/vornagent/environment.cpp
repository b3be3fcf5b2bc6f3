/*
 * Overlays the WebDAV server's credentials, switches and certificate paths on a config that
 * already holds its defaults, ending at the first boolean it cannot read.
 */
#include "pkg/servers/vornagent/environment.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "pkg/common/strconv.h"

namespace vorn::vornagent {

namespace {
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}
}  // namespace

Status ApplyWebDAVEnvironment(webdavserver::Config& c) {
  if (const char* v = Env("WEBDAV_USERNAME")) c.Username = v;
  if (const char* v = Env("WEBDAV_PASSWORD")) c.Password = v;
  // The pairs point into c, so writing through field changes the config itself. WEBDAV_AUTH is
  // read first, so its error wins when both are bad.
  for (auto [name, field] : {std::pair{"WEBDAV_AUTH", &c.UseAuth}, std::pair{"WEBDAV_HTTPS", &c.UseHTTPS}}) {
    const char* v = Env(name);
    if (!v) continue;
    auto b = EnvBool(v);
    if (!b)
      return Failf(ErrorKind::InvalidArgument,
                   "invalid value {:?} for {}: not true/1/yes/on or false/0/no/off", v, name);
    *field = *b;
  }
  if (const char* v = Env("WEBDAV_CERT_FILE")) c.CertFile = v;
  if (const char* v = Env("WEBDAV_KEY_FILE")) c.KeyFile = v;
  return Ok();
}

}  // namespace vorn::vornagent
