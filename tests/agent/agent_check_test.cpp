// vornagent -check against a running agent, and the console's /healthz.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"

namespace vorn::testing {
namespace {

// An agent with every service on free ports and a socket of its own, run
// from an empty directory with the sources named as its data directory.
struct FullAgent {
  FullAgent(std::map<std::string, std::string> env_ = {})
      : dir(TempDir("agent-check")),
        redis(FreePort()), dav(FreePort()), ui(FreePort()), env(std::move(env_)) {
    env["TMPDIR"] = dir;
    proc = std::make_unique<Process>(Argv(BinaryPath("vornagent")), env, dir);
    started = proc->WaitForStderr("All servers started successfully") && WaitForPort(ui);
  }
  // The flags of this agent, after the program.
  std::vector<std::string> Argv(const std::string& program) const {
    return {program, "-redisport", std::to_string(redis), "-webdavport", std::to_string(dav),
            "-uiport", std::to_string(ui), "-redis-socket", dir + "/redis.sock",
            "-datadir", SourceDir()};
  }
  // vornagent -check with this agent's flags, and more; its exit status.
  int Check(std::vector<std::string> more, std::string* out, std::string workdir = "") const {
    auto argv = Argv(BinaryPath("vornagent"));
    argv.push_back("-check");
    argv.insert(argv.end(), more.begin(), more.end());
    Process check(argv, env, workdir.empty() ? dir : workdir);
    int st = check.Wait(std::chrono::seconds(20));
    *out = check.stdout_text();
    return st;
  }
  std::string dir;
  int redis, dav, ui;
  std::map<std::string, std::string> env;  // the agent's, which -check reads too
  std::unique_ptr<Process> proc;
  bool started = false;
};

TEST(AgentCheck, OneLinePerServiceAndTheExitStatus) {
  FullAgent agent;
  ASSERT_TRUE(agent.started) << agent.proc->stderr_text();
  std::string r = std::to_string(agent.redis), d = std::to_string(agent.dav),
              u = std::to_string(agent.ui);

  std::string out;
  EXPECT_EQ(agent.Check({}, &out), 0) << out;
  const std::string want[] = {
      "Redis server +127\\.0\\.0\\.1:" + r + " +up",
      "Redis server +unix:" + agent.dir + "/redis\\.sock +up",
      "WebDAV server +http://127\\.0\\.0\\.1:" + d + " +up",
      "UI server +http://127\\.0\\.0\\.1:" + u + "/healthz +up",
      "Job manager +queues at unix:" + agent.dir + "/redis\\.sock +up",
  };
  std::string lines;
  for (const auto& w : want) lines += w + "\n";
  EXPECT_TRUE(RegexMatch(out, lines)) << out;

  // Cases where something does not answer: exit status 1, its line says down.
  struct Case {
    std::vector<std::string> flags;
    std::string down;  // a line that must say down
    int status;
  };
  int nobody = FreePort();
  const Case cases[] = {
      {{"-webdavport", std::to_string(nobody)}, "WebDAV server", 1},
      {{"-uiport", std::to_string(nobody)}, "UI server", 1},
      {{"-redis-socket", agent.dir + "/none.sock"}, "Redis server +unix:", 1},
      // Only what is enabled is checked.
      {{"-webdavport", std::to_string(nobody), "-webdav=false"}, "", 0},
      {{"-redis=false", "-webdav=false", "-ui=false", "-jobs=false"}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0] + " " + c.flags.back());
    EXPECT_EQ(agent.Check(c.flags, &out), c.status) << out;
    if (!c.down.empty())
      EXPECT_TRUE(RegexSearch(out, "(^|\n)" + c.down + ".* down: ")) << out;
    else
      EXPECT_EQ(out.find("down"), std::string::npos) << out;
  }
  EXPECT_EQ(agent.Check({"-webdav=false"}, &out), 0);
  EXPECT_EQ(out.find("WebDAV"), std::string::npos) << out;
  // From a directory without the job store (./data/kestdb), with the
  // agent's own Unix socket answering: the job manager is down.
  EXPECT_EQ(agent.Check({}, &out, TempDir("agent-check-elsewhere")), 1) << out;
  EXPECT_TRUE(RegexSearch(out, "(^|\n)Job manager +queues at [^ ]+ +down: no store directory ./data/kestdb\n"))
      << out;
  EXPECT_EQ(RegexAll(out, " up\n").size(), 4u) << out;

  // A stopped agent: every line down.
  agent.proc->Kill(SIGTERM);
  ASSERT_EQ(agent.proc->Wait(std::chrono::seconds(5)), 0);
  EXPECT_EQ(agent.Check({}, &out), 1);
  std::string down;
  for (const auto& w : want) down += RegexReplace(w, " \\+up$", " +down: [^\n]+") + "\n";
  EXPECT_TRUE(RegexMatch(out, down)) << out;
}

// WebDAV over HTTPS: the check reads WEBDAV_HTTPS like the agent does.
TEST(AgentCheck, WebDAVOverHTTPS) {
  std::string dir = TempDir("agent-check-https");
  int dav = FreePort();
  // With the other services off, the check prints a single line, which the pattern below spells
  // out in full.
  std::vector<std::string> flags = {"-redis=false", "-ui=false", "-jobs=false", "-webdavport",
                                    std::to_string(dav)};
  std::vector<std::string> argv = {BinaryPath("vornagent")};
  argv.insert(argv.end(), flags.begin(), flags.end());
  Process agent(argv, {{"TMPDIR", dir}, {"WEBDAV_HTTPS", "true"}}, dir);
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully")) << agent.stderr_text();
  ASSERT_TRUE(WaitForPort(dav));
  // The agent is already running with its copy of the command line; the check reuses the same
  // flags and adds its own.
  argv.push_back("-check");
  Process https(argv, {{"TMPDIR", dir}, {"WEBDAV_HTTPS", "true"}}, dir);
  EXPECT_EQ(https.Wait(std::chrono::seconds(20)), 0) << https.stdout_text();
  EXPECT_TRUE(RegexMatch(https.stdout_text(),
                         "WebDAV server +https://127\\.0\\.0\\.1:" + std::to_string(dav) + " +up\n"))
      << https.stdout_text();
  agent.Kill(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(5)), 0);
}

// Services that answer only the host names of their lists are asked by
// one of those names.
TEST(AgentCheck, HostListsAreHonoured) {
  FullAgent agent({{"UI_HOSTS", "console.example, other.example"}, {"WEBDAV_HOSTS", "files.example"}});
  ASSERT_TRUE(agent.started) << agent.proc->stderr_text();
  std::string out;
  EXPECT_EQ(agent.Check({}, &out), 0) << out;
  EXPECT_EQ(RegexAll(out, " up\n").size(), 5u) << out;
}

TEST(AgentCheck, HealthzNeedsNoLogin) {
  FullAgent agent({{"UI_USERNAME", "admin"}, {"UI_PASSWORD", "s3cret-pw"}});
  ASSERT_TRUE(agent.started) << agent.proc->stderr_text();
  // Discards the body and prints only the status code, so each result can be compared with a bare
  // number.
  std::string base = "curl -s -o /dev/null -w '%{http_code}' ";
  std::string u = "http://127.0.0.1:" + std::to_string(agent.ui);
  int st;
  // The first 15 characters are exactly "HTTP/1.1 200 OK"; tr drops the carriage returns of the
  // header lines.
  EXPECT_EQ(RunShell("curl -s -i " + u + "/healthz | tr -d '\\r'", &st).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(RunShell("curl -s " + u + "/healthz", &st), "ok");
  EXPECT_EQ(RunShell(base + "-I " + u + "/healthz", &st), "200");
  EXPECT_EQ(RunShell(base + u + "/", &st), "302") << "the rest of the console still asks for a login";
  // The exemption covers the exact path only: anything below it is redirected like the other
  // pages.
  EXPECT_EQ(RunShell(base + u + "/healthz/x", &st), "302");
  std::string out;
  EXPECT_EQ(agent.Check({}, &out), 0) << out;
}

}  // namespace
}  // namespace vorn::testing
