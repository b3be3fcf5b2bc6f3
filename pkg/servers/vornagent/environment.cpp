/*
 * Copies the WEBDAV_ variables into a WebDAV server configuration, one field each, and leaves a
 * field as it was when its variable is unset or empty.
 */
#include "pkg/servers/vornagent/environment.h"

#include <cstdlib>
#include <string>

#include "pkg/common/strconv.h"

namespace vorn::vornagent {

namespace {
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  // The pointer is tested first, since getenv returns null for an unset name.
  return (v && *v) ? v : nullptr;
}
}  // namespace

void ApplyWebDAVEnvironment(webdavserver::Config& c) {
  if (const char* v = Env("WEBDAV_USERNAME")) c.Username = v;
  if (const char* v = Env("WEBDAV_PASSWORD")) c.Password = v;
  if (const char* v = Env("WEBDAV_AUTH")) c.UseAuth = EnvBool("WEBDAV_AUTH", v);
  if (const char* v = Env("WEBDAV_HTTPS")) c.UseHTTPS = EnvBool("WEBDAV_HTTPS", v);
  if (const char* v = Env("WEBDAV_CERT_FILE")) c.CertFile = v;
  if (const char* v = Env("WEBDAV_KEY_FILE")) c.KeyFile = v;
}

}  // namespace vorn::vornagent
