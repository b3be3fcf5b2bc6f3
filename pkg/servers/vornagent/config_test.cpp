/*
 * Checks the settings layers one on top of the other: record defaults alone, flag defaults over
 * them, given flags, then environment variables, and finally that the help text agrees with the
 * table. Build assembles a Config in the order the layers need and takes its variables from a map,
 * so those cases do not depend on the variables of the test process.
 */
#include "pkg/servers/vornagent/config.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "pkg/common/flags.h"

namespace vorn::vornagent {
namespace {

using namespace std::chrono_literals;

// TMPDIR is set just around the DefaultConfig call, which reads it at that moment. Its trailing
// slash is deliberate input: the expected directory has a single slash before "vornagent".
TEST(DefaultConfig, RecordDefaults) {
  ::setenv("TMPDIR", "/var/tmp/", 1);
  Config c = DefaultConfig();
  ::unsetenv("TMPDIR");
  EXPECT_EQ(c.Redis.TCPPort, 6379);
  EXPECT_EQ(c.Redis.UnixSocketPath, "");
  EXPECT_EQ(c.WebDAV.Config.TCPPort, 9999);  // the WebDAV server's own default
  EXPECT_EQ(c.WebDAV.Config.FileSystem, "/var/tmp/vornagent");
  EXPECT_EQ(c.UI.Port, "9001");
  EXPECT_EQ(c.Jobs.KestDBPath, "./data/kestdb");
  EXPECT_EQ(c.Jobs.WorkerCount, 5);
  EXPECT_EQ(c.Jobs.QueuePollInterval, 100ms);
  EXPECT_TRUE(c.EnableRedis && c.EnableWebDAV && c.EnableUI && c.EnableJobs);
  EXPECT_EQ(c.DataDir, "");
}

// The configuration an agent builds from args and an environment.
Config Build(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  // Static because ApplyEnvironment takes a plain function pointer, so the lambda below cannot
  // capture a local map. Each call replaces the contents, so calls must not overlap.
  static std::map<std::string, std::string> current;
  current = std::move(env);
  FlagSet flags("vornagent");
  // Registers the flags, so it has to come before Parse, which would otherwise know none of them.
  SettingFlags bound(flags);
  EXPECT_EQ(flags.Parse(args), FlagSet::Outcome::kOk) << flags.error();
  Config c = DefaultConfig();
  bound.Apply(c);
  ApplyEnvironment(c, [](const char* name) -> const char* {
    auto it = current.find(name);
    // The pointer stays good until the next Build replaces the map; the setters have copied the
    // text into Config by then.
    return it == current.end() ? nullptr : it->second.c_str();
  });
  return c;
}

TEST(Settings, FlagDefaultsWinOverRecordDefaults) {
  // With nothing given, Apply still runs, so the Redis port moves from 6379 to 6378, WebDAV's from
  // 9999 to 9001 and the console's from "9001" to "9002".
  Config c = Build({}, {});
  EXPECT_EQ(c.Redis.TCPPort, 6378);
  EXPECT_EQ(c.WebDAV.Config.TCPPort, 9001);
  EXPECT_EQ(c.UI.Port, "9002");
  EXPECT_TRUE(c.EnableRedis && c.EnableWebDAV && c.EnableUI && c.EnableJobs);
  EXPECT_EQ(c.Jobs.WorkerCount, 5);
  EXPECT_EQ(c.DataDir, "");
}

TEST(Settings, FlagsThenEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int64_t redis, webdav;
    std::string ui, datadir;
  };
  // Columns after the inputs are the expected Redis port, WebDAV port, console port and data
  // directory. In the first row the flag writes 7000 and the variable then replaces it with 8000;
  // with "abc" or "" 7000 stays. UI_PORT is taken as text, so there "abc" does get through.
  const Case cases[] = {
      {{"-redisport", "7000"}, {{"REDIS_PORT", "8000"}}, 8000, 9001, "9002", ""},
      {{"-redisport", "7000"}, {{"REDIS_PORT", "abc"}}, 7000, 9001, "9002", ""},
      {{"-redisport", "7000"}, {{"REDIS_PORT", ""}}, 7000, 9001, "9002", ""},
      {{}, {{"REDIS_PORT", "-5"}, {"WEBDAV_PORT", "+12"}}, -5, 12, "9002", ""},
      {{"-webdavport=1"}, {{"WEBDAV_PORT", "x1"}}, 6378, 1, "9002", ""},
      {{"-uiport", "1"}, {{"UI_PORT", "abc"}}, 6378, 9001, "abc", ""},
      {{"-datadir", "/opt/a"}, {}, 6378, 9001, "9002", "/opt/a"},
      {{"-datadir", "/opt/a"}, {{"VORN_DATADIR", "/opt/b"}}, 6378, 9001, "9002", "/opt/b"},
      {{}, {{"VORN_DATADIR", "/opt/b"}}, 6378, 9001, "9002", "/opt/b"},
  };
  EXPECT_EQ(Build({"-redis-socket", "/run/a.sock"}, {}).Redis.UnixSocketPath, "/run/a.sock");
  EXPECT_EQ(Build({"-redis-socket", "/run/a.sock"}, {{"REDIS_SOCKET", "/run/b.sock"}})
                .Redis.UnixSocketPath,
            "/run/b.sock");
  for (const auto& k : cases) {
    Config c = Build(k.args, k.env);
    SCOPED_TRACE(k.args.empty() ? "(no flags)" : k.args[0]);
    EXPECT_EQ(c.Redis.TCPPort, k.redis);
    EXPECT_EQ(c.WebDAV.Config.TCPPort, k.webdav);
    EXPECT_EQ(c.UI.Port, k.ui);
    EXPECT_EQ(c.DataDir, k.datadir);
  }
  Config off = Build({"-redis=false", "-webdav=false", "-ui=false", "-jobs=false"}, {});
  EXPECT_FALSE(off.EnableRedis || off.EnableWebDAV || off.EnableUI || off.EnableJobs);
}

TEST(Settings, HelpTextShowsEachFlagsTableDefault) {
  FlagSet flags("vornagent");
  SettingFlags bound(flags);
  // Read without a Parse: the defaults are known once the flags are registered.
  std::string usage = flags.Usage();
  int seen = 0;
  for (const Setting& s : Settings()) {
    if (s.kind == FlagKind::kNone) continue;
    seen++;
    EXPECT_NE(usage.find("-" + std::string(s.flag)), std::string::npos) << s.flag;
    EXPECT_NE(usage.find(std::string(s.usage)), std::string::npos) << s.flag;
    if (!s.flagDefault.empty()) {
      // Text defaults are shown in quotes.
      std::string def = s.kind == FlagKind::kString ? "\"" + std::string(s.flagDefault) + "\""
                                                    : std::string(s.flagDefault);
      // For redisport this looks for the usage text followed by (default 6378), for ui-data by
      // (default "sample").
      EXPECT_NE(usage.find(std::string(s.usage) + " (default " + def + ")"),
                std::string::npos)
          << s.flag << "\n" << usage;
    }
  }
  // Keeps the test from passing on a table whose rows were nearly all skipped.
  EXPECT_GE(seen, 8);
}

}  // namespace
}  // namespace vorn::vornagent
