/*
 * Guards the console with a login. RequireLogin looks up the request's session cookie in sessions_
 * and passes the request on, redirects it or fails it. HandleLogin fills that store: it asks
 * throttle_ about each key of the attempt, compares the credentials, reports the outcome under the
 * same keys, and only after a success creates the session and sets the cookies. HandleLogout takes
 * the session out again. Sessions live in this process's memory, so a restart ends them.
 */
#include "pkg/servers/ui/controllers/auth_controller.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/common/percent.h"
#include "pkg/common/strconv.h"

namespace vorn::ui::controllers {

Credentials CredentialsFromEnvironment() {
  // A variable that is set but empty gives the same result as an unset one, since Credentials
  // tests only for empty strings.
  Credentials c;
  if (const char* u = std::getenv("UI_USERNAME")) c.Username = u;
  if (const char* p = std::getenv("UI_PASSWORD")) c.Password = p;
  return c;
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  // Comparing digests keeps the time independent of where the texts differ
  // and of their lengths.
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  // A digest that cannot be computed counts as unequal, so an OpenSSL failure refuses the login.
  if (!EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) ||
      !EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) || la != lb)
    return false;
  return CRYPTO_memcmp(da, db, la) == 0;
}

// ---------------------------------------------------------------- sessions

SessionStore::SessionStore(std::chrono::seconds ttl, size_t max_sessions)
    : ttl_(ttl), max_(max_sessions) {}

std::string SessionStore::Create() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  std::string token;
  // Two digits per byte, with the leading zero kept (10 gives "0a"), make every token 64
  // characters long.
  for (unsigned char b : raw) token += fmt::format("{:02x}", b);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Expired entries are swept only when the store is full; until then they stay unless Valid comes
  // across them.
  if (expiry_.size() >= max_) {
    std::erase_if(expiry_, [&](const auto& kv) { return kv.second <= now; });
    // Still full: the session closest to its end makes room.
    while (expiry_.size() >= max_) {
      // Every session gets the same ttl_, so the earliest expiry is the earliest login: with room
      // for two, a third Create drops the first token.
      auto oldest = expiry_.begin();
      for (auto it = expiry_.begin(); it != expiry_.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      expiry_.erase(oldest);
    }
  }
  expiry_[token] = now + ttl_;
  return token;
}

bool SessionStore::Valid(std::string_view token) {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = expiry_.find(std::string(token));
  if (it == expiry_.end()) return false;
  // The expiry is fixed by Create and not extended by use. At the exact moment of expiry the
  // session is already over, so a ttl of 0 gives tokens that are never valid.
  if (it->second <= std::chrono::steady_clock::now()) {
    expiry_.erase(it);
    return false;
  }
  return true;
}

void SessionStore::Remove(std::string_view token) {
  std::lock_guard lock(mu_);
  expiry_.erase(std::string(token));
}

// ---------------------------------------------------------------- handlers

AuthController::AuthController(Credentials credentials, LoginThrottle::Clock clock, Sleep sleep)
    : credentials_(std::move(credentials)),
      throttle_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      sleep_(sleep ? std::move(sleep) : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

vorn::Status AuthController::RenderLogin(web::Context& c, std::string_view error, std::string_view username,
                                         std::string_view next) {
  tmpl::Map data{{"Title", "Login"}};
  data["LoginRequired"] = credentials_.Required();
  if (!error.empty()) data["Error"] = error;
  if (!username.empty()) data["Username"] = username;
  // The return path is checked before it goes into the form, and "/" is left out because it is
  // where a login without a path leads anyway.
  std::string safe = SafeReturnPath(next);
  if (safe != "/") data["Next"] = safe;
  return c.Render("pages/login", tmpl::Value(std::move(data)));
}

vorn::Status AuthController::ShowLoginPage(web::Context& c) { return RenderLogin(c, "", "", c.Query("next")); }

vorn::Status AuthController::HandleLogin(web::Context& c) {
  std::string username = c.FormValue("username");
  std::string password = c.FormValue("password");
  std::string next = c.FormValue("next");
  if (!credentials_.Required())
    return RenderLogin(c, "This console has no login configured.", "", next);

  const std::string address = ClientAddress(c.request().remote_addr);
  // What this attempt counts against: the device, for a browser that logged
  // in as this user before; else the address and the user name.
  const auto device = devices_.Check(c.Cookies(DeviceCookies::kCookie), username);
  // The prefixes keep the kinds of count apart: a user name spelled like an address does not share
  // that address's count.
  std::vector<std::string> keys;
  if (device) {
    keys.push_back("device " + *device);
  } else {
    keys.push_back("address " + address);
    keys.push_back("user " + username);
  }
  LoginThrottle::Decision d;
  for (size_t i = 0; i < keys.size(); i++) {
    LoginThrottle::Decision one = throttle_.Begin(keys[i]);
    if (one.refused) {
      // The keys before the refusing one have already begun an attempt, which must be withdrawn
      // because no password is compared. If the user name (i = 1) refuses, the address (j = 0) is
      // abandoned.
      for (size_t j = 0; j < i; j++) throttle_.Abandon(keys[j]);
      Logf("ERROR: console login for user {:?} from {} refused: too many failed logins ({})", username,
           address, device ? "this browser" : i == 0 ? "this address" : "this user name");
      c.Set("Retry-After", std::to_string(one.retry_after.count()));
      c.SetStatus(429);
      return RenderLogin(c,
                         device   ? "Too many failed logins from this browser. Try again later."
                         : i == 0 ? "Too many failed logins from this address. Try again later."
                                  : "Too many failed logins for this user name. Try again later.",
                         username, next);
    }
    // The attempt waits for the longest delay, not the sum: 1 s and 4 s give 4 s.
    d.delay = std::max(d.delay, one.delay);
  }
  // Both comparisons always run, so the time does not tell which one failed.
  bool user_ok = SecretsEqual(username, credentials_.Username);
  bool pass_ok = SecretsEqual(password, credentials_.Password);
  // Complete() matters when only one variable is set: with no UI_PASSWORD, an empty password would
  // compare equal and let the user in.
  bool ok = credentials_.Complete() && user_ok && pass_ok;
  if (!ok) {
    // The delay comes before the attempt is counted as over, so parallel
    // attempts keep counting against it meanwhile.
    if (d.delay.count() > 0) sleep_(d.delay);
    int failures = 0;
    for (const auto& key : keys) failures = std::max(failures, throttle_.End(key, false));
    Logf("ERROR: console login for user {:?} from {} failed ({} failed in a row)", username, address,
         failures);
    return RenderLogin(c, "Invalid user name or password.", username, next);
  }
  for (const auto& key : keys) throttle_.End(key, true);
  std::string token = sessions_.Create();
  if (token.empty()) return Fail("cannot create a session: no random data");
  // Over HTTPS the cookies are Secure: never sent back over plain HTTP.
  const char* secure = c.request().tls ? "; Secure" : "";
  // Max-Age is 12 hours in seconds, matching SessionStore's default ttl, which sessions_ uses;
  // change both together.
  c.Append("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict{}",
                                     kSessionCookie, token, secure));
  // Without a device cookie the login still succeeds; later attempts from this browser are then
  // counted by address and user name.
  if (std::string cookie = devices_.Issue(username); !cookie.empty())
    c.Append("Set-Cookie", fmt::format("{}={}; Path=/login; Max-Age={}; HttpOnly; SameSite=Strict{}",
                                       DeviceCookies::kCookie, cookie, DeviceCookies::kMaxAgeSeconds, secure));
  Logf("Console login for user {:?} from {}", username, address);
  // The form field comes from the client, so it is checked here again even though RenderLogin
  // checked what it put there.
  return c.Redirect(SafeReturnPath(next));
}

vorn::Status AuthController::HandleLogout(web::Context& c) {
  std::string token = c.Cookies(kSessionCookie);
  if (!token.empty()) {
    // Removing the token is what ends the session; a copy of the cookie kept elsewhere stops
    // working too. The emptied cookie repeats Path=/ so that the browser replaces the right one.
    sessions_.Remove(token);
    c.Append("Set-Cookie",
             fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict{}", kSessionCookie,
                         c.request().tls ? "; Secure" : ""));
  }
  return c.Redirect("/login");
}

namespace {

// Percent-encodes all but letters, digits and -._~ (a query value).
std::string QueryEscape(std::string_view s) {
  std::string out;
  // Slashes are encoded too, and "&" becomes %26, so a target with its own query stays one value
  // of next.
  AppendPercentEncoded(out, s, /*keep_slash=*/false);
  return out;
}

// /login, /logout, /favicon.ico and /static/... need no session (any letter case, with or
// without a trailing slash, as the routes match).
bool IsPublic(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (EqualFold(p, "/login") || EqualFold(p, "/logout") || EqualFold(p, "/static") ||
      EqualFold(p, "/favicon.ico"))
    return true;
  // The prefix has 8 characters including its slash, so "/static/app.css" is public and
  // "/staticfiles" is not.
  return p.size() > 8 && EqualFold(p.substr(0, 8), "/static/");
}

}  // namespace

vorn::Status AuthController::RequireLogin(web::Context& c) {
  c.SetLocal("LoginRequired", credentials_.Required());
  if (!credentials_.Required()) return c.Next();
  // The session is looked up before the public paths, so that those pages get "LoggedIn" as well.
  if (sessions_.Valid(c.Cookies(kSessionCookie))) {
    c.SetLocal("LoggedIn", true);
    return c.Next();
  }
  if (IsPublic(c.request().raw_path)) return c.Next();
  if (c.Method() == "GET" || c.Method() == "HEAD") {
    const std::string& target = c.OriginalURL();
    // A target of "/" or one that SafeReturnPath reduces to it needs no next parameter.
    if (SafeReturnPath(target) == "/") return c.Redirect("/login");
    return c.Redirect("/login?next=" + QueryEscape(target));
  }
  return web::FailHTTP(401, "Unauthorized");
}

}  // namespace vorn::ui::controllers
