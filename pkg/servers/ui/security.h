// The console's defences that are not about who is logged in: response
// headers, cross-site request forgery, login throttling and the return path
// after a login.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/http/hosts.h"
#include "pkg/web/web.h"

// OpenSSL's MAC context, kept opaque here.
struct evp_mac_ctx_st;
using EVP_MAC_CTX = evp_mac_ctx_st;

namespace vorn::ui {

// ---------------------------------------------------------------- headers

// The policy every answer carries unless it sets its own: scripts, styles,
// images, fonts and fetches from the console itself only, no frames, no
// plugins, forms posting back to the console only.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Adds the console's response headers (AppOptions::before_send):
// X-Frame-Options DENY, Content-Security-Policy (kept when the answer set its
// own), Referrer-Policy same-origin, X-Content-Type-Options nosniff, and
// Cache-Control no-store on everything but static files (which set their
// own), so that a page seen while logged in is not shown again from the
// cache after Logout.
void AddSecurityHeaders(web::Context& c);

// ---------------------------------------------------------------- CSRF

// Guards every state-changing request (any method but GET, HEAD and
// OPTIONS). Such a request must
//   1. come from a page of the console: its Origin header, or without one
//      its Referer, names a host on the console's allow-list (-ui-hosts,
//      never the request's own Host alone, which a page of another site
//      whose name resolves here chooses) and the port of the request; and
//   2. carry the token of its browser session, in the header X-CSRF-Token
//      or the form field csrf_token;
// otherwise it is answered 403. The token is an HMAC, under a key made at
// start, of the browser's "vorn_csrf" cookie (a random value the middleware
// hands out, HttpOnly, SameSite=Strict) and of its login session cookie, so
// a page elsewhere can neither read it nor make one up, even when it can set
// cookies for the host (another port of the same host can). Pages get the
// token as the view variable "CsrfToken" (the base layout puts it into
// <meta name="csrf-token">, forms into a hidden csrf_token field).
class CsrfGuard {
 public:
  // session_cookie names the login session's cookie; hosts are the names
  // the console answers to.
  CsrfGuard(std::string session_cookie, http::HostAllowList hosts);
  ~CsrfGuard();
  // A guard with its fresh random key, or the error when the system's
  // random source gave none.
  static vorn::Result<std::shared_ptr<CsrfGuard>> New(std::string session_cookie,
                                                      http::HostAllowList hosts);
  CsrfGuard(const CsrfGuard&) = delete;
  CsrfGuard& operator=(const CsrfGuard&) = delete;

  // The middleware.
  vorn::Status Check(web::Context& c) const;
  // The token for a browser cookie and a login session cookie (either may
  // be empty).
  std::string TokenFor(std::string_view browser, std::string_view session) const;

  static constexpr std::string_view kCookie = "vorn_csrf";
  static constexpr std::string_view kHeader = "X-CSRF-Token";
  static constexpr std::string_view kField = "csrf_token";

 private:
  struct MacDeleter {
    void operator()(EVP_MAC_CTX* ctx) const;
  };
  std::string session_cookie_;
  http::HostAllowList hosts_;
  unsigned char key_[32];
  bool has_key_ = false;
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> keyed_;  // HMAC-SHA256 under key_
};

// ---------------------------------------------------------------- login throttling

// Counts failed logins per key (a client address, a user name, a device).
// The first kFreeFailures cost
// nothing; each further failure makes the answer wait, twice as long each
// time (kFirstDelay, then doubling, at most kMaxDelay); after kLockAfter
// failures the address gets 429 for kLockout without its password being
// looked at. Attempts still running count as failures until they end, so
// parallel guessing gains nothing. A success clears the address. Thread-safe.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr int kLockAfter = 10;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{8000};
  static constexpr std::chrono::minutes kLockout{15};
  static constexpr size_t kMaxAddresses = 10000;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginThrottle(Clock clock = [] { return std::chrono::steady_clock::now(); });
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  struct Decision {
    bool refused = false;                 // answer 429 now
    std::chrono::seconds retry_after{0};  // when refused
    std::chrono::milliseconds delay{0};   // wait this long before answering a failure
  };
  // Called when a login attempt from address begins.
  Decision Begin(const std::string& address);
  // Called when it ends (after Begin returned refused == false). Returns
  // the address's failures so far (0 after a success).
  int End(const std::string& address, bool success);
  // Called instead of End for an attempt begun here but refused by another
  // count (an attempt counted under several keys): it counts for nothing.
  void Abandon(const std::string& address);

  // The failures counted for address (for tests and log lines).
  int Failures(const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    int pending = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point locked_until;
  };
  void Prune(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The host part of "1.2.3.4:5678" or "[::1]:5678" (pkg/http/hosts.h).
using http::ClientAddress;

// ---------------------------------------------------------------- return path

// Where to go after a login: next when it is a path of this console
// ("/jobs?status=done"), else "/". Refused: anything not starting with one
// "/", "//host" and "/\host" (which browsers read as another host), any
// backslash, control character or blank, and /login itself.
std::string SafeReturnPath(std::string_view next);

}  // namespace vorn::ui
