// Response headers, CSRF tokens, login throttling and the return path.
#include "pkg/servers/ui/security.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/common/strconv.h"

namespace vorn::ui {

namespace {

// Holds the console's protective checks: response headers, CSRF tokens, a count of failed logins,
// and the filter for the path followed after a login. CsrfGuard keeps one random key for its
// lifetime and recomputes each token from two cookies, so no tokens are stored. LoginThrottle does
// keep state, one entry per address under a mutex, and expects an accepted Begin to be followed by
// End or Abandon. The header and path functions keep no state.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    // High half of the byte first: 0xa7 becomes "a7", and 32 bytes become the 64 digits IsHexToken
    // asks for.
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Accepts just the form Hex produces from 32 bytes. Uppercase digits or another length count as no
// cookie, and Check then issues a new one.
bool IsHexToken(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool IsStaticPath(std::string_view raw_path) {
  return raw_path.size() >= 8 && EqualFold(raw_path.substr(0, 8), "/static/");
}

}  // namespace

// ---------------------------------------------------------------- headers

void AddSecurityHeaders(web::Context& c) {
  const http::Headers& h = c.response_headers();
  c.Set("X-Frame-Options", "DENY");
  if (!h.Has("Content-Security-Policy"))
    c.Set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  c.Set("Referrer-Policy", "same-origin");
  c.Set("X-Content-Type-Options", "nosniff");
  // Pages get no-store even when their handler set something else. A static file keeps its own
  // value, but a static answer without one gets no-store too.
  if (!IsStaticPath(c.request().raw_path) || !h.Has("Cache-Control")) c.Set("Cache-Control", "no-store");
}

// ---------------------------------------------------------------- CSRF

void CsrfGuard::MacDeleter::operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }

CsrfGuard::CsrfGuard(std::string session_cookie, http::HostAllowList hosts)
    : session_cookie_(std::move(session_cookie)), hosts_(std::move(hosts)) {
  // Without a key no token can be trusted: New refuses the guard rather
  // than use a guessable one.
  if (RAND_bytes(key_, sizeof key_) != 1) return;
  // Set only once key_ is filled. The constructor cannot return an error, so New reads this flag.
  has_key_ = true;
  // The keyed HMAC-SHA256 state, copied for every token: the algorithm is
  // looked up and the key hashed once.
  if (EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    // The context keeps its own reference to the algorithm, so mac can be freed right after. If
    // any step here fails, keyed_ stays or becomes null and TokenFor takes its slower way.
    keyed_.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (keyed_ && EVP_MAC_init(keyed_.get(), key_, sizeof key_, params) != 1) keyed_.reset();
  }
}

CsrfGuard::~CsrfGuard() = default;

Result<std::shared_ptr<CsrfGuard>> CsrfGuard::New(std::string session_cookie, http::HostAllowList hosts) {
  auto guard = std::make_shared<CsrfGuard>(std::move(session_cookie), std::move(hosts));
  if (!guard->has_key_) return Fail(ErrorKind::Internal, "failed to get random data for the console's CSRF key");
  return guard;
}

// The token is the HMAC of "csrf", browser and session on separate lines. Without the separators,
// "ab" with "c" and "a" with "bc" would give the same token.
std::string CsrfGuard::TokenFor(std::string_view browser, std::string_view session) const {
  std::string msg = fmt::format("csrf\n{}\n{}", browser, session);
  unsigned char mac[EVP_MAX_MD_SIZE];
  if (keyed_) {
    // Works on a copy, so keyed_ stays at the state just after the key and concurrent requests do
    // not mix their messages.
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_dup(keyed_.get()));
    size_t len = 0;
    if (ctx && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1 &&
        EVP_MAC_final(ctx.get(), mac, &len, sizeof mac) == 1)
      return Hex(mac, len);
  }
  // Same key, hash and message as above, so a token made on one way is accepted when checked on
  // the other.
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), mac, &len))
    return "";
  return Hex(mac, len);
}

vorn::Status CsrfGuard::Check(web::Context& c) const {
  const std::string& m0 = c.Method();
  // Static files need neither the cookie nor a token.
  if ((m0 == "GET" || m0 == "HEAD") &&
      (IsStaticPath(c.request().raw_path) || EqualFold(c.request().raw_path, "/favicon.ico")))
    return c.Next();
  std::string browser = c.Cookies(kCookie);
  // A missing or malformed cookie is replaced, not refused. The new value also goes into this
  // request's token, so the first page a browser loads already matches the cookie sent with it.
  if (!IsHexToken(browser)) {
    unsigned char raw[32];
    // The kernel's generator (one call, no lock of the library's), else
    // the library's.
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw) &&
        RAND_bytes(raw, sizeof raw) != 1)
      return Fail("cannot make a CSRF cookie: no random data");
    browser = Hex(raw, sizeof raw);
    c.Append("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict{}", kCookie, browser,
                                       c.request().tls ? "; Secure" : ""));
  }
  // The login session is part of the message, so the token changes when that cookie does, and a
  // form opened before a login no longer passes after it.
  const std::string token = TokenFor(browser, c.Cookies(session_cookie_));
  // Stored before the method is looked at, because the pages that need the token are fetched with
  // GET.
  c.SetLocal("CsrfToken", token);

  const std::string& m = c.Method();
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return c.Next();

  const http::Request& req = c.request();
  const std::string host = req.host.empty() ? req.headers.Get("Host") : req.host;
  std::string origin = c.Get("Origin");
  bool same = false;
  // The Referer counts only when Origin is absent. An Origin of "null" is not empty, so it is
  // judged as it stands, and a request with neither header is refused.
  if (!origin.empty()) {
    same = hosts_.AllowsOrigin(origin, host, req.tls);
  } else if (std::string referer = c.Get("Referer"); !referer.empty()) {
    // The origin of the page: the URL up to its path.
    size_t scheme = referer.find("://");
    size_t path = scheme == std::string::npos ? std::string::npos : referer.find_first_of("/?#", scheme + 3);
    same = hosts_.AllowsOrigin(std::string_view(referer).substr(0, path), host, req.tls);
  }
  if (!same) {
    Logf("ERROR: refused {} {} from {}: Origin {:?} / Referer {:?} is not a page of this console "
         "(hosts {})", m, c.Path(), ClientAddress(req.remote_addr), origin, c.Get("Referer"),
         hosts_.Text());
    return web::FailHTTP(403, "Forbidden: the request does not come from this console");
  }
  std::string sent = c.Get(kHeader);
  if (sent.empty()) sent = c.FormValue(kField);
  // The lengths are compared first because CRYPTO_memcmp reads token.size() bytes from both sides.
  // It takes the same time wherever the bytes differ, so timing does not tell how much of a guess
  // was right.
  if (sent.size() != token.size() || CRYPTO_memcmp(sent.data(), token.data(), token.size()) != 0) {
    Logf("ERROR: refused {} {} from {}: missing or wrong CSRF token", m, c.Path(),
         ClientAddress(c.request().remote_addr));
    return web::FailHTTP(403, "Forbidden: missing or invalid CSRF token");
  }
  return c.Next();
}

// ---------------------------------------------------------------- login throttling

LoginThrottle::LoginThrottle(Clock clock) : clock_(std::move(clock)) {}

// The caller must hold mu_. First drops entries with no attempt running, no lockout left and 15
// quiet minutes behind them.
void LoginThrottle::Prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    return e.pending == 0 && now >= e.locked_until && now - e.last >= kLockout;
  });
  // Still full (a flood of addresses): forget the longest quiet ones.
  while (entries_.size() >= kMaxAddresses) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.pending == 0 && (oldest == entries_.end() || it->second.last < oldest->second.last))
        oldest = it;
    // Each entry left has an attempt running. They are kept, and the table may grow past
    // kMaxAddresses, because dropping one would lose its pending count.
    if (oldest == entries_.end()) break;
    entries_.erase(oldest);
  }
}

LoginThrottle::Decision LoginThrottle::Begin(const std::string& address) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  // Only an address not yet in the table needs room; a known one never triggers the scan.
  if (entries_.size() >= kMaxAddresses && !entries_.count(address)) Prune(now);
  Entry& e = entries_[address];
  Decision d;
  if (now < e.locked_until) {
    d.refused = true;
    // Rounded up, so a wait of 200 ms is reported as 1 second, not 0.
    d.retry_after = std::chrono::ceil<std::chrono::seconds>(e.locked_until - now);
    return d;
  }
  // The lockout has passed: one more try, and the next failure locks again.
  if (e.failures >= kLockAfter) e.failures = kLockAfter - 1;
  // Running attempts count as failures: 7 failed and 3 running make 10, so an eleventh is refused.
  // After a lockout failures stands at 9, so one attempt gets in and a second beside it is
  // refused.
  int n = e.failures + e.pending;  // failures before this one
  if (n >= kLockAfter) {
    d.refused = true;
    d.retry_after = std::chrono::ceil<std::chrono::seconds>(kFirstDelay);
    return d;
  }
  // Counted only when accepted, so a refused caller must call neither End nor Abandon.
  e.pending++;
  e.last = now;
  if (n >= kFreeFailures) {
    // With n at 3 the delay is 250 ms, at 4 it is 500 ms, and at 8 it reaches the 8 second cap.
    // The limit on the shift guards against overflow if the constants are raised.
    auto delay = kFirstDelay * (int64_t{1} << std::min(n - kFreeFailures, 16));
    d.delay = std::min<std::chrono::milliseconds>(delay, kMaxDelay);
  }
  return d;
}

int LoginThrottle::End(const std::string& address, bool success) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  Entry& e = entries_[address];
  // The entry may be new here, because another attempt's success erased it meanwhile; the test
  // keeps pending from going negative.
  if (e.pending > 0) e.pending--;
  if (success) {
    // This destroys what e refers to, so nothing may use e afterwards.
    entries_.erase(address);
    return 0;
  }
  e.failures++;
  e.last = now;
  if (e.failures >= kLockAfter) e.locked_until = now + kLockout;
  return e.failures;
}

void LoginThrottle::Abandon(const std::string& address) {
  std::lock_guard lock(mu_);
  // Uses find, not the index operator, so an unknown address does not gain an entry.
  auto it = entries_.find(address);
  if (it != entries_.end() && it->second.pending > 0) it->second.pending--;
}

int LoginThrottle::Failures(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  return it == entries_.end() ? 0 : it->second.failures;
}

// ---------------------------------------------------------------- return path

std::string SafeReturnPath(std::string_view next) {
  // The length is tested first, so next[0] is never read from an empty view.
  if (next.size() < 1 || next.size() > 2048 || next[0] != '/') return "/";
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
  // Unsigned on purpose: as signed char, bytes from 0x80 up would be negative and refused as
  // control characters.
  for (unsigned char ch : next)
    if (ch <= 0x20 || ch == 0x7f || ch == '\\') return "/";
  // Compares the path without query and trailing slashes, so "/login/?next=/jobs" is reduced to
  // "/login" and gives "/", which avoids a return to the login page. Other paths are returned
  // whole, with their query.
  std::string_view path = next.substr(0, next.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (EqualFold(path, "/login")) return "/";
  return std::string(next);
}

}  // namespace vorn::ui
