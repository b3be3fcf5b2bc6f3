// HTTP Basic authentication of the WebDAV server: the check of one
// Authorization header against the configured user name and password.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/error.h"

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

}  // namespace vorn::webdavserver
