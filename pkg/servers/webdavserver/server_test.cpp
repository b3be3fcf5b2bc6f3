// Building and starting the server: the directory, the certificate paths
// and the start failures that come before listening.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pkg/servers/webdavserver/certificate.h"
#include "pkg/servers/webdavserver/server.h"

namespace vorn::webdavserver {
namespace {

// mkdtemp fills in the X's in place, so the template has to be a writable array. The returned
// std::string copies the path before that array goes out of scope.
std::string TempDir() {
  char tmpl[] = "/tmp/vorn-webdav-test-XXXXXX";
  return mkdtemp(tmpl);
}

Config TestConfig(const std::string& dir) {
  Config c = DefaultConfig();
  c.Host = "127.0.0.1";
  // Port 0 shows up unchanged in address(), since NewServer only builds the server and Start is
  // what listens.
  c.TCPPort = 0;
  // Two missing levels below dir, so creating the path needs its parent made first.
  c.FileSystem = dir + "/served/deep";
  return c;
}

TEST(NewServer, CreatesTheDirectoryWithParents) {
  std::string dir = TempDir();
  auto s = NewServer(TestConfig(dir));
  // ASSERT rather than EXPECT: the lines below dereference s, which holds no server after a
  // failure.
  ASSERT_TRUE(s) << s.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/served/deep").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ((*s)->address(), "127.0.0.1:0");
}

TEST(NewServer, FailsWhenTheDirectoryCannotBeMade) {
  std::string dir = TempDir();
  // A regular file takes the place of the parent "served", so the error names that path and not
  // "served/deep".
  std::ofstream(dir + "/served") << "a file in the way";
  auto s = NewServer(TestConfig(dir));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "failed to create file system directory: mkdir " + dir +
                                  "/served: Not a directory");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->sys_errno(), ENOTDIR);
}

TEST(NewServer, ListenAddressesOfTheBindValue) {
  struct Case { const char* host; const char* want; } cases[] = {
      {"::1", "[::1]:9999"},
      {"localhost", "127.0.0.1:9999"},  // and [::1]:9999
      {"", ":9999"},
      {"192.0.2.1", "192.0.2.1:9999"},
  };
  for (const Case& k : cases) {
    Config c = TestConfig(TempDir());
    c.Host = k.host;
    c.TCPPort = 9999;
    auto s = NewServer(c);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->address(), k.want) << k.host;
  }
}

// The name after the last slash is replaced. With a trailing slash that name is empty, so
// "/tmp/vornagent/" gives a directory inside the served one instead of beside it.
TEST(CertificatesDir, BesideTheServedDirectory) {
  EXPECT_EQ(CertificatesDir("/tmp/vornagent"), "/tmp/certificates");
  EXPECT_EQ(CertificatesDir("/var/tmp/x/vornagent"), "/var/tmp/x/certificates");
  EXPECT_EQ(CertificatesDir("vornagent"), "certificates");
  EXPECT_EQ(CertificatesDir("/vornagent"), "/certificates");
  EXPECT_EQ(CertificatesDir("/tmp/vornagent/"), "/tmp/vornagent/certificates");
}

TEST(Start, HTTPSFailuresBeforeListening) {
  struct Case {
    bool autogen;
    std::string cert, key;
    std::string want;
  };
  std::string dir = TempDir();
  // Its content is no certificate, but these cases fail on whether the files exist, before the
  // content matters.
  std::ofstream(dir + "/present.crt") << "x";
  const Case cases[] = {
      {false, "", "", "HTTPS enabled but certificate or key file not provided and auto-generation is disabled"},
      {false, dir + "/present.crt", "", "HTTPS enabled but certificate or key file not provided and auto-generation is disabled"},
      {false, dir + "/present.crt", dir + "/missing.key", "certificate files not found"},
      {false, dir, dir + "/present.crt", "certificate files not found"},  // a directory is missing
  };
  for (const auto& c : cases) {
    // All cases share dir, so from the second one on NewServer also has to accept a served
    // directory that already exists.
    Config cfg = TestConfig(dir);
    cfg.UseHTTPS = true;
    cfg.AutoGenerateCerts = c.autogen;
    cfg.CertFile = c.cert;
    cfg.KeyFile = c.key;
    auto s = NewServer(cfg);
    ASSERT_TRUE(s);
    auto st = (*s)->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(Start, CertificateDirectoryFailureIsWrapped) {
  std::string dir = TempDir();
  std::ofstream(dir + "/certificates") << "x";
  Config cfg = TestConfig(dir);
  // One level only, so that the certificates directory falls on dir + "/certificates", where the
  // file stands. TestConfig's "served/deep" would put it at dir + "/served/certificates".
  cfg.FileSystem = dir + "/served";
  cfg.UseHTTPS = true;
  auto s = NewServer(cfg);
  ASSERT_TRUE(s);
  auto st = (*s)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to create certificates directory: mkdir " + dir +
                                   "/certificates: Not a directory");
}

}  // namespace
}  // namespace vorn::webdavserver
