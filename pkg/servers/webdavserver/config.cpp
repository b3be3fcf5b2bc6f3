#include "pkg/servers/webdavserver/config.h"

#include <cstdlib>
#include <filesystem>

namespace vorn::webdavserver {

Config DefaultConfig() {
  using namespace std::chrono_literals;
  Config c;
  c.Host = "localhost";
  c.TCPPort = 9999;
  c.BasePath = "/";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string dir = (std::filesystem::path(base) / "vornagent").lexically_normal().string();
  c.FileSystem = dir;
  c.ReadTimeout = 30s;
  c.WriteTimeout = 30s;
  c.BodyTimeout = 60s;
  c.MinBodyRate = 100;
  c.MaxHeaderFields = 100;
  c.MaxInfinitePropfind = 10000;
  c.DebugMode = false;
  c.UseAuth = false;
  c.Username = "admin";
  c.Password = "";
  c.UseHTTPS = false;
  c.AutoGenerateCerts = true;
  c.CertValidityDays = 365;
  c.CertOrganization = "VornLauncher WebDAV Server";
  return c;
}

}  // namespace vorn::webdavserver
