// Console login: credentials from the environment, sessions granted by
// POST /login, and the middleware that guards every other route.
//
// With UI_USERNAME or UI_PASSWORD set, every route except /login, /logout,
// /favicon.ico and /static/... needs a session: GET and HEAD requests
// without one are redirected to /login?next=<the page asked for>, others get
// 401; after the login the browser goes back to that page (a path of this
// console only, see SafeReturnPath). Failed logins are throttled
// (LoginThrottle: growing delays, then 429) and logged without the
// password: per client address and per user name for a browser without a
// device cookie, per device for one that carries the cookie of an earlier
// successful login as that user (DeviceCookies), so that guessing from its
// address or at its user name does not lock it out. A session is a random token from a
// cryptographic source in the cookie "vorn_session" (HttpOnly,
// SameSite=Strict), valid for 12 hours or until /logout. A login succeeds
// only when both variables are set and both match (compared in constant
// time). With neither set the console is open and POST /login always
// renders the login page again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/servers/ui/device_cookie.h"
#include "pkg/servers/ui/security.h"
#include "pkg/web/web.h"

namespace vorn::ui::controllers {

struct Credentials {
  std::string Username;
  std::string Password;

  // Whether the console asks for a login at all (either value set).
  bool Required() const { return !Username.empty() || !Password.empty(); }
  // Whether a login can succeed (both set).
  bool Complete() const { return !Username.empty() && !Password.empty(); }
};

// UI_USERNAME and UI_PASSWORD, read once.
Credentials CredentialsFromEnvironment();

// Constant-time equality of two secrets (their lengths may differ).
bool SecretsEqual(std::string_view a, std::string_view b);

// The live sessions. Thread-safe.
class SessionStore {
 public:
  explicit SessionStore(std::chrono::seconds ttl = std::chrono::hours(12), size_t max_sessions = 4096);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // A new session's token (64 hex digits); empty if the random source failed.
  std::string Create();
  bool Valid(std::string_view token);
  void Remove(std::string_view token);

 private:
  std::chrono::seconds ttl_;
  size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> expiry_;
};

inline constexpr std::string_view kSessionCookie = "vorn_session";

class AuthController {
 public:
  // sleep waits out a throttled login's delay (tests pass their own).
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  explicit AuthController(Credentials credentials, LoginThrottle::Clock clock = {}, Sleep sleep = {});
  AuthController(const AuthController&) = delete;
  AuthController& operator=(const AuthController&) = delete;

  bool LoginRequired() const { return credentials_.Required(); }

  // GET /login: pages/login.
  vorn::Status ShowLoginPage(web::Context& c);
  // POST /login with form fields "username", "password" and "next": a
  // session, a device cookie and a redirect to next (or /) when they match,
  // else pages/login again; 429 with Retry-After while the attempt's counts
  // are locked out.
  vorn::Status HandleLogin(web::Context& c);
  // GET /logout: ends the session, redirects to /login.
  vorn::Status HandleLogout(web::Context& c);
  // Middleware for every request (see the top of this file). Sets the
  // locals "LoginRequired" and, with a session, "LoggedIn" for the pages.
  vorn::Status RequireLogin(web::Context& c);

 private:
  vorn::Status RenderLogin(web::Context& c, std::string_view error, std::string_view username,
                           std::string_view next);

  const Credentials credentials_;
  SessionStore sessions_;
  DeviceCookies devices_;
  LoginThrottle throttle_;
  Sleep sleep_;
};

}  // namespace vorn::ui::controllers
