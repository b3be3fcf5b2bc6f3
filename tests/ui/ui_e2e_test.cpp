// The web console end to end: the real agent (console only) on a free
// port, real HTTP requests, real template files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "pkg/common/json.h"
#include "pkg/http/client.h"
#include "pkg/testing/console_agent.h"
#include "pkg/testing/console_session.h"
#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Resp {
  int status = 0;
  http::Headers headers;
  std::string body;
};

Resp Request(int port, const std::string& method, const std::string& path, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = http::NewRequest(method, "http://127.0.0.1:" + std::to_string(port) + path, std::move(body));
  EXPECT_TRUE(req) << path;
  if (!req) return {};
  for (auto& [k, v] : headers) req->headers.Add(k, v);
  auto r = http::Do(*req, 10s);
  EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().text());
  if (!r) return {};
  return {r->status_code, r->headers, r->body};
}
Resp Get(int port, const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Request(port, "GET", path, "", std::move(headers));
}
Resp PostForm(int port, const std::string& path, const std::string& form,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  return Request(port, "POST", path, form, std::move(headers));
}

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

Resp FromClient(const http::ClientResponse& r) { return {r.status_code, r.headers, r.body}; }

// A request as a page of the console sends it: with the cookies, origin and
// CSRF token of a session that has opened page first.
Resp PageRequest(ConsoleSession& s, const std::string& method, const std::string& path,
                 const std::string& form = "", const std::string& page = "/") {
  if (s.token().empty()) s.Get(page);
  return FromClient(s.Send(method, path, form, form.empty() ? "" : "application/x-www-form-urlencoded"));
}

// A working directory with a copy of the views (and a link to the static
// files), so that a test can break or edit templates.
std::string CopyOfViews(const std::string& tag) {
  std::string dir = TempDir(tag);
  fs::create_directories(dir + "/pkg/servers/ui");
  fs::copy(SourceDir() + "/pkg/servers/ui/views", dir + "/pkg/servers/ui/views", fs::copy_options::recursive);
  fs::create_directory_symlink(SourceDir() + "/pkg/servers/ui/static", dir + "/pkg/servers/ui/static");
  return dir;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// ---------------------------------------------------------------- the console as shipped

class ConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = FreePort();
    agent_ = StartConsole(port_, SourceDir()).release();
    ASSERT_TRUE(WaitForPort(port_)) << agent_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  static int port_;
  static Process* agent_;
};
int ConsoleTest::port_ = 0;
Process* ConsoleTest::agent_ = nullptr;

TEST_F(ConsoleTest, StartLines) {
  std::string err = agent_->stderr_text();
  EXPECT_TRUE(Has(err, "\nViews directory found at: " + SourceDir() + "/pkg/servers/ui/views\n")) << err;
  EXPECT_TRUE(Has(err, "\nAll required template files exist\n")) << err;
  EXPECT_TRUE(Has(err, " Starting UI server...\n"));
  EXPECT_TRUE(Has(err, " UI server listening on :" + std::to_string(port_) + "\n"));
  EXPECT_TRUE(Has(err, " WARNING: the web console has no login"));
  // The report follows the start, which can end after the port opened.
  const std::string line = "- UI server running on port " + std::to_string(port_) + "\n";
  for (int i = 0; i < 200 && !Has(agent_->stdout_text(), line); i++) usleep(10000);
  EXPECT_TRUE(Has(agent_->stdout_text(), line));
}

TEST_F(ConsoleTest, PagesRender) {
  struct Case {
    const char* path;
    int status;
    std::vector<std::string> contains;
  };
  const Case cases[] = {
      {"/", 200, {"<title>Dashboard · VornAgent Console</title>", "href=\"/jobs\"", "Web console", "HTTP on port"}},
      {"/login", 200, {"<title>Login", "name=\"username\"", "name=\"password\"", "no login configured"}},
      {"/jobs", 200, {"<title>Job Management", "data-stat=\"total\">5<", "data-stat=\"active\">1<",
                      "data-stat=\"done\">2<", "data-stat=\"error\">1<", "data-stat=\"new\">1<",
                      "href=\"/jobs/5\""}},
      {"/JOBS/", 200, {"<title>Job Management"}},
      {"/jobs/3", 200, {"Job #3", "Failed to connect to remote server", "rhaiscript"}},
      {"/jobs/0003", 200, {"Job #3"}},
      {"/jobs/9", 404, {"<title>Error", "Job not found: 9"}},
      {"/jobs/abc", 400, {"Invalid job ID: abc"}},
      {"/jobs/-1", 400, {"Invalid job ID: -1"}},
      {"/jobs/4294967296", 400, {"Invalid job ID: 4294967296"}},
      {"/jobs/%3Cb%3E", 400, {"Invalid job ID: &lt;b&gt;"}},
      {"/processes", 200, {"<title>Process Manager", "SystemIdleProcess", "go.exe", "95.5 %", "512.3 MiB",
                           "action=\"/processes/kill/1003\""}},
  };
  for (const auto& c : cases) {
    Resp r = Get(port_, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << c.path;
    for (const auto& s : c.contains) EXPECT_TRUE(Has(r.body, s)) << c.path << " lacks " << s;
  }
}

// The rows of the jobs table, as "#id".
std::vector<std::string> JobRows(const std::string& page) {
  std::vector<std::string> ids;
  size_t start = page.find("<tbody>"), end = page.find("</tbody>");
  std::string body = page.substr(start, end - start);
  for (const auto& m : RegexAll(body, R"re(<a class="mono" href="/jobs/(\d+)">)re")) ids.push_back(m[1]);
  return ids;
}

TEST_F(ConsoleTest, JobFilters) {
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    V rows;
    V contains;
    V lacks;
  };
  const Case cases[] = {
      {"", {"1", "2", "3", "4", "5"}, {"<option value=\"circle3\">", "<option value=\"ai\">"}, {" selected>"}},
      {"?circle=circle2", {"3", "4"}, {"<option value=\"circle2\" selected>", "<option value=\"sync\">",
                                      "<option value=\"email\">"}, {"<option value=\"circle1\""}},
      {"?circle=circle1&topic=sync", {"1", "2"}, {"<option value=\"circle1\" selected>"},
       {"<option value=\"sync\""}},
      {"?status=Done", {"1", "2", "3", "4", "5"}, {}, {" selected>"}},
      {"?status=done", {"1", "5"}, {"<option value=\"done\" selected>"}, {}},
      {"?topic=email", {"1", "4"}, {"<option value=\"email\" selected>"}, {}},
      {"?circle=nowhere", {}, {"data-stat=\"total\">0<", "No jobs match this filter"}, {"<option value=\"circle"}},
      {"?circle=%3Cscript%3E", {}, {"in circle <strong>&lt;script&gt;</strong>"}, {"<script>"}},
  };
  for (const auto& c : cases) {
    Resp r = Get(port_, std::string("/jobs") + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(JobRows(r.body), c.rows) << c.query;
    for (const auto& s : c.contains) EXPECT_TRUE(Has(r.body, s)) << c.query << " lacks " << s;
    for (const auto& s : c.lacks) EXPECT_FALSE(Has(r.body, s)) << c.query << " has " << s;
  }
  // The tree: three circles with their topics, each job once.
  Resp all = Get(port_, "/jobs");
  for (const char* s : {"href=\"/jobs?circle=circle1\">circle1<", "href=\"/jobs?circle=circle2\">circle2<",
                        "href=\"/jobs?circle=circle3\">circle3<", "href=\"/jobs?topic=backup\">backup<"})
    EXPECT_TRUE(Has(all.body, s)) << s;
}

TEST_F(ConsoleTest, DebugViewJSON) {
  Resp r = Get(port_, "/debug");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  const std::string tail =
      "],\"TemplateData\":{\"ActiveJobs\":0,\"CompletedJobs\":0,\"ErrorJobs\":0,\"TotalJobs\":5},"
      "\"Title\":\"Debug Page\"}";
  ASSERT_TRUE(r.body.starts_with("{\"Jobs\":[{\"jobid\":1,\"sessionkey\":\"\",\"circleid\":\"circle1\","
                                 "\"topic\":\"email\",\"params_type\":\"vornscript\",\"status\":\"done\","
                                 "\"time_scheduled\":\""))
      << r.body;
  EXPECT_TRUE(r.body.ends_with(tail)) << r.body;
  auto j = ParseJSON(r.body);
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["Jobs"].size(), 5u);
  const char* rfc3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))";
  const auto& job2 = (*j)["Jobs"][1];
  EXPECT_TRUE(RegexMatch(job2["time_scheduled"].get<std::string>(), rfc3339));
  EXPECT_EQ(job2["time_end"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*j)["Jobs"][3]["time_start"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*j)["Jobs"][2]["error"], "Failed to connect to remote server");
  EXPECT_EQ((*j)["Jobs"][2]["has_error"], true);
  // The times follow the clock.
  std::this_thread::sleep_for(1100ms);
  auto later = ParseJSON(Get(port_, "/debug").body);
  ASSERT_TRUE(later);
  EXPECT_NE((*later)["Jobs"][0]["time_scheduled"], (*j)["Jobs"][0]["time_scheduled"]);
}

TEST_F(ConsoleTest, KillProcess) {
  struct Case {
    const char* pid;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"2468", 302, ""},
      {"+5", 302, ""},
      {"-7", 302, ""},
      {"12a", 400, "{\"error\":\"Invalid PID format\"}"},
      {"9223372036854775808", 400, "{\"error\":\"Invalid PID format\"}"},
      {"%20", 400, "{\"error\":\"Invalid PID format\"}"},
  };
  ConsoleSession session(port_);
  for (const auto& c : cases) {
    Resp r = PageRequest(session, "POST", std::string("/processes/kill/") + c.pid);
    EXPECT_EQ(r.status, c.status) << c.pid;
    EXPECT_EQ(r.body, c.body) << c.pid;
    if (c.status == 302) {
      EXPECT_EQ(r.headers.Get("Location"), "/processes");
    } else {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    }
  }
}

// A path no route serves is 404 for every method (it was once a 500
// "Template Error" page for GET), in plain text.
TEST_F(ConsoleTest, UnknownPathsAndMethods) {
  Resp get = Get(port_, "/nope");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get.body, "Cannot GET /nope");
  EXPECT_FALSE(Has(get.body, "Template Error"));

  ConsoleSession session(port_);
  Resp post = PageRequest(session, "POST", "/nope");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post.body, "Cannot POST /nope");

  // A path served by another method.
  Resp wrong = PageRequest(session, "POST", "/jobs");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers.Get("Allow"), "GET");

  // A GET for a path that only another method serves.
  Resp get_only_post = Get(port_, "/api/rpcui/execute");
  EXPECT_EQ(get_only_post.status, 405);
  EXPECT_EQ(get_only_post.headers.Get("Allow"), "POST");

  // The error text is plain text, never markup.
  Resp evil = Get(port_, "/%3Cscript%3Ealert(1)%3C/script%3E");
  EXPECT_EQ(evil.status, 404);
  EXPECT_EQ(evil.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(evil.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(Has(evil.body, "<script>"));
  EXPECT_TRUE(Has(agent_->stderr_text(), " ERROR: Cannot GET /nope\n"));
}

TEST_F(ConsoleTest, StaticFiles) {
  Resp css = Get(port_, "/static/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers.Get("Content-Type"), "text/css; charset=utf-8");
  std::ifstream f(SourceDir() + "/pkg/servers/ui/static/app.css", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(css.body, want);
  ASSERT_FALSE(css.headers.Get("ETag").empty());
  EXPECT_EQ(Get(port_, "/static/app.css", {{"If-None-Match", css.headers.Get("ETag")}}).status, 304);
  EXPECT_EQ(Get(port_, "/static/app.js").headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get(port_, "/static/favicon.svg").headers.Get("Content-Type"), "image/svg+xml");
  // A missing file falls through to "no route".
  Resp missing = Get(port_, "/static/missing.css");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Cannot GET /static/missing.css");
  // Nothing outside the directory, however the path is spelled.
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  for (const char* p : {"/static/../web.h", "/static/%2e%2e/web.h", "/static/..%2fweb.h", "/static/../../../../etc/passwd"}) {
    int st = 0;
    std::string out = RunShell("curl -s --path-as-is -o /dev/null -w '%{http_code}' '" + base + p + "'", &st);
    EXPECT_NE(out, "200") << p;
    EXPECT_FALSE(out.empty()) << p;
  }
}

TEST_F(ConsoleTest, HeadAndLogin) {
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  std::string head = RunShell("curl -s -I " + base + "/jobs");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(Has(head, "Content-Type: text/html; charset=utf-8\r\n")) << head;
  std::vector<std::string> m;
  ASSERT_TRUE(RegexSearch(head, R"(Content-Length: (\d+))", &m)) << head;
  EXPECT_EQ(std::stoul(m[1]), Get(port_, "/jobs").body.size());
  // Without credentials the console is open: a login only shows the page again.
  ConsoleSession session(port_);
  Resp login = PageRequest(session, "POST", "/login", "username=admin&password=admin", "/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_TRUE(Has(login.body, "<title>Login"));
  EXPECT_FALSE(Has(login.headers.Get("Set-Cookie"), "vorn_session"));
  Resp logout = Get(port_, "/logout");
  EXPECT_EQ(logout.status, 302);
  EXPECT_EQ(logout.headers.Get("Location"), "/login");
}

// ---------------------------------------------------------------- templates on disk

TEST(ConsoleTemplates, RenderErrorsAndReloading) {
  std::string dir = CopyOfViews("ui-views");
  std::string views = dir + "/pkg/servers/ui/views";
  int port = FreePort();
  auto agent = StartConsole(port, dir);
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();

  // An edit takes effect at the next render.
  EXPECT_FALSE(Has(Get(port, "/").body, "Edited while running"));
  std::string dash;
  {
    std::ifstream f(views + "/pages/dashboard.html");
    dash.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  size_t at = dash.find("What this agent runs");
  ASSERT_NE(at, std::string::npos);
  WriteFile(views + "/pages/dashboard.html", dash.replace(at, 0, "Edited while running. "));
  EXPECT_TRUE(Has(Get(port, "/").body, "Edited while running"));

  // A missing field names the template, the line and the field.
  WriteFile(views + "/pages/error.html", "line one\nline two\n{{ Message }} {{ Foo }}\n");
  Resp r = Get(port, "/jobs/9");
  EXPECT_EQ(r.status, 500);
  for (const char* s : {"<p><strong>Template:</strong> pages/error</p>", "<p><strong>Line:</strong> 3</p>",
                        "<span class=\"highlight\">Foo</span>",
                        "<pre>template: &#34;pages/error&#34;:3: executing: field &#39;Foo&#39; does not exist</pre>"})
    EXPECT_TRUE(Has(r.body, s)) << s << "\n" << r.body;
  EXPECT_TRUE(agent->WaitForStderr(
      "Template Error Details - Template: pages/error, Line: 3, Variable: Foo\n"));
  // The diagnostic page keeps its own style sheet, allowed by its hash.
  std::string csp = r.headers.Get("Content-Security-Policy");
  EXPECT_TRUE(RegexSearch(csp, "style-src 'sha256-[A-Za-z0-9+/]+=*'")) << csp;
  EXPECT_TRUE(Has(csp, "frame-ancestors 'none'")) << csp;
  EXPECT_TRUE(Has(r.body, "<style>")) << r.body.substr(0, 400);

  // An error in an included component points into the component.
  WriteFile(views + "/components/sidebar.html", "<aside>\n{% if %}</aside>");
  Resp p = Get(port, "/processes");
  EXPECT_EQ(p.status, 500);
  EXPECT_TRUE(Has(p.body, "<p><strong>Template:</strong> components/sidebar</p>"));
  EXPECT_TRUE(Has(p.body, "<p><strong>Line:</strong> 2</p>"));
  EXPECT_TRUE(Has(p.body, "<span class=\"highlight\">Unknown variable</span>"));
  // The same failure on a request that is not GET is the plain answer.
  std::string head = RunShell("curl -s -I http://127.0.0.1:" + std::to_string(port) + "/processes");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 500 ")) << head;
  EXPECT_TRUE(Has(head, "Content-Type: text/plain; charset=utf-8")) << head;
  EXPECT_TRUE(agent->running());
}

TEST(ConsoleTemplates, StartChecks) {
  struct Case {
    std::vector<std::string> remove;  // below the views directory
    std::string want;                 // after the working directory
  };
  const Case cases[] = {
      {{"components/sidebar.html"}, "Required template file does not exist: {dir}/pkg/servers/ui/views/components/sidebar.html"},
      {{"components/sidebar.html", "pages/dashboard.html"},
       "Required template file does not exist: {dir}/pkg/servers/ui/views/pages/dashboard.html"},
      {{"layouts/base.html", "pages/dashboard.html"},
       "Required template file does not exist: {dir}/pkg/servers/ui/views/layouts/base.html"},
      {{"components/navbar.html"}, "Required template file does not exist: {dir}/pkg/servers/ui/views/components/navbar.html"},
      {{""}, "Views directory does not exist: {dir}/pkg/servers/ui/views"},
  };
  for (const auto& c : cases) {
    std::string dir = CopyOfViews("ui-start");
    for (const auto& r : c.remove) fs::remove_all(dir + "/pkg/servers/ui/views/" + r);
    std::string want = RegexReplace(c.want, "\\{dir\\}", dir);
    int port = FreePort();
    auto agent = StartConsole(port, dir);
    EXPECT_EQ(agent->Wait(), 2) << want;
    std::string err = agent->stderr_text();
    EXPECT_TRUE(Has(err, "\n" + want + "\n")) << err;
    EXPECT_FALSE(Has(err, "All required template files exist"));
    EXPECT_FALSE(Has(err, "UI server listening"));
  }
}

TEST(ConsoleTemplates, PortInUseIsLoggedAndTheAgentRuns) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto agent = StartConsole(port, SourceDir());
  EXPECT_TRUE(agent->WaitForStderr(" UI server error: "));
  EXPECT_TRUE(agent->WaitForStderr(" All servers started successfully"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(agent->running());
  ::close(fd);
}

// ---------------------------------------------------------------- login

std::string SessionCookie(const Resp& r) {
  std::string c = r.headers.Get("Set-Cookie");
  return c.substr(0, c.find(';'));
}

TEST(ConsoleLogin, GuardsEveryRouteButLoginLogoutAndStatic) {
  int port = FreePort();
  auto agent = StartConsole(port, SourceDir(), {{"UI_USERNAME", "admin"}, {"UI_PASSWORD", "s3cret&more"}});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  EXPECT_FALSE(Has(agent->stderr_text(), "WARNING"));

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  };
  const Case guarded[] = {
      {"GET", "/", 302, "/login"},          {"GET", "/jobs", 302, "/login?next=%2Fjobs"},
      {"GET", "/JOBS/3", 302, "/login?next=%2FJOBS%2F3"}, {"GET", "/debug", 302, "/login?next=%2Fdebug"},
      {"GET", "/nope", 302, "/login?next=%2Fnope"},      {"POST", "/processes/kill/1", 401, ""},
      {"POST", "/api/rpcui/execute", 401, ""}, {"GET", "/login", 200, ""},
      {"GET", "/static/app.css", 200, ""},  {"GET", "/favicon.ico", 200, ""},
      {"GET", "/logout", 302, "/login"},
  };
  for (const auto& c : guarded) {
    Resp r = Request(port, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.path;
  }
  EXPECT_EQ(Request(port, "POST", "/processes/kill/1").body, "Unauthorized");

  // Wrong credentials: the page again with a message, no session.
  ConsoleSession browser(port);
  browser.Get("/login");
  for (const char* form : {"username=admin&password=wrong", "username=Admin&password=s3cret%26more",
                           "username=admin", ""}) {
    Resp bad = FromClient(browser.Send("POST", "/login", form, "application/x-www-form-urlencoded"));
    EXPECT_EQ(bad.status, 200) << form;
    EXPECT_TRUE(Has(bad.body, "Invalid user name or password.")) << form;
    EXPECT_FALSE(Has(bad.headers.Get("Set-Cookie"), "vorn_session")) << form;
  }
  // Credentials in the URL are not taken.
  EXPECT_FALSE(Has(browser.Send("POST", "/login?username=admin&password=s3cret%26more", "",
                                "application/x-www-form-urlencoded").headers.Get("Set-Cookie"),
                   "vorn_session"));
  // A refused login is logged with the user name and the address, never the password.
  EXPECT_TRUE(agent->WaitForStderr("ERROR: console login for user \"Admin\" from 127.0.0.1 failed"));
  EXPECT_FALSE(Has(agent->stderr_text(), "wrong"));
  EXPECT_FALSE(Has(agent->stderr_text(), "s3cret"));

  ConsoleSession other(port);
  other.Get("/login");
  Resp ok = FromClient(other.Send("POST", "/login", "username=admin&password=s3cret%26more",
                                  "application/x-www-form-urlencoded"));
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.headers.Get("Location"), "/");
  std::string set;
  for (const auto& v : ok.headers.Values("Set-Cookie"))
    if (v.starts_with("vorn_session=")) set = v;
  EXPECT_TRUE(RegexMatch(set, "vorn_session=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"))
      << set;
  std::string cookie = set.substr(0, set.find(';'));
  Resp in = Get(port, "/jobs", {{"Cookie", "other=1; " + cookie}});
  EXPECT_EQ(in.status, 200);
  EXPECT_TRUE(Has(in.body, "href=\"/logout\""));
  // A page seen while logged in is not kept in the browser's cache.
  EXPECT_EQ(in.headers.Get("Cache-Control"), "no-store");
  other.Get("/processes");  // the token of the logged-in session
  EXPECT_EQ(FromClient(other.Send("POST", "/processes/kill/5")).status, 302);
  EXPECT_EQ(Get(port, "/jobs", {{"Cookie", "vorn_session=" + std::string(64, 'a')}}).status, 302);

  Resp out = FromClient(other.Get("/logout"));
  EXPECT_EQ(out.status, 302);
  EXPECT_TRUE(Has(out.headers.Get("Set-Cookie"), "vorn_session=; Path=/; Max-Age=0"));
  EXPECT_EQ(Get(port, "/jobs", {{"Cookie", cookie}}).status, 302);
}

TEST(ConsoleLogin, OnlyOneVariableSetLetsNobodyIn) {
  int port = FreePort();
  auto agent = StartConsole(port, SourceDir(), {{"UI_USERNAME", "admin"}});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  EXPECT_TRUE(Has(agent->stderr_text(), "WARNING: only one of UI_USERNAME and UI_PASSWORD is set"));
  EXPECT_EQ(Get(port, "/").status, 302);
  ConsoleSession browser(port);
  Resp r = PageRequest(browser, "POST", "/login", "username=admin&password=", "/login");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(Has(r.headers.Get("Set-Cookie"), "vorn_session"));
}

// ---------------------------------------------------------------- security

// A state-changing request must come from the console's own origin and carry
// its session's token; with and without a login configured.
TEST(ConsoleSecurity, CrossSiteRequestsAreRefused) {
  for (bool with_login : {false, true}) {
    SCOPED_TRACE(with_login ? "with a login" : "without a login");
    int port = FreePort();
    std::map<std::string, std::string> env;
    if (with_login) env = {{"UI_USERNAME", "admin"}, {"UI_PASSWORD", "pw"}};
    auto agent = StartConsole(port, SourceDir(), env);
    ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();

    ConsoleSession victim(port);
    if (with_login) {
      victim.Get("/login");
      ASSERT_EQ(victim.Send("POST", "/login", "username=admin&password=pw",
                            "application/x-www-form-urlencoded").status_code, 302);
    }
    Resp page = FromClient(victim.Get("/processes"));
    ASSERT_EQ(page.status, 200);
    const std::string token = victim.token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_TRUE(Has(page.body, "<meta name=\"csrf-token\" content=\"" + token + "\">"));
    EXPECT_TRUE(Has(page.body, "name=\"csrf_token\" value=\"" + token + "\""));
    const std::string own = victim.Origin();
    const std::string cookies = victim.CookieHeader();
    const std::string other_port = "http://127.0.0.1:" + std::to_string(port == 9001 ? 9003 : 9001);

    struct Case {
      const char* what;
      std::vector<std::pair<std::string, std::string>> headers;
      std::string form;
      int status;
    };
    const Case cases[] = {
        // The reported attack: a page on another port of the same host
        // auto-posting a form, the browser adding the cookies.
        {"another port, no token", {{"Origin", other_port}, {"Cookie", cookies}}, "", 403},
        {"another port, right token", {{"Origin", other_port}, {"Cookie", cookies}},
         "csrf_token=" + token, 403},
        {"another host", {{"Origin", "http://evil.example"}, {"Cookie", cookies}}, "csrf_token=" + token, 403},
        {"opaque origin", {{"Origin", "null"}, {"Cookie", cookies}}, "csrf_token=" + token, 403},
        {"foreign referer", {{"Referer", other_port + "/x"}, {"Cookie", cookies}}, "csrf_token=" + token, 403},
        {"neither origin nor referer", {{"Cookie", cookies}}, "csrf_token=" + token, 403},
        {"own origin, no token", {{"Origin", own}, {"Cookie", cookies}}, "", 403},
        {"own origin, wrong token", {{"Origin", own}, {"Cookie", cookies}}, "csrf_token=" + std::string(64, 'a'), 403},
        {"own origin, token of another browser", {{"Origin", own}, {"Cookie", "vorn_csrf=" + std::string(64, 'b')}},
         "csrf_token=" + token, with_login ? 401 : 403},
        {"own origin, token in the form", {{"Origin", own}, {"Cookie", cookies}}, "csrf_token=" + token, 302},
        {"own referer, token in the header", {{"Referer", own + "/processes"}, {"Cookie", cookies}, {"X-CSRF-Token", token}},
         "", 302},
    };
    for (const auto& c : cases) {
      auto headers = c.headers;
      if (!c.form.empty()) headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      Resp r = Request(port, "POST", "/processes/kill/2468", c.form, headers);
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
      if (c.status == 403) EXPECT_TRUE(Has(r.body, "Forbidden")) << c.what;
    }
    EXPECT_TRUE(Has(agent->stderr_text(), "ERROR: refused POST /processes/kill/2468 from 127.0.0.1"));
  }
}

// Every page carries the defensive headers, and no page holds inline
// script, inline style or event handler attributes the policy would block.
TEST(ConsoleSecurity, HeadersAndNoInlineCode) {
  int port = FreePort();
  auto agent = StartConsole(port, SourceDir());
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  for (const char* path : {"/", "/login", "/jobs", "/jobs/3", "/jobs/9", "/processes", "/rpcui", "/debug", "/nope"}) {
    Resp r = Get(port, path);
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << path;
    std::string csp = r.headers.Get("Content-Security-Policy");
    EXPECT_TRUE(Has(csp, "frame-ancestors 'none'")) << path << ": " << csp;
    EXPECT_FALSE(Has(csp, "unsafe-inline")) << path;
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "same-origin") << path;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << path;
    EXPECT_FALSE(RegexSearch(r.body, "<script(?![^>]*\\bsrc=)[^>]*>")) << path;
    EXPECT_FALSE(RegexSearchIgnoringCase(r.body, "\\sstyle=|\\son[a-z]+=|javascript:"))
        << path;
    EXPECT_FALSE(Has(r.body, "<style")) << path;
  }
  // Static files revalidate instead.
  Resp css = Get(port, "/static/app.css");
  EXPECT_EQ(css.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(css.headers.Get("X-Frame-Options"), "DENY");
  // The icon browsers ask for on every page.
  Resp ico = Get(port, "/favicon.ico");
  EXPECT_EQ(ico.status, 200);
  EXPECT_EQ(ico.headers.Get("Content-Type"), "image/x-icon");
  std::ifstream f(SourceDir() + "/pkg/servers/ui/static/favicon.ico", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ico.body, want);
  EXPECT_EQ(ico.body.substr(0, 4), std::string("\0\0\1\0", 4));
}

// After a login the browser lands on the page it first asked for, and only
// ever on a path of this console.
TEST(ConsoleSecurity, LoginReturnsToThePageAskedFor) {
  int port = FreePort();
  auto agent = StartConsole(port, SourceDir(), {{"UI_USERNAME", "admin"}, {"UI_PASSWORD", "pw"}});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  Resp first = Get(port, "/jobs?status=done&topic=a%20b");
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.headers.Get("Location"), "/login?next=%2Fjobs%3Fstatus%3Ddone%26topic%3Da%2520b");
  ConsoleSession browser(port);
  Resp form = FromClient(browser.Get(first.headers.Get("Location")));
  EXPECT_TRUE(Has(form.body, "<input type=\"hidden\" name=\"next\" value=\"/jobs?status=done&amp;topic=a%20b\">"))
      << form.body;

  const std::pair<std::string, std::string> cases[] = {
      {"%2Fjobs%3Fstatus%3Ddone%26topic%3Da%2520b", "/jobs?status=done&topic=a%20b"},
      {"%2Fprocesses", "/processes"},
      {"", "/"},
      {"https%3A%2F%2Fevil.example%2F", "/"},
      {"%2F%2Fevil.example%2F", "/"},
      {"%2F%5Cevil.example", "/"},
      {"%2Fjobs%5C..", "/"},
      {"javascript%3Aalert(1)", "/"},
      {"%2Flogin", "/"},
      {"%2Fjobs%0D%0ASet-Cookie%3A%20x%3D1", "/"},
  };
  for (const auto& [next, want] : cases) {
    ConsoleSession s(port);
    s.Get("/login");
    Resp r = FromClient(s.Send("POST", "/login", "username=admin&password=pw&next=" + next,
                               "application/x-www-form-urlencoded"));
    EXPECT_EQ(r.status, 302) << next;
    EXPECT_EQ(r.headers.Get("Location"), want) << next;
  }
}

// Guessing passwords from one address slows down, then is refused for a
// while; the log names the user and the address, never the password.
TEST(ConsoleSecurity, FailedLoginsAreThrottled) {
  int port = FreePort();
  auto agent = StartConsole(port, SourceDir(), {{"UI_USERNAME", "admin"}, {"UI_PASSWORD", "right-one"}});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  ConsoleSession s(port);
  s.Get("/login");
  auto attempt = [&](const std::string& password) {
    return FromClient(s.Send("POST", "/login", "username=admin&password=" + password,
                             "application/x-www-form-urlencoded"));
  };
  for (int i = 0; i < 3; i++) EXPECT_EQ(attempt("guess" + std::to_string(i)).status, 200);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(attempt("guess3").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);  // the fourth failure waits
  // Parallel guesses count while they wait: beyond ten, 429 at once.
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 10; i++)
    threads.emplace_back([&, i] {
      ConsoleSession p(port);
      p.Get("/login");
      auto r = p.Send("POST", "/login", "username=admin&password=par" + std::to_string(i),
                      "application/x-www-form-urlencoded");
      if (r.status_code == 429) refused++;
    });
  for (auto& t : threads) t.join();
  EXPECT_GE(refused.load(), 4);
  // Locked out: even the right password gets 429 with Retry-After.
  Resp locked = attempt("right-one");
  EXPECT_EQ(locked.status, 429);
  EXPECT_GT(std::stoi(locked.headers.Get("Retry-After").empty() ? "0" : locked.headers.Get("Retry-After")), 60);
  EXPECT_TRUE(Has(locked.body, "Too many failed logins"));
  EXPECT_FALSE(Has(locked.headers.Get("Set-Cookie"), "vorn_session"));
  std::string err = agent->stderr_text();
  EXPECT_TRUE(Has(err, "ERROR: console login for user \"admin\" from 127.0.0.1 failed (4 failed in a row)")) << err;
  EXPECT_TRUE(Has(err, "refused: too many failed logins"));
  for (const char* secret : {"guess", "par3", "right-one"}) EXPECT_FALSE(Has(err, secret)) << secret;
}

// A view nested deeper than the engine allows is a diagnostic page naming the
// file and line, not a crash of the agent.
TEST(ConsoleTemplates, DeeplyNestedViewIsAnError) {
  std::string dir = CopyOfViews("ui-deep");
  std::string views = dir + "/pkg/servers/ui/views";
  int port = FreePort();
  auto agent = StartConsole(port, dir);
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  WriteFile(views + "/pages/error.html",
            "one\ntwo\n{{ " + std::string(15000, '(') + "Title" + std::string(15000, ')') + " }}\n");
  Resp r = Get(port, "/jobs/9");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Has(r.body, "<p><strong>Template:</strong> pages/error</p>")) << r.body.substr(0, 2000);
  EXPECT_TRUE(Has(r.body, "<p><strong>Line:</strong> 3</p>"));
  EXPECT_TRUE(Has(r.body, "expression nested more than 200 deep"));
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(Get(port, "/").status, 200);
}

// ---------------------------------------------------------------- data setting

// Sample mode (the default) says so on every page; live mode does not, and
// an unknown value stops the start.
TEST(ConsoleData, SampleModeSaysSoOnEveryPage) {
  struct Mode {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool sample;
  };
  const Mode modes[] = {
      {{}, {}, true},
      {{}, {"-ui-data=sample"}, true},
      {{}, {"-ui-data=live"}, false},
      {{{"UI_DATA", "live"}}, {"-ui-data=sample"}, false},
  };
  for (const auto& m : modes) {
    int port = FreePort();
    auto agent = StartConsole(port, SourceDir(), m.env, m.args);
    ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
    for (const char* path : {"/", "/login", "/jobs", "/processes", "/rpcui"}) {
      Resp r = Get(port, path);
      EXPECT_EQ(Has(r.body, ">sample data</span>"), m.sample) << path << (m.sample ? " sample" : " live");
    }
    EXPECT_TRUE(Has(agent->stderr_text(), m.sample ? "Console data: sample" : "Console data: live"));
  }
  int port = FreePort();
  auto bad = StartConsole(port, SourceDir(), {}, {"-ui-data=real"});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_TRUE(Has(bad->stderr_text(), "Unknown console data \"real\" (-ui-data, UI_DATA): use sample or live"))
      << bad->stderr_text();
}

// Live processes: a sleep of the test's own is found by search, killed from
// the page with SIGTERM and gone afterwards.
TEST(ConsoleData, LiveProcessesFindAndKill) {
  int port = FreePort();
  auto agent = StartConsole(port, SourceDir(), {}, {"-ui-data=live"});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  std::string marker = std::to_string(400000 + ::getpid() % 100000);
  Process sleeper({"/bin/sleep", marker});
  std::string pid = std::to_string(sleeper.pid());
  ConsoleSession browser(port);
  Resp page = FromClient(browser.Get("/processes?q=sleep+" + marker));
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "<tr data-pid=\"" + pid + "\">")) << page.body;
  EXPECT_TRUE(Has(page.body, "sleep " + marker));
  EXPECT_TRUE(Has(page.body, "1 of "));
  EXPECT_TRUE(Has(page.body, "action=\"/processes/kill/" + pid + "\""));
  Resp kill = FromClient(browser.Send("POST", "/processes/kill/" + pid,
                                      "csrf_token=" + browser.token(), "application/x-www-form-urlencoded"));
  EXPECT_EQ(kill.status, 302) << kill.body;
  EXPECT_EQ(kill.headers.Get("Location"), "/processes?pid=" + pid + "&signal=TERM&outcome=ended");
  EXPECT_EQ(sleeper.Wait(), 128 + SIGTERM);
  Resp after = FromClient(browser.Get(kill.headers.Get("Location")));
  EXPECT_TRUE(Has(after.body, "Sent SIGTERM to process " + pid + ": it has ended.")) << after.body;
  EXPECT_FALSE(Has(after.body, "<tr data-pid=\"" + pid + "\">"));
  EXPECT_TRUE(Has(agent->stderr_text(), "Console: SIGTERM to process " + pid + " from 127.0.0.1: ended"));
  // Signalling a process group or the agent itself is refused.
  Resp group = FromClient(browser.Send("POST", "/processes/kill/-1", "csrf_token=" + browser.token(),
                                       "application/x-www-form-urlencoded"));
  EXPECT_EQ(group.headers.Get("Location"), "/processes?pid=-1&signal=TERM&outcome=refused");
  EXPECT_TRUE(agent->running());
}

// ---------------------------------------------------------------- live jobs

// A working directory whose pkg/servers/ui is the source's: the agent's
// job history lands in it.
std::string LiveDir(const std::string& tag) {
  std::string dir = TempDir(tag);
  fs::create_directories(dir + "/pkg/servers");
  fs::create_directory_symlink(SourceDir() + "/pkg/servers/ui", dir + "/pkg/servers/ui");
  return dir;
}

std::string RedisCli(int port, const std::string& args) {
  return RunShell("redis-cli -p " + std::to_string(port) + " " + args);
}

// Jobs queued with redis-cli show on /jobs as the workers take them, from
// new or active to done, with their details; a stopped Redis is a 503
// naming the cause, never a 404.
TEST(ConsoleLiveJobs, QueuedJobsMoveToDone) {
  int redis_port = FreePort();
  Process redis({"/usr/bin/redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1",
                 "--save", "", "--appendonly", "no"});
  ASSERT_TRUE(WaitForPort(redis_port)) << redis.stderr_text();
  std::string dir = LiveDir("ui-livejobs");
  int port = FreePort();
  auto agent = StartConsole(port, dir, {}, {"-ui-data=live", "-jobs=true", "-redisport", std::to_string(redis_port)});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  ASSERT_TRUE(agent->WaitForStderr("Job manager started")) << agent->stderr_text();

  // The console may have looked before the job manager made its store.
  Resp empty = Get(port, "/jobs");
  for (int i = 0; i < 20 && empty.status != 200; i++) {
    std::this_thread::sleep_for(100ms);
    empty = Get(port, "/jobs");
  }
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(Has(empty.body, "data-stat=\"total\">0<"));
  EXPECT_FALSE(Has(empty.body, "sample data"));

  for (int id : {77, 78}) {
    RedisCli(redis_port, "set vornjobs:email:" + std::to_string(id) + " '{\"jobid\":" + std::to_string(id) +
                             ",\"topic\":\"email\",\"status\":\"new\",\"params\":\"{\\\"type\\\":\\\"vornscript\\\"}\"}'");
  }
  // Stored but not queued yet: new (the console looks again every 250 ms).
  Resp queued = Get(port, "/jobs?status=new");
  for (int i = 0; i < 50 && JobRows(queued.body).size() < 2; i++) {
    std::this_thread::sleep_for(50ms);
    queued = Get(port, "/jobs?status=new");
  }
  EXPECT_EQ(JobRows(queued.body), (std::vector<std::string>{"78", "77"})) << queued.body;
  RedisCli(redis_port, "rpush vornqueue:email 77 78");
  bool done = false;
  for (int i = 0; i < 100 && !done; i++) {
    std::this_thread::sleep_for(100ms);
    done = Has(Get(port, "/jobs").body, "data-stat=\"done\">2<");
  }
  ASSERT_TRUE(done) << Get(port, "/jobs").body << agent->stderr_text();
  Resp page = Get(port, "/jobs");
  EXPECT_EQ(JobRows(page.body), (std::vector<std::string>{"78", "77"}));
  EXPECT_TRUE(Has(page.body, "href=\"/jobs?topic=email\">email<"));
  Resp details = Get(port, "/jobs/77");
  EXPECT_EQ(details.status, 200);
  for (const char* s : {"Job #77", "Job 77 processed successfully", "badge-done", "vornscript"})
    EXPECT_TRUE(Has(details.body, s)) << s << "\n" << details.body;
  // A second of work, which a busy machine may stretch over two clock seconds.
  EXPECT_TRUE(RegexSearch(details.body, "<dt>Duration</dt><dd>[12]s</dd>")) << details.body;
  EXPECT_EQ(Get(port, "/jobs/79").status, 404);

  redis.Kill(SIGTERM);
  redis.Wait();
  // The next look at the sources finds the server gone.
  Resp down = Get(port, "/jobs");
  for (int i = 0; i < 30 && down.status != 503; i++) {
    std::this_thread::sleep_for(100ms);
    down = Get(port, "/jobs");
  }
  EXPECT_EQ(down.status, 503) << down.body.substr(0, 4000);
  EXPECT_TRUE(Has(down.body, "Failed to fetch jobs: cannot read the job store at Redis localhost:" +
                                 std::to_string(redis_port)))
      << down.body;
  Resp down_job = Get(port, "/jobs/77");
  EXPECT_EQ(down_job.status, 503);
  EXPECT_TRUE(Has(down_job.body, "Failed to fetch job 77: "));
}

// A history of 100,000 records, written as the store lays them out: /jobs
// pages through it.
void WriteHistory(const std::string& kestdb_dir, uint32_t n) {
  fs::create_directories(kestdb_dir);
  std::ofstream f(kestdb_dir + "/0.db", std::ios::binary);
  f.put(0);
  for (uint32_t id = 1; id <= n; id++) {
    std::string data = "{\"jobid\":" + std::to_string(id) + ",\"topic\":\"" + (id % 2 ? "email" : "sync") +
                       "\",\"params\":\"\",\"status\":\"" + (id % 100 ? "done" : "error") +
                       "\",\"time_scheduled\":1766390000,\"time_start\":1766390001,\"time_end\":1766390002,"
                       "\"error\":\"\",\"result\":\"Job processed\"}";
    uint32_t crc = ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    unsigned char h[12] = {static_cast<unsigned char>(data.size()), static_cast<unsigned char>(data.size() >> 8),
                           static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                           static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24),
                           0, 0, 0, 0, 0, 0};
    f.write(reinterpret_cast<const char*>(h), 12);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
}

TEST(ConsoleLiveJobs, PagesThroughAHundredThousandRecords) {
  int redis_port = FreePort();
  Process redis({"/usr/bin/redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1",
                 "--save", "", "--appendonly", "no"});
  ASSERT_TRUE(WaitForPort(redis_port)) << redis.stderr_text();
  std::string dir = LiveDir("ui-100k");
  WriteHistory(dir + "/data/kestdb", 100000);
  int port = FreePort();
  auto agent = StartConsole(port, dir, {}, {"-ui-data=live", "-redisport", std::to_string(redis_port)});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  // The first look reads the whole history (slow in sanitizer builds).
  RunShell("curl -s -m 120 -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/jobs");
  Resp first = Get(port, "/jobs");
  ASSERT_EQ(first.status, 200) << first.body;
  for (const char* s : {"data-stat=\"total\">100000<", "data-stat=\"error\">1000<", "data-stat=\"done\">99000<",
                        "100000 jobs found, 1–50 shown", "Page 1 of 2000", "href=\"/jobs?page=2\""})
    EXPECT_TRUE(Has(first.body, s)) << s;
  std::vector<std::string> want;
  for (int id = 100000; id > 99950; id--) want.push_back(std::to_string(id));
  EXPECT_EQ(JobRows(first.body), want);
  Resp last = Get(port, "/jobs?page=2000");
  EXPECT_EQ(JobRows(last.body).back(), "1");
  EXPECT_TRUE(Has(last.body, "href=\"/jobs?page=1999\""));
  Resp sync = Get(port, "/jobs?topic=sync&page=3");
  EXPECT_TRUE(Has(sync.body, "50000 jobs found, 101–150 shown")) << sync.body.substr(0, 3000);
  EXPECT_TRUE(Has(sync.body, "href=\"/jobs?page=4&amp;topic=sync\""));
  EXPECT_EQ(JobRows(sync.body).front(), std::to_string(100000 - 2 * 100));
  EXPECT_EQ(Get(port, "/jobs/12345").status, 200);
}

}  // namespace
}  // namespace vorn::testing
