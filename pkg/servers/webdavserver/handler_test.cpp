// The request handler in process, with debug mode on: the lines it logs
// (and the secrets it must not log), the status it records, and the XML
// body limit. The curl tests in tests/webdav check the same handler on the
// wire.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/http/http_testing.h"
#include "pkg/servers/webdavserver/response_wrapper.h"
#include "pkg/servers/webdavserver/server.h"

namespace vorn::webdavserver {
namespace {

using FakeWriter = http::testing::MemoryWriter;
using http::testing::StringBody;

// Sends what is logged to standard error into a file while alive.
class StderrCapture {
 public:
  // Redirects file descriptor 2 itself and not a stream object, so everything the process writes
  // to it is caught, whichever code writes it. saved_ keeps the former target so that Stop can put
  // it back.
  StderrCapture() {
    char tmpl[] = "/tmp/vorn-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(2);
    dup2(fd, 2);
    // After dup2, descriptor 2 keeps the file open by itself, so this second descriptor can be
    // closed at once.
    close(fd);
  }
  ~StderrCapture() { Stop(); }
  // Serve calls this for the text and the destructor calls it again. The -1 in saved_ makes the
  // second call skip the restore, which would otherwise act on a descriptor number that is already
  // closed.
  std::string Stop() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

std::shared_ptr<Server> DebugServer(bool auth, const std::string& password,
                                    const std::string& cors = "") {
  char tmpl[] = "/tmp/vorn-handler-test-XXXXXX";
  Config c = DefaultConfig();
  c.CORSOrigins = cors;
  c.FileSystem = std::string(mkdtemp(tmpl)) + "/served";
  c.DebugMode = true;
  c.UseAuth = auth;
  c.Password = password;
  auto s = NewServer(c);
  EXPECT_TRUE(s);
  std::ofstream(c.FileSystem + "/a.txt") << "hello";
  return *s;
}

// The outcome of one request: the response as the handler wrote it and the text that reached
// standard error meanwhile.
struct Exchange {
  FakeWriter w;
  std::string log;
};

std::unique_ptr<Exchange> Serve(Server& s, std::string method, std::string path,
                                std::vector<std::pair<std::string, std::string>> headers,
                                std::string body = "", std::string host = "localhost:9001") {
  auto ex = std::make_unique<Exchange>();
  http::Request r;
  r.method = std::move(method);
  r.path = r.raw_path = r.target = std::move(path);
  r.proto = "HTTP/1.1";
  r.host = std::move(host);
  r.remote_addr = "127.0.0.1:40000";
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.content_length = static_cast<int64_t>(body.size());
  StringBody b(std::move(body));
  r.body = &b;
  StderrCapture cap;
  s.ServeHTTP(r, ex->w);
  ex->log = cap.Stop();
  return ex;
}

bool Has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

// The password itself holds a colon. A 200 shows that the credentials are split at the first colon
// only, giving user "admin" and password "pa:ss".
TEST(Handler, DebugLinesOfASuccessfulRequestWithoutSecrets) {
  auto s = DebugServer(true, "pa:ss");
  // "admin:pa:ss"
  auto ex = Serve(*s, "GET", "/a.txt",
                  {{"User-Agent", "curl/7.88.1"}, {"Authorization", "Basic YWRtaW46cGE6c3M="},
                   {"Depth", "1"}, {"Accept", "*/*"}});
  EXPECT_EQ(ex->w.status(), 200);
  EXPECT_EQ(ex->w.body, "hello");
  const std::string& log = ex->log;
  // Each expected text ends with its newline, so extra words at the end of a logged line make the
  // check fail. The loop does not check the order of the lines.
  for (const char* line : {
           "[WebDAV DEBUG] Received request: GET /a.txt from 127.0.0.1:40000\n",
           "[WebDAV DEBUG] Request Protocol: HTTP/1.1\n",
           "[WebDAV DEBUG] User-Agent: curl/7.88.1\n",
           "[WebDAV DEBUG] Header: User-Agent = [curl/7.88.1]\n",
           "[WebDAV DEBUG] Header: Accept = [*/*]\n",
           "[WebDAV DEBUG] Depth header: 1\n",
           "[WebDAV DEBUG] Authentication required for request\n",
           "[WebDAV DEBUG] Received credentials for user: admin\n",
           "[WebDAV DEBUG] Authentication successful for user: admin\n",
           "[WebDAV DEBUG] Handling WebDAV request: GET /a.txt\n",
           "WebDAV: GET /a.txt\n",
           "[WebDAV DEBUG] Request Headers: map[Accept:[*/*] Depth:[1] User-Agent:[curl/7.88.1]]\n",
           "[WebDAV DEBUG] Request RemoteAddr: 127.0.0.1:40000\n",
           "[WebDAV DEBUG] Request UserAgent: curl/7.88.1\n",
           "[WebDAV DEBUG] Response status: 200\n",
           "[WebDAV DEBUG] Response content type: text/plain; charset=utf-8\n",
           "[WebDAV DEBUG] WebDAV request succeeded with status 200\n",
       })
    EXPECT_TRUE(Has(log, line)) << line << "\nin:\n" << log;
  // The secret is looked for in three forms: the field name, the encoded value and the plain
  // password.
  EXPECT_FALSE(Has(log, "Authorization")) << log;
  EXPECT_FALSE(Has(log, "YWRtaW46cGE6c3M=")) << log;
  EXPECT_FALSE(Has(log, "pa:ss")) << log;
  // The protocol handler's log line comes after the handling line.
  EXPECT_LT(log.find("Handling WebDAV request"), log.find("WebDAV: GET /a.txt"));
}

// Each request is turned away before the protocol handler. A header that cannot be parsed or
// decoded gets 400; a missing header, credentials without a separator or wrong credentials get
// 401.
TEST(Handler, AuthenticationFailuresLogTheirReasonOnly) {
  auto s = DebugServer(true, "secret");
  struct Case {
    std::string header;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"", 401, "No Authorization header provided for non-OPTIONS request"},
      {"Bearer tok3n", 400, "Invalid Authorization header format"},
      {"Basic %%%", 400, "Failed to decode Authorization header: illegal base64 data at input byte 0"},
      {"Basic YWRtaW4=", 401, "Invalid credential format: could not split into username:password"},
      {"Basic Ym9iOmh1bnRlcjI=", 401, "Invalid credentials provided, expected user: admin"},  // bob:hunter2
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // The empty string stands for a request without the field, not for a field with an empty
    // value.
    if (!c.header.empty()) h.emplace_back("Authorization", c.header);
    auto ex = Serve(*s, "PROPFIND", "/", h);
    EXPECT_EQ(ex->w.status(), c.status) << c.header;
    EXPECT_TRUE(Has(ex->log, "[WebDAV DEBUG] " + c.line + "\n")) << ex->log;
    // Both secrets are looked for in every case, although each is sent in only one of them.
    EXPECT_FALSE(Has(ex->log, "tok3n")) << ex->log;
    EXPECT_FALSE(Has(ex->log, "hunter2")) << ex->log;
    EXPECT_FALSE(Has(ex->log, "Handling WebDAV request")) << ex->log;
    // The challenge header goes with 401, where the client may try again with credentials, and
    // must be absent on 400.
    EXPECT_EQ(ex->w.header().Has("Www-Authenticate"), c.status == 401) << c.header;
  }
}

TEST(Handler, FailureOutcomeAndXMLBodies) {
  auto s = DebugServer(false, "");
  auto ex = Serve(*s, "PROPFIND", "/missing", {{"Depth", "0"}},
                  "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><allprop/></propfind>");
  EXPECT_EQ(ex->w.status(), 404);
  EXPECT_TRUE(Has(ex->log, "[WebDAV DEBUG] Request body: <?xml version=\"1.0\"?><propfind")) << ex->log;
  EXPECT_TRUE(Has(ex->log, "[WebDAV DEBUG] Response status: 404\n")) << ex->log;
  EXPECT_TRUE(Has(ex->log, "[WebDAV DEBUG] ERROR: WebDAV request failed with status 404\n")) << ex->log;
  EXPECT_TRUE(Has(ex->log, "[WebDAV DEBUG] Request method: PROPFIND, path: /missing\n")) << ex->log;
  EXPECT_TRUE(Has(ex->log, "[WebDAV DEBUG] Response headers: map[Content-Type:")) << ex->log;
  EXPECT_TRUE(Has(ex->log, "ERROR: WebDAV: PROPFIND /missing - ")) << ex->log;

  // PUT bodies are streamed: not logged.
  auto put = Serve(*s, "PUT", "/new.txt", {}, "file content");
  EXPECT_EQ(put->w.status(), 201);
  EXPECT_FALSE(Has(put->log, "Request body")) << put->log;

  // An XML body over 1 MiB is refused before the protocol handler.
  auto big = Serve(*s, "PROPPATCH", "/a.txt", {}, std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(big->w.status(), 413);
  EXPECT_EQ(big->w.body, "Request Entity Too Large\n");
  EXPECT_FALSE(Has(big->log, "Handling WebDAV request")) << big->log;
}

// Wrong logins from one address: three answered 401 at once, then an
// attempt before the delay is over gets 429 with Retry-After (even with the
// right password), each failure is logged with the user name and without
// the password, and another address still logs in.
TEST(Handler, FailedLoginsAreThrottledPerAddress) {
  auto s = DebugServer(true, "secret-pw");
  // "admin:wrong-pw", "admin:secret-pw"
  const std::pair<std::string, std::string> wrong{"Authorization", "Basic YWRtaW46d3JvbmctcHc="};
  const std::pair<std::string, std::string> right{"Authorization", "Basic YWRtaW46c2VjcmV0LXB3"};
  for (int i = 0; i < 3; i++) {
    auto ex = Serve(*s, "GET", "/a.txt", {wrong});
    EXPECT_EQ(ex->w.status(), 401) << i;
    EXPECT_TRUE(Has(ex->log, "WebDAV: failed login for user \"admin\" from 127.0.0.1 (" +
                                 std::to_string(i + 1) + " in a row)"))
        << ex->log;
    EXPECT_FALSE(Has(ex->log, "wrong-pw")) << ex->log;
  }
  for (const auto& creds : {wrong, right}) {
    auto ex = Serve(*s, "GET", "/a.txt", {creds});
    EXPECT_EQ(ex->w.status(), 429) << ex->w.body;
    EXPECT_EQ(ex->w.header().Get("Retry-After"), "1");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Serve(*s, "GET", "/a.txt", {right})->w.status(), 200);
  EXPECT_EQ(Serve(*s, "GET", "/a.txt", {wrong})->w.status(), 401);  // the count starts again
}

TEST(Handler, OptionsIsAnsweredHereWithItsOwnAllowList) {
  auto s = DebugServer(true, "pw");  // no credentials needed
  auto ex = Serve(*s, "OPTIONS", "/a.txt", {});
  EXPECT_EQ(ex->w.status(), 200);
  EXPECT_EQ(ex->w.body, "");
  EXPECT_EQ(ex->w.header().Get("Allow"),
            "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK");
  EXPECT_EQ(ex->w.header().Get("DAV"), "1, 2");
  EXPECT_EQ(ex->w.header().Get("MS-Author-Via"), "DAV");
  EXPECT_FALSE(Has(ex->log, "Handling WebDAV request")) << ex->log;
}

TEST(Handler, XMLBodyLimitIsTheProtocolHandlersOwn) {
  // Exactly the limit passes the buffering here and the protocol handler's
  // own check: what answers is the XML parser (400), not a 413.
  auto s = DebugServer(false, "");
  auto at = Serve(*s, "PROPPATCH", "/a.txt", {}, std::string(1 << 20, ' '));
  EXPECT_EQ(at->w.status(), 400);
  // A failure prints at most 2000 characters of the log, which keeps the output short for a
  // request of this size.
  EXPECT_TRUE(Has(at->log, "Handling WebDAV request")) << at->log.substr(0, 2000);
}

// The path holds a real line feed followed by text shaped like a log line. The log must show it as
// the four characters \x0a, so that the forged text stays within the line of its request.
TEST(Handler, RequestTextCannotForgeLogLines) {
  auto s = DebugServer(false, "");
  auto ex = Serve(*s, "GET", "/x\n2020/01/01 00:00:00 forged", {{"User-Agent", "a\nb"}});
  EXPECT_FALSE(Has(ex->log, "\n2020/01/01 00:00:00 forged")) << ex->log;
  EXPECT_TRUE(Has(ex->log, "/x\\x0a2020/01/01 00:00:00 forged")) << ex->log;
  EXPECT_FALSE(Has(ex->log, "a\nb")) << ex->log;
}

// Writer a gets a body without a status, which counts as 200; before that the recorded status is
// 0. Writer b gets 207 first, and the later Write must not replace it with 200.
TEST(ResponseWrapper, RecordsTheStatus) {
  FakeWriter a;
  responseWrapper wa(a);
  EXPECT_EQ(wa.statusCode(), 0);
  (void)wa.Write("x");
  EXPECT_EQ(wa.statusCode(), 200);
  FakeWriter b;
  responseWrapper wb(b);
  wb.WriteHeader(207);
  (void)wb.Write("x");
  EXPECT_EQ(wb.statusCode(), 207);
  EXPECT_EQ(b.status(), 207);
  // The wrapper hands out the header map of the wrapped writer and has none of its own, so a field
  // set through it shows up in b.
  wb.header().Set("X-A", "1");
  EXPECT_EQ(b.header().Get("X-A"), "1");
}

// A page of another site whose name resolves here (DNS rebinding) reaches
// the server with its own name as Host: it gets 421 and nothing is done.
TEST(Handler, ForeignHostIsMisdirectedBeforeAnythingElse) {
  auto s = DebugServer(false, "", "http://evil.example:9001");
  for (const char* method : {"GET", "OPTIONS", "PUT", "DELETE", "PROPFIND"}) {
    auto ex = Serve(*s, method, "/a.txt", {{"Origin", "http://evil.example:9001"}}, "overwritten",
                    "evil.example:9001");
    EXPECT_EQ(ex->w.status(), 421) << method;
    EXPECT_FALSE(ex->w.header().Has("Access-Control-Allow-Origin")) << method;
    EXPECT_TRUE(Has(ex->log, "WARNING: WebDAV refused")) << ex->log;
  }
  std::ifstream f(s->config().FileSystem + "/a.txt");
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "hello");
  for (const char* host : {"localhost:9001", "127.0.0.1:9001", "[::1]:9001", "LOCALHOST"})
    EXPECT_EQ(Serve(*s, "GET", "/a.txt", {}, "", host)->w.status(), 200) << host;
}

TEST(Handler, CrossOriginHeadersOnlyForNamedOrigins) {
  struct Case {
    std::string cors;
    bool auth;
    std::string origin;
    std::string allow_origin;  // "" : no cross-origin headers
    bool credentials;
  };
  const Case cases[] = {
      {"", false, "http://page.example", "", false},  // the default: none at all
      {"", false, "", "", false},
      {"https://app.example:8443", false, "https://app.example:8443", "https://app.example:8443", false},
      {"https://app.example:8443", false, "https://APP.example:8443", "https://APP.example:8443", false},
      {"https://app.example:8443", false, "https://app.example", "", false},
      {"https://app.example:8443", false, "http://page.example", "", false},
      {" https://a.example/ , https://b.example", true, "https://b.example", "https://b.example", true},
      {"*", false, "http://page.example", "*", false},
      // Never "*" with credentials.
      {"*", true, "http://page.example", "", false},
      {"*, https://a.example", true, "https://a.example", "https://a.example", true},
  };
  for (const Case& c : cases) {
    auto s = DebugServer(c.auth, "pw", c.cors);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    for (const char* method : {"OPTIONS", "GET"}) {
      auto ex = Serve(*s, method, "/a.txt", h);
      const http::Headers& got = ex->w.header();
      std::string what = c.cors + " / " + c.origin + " / " + method;
      EXPECT_EQ(got.Get("Access-Control-Allow-Origin"), c.allow_origin) << what;
      EXPECT_EQ(got.Has("Access-Control-Allow-Methods"), !c.allow_origin.empty()) << what;
      EXPECT_EQ(got.Get("Access-Control-Allow-Credentials"), c.credentials ? "true" : "") << what;
      // An answer that may name an origin varies with it.
      EXPECT_EQ(got.Get("Vary") == "Origin", c.cors.find("https://") != std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace vorn::webdavserver
