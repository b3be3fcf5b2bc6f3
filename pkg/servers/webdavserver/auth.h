// HTTP Basic authentication of the WebDAV server: the check of one
// Authorization header against the configured user name and password.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/error.h"
#include "pkg/http/hosts.h"

namespace vorn::webdavserver {

enum class AuthOutcome {
  kOK,
  kMissing,           // no Authorization header: 401 with a challenge
  kNotBasic,          // not "Basic " (capital B, one blank): 400
  kBadBase64,         // the credentials are not standard Base64: 400
  kNoColon,           // decoded credentials without ':': 401 with a challenge
  kWrongCredentials,  // wrong user or password, or no password configured: 401
};

struct AuthResult {
  AuthOutcome outcome = AuthOutcome::kMissing;
  std::string user;          // the user name received (kWrongCredentials, kOK)
  std::string decode_error;  // kBadBase64: the decoder's complaint
};

// Checks header (the Authorization header's first value). An empty
// password matches nothing, not even an empty password. User name and
// password are compared in constant time.
AuthResult CheckBasicAuth(std::string_view header, std::string_view user,
                          std::string_view password);

// Standard Base64 with '=' padding; line breaks are skipped. Errors read
// "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view s);

// Equality of two secrets in time that does not depend on where they differ
// (their SHA-256 digests are compared with CRYPTO_memcmp).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Failed logins per client address. The first kFreeFailures cost nothing;
// after each further one the address must wait before its next attempt,
// twice as long each time (kFirstDelay, then doubling, at most kMaxDelay);
// after kLockAfter failures it waits kLockout. An attempt that comes too
// early is answered 429 without its credentials being looked at, so no
// thread waits out a delay. A success clears the address. Thread-safe.
class AuthThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 3;
  static constexpr int kLockAfter = 10;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{8000};
  static constexpr std::chrono::minutes kLockout{15};
  static constexpr size_t kMaxAddresses = 10000;

  // How long address must still wait before an attempt; zero: it may try.
  std::chrono::milliseconds Wait(const std::string& address, Clock::time_point now);
  // Records an attempt's outcome; returns the failures counted so far
  // (0 after a success).
  int Record(const std::string& address, bool success, Clock::time_point now);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point next{};  // no attempt before this
    Clock::time_point last{};
  };
  void Prune(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The client address of "1.2.3.4:5" or "[::1]:5", without the port
// (pkg/http/hosts.h).
using http::ClientAddress;

}  // namespace vorn::webdavserver
