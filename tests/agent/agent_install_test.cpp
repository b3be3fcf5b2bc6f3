// The installed agent: `cmake --install` into a temporary prefix, then the
// installed binary run from a directory without the sources serves its
// console (views, static files, OpenRPC documents from <prefix>/share/vorn);
// -datadir names the data explicitly.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/testing/process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// The status code of a GET, and the body into *body.
int Get(int port, const std::string& path, std::string* body = nullptr) {
  int st = 0;
  std::string out = RunShell("curl -s -w '\\n%{http_code}' http://127.0.0.1:" +
                                 std::to_string(port) + path, &st);
  auto nl = out.rfind('\n');
  if (body) *body = out.substr(0, nl);
  return std::atoi(out.c_str() + nl + 1);
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = TempDir("install-prefix");
    int st = -1;
    std::string out = RunShell(std::string(VORN_CMAKE_COMMAND) + " --install " + VORN_BINARY_DIR +
                                   " --prefix " + prefix_ + " 2>&1",
                               &st);
    ASSERT_EQ(st, 0) << out;
  }
  // The installed tree is some 80 MB: not left behind.
  static void TearDownTestSuite() { fs::remove_all(prefix_); }
  static std::string prefix_;
};
std::string Installed::prefix_;

TEST_F(Installed, LayoutBinariesAndData) {
  for (const char* f : {"bin/vornagent", "bin/letterfill", "bin/specscope", "bin/kestdb-check"}) {
    struct stat st {};
    ASSERT_EQ(::stat((prefix_ + "/" + f).c_str(), &st), 0) << f;
    EXPECT_TRUE(st.st_mode & S_IXUSR) << f;
  }
  for (const char* f : {"share/vorn/views/layouts/base.html", "share/vorn/views/pages/dashboard.html",
                        "share/vorn/static/app.css", "share/vorn/openrpc/demo.json",
                        "lib/systemd/system/vornagent.service", "etc/default/vornagent"})
    EXPECT_TRUE(fs::is_regular_file(prefix_ + "/" + f)) << f;
}

// The installed specscope, run from a directory without a checkout, lists
// the installed documents, as the agent finds them; with the checkout's
// directory below the working directory, that one.
TEST_F(Installed, SpecscopeFromAnotherDirectoryListsTheInstalledDocuments) {
  std::string dir = TempDir("installed-specscope");
  Process elsewhere({prefix_ + "/bin/specscope"}, {{"VORN_DATADIR", ""}}, dir);
  EXPECT_EQ(elsewhere.Wait(), 0) << elsewhere.stderr_text();
  EXPECT_NE(elsewhere.stderr_text().find("Loading specifications from " + prefix_ + "/share/vorn/openrpc"),
            std::string::npos)
      << elsewhere.stderr_text();
  EXPECT_NE(elsewhere.stdout_text().find("demo"), std::string::npos) << elsewhere.stdout_text();

  Process checkout({prefix_ + "/bin/specscope"}, {{"VORN_DATADIR", ""}}, SourceDir());
  EXPECT_EQ(checkout.Wait(), 0) << checkout.stderr_text();
  EXPECT_NE(checkout.stderr_text().find("Loading specifications from " + SourceDir() + "/pkg/openrpc/services"),
            std::string::npos)
      << checkout.stderr_text();
}

// The installed agent, started in an empty directory, serves every page
// the console needs from <prefix>/share/vorn.
TEST_F(Installed, AgentRunFromAnotherDirectoryServesItsConsole) {
  std::string dir = TempDir("installed-run");
  int ui = FreePort(), redis = FreePort();
  Process agent({prefix_ + "/bin/vornagent", "-webdav=false", "-jobs=false", "-uiport",
                 std::to_string(ui), "-redisport", std::to_string(redis), "-redis-socket",
                 dir + "/redis.sock"},
                {}, dir);
  ASSERT_TRUE(WaitForPort(ui)) << agent.stderr_text();
  EXPECT_NE(agent.stderr_text().find("Views directory found at: " + prefix_ + "/share/vorn/views"),
            std::string::npos)
      << agent.stderr_text();
  std::string body;
  EXPECT_EQ(Get(ui, "/", &body), 200);
  EXPECT_NE(body.find("</html>"), std::string::npos);
  EXPECT_EQ(Get(ui, "/static/app.css", &body), 200);
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(Get(ui, "/rpcui", &body), 200);
  EXPECT_NE(body.find("demo"), std::string::npos) << "the installed OpenRPC document";
  agent.Kill(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(5)), 0);
  EXPECT_FALSE(fs::exists(dir + "/redis.sock"));
}

// -datadir (or VORN_DATADIR) names the data: the build tree's agent, run
// from an empty directory, finds it there; a directory without views ends
// the start with the path it looked at.
TEST_F(Installed, DataDirFlagAndVariable) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {{"-datadir", prefix_ + "/share/vorn"}, {}},
      {{}, {{"VORN_DATADIR", prefix_ + "/share/vorn"}}},
      {{"-datadir", SourceDir()}, {}},  // a source checkout named explicitly
  };
  for (const auto& c : cases) {
    std::string dir = TempDir("datadir-run");
    int ui = FreePort();
    std::vector<std::string> argv = {BinaryPath("vornagent"), "-redis=false", "-webdav=false",
                                     "-jobs=false", "-uiport", std::to_string(ui)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process agent(argv, c.env, dir);
    ASSERT_TRUE(WaitForPort(ui)) << agent.stderr_text();
    EXPECT_EQ(Get(ui, "/"), 200);
    EXPECT_EQ(Get(ui, "/static/app.js"), 200);
    agent.Kill(SIGTERM);
    EXPECT_EQ(agent.Wait(std::chrono::seconds(5)), 0);
  }
  std::string dir = TempDir("datadir-missing");
  Process agent({BinaryPath("vornagent"), "-redis=false", "-webdav=false", "-jobs=false", "-uiport",
                 std::to_string(FreePort()), "-datadir", dir + "/nothing"},
                {}, dir);
  EXPECT_EQ(agent.Wait(), 2);
  EXPECT_NE(agent.stderr_text().find("Views directory does not exist: " + dir + "/nothing/views"),
            std::string::npos)
      << agent.stderr_text();
}

}  // namespace
}  // namespace vorn::testing
