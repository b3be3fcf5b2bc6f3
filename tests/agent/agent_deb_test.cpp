// The Debian package: built by CPack as `make deb` does, then read back with
// dpkg-deb: its file list, control files, systemd unit and environment file.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"

namespace vorn::testing {
namespace {

class Deb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = TempDir("deb");
    const std::string& dir = dir_;
    int st = -1;
    std::string out = RunShell(std::string("cd ") + VORN_BINARY_DIR + " && " + VORN_CPACK_COMMAND +
                                   " -G DEB -B " + dir + " 2>&1",
                               &st);
    ASSERT_EQ(st, 0) << out;
    deb_ = RunShell("ls " + dir + "/vorn_*.deb");
    while (!deb_.empty() && deb_.back() == '\n') deb_.pop_back();
    ASSERT_FALSE(deb_.empty()) << out;
  }
  // A file of the package's tree, by its path in the list ("./usr/...").
  static std::string Member(const std::string& path) {
    return RunShell("dpkg-deb --fsys-tarfile " + deb_ + " | tar -xOf - " + path);
  }
  // The package's tree, unpacked once (for the unit and the man pages).
  static std::string Root() {
    std::string root = dir_ + "/root";
    if (!std::filesystem::exists(root)) RunShell("dpkg-deb -x " + deb_ + " " + root);
    return root;
  }
  // Runs a maintainer script of the package with stand-ins for the commands
  // it may call, each of which logs its name and arguments; systemd counts
  // as running (a /run of its own in a mount namespace). The stand-in
  // deb-systemd-helper answers "was-enabled" with was_enabled. Returns the
  // log, one call a line.
  static std::string RunScript(const std::string& script, const std::string& args,
                               bool was_enabled) {
    std::string ctrl = dir_ + "/control", bin = dir_ + "/stubs", log = dir_ + "/calls";
    RunShell("rm -rf " + ctrl + " " + bin + " " + log + " && dpkg-deb -e " + deb_ + " " + ctrl +
             " && mkdir -p " + bin);
    for (std::string cmd : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl", "adduser",
                            "deluser", "getent", "chgrp", "chmod", "rm"}) {
      std::string path = bin + "/" + cmd;
      std::ofstream stub(path);
      stub << "#!/bin/sh\necho \"" << cmd << " $*\" >> " << log << "\n";
      if (cmd == "deb-systemd-helper")
        stub << "case \"$*\" in *was-enabled*) exit " << (was_enabled ? 0 : 1) << ";; esac\n";
      if (cmd == "getent") stub << "exit 2\n";  // no such user yet
      stub.close();
      std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    int st = -1;
    std::string out = RunShell("unshare -m sh -c 'mount -t tmpfs none /run && mkdir -p "
                               "/run/systemd/system && PATH=" + bin + ":/usr/bin:/bin sh " +
                               ctrl + "/" + script + " " + args + "' 2>&1",
                               &st);
    EXPECT_EQ(st, 0) << script << " " << args << ": " << out;
    return RunShell("cat " + log + " 2>/dev/null");
  }
  // The staging tree and the package are some 100 MB: not left behind.
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string deb_, dir_;
};
// Static because the suite's setup runs before any test object exists.
std::string Deb::deb_, Deb::dir_;

TEST_F(Deb, FileListHoldsProgramsDataUnitAndEnvironmentFile) {
  int st = -1;
  std::string list = RunShell("dpkg-deb -c " + deb_, &st);
  ASSERT_EQ(st, 0);
  // mode, then the path at the end of the line
  struct Want {
    std::string mode, path;
  };
  const Want wants[] = {
      {"-rwxr-xr-x", "./usr/bin/vornagent"},
      {"-rwxr-xr-x", "./usr/bin/letterfill"},
      {"-rwxr-xr-x", "./usr/bin/specscope"},
      {"-rwxr-xr-x", "./usr/bin/kestdb-check"},
      {"-rw-r--r--", "./usr/share/vorn/views/layouts/base.html"},
      {"-rw-r--r--", "./usr/share/vorn/views/pages/dashboard.html"},
      {"-rw-r--r--", "./usr/share/vorn/views/components/navbar.html"},
      {"-rw-r--r--", "./usr/share/vorn/static/app.css"},
      {"-rw-r--r--", "./usr/share/vorn/openrpc/demo.json"},
      {"-rw-r--r--", "./usr/lib/systemd/system/vornagent.service"},
      {"-rw-r-----", "./etc/default/vornagent"},  // it holds passwords
      {"-rw-r--r--", "./usr/share/doc/vorn/copyright"},
      {"-rw-r--r--", "./usr/share/doc/vorn/changelog.gz"},
      {"-rw-r--r--", "./usr/share/man/man1/vornagent.1.gz"},
      {"-rw-r--r--", "./usr/share/man/man1/letterfill.1.gz"},
      {"-rw-r--r--", "./usr/share/man/man1/specscope.1.gz"},
      {"-rw-r--r--", "./usr/share/man/man1/kestdb-check.1.gz"},
      {"-rw-r--r--", "./usr/share/lintian/overrides/vorn"},
  };
  for (const auto& w : wants)
    EXPECT_TRUE(RegexSearch(list, "(^|\n)" + w.mode + " root/root .* " +
                                      RegexReplace(w.path, "\\.", "\\.") + "\n"))
        << w.path << "\n" << list;
  // Nothing of the build or the tests.
  EXPECT_EQ(list.find("_test"), std::string::npos) << list;
  EXPECT_EQ(list.find("rpcdemo"), std::string::npos) << list;
}

TEST_F(Deb, ControlFilesAndDependencies) {
  int st = -1;
  // This one listing shows both the names of the control files and the package's fields, so the
  // loop can look for either.
  std::string info = RunShell("dpkg-deb -I " + deb_);
  for (const char* f : {"conffiles", "postinst", "prerm", "postrm", "Package: vorn"})
    EXPECT_NE(info.find(f), std::string::npos) << f << "\n" << info;
  std::string depends = RunShell("dpkg-deb -f " + deb_ + " Depends");
  // Parts of names, so a suffix or a version constraint after them does not matter.
  for (const char* d : {"adduser", "libhiredis", "libre2", "libssl3"})
    EXPECT_NE(depends.find(d), std::string::npos) << d << ": " << depends;
  std::string conffiles = RunShell("dpkg-deb --info " + deb_ + " conffiles");
  // An exact match: the environment file is the only conffile, which makes dpkg respect an
  // administrator's edits on upgrade.
  EXPECT_EQ(conffiles, "/etc/default/vornagent\n");
  std::string postinst = RunShell("dpkg-deb --info " + deb_ + " postinst");
  EXPECT_NE(postinst.find("adduser --system --group"), std::string::npos) << postinst;
  // The maintainer scripts are executable and parse as POSIX shell.
  std::string ctrl = dir_ + "/control";
  // The comma runs the command first and then yields st, its exit status; the inner parentheses
  // keep the macro from reading two arguments.
  ASSERT_EQ((RunShell("dpkg-deb -e " + deb_ + " " + ctrl, &st), st), 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    std::string path = ctrl + "/" + script;
    EXPECT_EQ(::access(path.c_str(), X_OK), 0) << script;
    // With -n the shell only parses the script, so no user is added on the machine running the
    // test.
    std::string out = RunShell("sh -n " + path + " 2>&1", &st);
    EXPECT_EQ(st, 0) << script << ": " << out;
  }
}

TEST_F(Deb, SystemdUnitRunsAsItsOwnUserConfined) {
  std::string unit = Member("./usr/lib/systemd/system/vornagent.service");
  // Each entry must be a whole line of the unit. "$" and "." are escaped first, so
  // "$VORNAGENT_ARGS" is matched as text and its "$" is not taken for the end of the line. The
  // socket lies in /run/vorn, which RuntimeDirectory creates and keeps writable under
  // ProtectSystem=strict.
  for (const char* line :
       {"User=vorn", "StateDirectory=vorn", "RuntimeDirectory=vorn", "ProtectSystem=strict",
        "NoNewPrivileges=yes", "Restart=on-failure", "EnvironmentFile=-/etc/default/vornagent",
        "WorkingDirectory=/var/lib/vorn",
        "ExecStart=/usr/bin/vornagent -redis-socket /run/vorn/redis.sock $VORNAGENT_ARGS"})
    EXPECT_TRUE(RegexSearch(unit, std::string("(^|\n)") + RegexReplace(line, "[$.]", "\\$&") + "\n"))
        << line << "\n" << unit;
  std::string env = Member("./etc/default/vornagent");
  // Only WEBDAV_AUTH is checked with its value; the others just have to be present.
  for (const char* v : {"WEBDAV_AUTH=true", "WEBDAV_USERNAME=", "WEBDAV_PASSWORD=", "UI_USERNAME=",
                        "UI_PASSWORD="})
    EXPECT_NE(env.find(v), std::string::npos) << v << "\n" << env;
}

TEST_F(Deb, LintianFindsNoErrorsOrWarnings) {
  int st = -1;
  std::string out = RunShell("lintian --pedantic " + deb_ + " 2>&1", &st);
  EXPECT_TRUE(st == 0 || st == 1) << "lintian did not run: " << out;
  EXPECT_FALSE(RegexSearch(out, "(^|\n)[EW]: ")) << out;
}

TEST_F(Deb, UnitVerifiesAndIsConfined) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the package's /usr is mounted in a namespace of its own";
  std::string root = Root(), unit = root + "/usr/lib/systemd/system/vornagent.service";
  int st = -1;
  // systemd-analyze checks the commands and man pages the unit names on the
  // running system: the package's /usr is laid over the system's for it.
  std::string out = RunShell("unshare -m sh -c 'mount -t overlay overlay -o lowerdir=" + root +
                                 "/usr:/usr /usr && systemd-analyze verify " + unit + "' 2>&1",
                             &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "");
  out = RunShell("systemd-analyze security --offline=true " + unit + " 2>&1", &st);
  std::vector<std::string> level;
  ASSERT_TRUE(RegexSearch(out, "Overall exposure level for vornagent\\.service: ([0-9.]+)", &level))
      << out;
  EXPECT_LE(std::stod(level[1]), 3.0) << out;
  std::string text = RunShell("cat " + unit);
  for (const char* line : {"Documentation=man:vornagent(1)", "UMask=0077", "CapabilityBoundingSet=",
                           "SystemCallFilter=@system-service"})
    EXPECT_TRUE(RegexSearch(text, std::string("(^|\n)") + RegexReplace(line, "[().]", "\\$&") +
                                      "\n"))
        << line << "\n" << text;
}

// What the maintainer scripts ask of systemd: the unit is enabled on the
// first installation only, so an administrator's disable survives an
// upgrade, and it is started, restarted and stopped through
// deb-systemd-invoke, which honours policy-rc.d; systemctl itself is only
// asked to reload.
TEST_F(Deb, MaintainerScriptsEnableOnFirstInstallOnlyAndHonourPolicy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the scripts run with a /run of their own in a namespace";
  struct Case {
    const char* script;
    const char* args;
    bool was_enabled;
    std::vector<std::string> calls, never;
  };
  const Case cases[] = {
      {"postinst", "configure", true,
       {"deb-systemd-helper enable vornagent.service", "deb-systemd-invoke start vornagent.service",
        "adduser --system --group"},
       {"update-state"}},
      {"postinst", "configure 0.0.9", false,
       {"deb-systemd-helper update-state vornagent.service",
        "deb-systemd-invoke restart vornagent.service"},
       {"helper enable", "invoke start"}},
      {"postinst", "configure 0.0.9", true,
       {"deb-systemd-helper enable vornagent.service",
        "deb-systemd-invoke restart vornagent.service"},
       {}},
      {"prerm", "remove", true, {"deb-systemd-invoke stop vornagent.service"}, {"disable"}},
      {"prerm", "upgrade 0.1.1", true, {}, {"stop", "disable"}},
      {"postrm", "remove", true, {"deb-systemd-helper mask vornagent.service"}, {"purge", "rm "}},
      {"postrm", "purge", true,
       {"deb-systemd-helper purge vornagent.service", "rm -rf /var/lib/vorn"},
       {}},
  };
  for (const auto& c : cases) {
    std::string calls = RunScript(c.script, c.args, c.was_enabled);
    SCOPED_TRACE(std::string(c.script) + " " + c.args + "\n" + calls);
    for (const auto& want : c.calls) EXPECT_NE(calls.find(want), std::string::npos) << want;
    for (const auto& not_want : c.never)
      EXPECT_EQ(calls.find(not_want), std::string::npos) << not_want;
    for (const auto& m : RegexAll(calls, "(^|\n)systemctl ([^\n]*)"))
      EXPECT_EQ(m[2], "--system daemon-reload");
  }
}

// The pages render without a warning, and each names every flag of its
// program and no flag the program lacks (vornagent's page is made from its
// -help; the others are written by hand and must keep up).
TEST_F(Deb, ManPagesRenderCleanlyAndNameEveryFlag) {
  std::string root = Root();
  for (const char* page : {"vornagent", "letterfill", "specscope", "kestdb-check"}) {
    int st = -1;
    std::string err = RunShell(std::string("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l ") +
                                   root + "/usr/share/man/man1/" + page + ".1.gz 2>&1 >/dev/null",
                               &st);
    EXPECT_EQ(st, 0) << page;
    EXPECT_EQ(err, "") << page;
    // Both ways: each flag the program lists is in its page, and the page
    // names no flag the program lacks.
    std::string help = RunShell(BinaryPath(page) + " -help 2>&1");
    std::string man = RunShell(std::string("zcat ") + root + "/usr/share/man/man1/" + page + ".1.gz");
    std::set<std::string> flags, documented;
    for (const auto& m : RegexAll(help, "(^|\n)  -([a-z0-9-]+)")) flags.insert(m[2]);
    // A flag in roff: \- at the start of a word or after a font change
    // (\fB\-check), with \- inside the name too.
    for (const auto& m :
         RegexAll(man, "(^|[\\s(]|\\\\f[BIRP])\\\\-([a-z0-9]+(\\\\-[a-z0-9]+)*)"))
      documented.insert(RegexReplace(m[2], "\\\\", ""));
    EXPECT_FALSE(flags.empty()) << page << ": " << help;
    for (const auto& f : flags) EXPECT_TRUE(documented.count(f)) << page << ": -" << f;
    for (const auto& f : documented)
      EXPECT_TRUE(flags.count(f) || f == "help") << page << " documents -" << f;
  }
}

}  // namespace
}  // namespace vorn::testing
