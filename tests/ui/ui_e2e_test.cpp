// The web console end to end: the real agent (console only) on a free
// port, real HTTP requests, real template files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "pkg/http/client.h"
#include "pkg/testing/console_agent.h"
#include "pkg/testing/console_session.h"
#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"
#include "tests/ui/console_e2e.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace console_e2e;

// ---------------------------------------------------------------- the console as shipped

class ConsoleTest : public ::testing::Test {
 protected:
  // One agent serves the whole suite, so its output adds up across the tests, and a test must not
  // leave it in a state that another cannot work with.
  static void SetUpTestSuite() {
    port_ = FreePort();
    // The static member is a plain pointer, so ownership is released to it and ends with the
    // delete in TearDownTestSuite.
    agent_ = StartConsole(port_, SourceDir()).release();
    ASSERT_TRUE(WaitForPort(port_)) << agent_->stderr_text();
  }
  static void TearDownTestSuite() {
    // Deleting here ends the agent along with the suite rather than leaving it to the end of the
    // program. The null pointer keeps nothing from using it afterwards unnoticed.
    delete agent_;
    agent_ = nullptr;
  }
  // Both members are static because the suite hooks are static, and because gtest creates a new
  // fixture object for each test.
  static int port_;
  static Process* agent_;
};
int ConsoleTest::port_ = 0;
Process* ConsoleTest::agent_ = nullptr;

TEST_F(ConsoleTest, StartLines) {
  // One copy of the output serves the checks below. They concern lines written by the time the
  // port accepts connections.
  std::string err = agent_->stderr_text();
  // Dated like every other line.
  EXPECT_TRUE(RegexSearch(err, "\n[0-9/]{10} [0-9:]{8} Views directory found at: " + SourceDir() + "/pkg/servers/ui/views\n")) << err;
  // The pattern asks for a date of ten characters and a time of eight, and the newline in front
  // ties it to the start of a line.
  EXPECT_TRUE(RegexSearch(err, "\n[0-9/]{10} [0-9:]{8} All required template files exist\n")) << err;
  EXPECT_TRUE(Has(err, " Starting UI server...\n"));
  // Without a login, on loopback only.
  EXPECT_TRUE(Has(err, " UI server listening on 127.0.0.1:" + std::to_string(port_)));
  EXPECT_TRUE(Has(err, " WARNING: the web console has no login"));
  // The report follows the start, which can end after the port opened.
  const std::string line = "- UI server running on port " + std::to_string(port_) + "\n";
  // The wait is at most 200 rounds of 10 ms, about two seconds, and ends as soon as the line
  // appears. The check after it decides the result.
  for (int i = 0; i < 200 && !Has(agent_->stdout_text(), line); i++) usleep(10000);
  EXPECT_TRUE(Has(agent_->stdout_text(), line));
}

TEST_F(ConsoleTest, PagesRender) {
  struct Case {
    const char* path;
    int status;
    std::vector<std::string> contains;
  };
  // The counts add up: 1 active, 2 done, 1 error and 1 new make the total of 5. Paths match in any
  // case and with a trailing slash, and 0003 is job 3. A well-formed number without a job is 404,
  // while text, a negative number or 4294967296, one more than 32 bits can hold, is 400. Text from
  // the path comes back escaped.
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
    // None of these requests sends an Accept header, yet the job errors are HTML pages too, unlike
    // the plain answer for a path without a route.
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << c.path;
    for (const auto& s : c.contains) EXPECT_TRUE(Has(r.body, s)) << c.path << " lacks " << s;
  }
}

TEST_F(ConsoleTest, JobFilters) {
  using V = std::vector<std::string>;
  // The rows are the expected job numbers in order; the other two lists are texts the page must
  // and must not hold.
  struct Case {
    const char* query;
    V rows;
    V contains;
    V lacks;
  };
  // The choices offered follow the jobs left by the circle, so circle2 offers just sync and email.
  // Circle1 has no job with topic sync, so that topic is dropped and jobs 1 and 2 remain, rather
  // than an empty list. An unknown circle is kept as a filter and matches nothing, and its name is
  // shown escaped.
  const Case cases[] = {
      {"", {"1", "2", "3", "4", "5"}, {"<option value=\"circle3\">", "<option value=\"ai\">"}, {" selected>"}},
      {"?circle=circle2", {"3", "4"}, {"<option value=\"circle2\" selected>", "<option value=\"sync\">",
                                      "<option value=\"email\">"}, {"<option value=\"circle1\""}},
      {"?circle=circle1&topic=sync", {"1", "2"}, {"<option value=\"circle1\" selected>"},
       {"<option value=\"sync\""}},
      {"?status=done", {"1", "5"}, {"<option value=\"done\" selected>"}, {}},
      {"?topic=email", {"1", "4"}, {"<option value=\"email\" selected>"}, {}},
      {"?circle=nowhere", {}, {"data-stat=\"total\">0<", "No jobs match this filter"}, {"<option value=\"circle"}},
      {"?circle=%3Cscript%3E", {}, {"in circle <strong>&lt;script&gt;</strong>"}, {"<script>"}},
  };
  for (const auto& c : cases) {
    Resp r = Get(port_, std::string("/jobs") + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    // Vectors compare element by element, so a job in the wrong place fails as well as a missing
    // or repeated one.
    EXPECT_EQ(JobRows(r.body), c.rows) << c.query;
    for (const auto& s : c.contains) EXPECT_TRUE(Has(r.body, s)) << c.query << " lacks " << s;
    for (const auto& s : c.lacks) EXPECT_FALSE(Has(r.body, s)) << c.query << " has " << s;
  }
  // A status the jobs never have is refused, not taken for "any".
  EXPECT_EQ(Get(port_, "/jobs?status=Done").status, 400);
  // The tree: three circles with their topics, each job once.
  Resp all = Get(port_, "/jobs");
  // Each link carries a single filter, so following one shows that circle or topic on its own.
  for (const char* s : {"href=\"/jobs?circle=circle1\">circle1<", "href=\"/jobs?circle=circle2\">circle2<",
                        "href=\"/jobs?circle=circle3\">circle3<", "href=\"/jobs?topic=backup\">backup<"})
    EXPECT_TRUE(Has(all.body, s)) << s;
}

TEST_F(ConsoleTest, DebugViewJSON) {
  // Without an Accept header the answer is bare JSON; further down the same path is asked for as a
  // browser would.
  Resp r = Get(port_, "/debug");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  const std::string tail =
      "],\"TemplateData\":{\"ActiveJobs\":0,\"CompletedJobs\":0,\"ErrorJobs\":0,\"TotalJobs\":5},"
      "\"Title\":\"Debug Page\"}";
  // Comparing text rather than parsed values also fixes the order of the keys. The prefix stops at
  // the opening quote of the first time, because what follows depends on the clock.
  ASSERT_TRUE(r.body.starts_with("{\"Jobs\":[{\"jobid\":1,\"sessionkey\":\"\",\"circleid\":\"circle1\","
                                 "\"topic\":\"email\",\"params_type\":\"vornscript\",\"status\":\"done\","
                                 "\"time_scheduled\":\""))
      << r.body;
  EXPECT_TRUE(r.body.ends_with(tail)) << r.body;
  auto j = ParseJSON(r.body);
  ASSERT_TRUE(j);
  // The size is asserted before the elements are used by index. Indexes start at 0, so element 1
  // is job 2 and element 3 is job 4.
  ASSERT_EQ((*j)["Jobs"].size(), 5u);
  // The pattern takes a time with up to nine decimals, or none, followed by Z or a numeric offset.
  const char* rfc3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))";
  const auto& job2 = (*j)["Jobs"][1];
  EXPECT_TRUE(RegexMatch(job2["time_scheduled"].get<std::string>(), rfc3339));
  // A time that has not come yet is written as the first moment of year 1, not left out or null:
  // job 2 has no end and job 4 no start.
  EXPECT_EQ(job2["time_end"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*j)["Jobs"][3]["time_start"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*j)["Jobs"][2]["error"], "Failed to connect to remote server");
  EXPECT_EQ((*j)["Jobs"][2]["has_error"], true);
  // A browser gets it on a page, laid out.
  Resp page = Get(port_, "/debug", {{"Accept", "text/html"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // Inside the page the quotes are escaped as &#34;, and the last part shows the indentation of
  // two spaces and the closing brace on its own line.
  for (const char* part : {"<html lang=\"en\">", "<title>Debug · ", "<pre class=\"code\" id=\"debug-json\"",
                           "\n  &#34;Title&#34;: &#34;Debug Page&#34;\n}"})
    EXPECT_TRUE(Has(page.body, part)) << part << "\n" << page.body;
  // The times follow the clock.
  std::this_thread::sleep_for(1100ms);
  // The pause before this is longer than a second, so the times differ even if they are written in
  // whole seconds.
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
  // The PID is read as a signed 64-bit number: a leading + or - is accepted, while
  // 9223372036854775808 is one more than the maximum. Trailing letters and %20, which decodes to a
  // space, are not numbers. The redirect shows that the number was accepted, not that a process
  // ended.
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
    // The request goes through the page session because a bare POST, without the console's origin
    // and token, would be refused with 403 before the PID was read.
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
// "Template Error" page for GET), in plain text, or as a page of the
// console for a browser.
TEST_F(ConsoleTest, UnknownPathsAndMethods) {
  Resp get = Get(port_, "/nope");
  // The Accept header decides the form of the error: without one the answer is a single line of
  // text, and with text/html it is a page with the sidebar. The status is the same.
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get.body, "Cannot GET /nope");
  EXPECT_FALSE(Has(get.body, "Template Error"));
  Resp page = Get(port_, "/no/such/page", {{"Accept", "text/html,application/xhtml+xml"}});
  EXPECT_EQ(page.status, 404);
  for (const char* part : {"<html lang=\"en\">", "<title>Page not found · ", "id=\"sidebar\"",
                           "Cannot GET /no/such/page"})
    EXPECT_TRUE(Has(page.body, part)) << part << "\n" << page.body;

  ConsoleSession session(port_);
  Resp post = PageRequest(session, "POST", "/nope");
  // The session supplies origin and token, so the request gets as far as the routes and its 404 is
  // not hidden by a 403.
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post.body, "Cannot POST /nope");

  // A path served by another method.
  Resp wrong = PageRequest(session, "POST", "/jobs");
  // The path exists, so the answer is 405 instead of 404, and Allow names the method that would
  // work.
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
  // With nosniff the browser keeps to the declared text type and does not guess HTML from the
  // content.
  EXPECT_EQ(evil.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(Has(evil.body, "<script>"));
  // The line comes from the first request of this test; the agent logs the same text that it sent
  // as the body.
  EXPECT_TRUE(Has(agent_->stderr_text(), " ERROR: Cannot GET /nope\n"));
}

TEST_F(ConsoleTest, StaticFiles) {
  Resp css = Get(port_, "/static/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers.Get("Content-Type"), "text/css; charset=utf-8");
  // Binary mode reads the bytes unchanged, so the comparison shows that the file is served exactly
  // as it is on disk.
  std::ifstream f(SourceDir() + "/pkg/servers/ui/static/app.css", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(css.body, want);
  // The next request sends this tag back, and without one it could not show that an unchanged file
  // is answered with 304 and no new copy.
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
  // The paths climb out of the directory with plain dots, encoded dots, an encoded slash and many
  // steps at once. curl would shorten ../ itself before sending, so --path-as-is is needed to get
  // them to the server.
  for (const char* p : {"/static/../web.h", "/static/%2e%2e/web.h", "/static/..%2fweb.h", "/static/../../../../etc/passwd"}) {
    int st = 0;
    std::string out = RunShell("curl -s --path-as-is -o /dev/null -w '%{http_code}' '" + base + p + "'", &st);
    // The exact refusal is left open, as long as it is not 200. The check for output that is not
    // empty catches a curl that did not run at all.
    EXPECT_NE(out, "200") << p;
    EXPECT_FALSE(out.empty()) << p;
  }
}

TEST_F(ConsoleTest, HeadAndLogin) {
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // -I sends HEAD and prints the response headers, which are then read as text.
  std::string head = RunShell("curl -s -I " + base + "/jobs");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(Has(head, "Content-Type: text/html; charset=utf-8\r\n")) << head;
  std::vector<std::string> m;
  ASSERT_TRUE(RegexSearch(head, R"(Content-Length: (\d+))", &m)) << head;
  // HEAD has no body but must announce the length that GET would send, so the number is compared
  // with the size of a real page.
  EXPECT_EQ(std::stoul(m[1]), Get(port_, "/jobs").body.size());
  // Without credentials the console is open: a login only shows the page again.
  ConsoleSession session(port_);
  // No credentials are configured, so none can be right. Even a plausible pair gets the form back
  // and no session.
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
  // The templates are edited below, so the agent works on a copy and not on the shared source
  // tree.
  std::string dir = CopyOfViews("ui-views");
  std::string views = dir + "/pkg/servers/ui/views";
  int port = FreePort();
  auto agent = StartConsole(port, dir);
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();

  // An edit takes effect at the next render.
  EXPECT_FALSE(Has(Get(port, "/").body, "Edited while running"));
  std::string dash;
  {
    // The inner block closes the file before it is written again below.
    std::ifstream f(views + "/pages/dashboard.html");
    dash.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  size_t at = dash.find("What this agent runs");
  // Without the phrase the position would be npos, and replace would throw instead of giving a
  // readable failure.
  ASSERT_NE(at, std::string::npos);
  // Replacing zero characters inserts the text in front of the phrase, and replace returns the
  // whole string for writing.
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
  // The log arrives through the agent's stderr and can lag behind the response, so the text is
  // waited for rather than looked up once.
  EXPECT_TRUE(agent->WaitForStderr(
      "Template Error Details - Template: pages/error, Line: 3, Variable: Foo\n"));
  // The diagnostic page keeps its own style sheet, allowed by its hash.
  std::string csp = r.headers.Get("Content-Security-Policy");
  // Inline styles are otherwise blocked by the policy. A SHA-256 hash, written in base64, allows
  // the one style block with exactly that content.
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
  // HEAD meets the same broken sidebar, so the status is still 500, but the diagnostic page is
  // kept for GET.
  EXPECT_TRUE(head.starts_with("HTTP/1.1 500 ")) << head;
  EXPECT_TRUE(Has(head, "Content-Type: text/plain; charset=utf-8")) << head;
  EXPECT_TRUE(agent->running());
}

TEST(ConsoleTemplates, StartChecks) {
  struct Case {
    std::vector<std::string> remove;  // below the views directory
    std::string want;                 // after the working directory
  };
  // The rows with two missing files fix the order of the checks: base.html comes before
  // dashboard.html, and dashboard.html before sidebar.html. The first file missing is the one
  // reported. The last row removes the views directory itself, which has a message of its own.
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
    // Each row starts from a complete copy, so files removed for one do not count for the next.
    std::string dir = CopyOfViews("ui-start");
    for (const auto& r : c.remove) fs::remove_all(dir + "/pkg/servers/ui/views/" + r);
    // The directory is not known when the table is built, so the placeholder is filled in here.
    // Its braces are escaped because they have a meaning in a regular expression.
    std::string want = RegexReplace(c.want, "\\{dir\\}", dir);
    int port = FreePort();
    auto agent = StartConsole(port, dir);
    // The agent is expected to end by itself, so the test waits for its exit and not for the port.
    // Status 2 marks a failed template check; a port in use gives 1.
    EXPECT_EQ(agent->Wait(), 2) << want;
    std::string err = agent->stderr_text();
    EXPECT_TRUE(Has(err, " ERROR: " + want + "\n")) << err;
    // The lines of a good start must be missing too, so the agent stopped before it opened the
    // port.
    EXPECT_FALSE(Has(err, "All required template files exist"));
    EXPECT_FALSE(Has(err, "UI server listening"));
  }
}

// A console port that another program holds fails the start: status 1,
// the bind error as the cause, and no line saying the agent started.
TEST(ConsoleTemplates, PortInUseFailsTheStart) {
  // The test plays the other program with a socket of its own, which stays open until the agent
  // has ended; closed sooner, it would free the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system choose a free one, which getsockname then reads back.
  a.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket address holds the port in network byte order, so it is converted before it is
  // passed on.
  int port = ntohs(a.sin_port);
  auto agent = StartConsole(port, SourceDir());
  EXPECT_EQ(agent->Wait(), 1);
  std::string err = agent->stderr_text();
  EXPECT_TRUE(Has(err, " Failed to start servers: failed to start UI server: listen tcp 127.0.0.1:" +
                           std::to_string(port) + ": bind: Address already in use\n"))
      << err;
  // Neither success line may appear, so the failure has to be noticed before the start is
  // reported.
  EXPECT_FALSE(Has(err, "All servers started successfully")) << err;
  EXPECT_FALSE(Has(err, "UI server listening")) << err;
  ::close(fd);
}

}  // namespace
}  // namespace vorn::testing
