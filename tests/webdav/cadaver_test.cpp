// cadaver, the interactive command-line client, driven by a script on its
// standard input against the real agent: upload, download, collections,
// copy, move, locks, properties and deletion, with and without Basic
// authentication (the login from a .netrc in cadaver's home).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/testing/files.h"
#include "tests/webdav/dav_agent.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// One command of the session and a line cadaver must print for it.
struct Step {
  std::string command;
  std::string expect;
};

const std::vector<Step> kSession = {
    {"put local.txt a.txt", "Uploading local.txt to `/a.txt': [.. succeeded."},
    {"get a.txt back.txt", "Downloading `/a.txt' to back.txt: [.. succeeded."},
    {"mkcol dir", "Creating `dir': succeeded."},
    {"copy a.txt dir/b.txt", "Copying `/a.txt' to `/dir/b.txt':  succeeded."},
    {"move dir/b.txt dir/c.txt", "Moving `/dir/b.txt' to `/dir/c.txt':  succeeded."},
    {"lock dir/c.txt", "Locking `dir/c.txt': succeeded."},
    {"discover dir/c.txt", "Lock token <opaquelocktoken:"},
    // The lock holder's own upload carries its token.
    {"put local2.txt dir/c.txt", "Uploading local2.txt to `/dir/c.txt': [.. succeeded."},
    {"unlock dir/c.txt", "Unlocking `dir/c.txt': succeeded."},
    {"propset dir/c.txt colour blue", "Setting property on `dir/c.txt': succeeded."},
    {"propget dir/c.txt colour", "Value of colour is: blue"},
    {"propget dir/c.txt", "DAV: getcontentlength = 24"},
    {"ls dir", "c.txt"},
    {"delete a.txt", "Deleting `a.txt': succeeded."},
};

// Runs the session's commands in cadaver with home as its HOME (for the
// .netrc) and cwd for local files; returns what it printed.
std::string RunCadaver(const DavAgent& agent, const std::string& home, const std::string& cwd,
                       const std::vector<Step>& steps) {
  std::string script;
  for (const auto& s : steps) script += s.command + "\n";
  script += "quit\n";
  WriteFile(cwd + "/script", script);
  int st = -1;
  std::string out = RunShell("cd " + ShellQuote(cwd) + " && HOME=" + ShellQuote(home) +
                                 " timeout 60 cadaver " + ShellQuote(agent.URL()) + " <script 2>&1",
                             &st);
  EXPECT_EQ(st, 0) << out;
  return out;
}

struct Variant {
  std::string name;
  std::map<std::string, std::string> env;
  std::string netrc;  // empty: none
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class CadaverTest : public ::testing::TestWithParam<Variant> {};

TEST_P(CadaverTest, ScriptedSession) {
  const Variant& v = GetParam();
  DavAgent agent = StartDavAgent("cadaver-" + v.name, v.env);
  std::string home = agent.tmp + "/home", cwd = agent.tmp + "/local";
  fs::create_directories(home);
  fs::create_directories(cwd);
  if (!v.netrc.empty()) {
    WriteFile(home + "/.netrc", v.netrc);
    fs::permissions(home + "/.netrc", fs::perms::owner_read | fs::perms::owner_write);
  }
  WriteFile(cwd + "/local.txt", "hello from cadaver\n");
  WriteFile(cwd + "/local2.txt", "rewritten while locked\n\n");

  std::string out = RunCadaver(agent, home, cwd, kSession);
  size_t at = 0;
  for (const auto& s : kSession) {
    size_t found = out.find(s.expect, at);
    ASSERT_NE(found, std::string::npos) << "after `" << s.command << "`, no \"" << s.expect
                                        << "\" in:\n" << out.substr(at);
    at = found + s.expect.size();
  }
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;

  // What the session left: its download, the moved and rewritten file with
  // its property, nothing where it copied from, moved from or deleted.
  EXPECT_EQ(ReadFile(cwd + "/back.txt"), "hello from cadaver\n");
  EXPECT_EQ(ReadFile(agent.served + "/dir/c.txt"), "rewritten while locked\n\n");
  EXPECT_FALSE(fs::exists(agent.served + "/dir/b.txt"));
  EXPECT_FALSE(fs::exists(agent.served + "/a.txt"));
  // Once unlocked, anyone may write it again.
  int st = -1;
  std::string code = RunShell("curl -s -o /dev/null -w '%{http_code}' -T " + ShellQuote(cwd + "/local.txt") +
                                  (v.netrc.empty() ? "" : " -u cad:s3cret:pw") + " " +
                                  ShellQuote(agent.URL() + "dir/c.txt"),
                              &st);
  EXPECT_EQ(code, "204");
}

INSTANTIATE_TEST_SUITE_P(
    Logins, CadaverTest,
    ::testing::Values(
        Variant{"open", {}, ""},
        Variant{"basic",
                {{"WEBDAV_AUTH", "true"}, {"WEBDAV_USERNAME", "cad"}, {"WEBDAV_PASSWORD", "s3cret:pw"}},
                "machine 127.0.0.1\nlogin cad\npassword s3cret:pw\n"}),
    [](const ::testing::TestParamInfo<Variant>& i) { return i.param.name; });

TEST(CadaverLogin, AWrongPasswordGetsNothingDone) {
  DavAgent agent = StartDavAgent(
      "cadaver-wrong",
      {{"WEBDAV_AUTH", "true"}, {"WEBDAV_USERNAME", "cad"}, {"WEBDAV_PASSWORD", "s3cret:pw"}});
  std::string home = agent.tmp + "/home", cwd = agent.tmp + "/local";
  fs::create_directories(home);
  fs::create_directories(cwd);
  WriteFile(home + "/.netrc", "machine 127.0.0.1\nlogin cad\npassword wrong\n");
  fs::permissions(home + "/.netrc", fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(cwd + "/local.txt", "must not arrive\n");
  // cadaver asks for another name on its input: the script's lines are
  // used up as answers, none of them runs as a command.
  std::string out = RunCadaver(agent, home, cwd, {{"put local.txt a.txt", ""}, {"mkcol dir", ""}});
  EXPECT_NE(out.find("Could not authenticate to server"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(agent.served + "/a.txt"));
  EXPECT_FALSE(fs::exists(agent.served + "/dir"));
}

}  // namespace
}  // namespace vorn::testing
