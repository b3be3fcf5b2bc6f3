// The WebDAV server's own HTTP behaviour against the real agent, seen with
// curl and openssl: no cross-origin headers by default, OPTIONS, every Basic
// authentication answer, macOS client headers, the request log, HTTPS with
// a generated certificate and its TLS versions, and a port already in use.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/netio/netio.h"
#include "pkg/testing/files.h"
#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"
#include "tests/webdav/dav_agent.h"

namespace vorn::testing {
namespace {

const char* kChallenge = "Www-Authenticate: Basic realm=\"WebDAV Server\"\r\n";

// One curl exchange: the answer's header block and body.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool Has(const std::string& field_line) const { return head.find(field_line) != std::string::npos; }
};

Reply Curl(const std::string& args) {
  int rc = 0;
  std::string out = RunShell("curl -s -i --max-time 20 " + args, &rc);
  Reply r;
  // Skip interim answers (100 Continue).
  size_t start = 0;
  while (out.compare(start, 12, "HTTP/1.1 100") == 0) start = out.find("\r\n\r\n", start) + 4;
  size_t end = out.find("\r\n\r\n", start);
  if (end == std::string::npos) {
    ADD_FAILURE() << "no answer to curl " << args << " (exit " << rc << "): " << out;
    return r;
  }
  r.head = out.substr(start, end + 2 - start);
  r.body = out.substr(end + 4);
  r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

// Without -webdav-cors-origins no answer gives a page of another site
// permission to use the server.
void ExpectNoCORS(const Reply& r) {
  EXPECT_FALSE(r.Has("Access-Control-")) << r.head;
}

TEST(WebDAVHTTP, OptionsNeedsNoLoginAndMarksMacOSClients) {
  DavAgent a = StartDavAgent("webdav-options", {{"WEBDAV_AUTH", "true"}, {"WEBDAV_PASSWORD", "pw"}});
  Reply plain = Curl("-X OPTIONS " + a.URL());
  EXPECT_EQ(plain.status, 200) << plain.head;
  EXPECT_EQ(plain.body, "");
  ExpectNoCORS(plain);
  EXPECT_TRUE(plain.Has("\r\nDav: 1, 2\r\n")) << plain.head;
  EXPECT_TRUE(plain.Has("\r\nMs-Author-Via: DAV\r\n")) << plain.head;
  EXPECT_TRUE(plain.Has(
      "\r\nAllow: OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK\r\n"))
      << plain.head;
  EXPECT_FALSE(plain.Has("X-Dav-Server")) << plain.head;
  EXPECT_FALSE(plain.Has("Www-Authenticate")) << plain.head;

  for (const char* ua : {"WebDAVFS/3.0.0 (03008000) Darwin/22.1.0", "WebDAVLib/1.3", "x Darwin y"}) {
    Reply mac = Curl("-X OPTIONS -A " + ShellQuote(ua) + " " + a.URL() + "dir/");
    EXPECT_EQ(mac.status, 200);
    EXPECT_TRUE(mac.Has("\r\nX-Dav-Server: VornLauncher WebDAV Server\r\n")) << ua << "\n" << mac.head;
  }
  // The test is case-sensitive.
  EXPECT_FALSE(Curl("-X OPTIONS -A darwin " + a.URL()).Has("X-Dav-Server"));
}

TEST(WebDAVHTTP, BasicAuthenticationAnswers) {
  // A password with colons is compared whole.
  DavAgent a = StartDavAgent("webdav-auth", {{"WEBDAV_AUTH", "true"},
                                             {"WEBDAV_USERNAME", "alice"},
                                             {"WEBDAV_PASSWORD", "s3:cr:et"}});
  std::ofstream(a.served + "/f.txt") << "content";
  const std::string url = a.URL() + "f.txt";
  struct Case {
    std::string name;
    std::string curl_args;
    int status;
    std::string body;
    bool challenge;
  };
  const Case cases[] = {
      {"no header", "", 401, "Unauthorized\n", true},
      {"bearer", "-H 'Authorization: Bearer abc'", 400, "Invalid authorization header\n", false},
      {"lower-case scheme", "-H 'Authorization: basic YWxpY2U6czM6Y3I6ZXQ='", 400,
       "Invalid authorization header\n", false},
      {"bad base64", "-H 'Authorization: Basic ***'", 400, "Invalid authorization header\n", false},
      {"no colon", "-H 'Authorization: Basic YWxpY2U='", 401, "Unauthorized\n", true},
      {"wrong password", "-u alice:s3", 401, "Unauthorized\n", true},
      {"wrong user", "-u bob:s3:cr:et", 401, "Unauthorized\n", true},
      {"user case differs", "-u Alice:s3:cr:et", 401, "Unauthorized\n", true},
      {"right", "-u alice:s3:cr:et", 200, "content", false},
  };
  for (const auto& c : cases) {
    Reply r = Curl(c.curl_args + " " + url);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Has(kChallenge), c.challenge) << c.name << "\n" << r.head;
    ExpectNoCORS(r);
    if (c.status != 200) {
      EXPECT_TRUE(r.Has("\r\nContent-Type: text/plain; charset=utf-8\r\n")) << c.name;
      EXPECT_TRUE(r.Has("\r\nX-Content-Type-Options: nosniff\r\n")) << c.name;
    }
    // A login clears the failures, so that no case is throttled here.
    EXPECT_EQ(Curl("-u alice:s3:cr:et " + url).status, 200);
  }
  // Failed logins in a row: the fourth comes before its delay is over and
  // gets 429 with Retry-After, the right password too, until the delay
  // has passed.
  for (int i = 0; i < 3; i++) EXPECT_EQ(Curl("-u alice:nope " + url).status, 401) << i;
  for (const char* creds : {"alice:nope", "alice:s3:cr:et"}) {
    Reply r = Curl(std::string("-u ") + creds + " " + url);
    EXPECT_EQ(r.status, 429) << creds << "\n" << r.head;
    EXPECT_TRUE(r.Has("\r\nRetry-After: 1\r\n")) << r.head;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Curl("-u alice:s3:cr:et " + url).status, 200);
  // A refused upload does not reach the directory.
  Reply put = Curl("-T /etc/hostname -u alice:wrong " + a.URL() + "up.txt");
  EXPECT_EQ(put.status, 401);
  EXPECT_FALSE(access((a.served + "/up.txt").c_str(), F_OK) == 0);
  // The agent's log holds the requests but never a password or the header.
  std::string log = a.proc->stderr_text();
  EXPECT_NE(log.find("WebDAV: GET /f.txt"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3:cr:et"), std::string::npos) << log;
  EXPECT_EQ(log.find("YWxpY2U"), std::string::npos) << log;
  EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
}

// A Destination that names this server under another of its names (same
// scheme and port) is served here; another port, scheme or name is another
// server (502).
TEST(WebDAVHTTP, DestinationUnderAnotherOwnNameIsServedHere) {
  DavAgent a = StartDavAgent("webdav-destination");
  std::ofstream(a.served + "/src.txt") << "source";
  const std::string port = std::to_string(a.port);
  struct Case {
    std::string destination;
    int status;
    const char* copy;  // the file the copy makes, or nullptr
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/same-host.txt", 201, "same-host.txt"},
      {"http://localhost:" + port + "/by-localhost.txt", 201, "by-localhost.txt"},
      {"http://[::1]:" + port + "/by-v6.txt", 201, "by-v6.txt"},
      {"http://user@localhost:" + port + "/with-user.txt", 201, "with-user.txt"},
      {"http://localhost:1/other-port.txt", 502, nullptr},
      {"https://localhost:" + port + "/other-scheme.txt", 502, nullptr},
      {"http://example.com:" + port + "/other-name.txt", 502, nullptr},
  };
  for (const Case& c : cases) {
    Reply r = Curl("-X COPY -H " + ShellQuote("Destination: " + c.destination) + " " + a.URL() + "src.txt");
    EXPECT_EQ(r.status, c.status) << c.destination << "\n" << r.head;
    if (c.copy) {
      std::ifstream f(a.served + "/" + c.copy);
      std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, "source") << c.copy;
    }
  }
}

// The access log setting: by default a "WebDAV: METHOD path" line per
// request; off, none; stderr, common log format lines in the log; a file,
// the same lines appended there. An error line stays in every case.
TEST(WebDAVHTTP, AccessLogSetting) {
  struct Case {
    std::string setting;  // "-": the flag not given
    bool classic, clf_in_log, clf_in_file;
  };
  const std::string tmp = TempDir("webdav-access-log");
  const std::string file = tmp + "/access.log";
  const Case cases[] = {
      {"-", true, false, false},
      {"off", false, false, false},
      {"stderr", false, true, false},
      {file, false, false, true},
  };
  const std::string clf =
      R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "GET /a\.txt HTTP/1\.1" 200 5)";
  const std::string clf_missing = R"("GET /missing HTTP/1\.1" 404 \d+)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    DavAgent a;
    a.tmp = TempDir("webdav-access-log-agent");
    a.served = a.tmp + "/vornagent";
    a.port = FreePort();
    std::vector<std::string> argv{BinaryPath("vornagent"), "-redis=false", "-ui=false", "-jobs=false",
                                  "-webdavport", std::to_string(a.port)};
    if (c.setting != "-") argv.push_back("-webdav-access-log=" + c.setting);
    a.proc = std::make_unique<Process>(argv, std::map<std::string, std::string>{{"TMPDIR", a.tmp}}, a.tmp);
    ASSERT_TRUE(WaitForPort(a.port, std::chrono::seconds(20)));
    std::ofstream(a.served + "/a.txt") << "hello";
    EXPECT_EQ(Curl(a.URL() + "a.txt").status, 200);
    EXPECT_EQ(Curl(a.URL() + "missing").status, 404);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string log = a.proc->stderr_text();
    EXPECT_EQ(log.find("WebDAV: GET /a.txt\n") != std::string::npos, c.classic) << log;
    EXPECT_EQ(RegexSearch(log, clf), c.clf_in_log) << log;
    EXPECT_NE(log.find("ERROR: WebDAV: GET /missing"), std::string::npos) << log;
    std::ifstream f(file);
    std::string written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(RegexSearch(written, "^" + clf + "\n"), c.clf_in_file) << written;
    if (c.clf_in_file) {
      EXPECT_TRUE(RegexSearch(written, clf_missing)) << written;
    }
  }
}

TEST(WebDAVHTTP, NoConfiguredPasswordRefusesEveryone) {
  DavAgent a = StartDavAgent("webdav-nopass", {{"WEBDAV_AUTH", "true"}});
  for (const char* creds : {"", "-u admin:", "-u admin:admin", "-u :"}) {
    Reply r = Curl(std::string(creds) + " -X PROPFIND -H 'Depth: 0' " + a.URL());
    EXPECT_EQ(r.status, 401) << creds;
    EXPECT_TRUE(r.Has(kChallenge)) << creds;
  }
  EXPECT_EQ(Curl("-X OPTIONS " + a.URL()).status, 200);
}

TEST(WebDAVHTTP, WithoutAuthTheHeaderIsIgnored) {
  DavAgent a = StartDavAgent("webdav-noauth");
  std::ofstream(a.served + "/f.txt") << "open";
  Reply r = Curl("-H 'Authorization: Bearer whatever' " + a.URL() + "f.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "open");
  ExpectNoCORS(r);
  EXPECT_FALSE(r.Has("Www-Authenticate"));
  // A missing file is the protocol handler's 404, logged as its error.
  Reply missing = Curl(a.URL() + "nothing-here");
  EXPECT_EQ(missing.status, 404);
  ExpectNoCORS(missing);
  EXPECT_TRUE(a.proc->WaitForStderr("ERROR: WebDAV: GET /nothing-here - ")) << a.proc->stderr_text();
}

TEST(WebDAVHTTP, MacOSPropfindHeadersAndBodyLimit) {
  DavAgent a = StartDavAgent("webdav-mac");
  Reply r = Curl("-X PROPFIND -H 'Depth: 1' -A 'WebDAVFS/3.0 Darwin/22' " + a.URL());
  EXPECT_EQ(r.status, 207) << r.head;
  EXPECT_TRUE(r.Has("\r\nMs-Author-Via: DAV\r\n")) << r.head;
  EXPECT_TRUE(r.Has("\r\nX-Dav-Server: VornLauncher WebDAV Server\r\n")) << r.head;
  EXPECT_TRUE(r.Has("\r\nDav: 1, 2\r\n")) << r.head;
  EXPECT_TRUE(r.Has("\r\nContent-Type: ")) << r.head;
  EXPECT_NE(r.body.find("multistatus"), std::string::npos);
  // Other clients get none of these on PROPFIND.
  Reply other = Curl("-X PROPFIND -H 'Depth: 0' " + a.URL());
  EXPECT_EQ(other.status, 207);
  EXPECT_FALSE(other.Has("X-Dav-Server")) << other.head;
  EXPECT_FALSE(other.Has("Ms-Author-Via")) << other.head;

  // An XML body over 1 MiB is refused; the server stays up.
  std::string big = a.tmp + "/big.xml";
  std::ofstream(big) << std::string((1 << 20) + 10, ' ');
  Reply tooBig = Curl("-X PROPFIND -H 'Content-Type: text/xml' --data-binary @" + big + " " + a.URL());
  EXPECT_EQ(tooBig.status, 413) << tooBig.head;
  EXPECT_EQ(Curl("-X PROPFIND -H 'Depth: 0' " + a.URL()).status, 207);
}

TEST(WebDAVHTTP, LargeUploadStreamsToTheDirectory) {
  DavAgent a = StartDavAgent("webdav-put");
  std::string src = a.tmp + "/src.bin";
  RunShell("head -c 33554432 /dev/urandom > " + src);
  Reply r = Curl("-T " + src + " " + a.URL() + "big.bin");
  EXPECT_EQ(r.status, 201) << r.head;
  EXPECT_EQ(RunShell("cmp " + src + " " + a.served + "/big.bin && echo same"), "same\n");
}

// ------------------------------------------------------------------ HTTPS

std::string OpenSSLText(const std::string& cert) {
  return RunShell("openssl x509 -noout -text -in " + cert + " 2>&1");
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(WebDAVHTTPS, GeneratedCertificateProfileAndTLSVersions) {
  DavAgent a = StartDavAgent("webdav-https", {{"WEBDAV_HTTPS", "true"}});
  std::string dir = a.tmp + "/certificates";
  std::string cert = dir + "/webdav.crt", key = dir + "/webdav.key";
  ASSERT_TRUE(a.proc->WaitForStderr("Successfully generated self-signed certificates at " + cert +
                                    " and " + key));
  ASSERT_TRUE(a.proc->WaitForStderr("Starting WebDAV server with HTTPS on 127.0.0.1:" +
                                    std::to_string(a.port) + " using certificates: " + cert + ", " + key));
  ASSERT_TRUE(WaitForPort(a.port, std::chrono::seconds(20)));
  EXPECT_EQ(Mode(dir), 0755 & ~Umask());
  EXPECT_EQ(Mode(cert), 0666 & ~Umask());
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(ReadFile(key).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

  std::string text = OpenSSLText(cert);
  for (const char* want : {
           "Version: 3 (0x2)",
           "Signature Algorithm: sha256WithRSAEncryption",
           "Issuer: O = VornLauncher WebDAV Server, CN = localhost",
           "Subject: O = VornLauncher WebDAV Server, CN = localhost",
           "Public-Key: (2048 bit)",
           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
           "X509v3 Basic Constraints: critical\n                CA:FALSE",
           "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  // Valid from a day back (clients whose clocks are behind) for 365 days
  // from now: the end lies 366 x 24 h after the start.
  std::string dates = RunShell("openssl x509 -noout -startdate -enddate -in " + cert);
  std::string start = dates.substr(10, dates.find('\n') - 10);
  std::string end = dates.substr(dates.find("notAfter=") + 9);
  end.pop_back();
  std::string diff = RunShell("echo $(( $(date -d " + ShellQuote(end) + " +%s) - $(date -d " +
                              ShellQuote(start) + " +%s) ))");
  EXPECT_EQ(diff, std::to_string(366 * 24 * 3600) + "\n") << dates;

  // The certificate checks out for localhost.
  std::ofstream(a.served + "/s.txt") << "secure";
  Reply r = Curl("--cacert " + cert + " " + a.URL() + "s.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secure");

  // TLS 1.1 is refused (the client lowers its own floor so that the refusal
  // is the server's); 1.2 is accepted.
  std::string port = std::to_string(a.port);
  int rc11 = 0, rc12 = 0;
  std::string out11 = RunShell("echo | openssl s_client -connect 127.0.0.1:" + port +
                                   " -tls1_1 -cipher DEFAULT@SECLEVEL=0 2>&1",
                               &rc11);
  EXPECT_NE(rc11, 0) << out11;
  EXPECT_NE(out11.find("alert protocol version"), std::string::npos) << out11;
  EXPECT_NE(out11.find("Cipher is (NONE)"), std::string::npos) << out11;
  std::string out12 = RunShell("echo | openssl s_client -connect 127.0.0.1:" + port + " -tls1_2 2>&1", &rc12);
  EXPECT_EQ(rc12, 0) << out12;
  EXPECT_NE(out12.find("Protocol  : TLSv1.2"), std::string::npos) << out12;
  EXPECT_TRUE(a.proc->running());

  // Started again over the same directory: the pair is used as it is.
  std::string oldCert = ReadFile(cert);
  std::string before = oldCert + ReadFile(key);
  a.proc.reset();
  DavAgent again = StartDavAgent("webdav-https", {{"WEBDAV_HTTPS", "true"}}, a.tmp);
  ASSERT_TRUE(again.proc->WaitForStderr("Starting WebDAV server with HTTPS"));
  EXPECT_EQ(ReadFile(cert) + ReadFile(key), before);
  EXPECT_EQ(again.proc->stderr_text().find("Successfully generated"), std::string::npos);

  // With only the certificate left, both are made again.
  again.proc.reset();
  ::unlink(key.c_str());
  DavAgent third = StartDavAgent("webdav-https", {{"WEBDAV_HTTPS", "true"}}, a.tmp);
  ASSERT_TRUE(third.proc->WaitForStderr("Successfully generated self-signed certificates"));
  EXPECT_NE(ReadFile(cert), oldCert);
  EXPECT_EQ(Mode(key), 0600u);
}

TEST(WebDAVHTTPS, ConfiguredMissingFilesAreGeneratedWhereNamed) {
  std::string tmp = TempDir("webdav-https-named");
  std::string cert = tmp + "/my.crt", key = tmp + "/my.key";
  DavAgent a = StartDavAgent("webdav-https-named",
                             {{"WEBDAV_HTTPS", "true"}, {"WEBDAV_CERT_FILE", cert}, {"WEBDAV_KEY_FILE", key}}, tmp);
  ASSERT_TRUE(a.proc->WaitForStderr("Successfully generated self-signed certificates at " + cert +
                                    " and " + key));
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_NE(Mode(tmp + "/certificates"), 0u);  // made all the same
  EXPECT_EQ(Curl("--cacert " + cert + " -X OPTIONS " + a.URL()).status, 200);
}

TEST(WebDAVHTTPS, BrokenCertificateFailsTheStart) {
  std::string tmp = TempDir("webdav-https-broken");
  std::string cert = tmp + "/bad.crt", key = tmp + "/bad.key";
  std::ofstream(cert) << "not a certificate";
  std::ofstream(key) << "not a key";
  // Both files exist, so they are used as they are: nothing is generated.
  Process agent({BinaryPath("vornagent"), "-redis=false", "-ui=false", "-jobs=false", "-webdavport",
                 std::to_string(FreePort())},
                {{"TMPDIR", tmp}, {"WEBDAV_HTTPS", "true"}, {"WEBDAV_CERT_FILE", cert}, {"WEBDAV_KEY_FILE", key}},
                tmp);
  EXPECT_EQ(agent.Wait(), 1);
  std::string log = agent.stderr_text();
  EXPECT_NE(log.find("Failed to start servers: failed to start WebDAV server: tls: load certificate " +
                     cert),
            std::string::npos)
      << log;
  EXPECT_EQ(agent.stdout_text().find("All servers started successfully"), std::string::npos);
  EXPECT_EQ(ReadFile(cert), "not a certificate");
}

TEST(WebDAVHTTP, PortInUseFailsTheStart) {
  int port = FreePort();
  auto holder = netio::Listen("tcp", "0.0.0.0:" + std::to_string(port));
  ASSERT_TRUE(holder);
  std::string tmp = TempDir("webdav-port-in-use");
  Process agent({BinaryPath("vornagent"), "-redis=false", "-ui=false", "-jobs=false", "-webdavport",
                 std::to_string(port)},
                {{"TMPDIR", tmp}}, tmp);
  std::string p = std::to_string(port);
  EXPECT_EQ(agent.Wait(), 1);
  std::string log = agent.stderr_text();
  EXPECT_TRUE(RegexSearch(log, "Failed to start servers: failed to start WebDAV server: listen tcp "
                               "[^ ]*:" + p + ": bind: Address already in use\n"))
      << log;
  EXPECT_EQ(log.find("WebDAV server started on port"), std::string::npos) << log;
  EXPECT_EQ(agent.stdout_text().find("All servers started successfully"), std::string::npos);
}

}  // namespace
}  // namespace vorn::testing
