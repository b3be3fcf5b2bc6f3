// vornagent: the long-running agent. Builds its configuration from defaults,
// flags and environment, starts the enabled services through the server
// factory, prints what runs, and then waits until it is killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "pkg/common/flags.h"
#include "pkg/common/log.h"
#include "pkg/common/strconv.h"
#include "pkg/servers/vornagent/config.h"
#include "pkg/servers/vornagent/environment.h"
#include "pkg/servers/vornagent/factory.h"

using namespace vorn;

namespace {

// An environment variable holding a decimal integer with an optional sign;
// nullopt when unset, empty or unparseable.
std::optional<int64_t> EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  auto n = ParseInt64(v);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up mid-reply must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);

  FlagSet flags("vornagent");
  int64_t* redisPort = flags.Int("redisport", 6378, "Port to run the Redis server on");
  int64_t* webdavPort = flags.Int("webdavport", 9001, "Port to run the WebDAV server on");
  int64_t* uiPort = flags.Int("uiport", 9002, "Port to run the UI server on");
  bool* enableRedis = flags.Bool("redis", true, "Enable Redis server");
  bool* enableWebDAV = flags.Bool("webdav", true, "Enable WebDAV server");
  bool* enableUI = flags.Bool("ui", true, "Enable UI server");
  bool* enableJobs = flags.Bool("jobs", true, "Enable Job Manager");
  flags.ParseOrExit(argc, argv);

  vornagent::Config config = vornagent::DefaultConfig();
  config.Redis.TCPPort = *redisPort;
  config.WebDAV.Config.TCPPort = *webdavPort;
  config.UI.Port = std::to_string(*uiPort);
  config.EnableRedis = *enableRedis;
  config.EnableWebDAV = *enableWebDAV;
  config.EnableUI = *enableUI;
  config.EnableJobs = *enableJobs;

  // Environment variables win over flags.
  if (auto p = EnvInt("REDIS_PORT")) config.Redis.TCPPort = *p;
  if (auto p = EnvInt("WEBDAV_PORT")) config.WebDAV.Config.TCPPort = *p;
  if (const char* p = std::getenv("UI_PORT"); p && *p) config.UI.Port = p;
  vornagent::ApplyWebDAVEnvironment(config.WebDAV.Config);

  auto factory = vornagent::New(config);
  std::printf("Starting VornAgent servers...\n");
  std::fflush(stdout);
  if (auto st = factory->Start(); !st)
    Fatalf("Failed to start servers: {}", st.error());

  std::printf("All servers started successfully:\n");
  if (config.EnableRedis)
    std::printf("- Redis server running on port %lld\n",
                static_cast<long long>(config.Redis.TCPPort));
  if (config.EnableWebDAV)
    std::printf("- WebDAV server running on port %lld\n",
                static_cast<long long>(config.WebDAV.Config.TCPPort));
  if (config.EnableUI) std::printf("- UI server running on port %s\n", config.UI.Port.c_str());
  if (config.EnableJobs) std::printf("- Job Manager running\n");
  std::fflush(stdout);

  for (;;) ::pause();
}
