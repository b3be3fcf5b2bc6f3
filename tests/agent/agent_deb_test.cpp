// The Debian package: built by CPack as `make deb` does, then read back with
// dpkg-deb: its file list, control files, systemd unit and environment file.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"

namespace vorn::testing {
namespace {

// Builds the Debian package once for the whole suite and lets each test read it back with
// dpkg-deb, without installing it. The suite's setup runs CPack into a temporary directory and
// keeps the package's path in a static member that the tests splice into their shell commands.
// They check the file list with modes and owners, then the control data and scripts, then the text
// of the systemd unit and the environment file. The directory is shared too, and goes away after
// the last test.
class Deb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = TempDir("deb");
    const std::string& dir = dir_;
    int st = -1;
    // stderr is merged into the output so that a failed build shows CPack's own message in the
    // assertion.
    std::string out = RunShell(std::string("cd ") + VORN_BINARY_DIR + " && " + VORN_CPACK_COMMAND +
                                   " -G DEB -B " + dir + " 2>&1",
                               &st);
    ASSERT_EQ(st, 0) << out;
    // The file name carries a version, hence the glob. The trailing line feed has to go: the path
    // is put in the middle of later commands, where a line feed would end the command early.
    deb_ = RunShell("ls " + dir + "/vorn_*.deb");
    while (!deb_.empty() && deb_.back() == '\n') deb_.pop_back();
    ASSERT_FALSE(deb_.empty()) << out;
  }
  // A file of the package's tree, by its path in the list ("./usr/...").
  static std::string Member(const std::string& path) {
    // Unpacks a single file to stdout, so nothing is written to disk.
    return RunShell("dpkg-deb --fsys-tarfile " + deb_ + " | tar -xOf - " + path);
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
  };
  // The mode and the owner root/root must start the line, ".*" skips the size and date, and the
  // line feed pins the end, so "./usr/bin/vornagent" is not satisfied by a longer name.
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

}  // namespace
}  // namespace vorn::testing
