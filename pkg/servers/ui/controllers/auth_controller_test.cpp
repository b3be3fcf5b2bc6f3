#include "pkg/servers/ui/controllers/auth_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "pkg/template/template.h"
#include "pkg/web/web_testing.h"

namespace vorn::ui::controllers {
namespace {

TEST(AuthTest, SecretsEqual) {
  struct Case {
    std::string a, b;
    bool eq;
  };
  // The pair with a NUL inside is built with an explicit length of 3; a comparison that stopped at
  // the NUL would see "a" twice and call the two equal.
  const Case cases[] = {
      {"admin", "admin", true},   {"admin", "Admin", false}, {"admin", "admin ", false},
      {"", "", true},             {"", "x", false},          {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"pässwörd", "pässwörd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SecretsEqual(c.a, c.b), c.eq) << c.a << " vs " << c.b;
}

TEST(AuthTest, Credentials) {
  EXPECT_FALSE((Credentials{"", ""}).Required());
  EXPECT_TRUE((Credentials{"u", ""}).Required());
  EXPECT_FALSE((Credentials{"u", ""}).Complete());
  EXPECT_TRUE((Credentials{"u", "p"}).Complete());
}

TEST(AuthTest, Sessions) {
  SessionStore store;
  std::set<std::string> tokens;
  for (int i = 0; i < 100; i++) {
    std::string t = store.Create();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(t);
  }
  EXPECT_EQ(tokens.size(), 100u);
  std::string t = *tokens.begin();
  EXPECT_TRUE(store.Valid(t));
  EXPECT_FALSE(store.Valid(""));
  EXPECT_FALSE(store.Valid(t.substr(1)));
  store.Remove(t);
  EXPECT_FALSE(store.Valid(t));

  // With a lifetime of zero a token has run out by the time it is checked, so expiry is tested
  // without waiting.
  SessionStore expired(std::chrono::seconds(0));
  EXPECT_FALSE(expired.Valid(expired.Create()));

  // A full store drops the oldest session for a new one.
  SessionStore small(std::chrono::hours(1), 2);
  std::string a = small.Create(), b = small.Create(), c = small.Create();
  EXPECT_FALSE(small.Valid(a));
  EXPECT_TRUE(small.Valid(b));
  EXPECT_TRUE(small.Valid(c));
}

TEST(AuthTest, DeviceCookies) {
  DeviceCookies devices, other_run;
  std::string cookie = devices.Issue("admin");
  ASSERT_EQ(cookie.size(), 97u);
  auto id = devices.Check(cookie, "admin");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, cookie.substr(0, 32));
  EXPECT_NE(devices.Issue("admin"), cookie);
  std::string forged = cookie;
  forged.back() = forged.back() == '0' ? '1' : '0';
  for (const auto& [value, user] : std::vector<std::pair<std::string, std::string>>{
           {cookie, "Admin"}, {cookie, "admin2"}, {forged, "admin"}, {"", "admin"},
           {cookie.substr(0, 96), "admin"}, {cookie + "0", "admin"}})
    EXPECT_FALSE(devices.Check(value, user)) << value << " " << user;
  EXPECT_FALSE(other_run.Check(cookie, "admin"));  // another key
}

// A console with a login, its clock in the test's hands and no waiting.
struct LoginPage {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<AuthController> auth;
  std::unique_ptr<web::App> app;
  LoginPage() {
    auth = std::make_shared<AuthController>(
        Credentials{"admin", "right"}, [this] { return now; }, [](std::chrono::milliseconds) {});
    web::AppOptions o;
    o.views = std::make_shared<tmpl::Engine>(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", ".html",
                                             true);
    app = std::make_unique<web::App>(std::move(o));
    app->Post("/login", [a = auth](web::Context& c) { return a->HandleLogin(c); });
  }
  // A login from an address, with a cookie header or none.
  web::Response Login(const std::string& user, const std::string& password, const std::string& address,
                      const std::string& cookie = "") {
    http::Request req;
    req.method = "POST";
    req.target = req.raw_path = req.path = "/login";
    req.remote_addr = address + ":40000";
    req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) req.headers.Add("Cookie", cookie);
    web::StringBody b("username=" + user + "&password=" + password);
    req.body = &b;
    web::FakeWriter w;
    app->ServeHTTP(req, w);
    return {w.status(), w.headers, w.body};
  }
};

// The device cookie a successful login answers with, as a Cookie header.
std::string DeviceCookieOf(const web::Response& r) {
  for (const auto& value : r.headers.Values("Set-Cookie"))
    if (value.starts_with("vorn_device=")) return value.substr(0, value.find(';'));
  return "";
}

// Guessing from one address, or at the user name from many, locks out
// browsers without a device cookie, but not the one that logged in as that
// user before: it is counted per device, and its own failures lock only it.
TEST(AuthTest, ThrottleSparesABrowserThatLoggedInBefore) {
  LoginPage page;
  web::Response first = page.Login("admin", "right", "192.0.2.1");
  ASSERT_EQ(first.status, 302);
  const std::string device = DeviceCookieOf(first);
  ASSERT_FALSE(device.empty());
  bool attributes = false;
  for (const auto& value : first.headers.Values("Set-Cookie"))
    if (value.starts_with("vorn_device="))
      attributes = value.find("; Path=/login; Max-Age=2592000; HttpOnly; SameSite=Strict") != std::string::npos;
  EXPECT_TRUE(attributes);

  // An attacker behind the same address (a shared proxy) guesses.
  for (int i = 0; i < LoginThrottle::kLockAfter; i++)
    EXPECT_EQ(page.Login("admin", "guess", "192.0.2.1").status, 200) << i;
  EXPECT_EQ(page.Login("admin", "right", "192.0.2.1").status, 429);  // no cookie: locked
  EXPECT_EQ(page.Login("admin", "right", "192.0.2.1", device).status, 302);
  // The cookie is for its user only.
  EXPECT_EQ(page.Login("root", "right", "192.0.2.1", device).status, 429);

  // Guesses at the user name from many addresses lock it for browsers
  // without a cookie, wherever they are.
  LoginPage spread;
  const std::string known = DeviceCookieOf(spread.Login("admin", "right", "198.51.100.200"));
  for (int i = 0; i < LoginThrottle::kLockAfter; i++)
    EXPECT_EQ(spread.Login("admin", "guess", "203.0.113." + std::to_string(i)).status, 200) << i;
  web::Response locked = spread.Login("admin", "right", "198.51.100.7");
  EXPECT_EQ(locked.status, 429);
  EXPECT_FALSE(locked.headers.Get("Retry-After").empty());
  EXPECT_EQ(spread.Login("admin", "right", "198.51.100.7", known).status, 302);
  EXPECT_EQ(spread.Login("other", "x", "198.51.100.7").status, 200);  // another name is not locked

  // A device's own failures lock that device, and it waits like any client.
  for (int i = 0; i < LoginThrottle::kLockAfter; i++)
    EXPECT_EQ(spread.Login("admin", "guess", "198.51.100.200", known).status, 200) << i;
  EXPECT_EQ(spread.Login("admin", "right", "198.51.100.200", known).status, 429);
  spread.now += LoginThrottle::kLockout + std::chrono::seconds(1);
  EXPECT_EQ(spread.Login("admin", "right", "198.51.100.200", known).status, 302);
}

}  // namespace
}  // namespace vorn::ui::controllers
