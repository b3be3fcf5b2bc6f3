/*
 * Checks what stands between a browser and the console: the path to return to after login, the
 * client's address, the login throttle, the CSRF guard and the security headers. The throttle
 * tests run on a local time variable that the throttle reads through a lambda, so minutes pass by
 * addition and nothing sleeps. The CSRF tests send requests in memory through an app that has the
 * guard as middleware and the header function as its before_send hook. The last test joins
 * throttle and controller, posting real login forms and recording the pauses asked for.
 */
#include "pkg/servers/ui/security.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/servers/ui/controllers/auth_controller.h"
#include "pkg/web/web_testing.h"

namespace vorn::ui {
namespace {

using namespace std::chrono_literals;

// An accepted path comes back unchanged and a refused one becomes "/", so a caller always has
// somewhere to redirect to. Browsers read "//host" and "/\host" as another site, and a CR or LF
// would split the Location header, hence those rows. The login page itself is refused whatever its
// letter case, trailing slash or query, as returning there after a login would loop, while
// "/logins" shows that the match is on the whole name. The NUL row needs the explicit length 4, or
// the string would end after "/a".
TEST(SecurityTest, SafeReturnPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/jobs", "/jobs"},
      {"/jobs?status=done&topic=a%20b", "/jobs?status=done&topic=a%20b"},
      {"/", "/"},
      {"", "/"},
      {"jobs", "/"},
      {"//evil.example/", "/"},
      {"/\\evil.example", "/"},
      {"/jobs\\..\\x", "/"},
      {"https://evil.example/", "/"},
      {"javascript:alert(1)", "/"},
      {"/jobs\r\nSet-Cookie: x=1", "/"},
      {"/a b", "/"},
      {std::string("/a\0b", 4), "/"},
      {"/login", "/"},
      {"/LOGIN/?next=/x", "/"},
      {"/logins", "/logins"},
      {"/" + std::string(3000, 'a'), "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeReturnPath(in), want) << in;
}

// The port is cut off so that one client's connections share a throttle entry whatever port each
// comes from. Brackets go too, but an IPv6 zone such as %eth0 stays, and text without a port is
// returned whole.
TEST(SecurityTest, ClientAddress) {
  EXPECT_EQ(ClientAddress("127.0.0.1:50312"), "127.0.0.1");
  EXPECT_EQ(ClientAddress("[::1]:8080"), "::1");
  EXPECT_EQ(ClientAddress("[fe80::1%eth0]:1"), "fe80::1%eth0");
  EXPECT_EQ(ClientAddress("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(ClientAddress(""), "");
}

// The throttle on a clock of the test's own.
TEST(SecurityTest, LoginThrottleGrowsThenLocksOut) {
  // The throttle's clock reads this variable by reference, so each later "now +=" is seen at its
  // next call. The start lies 1000 hours after the clock's epoch, which leaves room to look back
  // from it.
  auto now = std::chrono::steady_clock::time_point() + 1000h;
  LoginThrottle t([&] { return now; });
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  std::vector<int64_t> delays;
  for (int i = 0; i < LoginThrottle::kLockAfter; i++) {
    auto d = t.Begin(a);
    ASSERT_FALSE(d.refused) << i;
    delays.push_back(d.delay.count());
    // Each admitted Begin is closed by one End, which returns the address's failures so far: 1
    // after the first pass, 10 after the last.
    EXPECT_EQ(t.End(a, false), i + 1);
  }
  // Three failures are free; from then on the delay is 250 ms doubled for each further one, up to
  // 8000. The ninth attempt follows 8 failures: 250 * 2^5 = 8000. The tenth would reach 16000 and
  // is held at 8000.
  EXPECT_EQ(delays, (std::vector<int64_t>{0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 8000}));
  // Locked out: refused without a look at the password, for 15 minutes.
  auto d = t.Begin(a);
  EXPECT_TRUE(d.refused);
  EXPECT_EQ(d.retry_after, 900s);
  now += 10min;
  d = t.Begin(a);
  EXPECT_TRUE(d.refused);
  // The wait counts from the failure that locked the address: 900 s less the 600 s gone by. The
  // refused call in between did not extend it.
  EXPECT_EQ(d.retry_after, 300s);
  // Another address is not affected.
  d = t.Begin(b);
  EXPECT_FALSE(d.refused);
  EXPECT_EQ(d.delay, 0ms);
  t.End(b, true);
  // After the lockout one more try, with the longest delay; its failure
  // locks again.
  now += 5min + 1s;
  d = t.Begin(a);
  EXPECT_FALSE(d.refused);
  EXPECT_EQ(d.delay, 8000ms);
  // The ten failures outlive the lockout, so this single one is enough to lock again; the address
  // does not get ten new tries.
  t.End(a, false);
  EXPECT_TRUE(t.Begin(a).refused);
  // A success clears the address.
  now += 16min;
  // 16 minutes outlast the second lockout of 15. This Begin is the attempt that the successful End
  // below closes.
  ASSERT_FALSE(t.Begin(a).refused);
  EXPECT_EQ(t.End(a, true), 0);
  EXPECT_EQ(t.Failures(a), 0);
  EXPECT_EQ(t.Begin(a).delay, 0ms);
  t.End(a, true);
}

// Counting only finished attempts would let a client open many connections at once and have all
// its guesses admitted before the first failure was recorded. Begin therefore counts attempts that
// are still open.
TEST(SecurityTest, LoginThrottleCountsAttemptsInFlight) {
  auto now = std::chrono::steady_clock::time_point() + 1000h;
  LoginThrottle t([&] { return now; });
  // Ten attempts begun at once (none has ended): the eleventh is refused,
  // and the later ones wait as if the earlier had failed.
  std::vector<int64_t> delays;
  for (int i = 0; i < 10; i++) {
    auto d = t.Begin("a");
    ASSERT_FALSE(d.refused);
    delays.push_back(d.delay.count());
  }
  EXPECT_EQ(delays.back(), 8000);
  EXPECT_TRUE(t.Begin("a").refused);
  for (int i = 0; i < 10; i++) t.End("a", false);
  // The ten open attempts have now become ten failures. The clock has not moved since, so the full
  // 15 minutes remain.
  EXPECT_EQ(t.Begin("a").retry_after, 900s);
}

TEST(SecurityTest, LoginThrottleForgetsQuietAddresses) {
  auto now = std::chrono::steady_clock::time_point() + 1000h;
  LoginThrottle t([&] { return now; });
  // Goes ten addresses past the limit, so the first ones must give way while the last, numbered
  // kMaxAddresses + 9, is still remembered.
  for (size_t i = 0; i < LoginThrottle::kMaxAddresses + 10; i++) {
    std::string addr = "10.0." + std::to_string(i);
    // Gives each address a time of its own, so that which one is oldest is never a tie.
    now += 1ms;
    t.Begin(addr);
    t.End(addr, false);
  }
  // Memory stays bounded: the oldest addresses were dropped for new ones.
  EXPECT_EQ(t.Failures("10.0.0"), 0);
  EXPECT_EQ(t.Failures("10.0." + std::to_string(LoginThrottle::kMaxAddresses + 9)), 1);
}

// ---------------------------------------------------------------- CSRF and headers, in memory

class CsrfTest : public ::testing::Test {
 protected:
  // The guard runs ahead of the routes, so "done" in a body proves that a request got past it. The
  // handlers hold no check of their own. /page answers with the bare token, which lets a test
  // compare it directly with TokenFor.
  CsrfTest() : app_(Options()) {
    app_.Use([this](web::Context& c) { return guard_.Check(c); });
    app_.Get("/page", [](web::Context& c) {
      const tmpl::Value* t = c.Local("CsrfToken");
      return c.SendString(t ? t->AsString() : "");
    });
    for (const char* m : {"POST", "PUT", "DELETE", "PATCH"})
      app_.Add(m, "/act", [](web::Context& c) { return c.SendString("done"); });
  }
  static web::AppOptions Options() {
    web::AppOptions o;
    o.before_send = AddSecurityHeaders;
    return o;
  }
  // Declared before app_, whose middleware refers to it: members are destroyed in reverse order,
  // so the guard outlives the app.
  CsrfGuard guard_{"vorn_session", http::HostAllowList({"console", "127.0.0.1"})};
  web::App app_;
};

TEST_F(CsrfTest, TokensBindToBrowserAndSession) {
  // A browser without the cookie gets one, and the page its token.
  web::Response first = web::Serve(app_, "GET", "/page", {{"Host", "console:9002"}});
  std::string set = first.headers.Get("Set-Cookie");
  ASSERT_TRUE(set.starts_with("vorn_csrf=")) << set;
  EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << set;
  // "vorn_csrf=" is 10 characters long and the value after it 64, so this cuts out the browser's
  // identifier without the cookie's attributes.
  std::string browser = set.substr(10, 64);
  EXPECT_EQ(first.body, guard_.TokenFor(browser, ""));
  // The same cookie keeps its token; no new cookie.
  web::Response again = web::Serve(app_, "GET", "/page", {{"Cookie", "vorn_csrf=" + browser}});
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.headers.Get("Set-Cookie"), "");
  // A session changes it; a malformed cookie is replaced.
  EXPECT_NE(web::Serve(app_, "GET", "/page", {{"Cookie", "vorn_csrf=" + browser + "; vorn_session=s"}}).body,
            first.body);
  EXPECT_TRUE(web::Serve(app_, "GET", "/page", {{"Cookie", "vorn_csrf=short"}}).headers.Get("Set-Cookie").starts_with("vorn_csrf="));
  // Another guard (another agent run) makes other tokens.
  CsrfGuard other("vorn_session", http::HostAllowList({"console"}));
  EXPECT_NE(other.TokenFor(browser, ""), guard_.TokenFor(browser, ""));
  EXPECT_EQ(guard_.TokenFor(browser, "").size(), 64u);
}

// A request that changes something must pass two checks: its Origin, or else its Referer, has to
// be the console's own, and it has to carry the token for its cookies. Most rows spoil a single
// thing in an otherwise good request, so that a 403 points to the check that caused it.
TEST_F(CsrfTest, UnsafeMethodsNeedOriginAndToken) {
  // Any 64-character value of the right form will do as the browser's cookie; the token is then
  // computed for it without a session, as the default cookie below has none.
  const std::string browser(64, 'c');
  const std::string token = guard_.TokenFor(browser, "");
  const std::string cookie = "vorn_csrf=" + browser;
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string method;
    H headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"header token, own origin", "POST", {{"Origin", "http://console:9002"}, {"X-CSRF-Token", token}}, "", 200},
      {"origin in other case", "POST", {{"Origin", "HTTP://Console:9002"}, {"X-CSRF-Token", token}}, "", 200},
      {"form token, own referer", "POST",
       {{"Referer", "http://console:9002/processes?x=1"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       "a=1&csrf_token=" + token, 200},
      {"PUT", "PUT", {{"Origin", "http://console:9002"}, {"X-CSRF-Token", token}}, "", 200},
      {"DELETE without token", "DELETE", {{"Origin", "http://console:9002"}}, "", 403},
      {"PATCH from elsewhere", "PATCH", {{"Origin", "http://console:9001"}, {"X-CSRF-Token", token}}, "", 403},
      {"other port", "POST", {{"Origin", "http://console:9001"}, {"X-CSRF-Token", token}}, "", 403},
      {"other scheme", "POST", {{"Origin", "https://console:9002"}, {"X-CSRF-Token", token}}, "", 403},
      {"origin that only begins alike", "POST", {{"Origin", "http://console:90021"}, {"X-CSRF-Token", token}}, "", 403},
      {"referer that only begins alike", "POST", {{"Referer", "http://console:9002.evil/"}, {"X-CSRF-Token", token}}, "", 403},
      {"null origin", "POST", {{"Origin", "null"}, {"X-CSRF-Token", token}}, "", 403},
      {"no origin, no referer", "POST", {{"X-CSRF-Token", token}}, "", 403},
      {"no token", "POST", {{"Origin", "http://console:9002"}}, "", 403},
      {"token one character short", "POST", {{"Origin", "http://console:9002"}, {"X-CSRF-Token", token.substr(1)}}, "", 403},
      {"token of the session-less browser with a session", "POST",
       {{"Origin", "http://console:9002"}, {"X-CSRF-Token", token}, {"Cookie", cookie + "; vorn_session=x"}}, "", 403},
      {"form token in the URL only", "POST", {{"Origin", "http://console:9002"}}, "", 403},
      {"another name of the console", "POST", {{"Origin", "http://127.0.0.1:9002"}, {"X-CSRF-Token", token}}, "", 200},
      // A page of another site whose name resolves to the console: Host
      // and Origin agree, but the name is not the console's.
      {"DNS rebinding", "POST",
       {{"Host", "evil.example:9002"}, {"Origin", "http://evil.example:9002"}, {"X-CSRF-Token", token}}, "", 403},
      {"DNS rebinding by referer", "POST",
       {{"Host", "evil.example:9002"}, {"Referer", "http://evil.example:9002/"}, {"X-CSRF-Token", token}}, "", 403},
  };
  for (const auto& c : cases) {
    H h = c.headers;
    bool has_host = false;
    // A row that names its own Host or Cookie keeps it; the others get the console's address and
    // the session-less cookie. Adding the defaults regardless would send the header twice and blur
    // what the row tests.
    for (auto& [k, v] : h) has_host |= k == "Host";
    if (!has_host) h.push_back({"Host", "console:9002"});
    bool has_cookie = false;
    for (auto& [k, v] : h) has_cookie |= k == "Cookie";
    if (!has_cookie) h.push_back({"Cookie", cookie});
    // This row is picked by its label, so renaming it there means renaming it here. The token is
    // valid but travels in the URL, where it could leak through logs and history, and must not
    // count.
    std::string target = std::string_view(c.what) == "form token in the URL only" ? "/act?csrf_token=" + token : "/act";
    web::Response r = web::Serve(app_, c.method, target, h, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 403) {
      EXPECT_TRUE(r.body.starts_with("Forbidden")) << c.what;
    }
  }
  // Safe methods pass without either.
  EXPECT_EQ(web::Serve(app_, "GET", "/page", {{"Origin", "http://evil"}}).status, 200);
}

// The unknown path is there because the headers come from the before_send hook, not from a
// handler, so a 404 has to carry them as well.
TEST_F(CsrfTest, EveryAnswerCarriesTheHeaders) {
  for (const char* target : {"/page", "/nope"}) {
    web::Response r = web::Serve(app_, "GET", target);
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), kContentSecurityPolicy) << target;
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "same-origin") << target;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << target;
  }
}

// The login's throttle as the browser sees it, without real waiting.
// Without random data for its key the console gets no CSRF guard: New
// returns the error (which NewApp returns) instead of ending the process.
TEST(CsrfKeyTest, NoRandomDataIsAnErrorNotAnExit) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // OpenSSL's random source replaced by one that always fails, for this
  // test only.
  static RAND_METHOD failing{};
  // OpenSSL takes a return of 0 as failure. The struct is static because RAND_set_rand_method
  // keeps the pointer and does not copy the table.
  failing.bytes = [](unsigned char*, int) { return 0; };
  failing.status = [] { return 0; };
  const RAND_METHOD* before = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  auto guard = CsrfGuard::New("vorn_session", http::HostAllowList({"console"}));
  // Restored before the first assertion on the result: a failing ASSERT leaves the function at
  // once, and later tests in the process would be left without random data.
  RAND_set_rand_method(before);
#pragma GCC diagnostic pop
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text(), "failed to get random data for the console's CSRF key");
  auto ok = CsrfGuard::New("vorn_session", http::HostAllowList({"console"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->TokenFor("b", "s").size(), 64u);
}

TEST(AuthThrottleTest, DelaysThenRefuses) {
  auto now = std::chrono::steady_clock::time_point() + 1000h;
  std::vector<int64_t> slept;
  // Clock and sleep are both passed in. The sleep only notes the length asked for and does not
  // advance now, so all ten failures fall at the same instant.
  controllers::AuthController auth(
      controllers::Credentials{"admin", "pw"}, [&] { return now; },
      [&](std::chrono::milliseconds d) { slept.push_back(d.count()); });
  // The process id keeps test runs that go on at the same time out of each other's directory. The
  // template prints nothing but Error, so a body can be compared with the bare message.
  std::string views = std::string(VORN_BINARY_DIR) + "/testtmp/throttle-views-" + std::to_string(::getpid());
  std::filesystem::create_directories(views + "/pages");
  std::ofstream(views + "/pages/login.html") << "{{ Error | default(\"\") }}";
  web::AppOptions o;
  o.views = std::make_shared<tmpl::Engine>(views, ".html", false);
  web::App app(std::move(o));
  app.Post("/login", [&](web::Context& c) { return auth.HandleLogin(c); });
  auto login = [&](const std::string& password) {
    http::Request req;
    req.method = "POST";
    req.target = req.raw_path = req.path = "/login";
    // The same address for each login, so that all attempts count against one throttle entry.
    req.remote_addr = "198.51.100.7:4242";
    req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    web::StringBody b("username=admin&password=" + password);
    req.body = &b;
    web::FakeWriter w;
    app.ServeHTTP(req, w);
    return web::Response{w.status(), w.headers, w.body};
  };
  for (int i = 0; i < 10; i++) {
    web::Response bad = login("nope");
    EXPECT_EQ(bad.status, 200) << i;
    EXPECT_EQ(bad.body, "Invalid user name or password.");
  }
  // Seven pauses for ten attempts: the first three have no delay and never reach the sleep
  // function.
  EXPECT_EQ(slept, (std::vector<int64_t>{250, 500, 1000, 2000, 4000, 8000, 8000}));
  // The right password is refused as well, and no session cookie is set, so a guesser cannot learn
  // during the lockout that a guess was correct.
  web::Response r = login("pw");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.Get("Retry-After"), "900");
  EXPECT_EQ(r.headers.Get("Set-Cookie"), "");
  EXPECT_EQ(r.body, "Too many failed logins from this address. Try again later.");
  now += 16min;
  r = login("pw");
  EXPECT_EQ(r.status, 302);
  EXPECT_TRUE(r.headers.Get("Set-Cookie").starts_with("vorn_session="));
}

}  // namespace
}  // namespace vorn::ui
