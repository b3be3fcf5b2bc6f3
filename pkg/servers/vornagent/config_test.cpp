/*
 * Checks how the agent's configuration is layered: record defaults first, then flag values, then
 * environment variables, each layer overriding the one before. TryBuild runs that chain on given
 * arguments and a fake environment, and Build wraps it for cases that must succeed. The table
 * tests feed both, comparing either the resulting fields or the exact error text. The last test
 * needs no configuration: it holds the usage text against the Settings() table, so a row added
 * there is checked without editing the test.
 */
#include "pkg/servers/vornagent/config.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "pkg/common/flags.h"

namespace vorn::vornagent {
namespace {

using namespace std::chrono_literals;

TEST(DefaultConfig, RecordDefaults) {
  ::setenv("TMPDIR", "/var/tmp/", 1);
  // TMPDIR has to be set before this call, because the WebDAV directory is derived from it:
  // "/var/tmp/" must give "/var/tmp/vornagent", with the trailing slash not doubled.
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

// The configuration an agent builds from args and an environment, or the
// first error of the flags' values, then of the environment's.
Result<Config> TryBuild(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  // Static so that the captureless lambda below can name it. Each call replaces the contents, so
  // the pointers the lambda hands out hold only until the next call.
  static std::map<std::string, std::string> current;
  current = std::move(env);
  FlagSet flags("vornagent");
  // Registers the settings as flags, so it has to come before Parse, which would not know them
  // otherwise.
  SettingFlags bound(flags);
  // Parse is expected to accept even bad values: "-redisport 99999" passes here and is turned down
  // by Apply, whose error is the one returned.
  EXPECT_EQ(flags.Parse(args), FlagSet::Outcome::kOk) << flags.error();
  Config c = DefaultConfig();
  // Flags go in before the environment, which is what lets a variable win: -redisport 7000 is
  // written first, then REDIS_PORT=8000 replaces it.
  if (auto st = bound.Apply(c); !st) return std::unexpected(st.error());
  if (auto st = ApplyEnvironment(c, [](const char* name) -> const char* {
        auto it = current.find(name);
        // Null stands for an unset variable, as with getenv. A variable present but empty comes
        // back as "", and must also leave the flag's value alone.
        return it == current.end() ? nullptr : it->second.c_str();
      });
      !st)
    return std::unexpected(st.error());
  return c;
}

Config Build(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  auto c = TryBuild(args, std::move(env));
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  // After a failure the caller gets a plain Config, so its remaining expectations still run
  // instead of reading a value that is not there.
  return c ? *c : Config{};
}

// Apply writes a flag's default even when the flag is not given, so the record's 6379, 9999 and
// "9001" become 6378, 9001 and "9002".
TEST(Settings, FlagDefaultsWinOverRecordDefaults) {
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
  // Columns a case does not touch expect the flag defaults. The UI port is text but is still read
  // as a number: "+8080" must come out as "8080".
  const Case cases[] = {
      {{"-redisport", "7000"}, {{"REDIS_PORT", "8000"}}, 8000, 9001, "9002", ""},
      {{"-redisport", "7000"}, {{"REDIS_PORT", ""}}, 7000, 9001, "9002", ""},
      {{}, {{"REDIS_PORT", "0"}, {"WEBDAV_PORT", "+12"}}, 0, 12, "9002", ""},
      {{"-webdavport=1"}, {{"WEBDAV_PORT", "65535"}}, 6378, 65535, "9002", ""},
      {{"-uiport", "1"}, {{"UI_PORT", "+8080"}}, 6378, 9001, "8080", ""},
      {{"-uiport", "1"}, {}, 6378, 9001, "1", ""},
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

// A value that does not parse or is out of range is an error naming the
// flag or variable; nothing is ignored.
TEST(Settings, BadValuesAreErrorsNamingThem) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Range cases sit just outside the limits, such as 65536 and 1001. Redis alone among the ports
  // accepts 0. The whole text must be a number, so "5 " and "1k" fail.
  const Case cases[] = {
      {{"-redisport", "99999"}, {}, "invalid value \"99999\" for flag -redisport: out of range (0 to 65535)"},
      {{"-redisport", "-1"}, {}, "invalid value \"-1\" for flag -redisport: out of range (0 to 65535)"},
      {{"-webdavport", "0"}, {}, "invalid value \"0\" for flag -webdavport: out of range (1 to 65535)"},
      {{"-uiport", "65536"}, {}, "invalid value \"65536\" for flag -uiport: out of range (1 to 65535)"},
      {{"-jobs-workers", "1001"}, {}, "invalid value \"1001\" for flag -jobs-workers: out of range (0 to 1000)"},
      {{}, {{"REDIS_PORT", "abc"}}, "invalid value \"abc\" for REDIS_PORT: not an integer"},
      {{}, {{"REDIS_PORT", "-5"}}, "invalid value \"-5\" for REDIS_PORT: out of range (0 to 65535)"},
      {{}, {{"WEBDAV_PORT", "x1"}}, "invalid value \"x1\" for WEBDAV_PORT: not an integer"},
      {{}, {{"UI_PORT", "abc"}}, "invalid value \"abc\" for UI_PORT: not an integer"},
      {{}, {{"UI_PORT", "99999"}}, "invalid value \"99999\" for UI_PORT: out of range (1 to 65535)"},
      {{}, {{"JOBS_WORKERS", "5 "}}, "invalid value \"5 \" for JOBS_WORKERS: not an integer"},
      {{}, {{"JOBS_WORKERS", "-1"}}, "invalid value \"-1\" for JOBS_WORKERS: out of range (0 to 1000)"},
      {{"-webdav-body-timeout", "0"}, {}, "invalid value \"0\" for flag -webdav-body-timeout: out of range (1 to 86400)"},
      {{"-webdav-body-min-rate", "-1"}, {}, "invalid value \"-1\" for flag -webdav-body-min-rate: out of range (0 to 1099511627776)"},
      {{"-rpc-max-answer", "0"}, {}, "invalid value \"0\" for flag -rpc-max-answer: out of range (1 to 1099511627776)"},
      {{}, {{"RPC_MAX_ANSWER", "1k"}}, "invalid value \"1k\" for RPC_MAX_ANSWER: not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = TryBuild(c.args, c.env);
    // Fatal, since reading error() from a result that holds a value is not allowed.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_TRUE(got.error().kind() == ErrorKind::InvalidArgument);
  }
}

TEST(Settings, HelpTextShowsEachFlagsTableDefault) {
  FlagSet flags("vornagent");
  SettingFlags bound(flags);
  std::string usage = flags.Usage();
  int seen = 0;
  for (const Setting& s : Settings()) {
    // Rows without a flag have no usage entry of their own; the loop over the variables below
    // covers them.
    if (s.kind == FlagKind::kNone) continue;
    seen++;
    EXPECT_NE(usage.find("-" + std::string(s.flag)), std::string::npos) << s.flag;
    EXPECT_NE(usage.find(std::string(s.usage)), std::string::npos) << s.flag;
    // A zero default (false, 0, empty) is not shown, as FlagSet's usage does.
    const bool zero = s.flagDefault.empty() || (s.kind == FlagKind::kBool && s.flagDefault == "false") ||
                      (s.kind == FlagKind::kInt && s.flagDefault == "0");
    if (!zero) {
      // Text defaults are shown in quotes.
      std::string def = s.kind == FlagKind::kString ? "\"" + std::string(s.flagDefault) + "\""
                                                    : std::string(s.flagDefault);
      // The expected order is usage, variable, default: a text default a with variable X reads
      // (env X) (default "a").
      std::string env = s.env.empty() ? "" : " (env " + std::string(s.env) + ")";
      EXPECT_NE(usage.find(std::string(s.usage) + env + " (default " + def + ")"),
                std::string::npos)
          << s.flag << "\n" << usage;
    } else if (!s.env.empty()) {
      // The newline right after the variable proves that no default follows it.
      EXPECT_NE(usage.find(std::string(s.usage) + " (env " + std::string(s.env) + ")\n"),
                std::string::npos)
          << s.flag << "\n" << usage;
    }
  }
  // Keeps the test from passing on an empty or mostly flagless table.
  EXPECT_GE(seen, 8);
  // Every variable the table names is in the help, and those without a flag
  // after the flags.
  for (const Setting& s : Settings()) {
    if (!s.env.empty()) {
      EXPECT_NE(usage.find(" (env " + std::string(s.env) + ")"), std::string::npos) << s.env;
    }
  }
  size_t tail = usage.find("Environment variables without a flag:\n");
  ASSERT_NE(tail, std::string::npos) << usage;
  // Searching from the heading's position means a name that appears only among the flags above
  // does not count.
  for (const EnvironmentOnly& e : EnvironmentOnlyVariables())
    EXPECT_NE(usage.find("  " + std::string(e.name) + "\n    \t" + std::string(e.meaning) + "\n", tail),
              std::string::npos)
        << e.name;
}

}  // namespace
}  // namespace vorn::vornagent
