// The web console end to end, login and security: the real agent with
// console credentials or without, cross-site requests, headers, throttling.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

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

// ---------------------------------------------------------------- login

TEST(ConsoleLogin, GuardsEveryRouteButLoginLogoutAndStatic) {
  // The number is picked first because the agent and each request below must use the same one.
  int port = FreePort();
  // The password holds an ampersand, which separates fields in a form body. Sent raw, the field
  // would end at s3cret; sent as s3cret%26more, it decodes to the configured value.
  auto agent = StartConsole(port, SourceDir(), {{"UI_USERNAME", "admin"}, {"UI_PASSWORD", "s3cret&more"}});
  // Asserted rather than expected: without a listening agent each later check would fail for the
  // same reason. The agent's stderr then shows why it did not come up.
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  EXPECT_FALSE(Has(agent->stderr_text(), "WARNING"));

  // An empty location means the reply has to carry no Location value.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  };
  // A guarded GET is sent to the login with its path percent-encoded in next, so /jobs becomes
  // %2Fjobs, while / needs no next. The case of the path is kept, and /nope redirects like a real
  // page, so a visitor who is not logged in cannot tell which paths exist. A guarded POST cannot
  // usefully be replayed after a login and gets 401.
  const Case guarded[] = {
      {"GET", "/", 302, "/login"},          {"GET", "/jobs", 302, "/login?next=%2Fjobs"},
      {"GET", "/JOBS/3", 302, "/login?next=%2FJOBS%2F3"}, {"GET", "/debug", 302, "/login?next=%2Fdebug"},
      {"GET", "/nope", 302, "/login?next=%2Fnope"},      {"POST", "/processes/kill/1", 401, ""},
      {"POST", "/api/rpcui/execute", 401, ""}, {"GET", "/login", 200, ""},
      {"GET", "/static/app.css", 200, ""},  {"GET", "/favicon.ico", 200, ""},
      {"GET", "/logout", 302, "/login"},
  };
  // No cookie or Origin is passed, so each row is a visitor without a session. The POST rows get
  // 401 rather than the 403 of a foreign request: the login check answers before the origin and
  // token check.
  for (const auto& c : guarded) {
    Resp r = Request(port, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.path;
  }
  EXPECT_EQ(Request(port, "POST", "/processes/kill/1").body, "Unauthorized");

  // Wrong credentials: the page again with a message, no session.
  ConsoleSession browser(port);
  // A POST needs the token that a page hands out, so the login page is fetched before the form is
  // sent.
  browser.Get("/login");
  // A wrong password, a user name in another case, a missing password and an empty form all get
  // the same message, so the reply does not tell which part was wrong. The failures here stay
  // below the ten at which throttling starts to refuse, so the valid login further down, from the
  // same address, still gets in.
  for (const char* form : {"username=admin&password=wrong", "username=Admin&password=s3cret%26more",
                           "username=admin", ""}) {
    Resp bad = FromClient(browser.Send("POST", "/login", form, "application/x-www-form-urlencoded"));
    EXPECT_EQ(bad.status, 200) << form;
    EXPECT_TRUE(Has(bad.body, "Invalid user name or password.")) << form;
    // The check looks for the session cookie by name, because a reply may set other cookies, such
    // as the one for the token.
    EXPECT_FALSE(Has(bad.headers.Get("Set-Cookie"), "vorn_session")) << form;
  }
  // Credentials in the URL are not taken.
  EXPECT_FALSE(Has(browser.Send("POST", "/login?username=admin&password=s3cret%26more", "",
                                "application/x-www-form-urlencoded").headers.Get("Set-Cookie"),
                   "vorn_session"));
  // A refused login is logged with the user name and the address, never the password.
  EXPECT_TRUE(agent->WaitForStderr("ERROR: console login for user \"Admin\" from 127.0.0.1 failed"));
  // The first text is the password tried above, the second the start of the real one. Searching
  // for the part before the ampersand finds a leak whether the rest was logged raw or as %26.
  EXPECT_FALSE(Has(agent->stderr_text(), "wrong"));
  EXPECT_FALSE(Has(agent->stderr_text(), "s3cret"));

  ConsoleSession other(port);
  other.Get("/login");
  Resp ok = FromClient(other.Send("POST", "/login", "username=admin&password=s3cret%26more",
                                  "application/x-www-form-urlencoded"));
  EXPECT_EQ(ok.status, 302);
  // The form had no next field, so the login leads to the start page.
  EXPECT_EQ(ok.headers.Get("Location"), "/");
  // The reply can hold several Set-Cookie headers, so the session's is picked by its prefix. If
  // there is none, the string stays empty and the pattern below fails.
  std::string set;
  for (const auto& v : ok.headers.Values("Set-Cookie"))
    if (v.starts_with("vorn_session=")) set = v;
  // The value is 64 lowercase hex digits, and 43200 seconds are 12 hours. HttpOnly keeps page
  // scripts from reading the cookie, and SameSite=Strict keeps browsers from adding it to requests
  // that other sites start. Secure is absent over plain HTTP; the TLS test requires it.
  EXPECT_TRUE(RegexMatch(set, "vorn_session=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"))
      << set;
  // Attributes belong to Set-Cookie alone; a request sends back just name=value, the part before
  // the first semicolon.
  std::string cookie = set.substr(0, set.find(';'));
  // Another cookie stands in front, so the server has to find the session among several and not
  // just at the start of the header.
  Resp in = Get(port, "/jobs", {{"Cookie", "other=1; " + cookie}});
  EXPECT_EQ(in.status, 200);
  EXPECT_TRUE(Has(in.body, "href=\"/logout\""));
  // A page seen while logged in is not kept in the browser's cache.
  EXPECT_EQ(in.headers.Get("Cache-Control"), "no-store");
  other.Get("/processes");  // the token of the logged-in session
  // 302 is the answer to an accepted kill. A lost session would give 401 and a stale token 403.
  EXPECT_EQ(FromClient(other.Send("POST", "/processes/kill/5")).status, 302);
  // This value has the length and alphabet of a real session, so the redirect shows that the
  // server looks it up rather than checking its form.
  EXPECT_EQ(Get(port, "/jobs", {{"Cookie", "vorn_session=" + std::string(64, 'a')}}).status, 302);

  Resp out = FromClient(other.Get("/logout"));
  EXPECT_EQ(out.status, 302);
  EXPECT_TRUE(Has(out.headers.Get("Set-Cookie"), "vorn_session=; Path=/; Max-Age=0"));
  // Max-Age=0 merely makes the browser drop its copy. Sending the old cookie by hand checks that
  // the session has ended on the server too.
  EXPECT_EQ(Get(port, "/jobs", {{"Cookie", cookie}}).status, 302);
}

// -ui-https: the console over TLS with a certificate it made (kept for the
// next start), and every cookie it sets Secure; plain HTTP is not served.
TEST(ConsoleLogin, HTTPSWithSecureCookies) {
  int port = FreePort();
  // The agent gets this directory as TMPDIR and puts its certificate below it. Both starts in this
  // test use the same one, which is how the second can find the file.
  std::string tmp = TempDir("ui-https");
  auto agent = StartConsole(port, SourceDir(),
                            {{"UI_USERNAME", "admin"}, {"UI_PASSWORD", "pw"}, {"UI_HTTPS", "true"}, {"TMPDIR", tmp},
                             {"UI_CERT_FILE", ""}, {"UI_KEY_FILE", ""}});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  const std::string cert = tmp + "/certificates/console.crt";
  // Each curl call over HTTPS below trusts exactly this file, so there is no point in going on
  // without it.
  ASSERT_TRUE(fs::exists(cert)) << agent->stderr_text();
  EXPECT_TRUE(Has(agent->stderr_text(), "(HTTPS)")) << agent->stderr_text();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  // The certificate verifies for 127.0.0.1 when trusted.
  std::string jar = tmp + "/jar", page = RunShell("curl -s --cacert " + cert + " -c " + jar + " " + base + "/login");
  // Element 0 is the whole match and element 1 the captured token. If curl rejects the
  // certificate, the page is empty and the assertion stops the test before the token is used.
  std::vector<std::string> token;
  ASSERT_TRUE(RegexSearch(page, "name=\"csrf-token\" content=\"([^\"]+)\"", &token)) << page;
  // curl has no page session of its own, so the cookie jar, the Origin header and the csrf_token
  // field are supplied by hand; a POST lacking them would be refused. With -D - and the body
  // thrown away, the output is just the response headers.
  std::string login = RunShell("curl -s --cacert " + cert + " -b " + jar + " -D - -o /dev/null -H 'Origin: " + base +
                               "' --data 'username=admin&password=pw&csrf_token=" + token[1] + "' " + base + "/login");
  EXPECT_TRUE(Has(login, "HTTP/1.1 302")) << login;
  // The newline in front ties the match to the start of a header line, and the group stops before
  // the carriage return, so each capture is one complete cookie with its attributes.
  auto cookies = RegexAll(login, "\n[Ss]et-[Cc]ookie: ([^\r\n]*)");
  // The lower bound keeps the loop below from passing with nothing to look at.
  ASSERT_GE(cookies.size(), 2u) << login;
  for (const auto& c : cookies) EXPECT_TRUE(Has(c[1], "; Secure")) << c[1];
  // No jar is given here, so this is a first visit: cookies set before a login must be Secure as
  // well.
  std::string first = RunShell("curl -s --cacert " + cert + " -D - -o /dev/null " + base + "/login");
  for (const auto& c : RegexAll(first, "\n[Ss]et-[Cc]ookie: ([^\r\n]*)")) EXPECT_TRUE(Has(c[1], "; Secure")) << c[1];
  // Plain HTTP on that port gets no page.
  std::string plain = RunShell("curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                               std::to_string(port) + "/login");
  // Any outcome but a page is accepted. curl prints 000 when it gets no HTTP response, and an
  // error status would do too.
  EXPECT_NE(plain, "200");
  // The next start keeps the certificate.
  std::string before = RunShell("cat " + cert);
  // The first agent has to be gone before the next one starts. With the assignment alone, the
  // right-hand side would run first and the new agent would meet a port still in use.
  agent.reset();
  agent = StartConsole(port, SourceDir(), {{"UI_HTTPS", "true"}, {"TMPDIR", tmp}, {"UI_CERT_FILE", ""}, {"UI_KEY_FILE", ""}});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  // A newly generated certificate would differ, so equal text means that the file was reused.
  EXPECT_EQ(RunShell("cat " + cert), before);
}

// Half a configuration closes the console instead of opening it: pages redirect to the login, and
// the unset password is not matched by an empty one.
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
  // Each pass has its own agent and port, and the trace tells in a failure message which of the
  // two it was.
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
      // The login has to succeed here; otherwise the rows below would be refused for want of a
      // session and say nothing about origin or token.
      ASSERT_EQ(victim.Send("POST", "/login", "username=admin&password=pw",
                            "application/x-www-form-urlencoded").status_code, 302);
    }
    // The token is read from a page fetched after the login, since it has to belong to the session
    // whose cookies are sent with it.
    Resp page = FromClient(victim.Get("/processes"));
    ASSERT_EQ(page.status, 200);
    const std::string token = victim.token();
    ASSERT_EQ(token.size(), 64u);
    // The page offers the token twice: in a meta tag, for script to send as a header, and in a
    // hidden field, for forms. The two accepted rows at the end of the table use one way each.
    EXPECT_TRUE(Has(page.body, "<meta name=\"csrf-token\" content=\"" + token + "\">"));
    EXPECT_TRUE(Has(page.body, "name=\"csrf_token\" value=\"" + token + "\""));
    const std::string own = victim.Origin();
    const std::string cookies = victim.CookieHeader();
    // Any port but the agent's own will do, so 9003 steps in when the agent happens to have 9001.
    // Nothing has to listen there, because the value is just text in a header.
    const std::string other_port = "http://127.0.0.1:" + std::to_string(port == 9001 ? 9003 : 9001);

    struct Case {
      const char* what;
      std::vector<std::pair<std::string, std::string>> headers;
      std::string form;
      int status;
    };
    // The refused rows each spoil something that the two accepted rows at the end have right.
    // Without an Origin the Referer decides, and with neither the request is refused. The row with
    // another browser's cookie depends on the login: with one, the missing session gives 401
    // before the token is looked at; without one, the token does not match the cookie and gives
    // 403.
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
      // The row is const, so its headers are copied before the content type is added. Rows without
      // a form send neither body nor type.
      auto headers = c.headers;
      if (!c.form.empty()) headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      Resp r = Request(port, "POST", "/processes/kill/2468", c.form, headers);
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
      // The 401 row and the accepted rows have other bodies, so the text is checked for 403 alone.
      if (c.status == 403) {
        EXPECT_TRUE(Has(r.body, "Forbidden")) << c.what;
      }
    }
    EXPECT_TRUE(Has(agent->stderr_text(), "ERROR: refused POST /processes/kill/2468 from 127.0.0.1"));
  }
}

// Every page carries the defensive headers, and no page holds inline
// script, inline style or event handler attributes the policy would block.
TEST(ConsoleSecurity, HeadersAndNoInlineCode) {
  int port = FreePort();
  // Without credentials the paths below answer with their own content instead of a redirect to the
  // login.
  auto agent = StartConsole(port, SourceDir());
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  // Job 9 does not exist and /nope has no route, so error answers are held to the same headers as
  // ordinary pages.
  for (const char* path : {"/", "/login", "/jobs", "/jobs/3", "/jobs/9", "/processes", "/rpcui", "/debug", "/nope"}) {
    Resp r = Get(port, path);
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << path;
    std::string csp = r.headers.Get("Content-Security-Policy");
    EXPECT_TRUE(Has(csp, "frame-ancestors 'none'")) << path << ": " << csp;
    // Without unsafe-inline the browser ignores inline code, so a page that had some would break
    // silently. The searches below look for it in the markup.
    EXPECT_FALSE(Has(csp, "unsafe-inline")) << path;
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "same-origin") << path;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << path;
    // The lookahead matches a script tag whose attributes lack src=. So <script
    // src="/static/app.js"> is accepted and a bare <script> is reported.
    EXPECT_FALSE(RegexSearch(r.body, "<script(?![^>]*\\bsrc=)[^>]*>")) << path;
    // The white space in front limits the match to attributes, such as onclick= after a tag name.
    // Case is ignored because HTML attribute names have none.
    EXPECT_FALSE(RegexSearchIgnoringCase(r.body, "\\sstyle=|\\son[a-z]+=|javascript:"))
        << path;
    EXPECT_FALSE(Has(r.body, "<style")) << path;
  }
  // Static files revalidate instead.
  Resp css = Get(port, "/static/app.css");
  // no-cache lets the browser store the file but makes it ask before each reuse, whereas the
  // no-store of the pages forbids keeping a copy.
  EXPECT_EQ(css.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(css.headers.Get("X-Frame-Options"), "DENY");
  // The icon browsers ask for on every page.
  Resp ico = Get(port, "/favicon.ico");
  EXPECT_EQ(ico.status, 200);
  EXPECT_EQ(ico.headers.Get("Content-Type"), "image/x-icon");
  std::ifstream f(SourceDir() + "/pkg/servers/ui/static/favicon.ico", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ico.body, want);
  // The length is given because the text starts with a zero byte; without it the string would end
  // there and be empty. The check also fails if both the file and the reply were empty.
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
  // The whole target is encoded as one value: ? becomes %3F, & becomes %26, and the % of a%20b
  // becomes %25, giving a%2520b. One decoding yields the original query again.
  EXPECT_EQ(first.headers.Get("Location"), "/login?next=%2Fjobs%3Fstatus%3Ddone%26topic%3Da%2520b");
  ConsoleSession browser(port);
  Resp form = FromClient(browser.Get(first.headers.Get("Location")));
  // The field holds the target decoded once, with & escaped for HTML. The browser undoes that
  // escape when it submits the form.
  EXPECT_TRUE(Has(form.body, "<input type=\"hidden\" name=\"next\" value=\"/jobs?status=done&amp;topic=a%20b\">"))
      << form.body;

  // The last seven rows fall back to the start page while the login itself succeeds. Browsers read
  // // as the start of a host name and treat a backslash like a slash, so both could lead to
  // another site. /login would show the form again, and a line break could start a new header.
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
    // A new session for each row means that each one goes through a login of its own.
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
  // The password goes into the form as it is, so it must hold no character that needs encoding.
  auto attempt = [&](const std::string& password) {
    return FromClient(s.Send("POST", "/login", "username=admin&password=" + password,
                             "application/x-www-form-urlencoded"));
  };
  for (int i = 0; i < 3; i++) EXPECT_EQ(attempt("guess" + std::to_string(i)).status, 200);
  // The clock starts after three failures, so it times the fourth alone. Only a lower bound is
  // checked, which a slow machine cannot break.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(attempt("guess3").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);  // the fourth failure waits
  // Parallel guesses count while they wait: beyond ten, 429 at once.
  std::vector<std::thread> threads;
  // Several threads count at once, so the counter has to be atomic.
  std::atomic<int> refused{0};
  // Four failures are already on record and ten more arrive together, 14 in all. With ten let
  // through, at least four must be refused.
  for (int i = 0; i < 10; i++)
    threads.emplace_back([&, i] {
      // Each thread has its own session, so the count cannot hang on a cookie; what the guesses
      // share is the address.
      ConsoleSession p(port);
      p.Get("/login");
      auto r = p.Send("POST", "/login", "username=admin&password=par" + std::to_string(i),
                      "application/x-www-form-urlencoded");
      if (r.status_code == 429) refused++;
    });
  // Joining first makes the counter final and ensures that no guess is still under way when the
  // next login is tried.
  for (auto& t : threads) t.join();
  EXPECT_GE(refused.load(), 4);
  // Locked out: even the right password gets 429 with Retry-After.
  Resp locked = attempt("right-one");
  // Refusing the right password as well keeps the reply from revealing that a guess was correct.
  EXPECT_EQ(locked.status, 429);
  // A missing header is read as 0, which fails the comparison; std::stoi would throw on an empty
  // string.
  EXPECT_GT(std::stoi(locked.headers.Get("Retry-After").empty() ? "0" : locked.headers.Get("Retry-After")), 60);
  EXPECT_TRUE(Has(locked.body, "Too many failed logins"));
  EXPECT_FALSE(Has(locked.headers.Get("Set-Cookie"), "vorn_session"));
  std::string err = agent->stderr_text();
  EXPECT_TRUE(Has(err, "ERROR: console login for user \"admin\" from 127.0.0.1 failed (4 failed in a row)")) << err;
  EXPECT_TRUE(Has(err, "refused: too many failed logins"));
  // The first text covers the guesses made in sequence, the second one of the parallel guesses,
  // and the third the real password.
  for (const char* secret : {"guess", "par3", "right-one"}) EXPECT_FALSE(Has(err, secret)) << secret;
}

// A view nested deeper than the engine allows is a diagnostic page naming the
// file and line, not a crash of the agent.
TEST(ConsoleTemplates, DeeplyNestedViewIsAnError) {
  // The test damages a template, so it works on a copy and leaves the source tree as it was.
  std::string dir = CopyOfViews("ui-deep");
  std::string views = dir + "/pkg/servers/ui/views";
  int port = FreePort();
  auto agent = StartConsole(port, dir);
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  WriteFile(views + "/pages/error.html",
            "one\ntwo\n{{ " + std::string(15000, '(') + "Title" + std::string(15000, ')') + " }}\n");
  // Job 9 does not exist, so the request renders the error page, the broken one. An intact page
  // would come with 404.
  Resp r = Get(port, "/jobs/9");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Has(r.body, "<p><strong>Template:</strong> pages/error</p>")) << r.body.substr(0, 2000);
  EXPECT_TRUE(Has(r.body, "<p><strong>Line:</strong> 3</p>"));
  EXPECT_TRUE(Has(r.body, "expression nested more than 200 deep"));
  EXPECT_TRUE(agent->running());
  // Another page still renders, so the failure stayed within the one request.
  EXPECT_EQ(Get(port, "/").status, 200);
}

}  // namespace
}  // namespace vorn::testing
