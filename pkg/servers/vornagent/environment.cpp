#include "pkg/servers/vornagent/environment.h"

#include <cstdlib>
#include <string>

namespace vorn::vornagent {

namespace {
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}
}  // namespace

void ApplyWebDAVEnvironment(webdavserver::Config& c) {
  if (const char* v = Env("WEBDAV_USERNAME")) c.Username = v;
  if (const char* v = Env("WEBDAV_PASSWORD")) c.Password = v;
  if (const char* v = Env("WEBDAV_AUTH")) c.UseAuth = std::string(v) == "true";
  if (const char* v = Env("WEBDAV_HTTPS")) c.UseHTTPS = std::string(v) == "true";
  if (const char* v = Env("WEBDAV_CERT_FILE")) c.CertFile = v;
  if (const char* v = Env("WEBDAV_KEY_FILE")) c.KeyFile = v;
}

}  // namespace vorn::vornagent
