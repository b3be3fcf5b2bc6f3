// The agent's entry point: flags, environment, the banner, exit statuses.
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"

namespace vorn::testing {
namespace {

// Runs the built vornagent, and for -version three more programs, as child processes and judges
// them by what a user sees: stdout, stderr and exit status. A run that should stay up is first
// awaited on stderr, until it reports that its servers have started; only then are its output and
// state checked. A run that should end is waited for, and its output is read after the exit. The
// banner is compared with the whole of stdout, so an extra or missing line fails the test.
const char* kBanner = "Starting VornAgent servers...\nAll servers started successfully:\n";

TEST(AgentCli, PortPrecedence) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // The one line expected after the banner, without its line feed, which the comparison adds.
    std::string want_line;
  };
  int p = FreePort();
  std::string flag = std::to_string(p);
  int q = FreePort();
  // A non-empty REDIS_PORT wins over -redisport. With flag 7001 and variable 7002 the agent
  // reports 7002; with the variable empty it reports 7001. A leading plus sign is accepted, so
  // "+7002" reads as 7002, and 0 is a value of its own, reported as port 0 rather than replaced by
  // the default.
  const Case cases[] = {
      {{"-redisport", flag}, {{"REDIS_PORT", std::to_string(q)}}, "- Redis server running on port " + std::to_string(q)},
      {{"-redisport=" + flag}, {{"REDIS_PORT", ""}}, "- Redis server running on port " + flag},
      {{"-redisport", flag}, {{"REDIS_PORT", "+" + std::to_string(q)}}, "- Redis server running on port " + std::to_string(q)},
      {{}, {{"REDIS_PORT", "0"}}, "- Redis server running on port 0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BinaryPath("vornagent"), "-webdav=false", "-ui=false", "-jobs=false",
                                     "-redis-socket", TempDir("agent-cli") + "/redis.sock"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process agent(argv, c.env);
    ASSERT_TRUE(agent.WaitForStderr("All servers started successfully"));
    // The wait above watches stderr, while the port line comes through stdout, a separate stream
    // that may be read later. This polls for up to 100 times 10 ms, about a second; without it the
    // comparison below could see the banner alone.
    for (int i = 0; i < 100 && agent.stdout_text().find("- Redis") == std::string::npos; i++)
      usleep(10000);
    EXPECT_EQ(agent.stdout_text(), std::string(kBanner) + c.want_line + "\n");
    // The text checks would also pass for an agent that prints everything and then exits.
    EXPECT_TRUE(agent.running());
  }
}

TEST(AgentCli, EverythingOffStartsNothingAndKeepsRunning) {
  Process agent({BinaryPath("vornagent"), "-redis=false", "-webdav=false", "-ui=false", "-jobs=false"});
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully"));
  // Gives a stray port line, or an exit right after the start, 200 ms to show up before stdout and
  // the process are checked.
  usleep(200000);
  EXPECT_EQ(agent.stdout_text(), kBanner);
  std::string err = agent.stderr_text();
  EXPECT_NE(err.find("Starting VornAgent ServerFactory..."), std::string::npos);
  EXPECT_EQ(err.find("Starting Redis server"), std::string::npos);
  EXPECT_TRUE(agent.running());
}

// -version of every program: "<program> <version> (<commit>)", one build's
// version and commit for all; the agent's start logs the same.
TEST(AgentCli, VersionOfEveryProgram) {
  // What the first program printed after its name; the programs after it, and the agent's start
  // line, must repeat it exactly.
  std::string first;
  for (const char* program : {"vornagent", "letterfill", "specscope", "kestdb-check"}) {
    SCOPED_TRACE(program);
    Process p({BinaryPath(program), "-version"});
    EXPECT_EQ(p.Wait(), 0);
    std::string out = p.stdout_text();
    // The commit is 12 lowercase hex digits, with "+dirty" allowed after them, or the word
    // unknown: "vornagent 1.2.3 (0123456789ab)" would do.
    EXPECT_TRUE(RegexMatch(out, std::string(program) +
                                    " \\d+\\.\\d+\\.\\d+ \\(([0-9a-f]{12}(\\+dirty)?|unknown)\\)\n"))
        << out;
    // Cuts off the program name but keeps the space before the version and the final line feed, so
    // the parts can be compared between programs of different names.
    std::string rest = out.substr(out.find(' '));
    if (first.empty()) first = rest;
    EXPECT_EQ(rest, first);
  }
  std::string sock = TempDir("agent-cli-version") + "/redis.sock";
  Process agent({BinaryPath("vornagent"), "-webdav=false", "-ui=false", "-jobs=false", "-redisport",
                 std::to_string(FreePort()), "-redis-socket", sock});
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully"));
  std::string err = agent.stderr_text();
  EXPECT_TRUE(RegexSearch(err, "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Starting vornagent ")) << err;
  // The date and time take 10 + 1 + 8 = 19 characters, so the space before "Starting" is at offset
  // 19 of the very first log line. As the kept text begins with a space and ends with a line feed,
  // this also proves that nothing follows the commit on that line.
  EXPECT_EQ(err.find(" Starting vornagent" + first), 19u) << err;
}

TEST(AgentCli, LogLinesAreDatedAndNameTheRedisStep) {
  int p = FreePort();
  std::string sock = TempDir("agent-cli-log") + "/redis.sock";
  Process agent({BinaryPath("vornagent"), "-webdav=false", "-ui=false", "-jobs=false",
                 "-redisport", std::to_string(p), "-redis-socket", sock});
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully"));
  std::string err = agent.stderr_text();
  // "YYYY/MM/DD HH:MM:SS " before every line; the socket path it bound.
  EXPECT_TRUE(RegexSearch(err,
      "(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Redis server started on port " +
      std::to_string(p) + " and socket " + sock + "\n"))
      << err;
  // TCP and the Unix socket are separate listeners, and each announces itself, one by port and one
  // by path.
  EXPECT_NE(err.find("Starting Redis-like server on :" + std::to_string(p) + " (TCP)"), std::string::npos);
  EXPECT_NE(err.find("Starting Redis-like server on " + sock + " (Unix socket)"), std::string::npos);
}

// A flag or variable whose value does not parse or is out of range stops
// the agent before anything starts: status 2 and a line naming it.
TEST(AgentCli, BadFlagsEnvironmentAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // A part of stderr, not all of it. Where it begins with a space and ends with a line feed, it
    // also fixes that something precedes ERROR and that the message ends its line.
    std::string err_has;
  };
  // Values are refused in two ways: text that does not parse, such as "abc", and numbers outside
  // the range of that setting. The ranges differ: 0 is valid for -redisport, where it means no
  // TCP, but not for -uiport, which begins at 1.
  const Case cases[] = {
      {{"-nope"}, {}, 2, "flag provided but not defined: -nope"},
      {{"-redisport", "abc"}, {}, 2, "invalid value \"abc\" for flag -redisport"},
      {{"-redis=maybe"}, {}, 2, "invalid boolean value \"maybe\" for -redis"},
      {{"-redisport", "99999"}, {}, 2,
       " ERROR: invalid value \"99999\" for flag -redisport: out of range (0 to 65535)\n"},
      {{"-uiport", "0"}, {}, 2, " ERROR: invalid value \"0\" for flag -uiport: out of range (1 to 65535)\n"},
      {{"-jobs-workers", "-3"}, {}, 2,
       " ERROR: invalid value \"-3\" for flag -jobs-workers: out of range (0 to 1000)\n"},
      {{}, {{"UI_PORT", "abc"}}, 2, " ERROR: invalid value \"abc\" for UI_PORT: not an integer\n"},
      {{}, {{"REDIS_PORT", "abc"}}, 2, " ERROR: invalid value \"abc\" for REDIS_PORT: not an integer\n"},
      {{}, {{"WEBDAV_PORT", "70000"}}, 2,
       " ERROR: invalid value \"70000\" for WEBDAV_PORT: out of range (1 to 65535)\n"},
      {{}, {{"JOBS_WORKERS", "many"}}, 2, " ERROR: invalid value \"many\" for JOBS_WORKERS: not an integer\n"},
      {{}, {{"WEBDAV_AUTH", "enabled"}}, 2,
       " ERROR: invalid value \"enabled\" for WEBDAV_AUTH: not true/1/yes/on or false/0/no/off\n"},
      {{}, {{"WEBDAV_HTTPS", "2"}}, 2,
       " ERROR: invalid value \"2\" for WEBDAV_HTTPS: not true/1/yes/on or false/0/no/off\n"},
      {{"-h"}, {}, 0, "Port to run the Redis server on (0: no TCP) (env REDIS_PORT) (default 6378)"},
      {{"-help"}, {}, 0, "Enable Job Manager (default true)"},
      {{"-help"}, {}, 0, "Port to run the UI server on (env UI_PORT) (default 9002)"},
      {{"-help"}, {}, 0, "Environment variables without a flag:\n  WEBDAV_USERNAME\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err_has);
    std::vector<std::string> argv = {BinaryPath("vornagent")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process agent(argv, c.env, TempDir("agent-cli-bad"));
    // Waiting for the exit first means stderr is read when the program can write no more to it.
    EXPECT_EQ(agent.Wait(), c.status);
    std::string err = agent.stderr_text();
    EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
    // Shows that the refusal came before any start message. The help cases end with status 0 and
    // are not held to this.
    if (c.status == 2) {
      EXPECT_EQ(err.find("Starting"), std::string::npos) << err;
    }
    // Help is included here: its text goes to stderr, as the errors do.
    EXPECT_EQ(agent.stdout_text(), "");
  }
}

}  // namespace
}  // namespace vorn::testing
