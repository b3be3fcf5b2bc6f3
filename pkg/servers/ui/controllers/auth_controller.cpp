#include "pkg/servers/ui/controllers/auth_controller.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include <fmt/core.h>

#include "pkg/common/strconv.h"

namespace vorn::ui::controllers {

Credentials CredentialsFromEnvironment() {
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
  for (unsigned char b : raw) token += fmt::format("{:02x}", b);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (expiry_.size() >= max_) {
    std::erase_if(expiry_, [&](const auto& kv) { return kv.second <= now; });
    // Still full: the session closest to its end makes room.
    while (expiry_.size() >= max_) {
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

AuthController::AuthController(Credentials credentials) : credentials_(std::move(credentials)) {}

vorn::Status AuthController::RenderLogin(Context& c, std::string_view error,
                                         std::string_view username) {
  tmpl::Map data{{"Title", "Login"}};
  data["LoginRequired"] = credentials_.Required();
  if (!error.empty()) data["Error"] = error;
  if (!username.empty()) data["Username"] = username;
  return c.Render("pages/login", data);
}

vorn::Status AuthController::ShowLoginPage(Context& c) { return RenderLogin(c, "", ""); }

vorn::Status AuthController::HandleLogin(Context& c) {
  std::string username = c.FormValue("username");
  std::string password = c.FormValue("password");
  if (!credentials_.Required())
    return RenderLogin(c, "This console has no login configured.", "");
  // Both comparisons always run, so the time does not tell which one failed.
  bool user_ok = SecretsEqual(username, credentials_.Username);
  bool pass_ok = SecretsEqual(password, credentials_.Password);
  if (!credentials_.Complete() || !user_ok || !pass_ok)
    return RenderLogin(c, "Invalid user name or password.", username);
  std::string token = sessions_.Create();
  if (token.empty()) return Fail("cannot create a session: no random data");
  c.Append("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict",
                                     kSessionCookie, token));
  return c.Redirect("/");
}

vorn::Status AuthController::HandleLogout(Context& c) {
  std::string token = c.Cookies(kSessionCookie);
  if (!token.empty()) {
    sessions_.Remove(token);
    c.Append("Set-Cookie",
             fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", kSessionCookie));
  }
  return c.Redirect("/login");
}

namespace {

// /login, /logout and /static/... need no session (any letter case, with or
// without a trailing slash, as the routes match).
bool IsPublic(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (EqualFold(p, "/login") || EqualFold(p, "/logout") || EqualFold(p, "/static")) return true;
  return p.size() > 8 && EqualFold(p.substr(0, 8), "/static/");
}

}  // namespace

vorn::Status AuthController::RequireLogin(Context& c) {
  c.SetLocal("LoginRequired", credentials_.Required());
  if (!credentials_.Required()) return c.Next();
  if (sessions_.Valid(c.Cookies(kSessionCookie))) {
    c.SetLocal("LoggedIn", true);
    return c.Next();
  }
  if (IsPublic(c.request().raw_path)) return c.Next();
  if (c.Method() == "GET" || c.Method() == "HEAD") return c.Redirect("/login");
  return FailHTTP(401, "Unauthorized");
}

}  // namespace vorn::ui::controllers
