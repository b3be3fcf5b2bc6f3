/*
 * Checks a Basic header and counts failed logins by address. CheckBasicAuth cuts off the prefix,
 * has DecodeBase64 decode the rest, splits the result at the first colon and hands both halves to
 * ConstantTimeEqual. AuthThrottle stands apart from that check: Wait is to be asked before
 * credentials are looked at, and Record told the outcome, which sets the time the next Wait
 * measures against. Both share entries_ under mu_, and Prune runs inside Record's lock.
 */
#include "pkg/servers/webdavserver/auth.h"

#include <algorithm>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fmt/core.h>

namespace vorn::webdavserver {

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Gathers sextets in acc and writes three bytes once four are in; a padded quantum is written by
// the '=' branch, which also returns. Empty input gives an empty string.
Result<std::string> DecodeBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;      // sextets in the current quantum
  int padding = 0;   // '=' seen in the current quantum
  size_t last = 0;   // input offset where the current quantum began
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (have == 0) last = i;
    if (c == '=') {
      // Padding only ends a quantum of two or three sextets.
      if (have + padding < 2) return Failf("illegal base64 data at input byte {}", i);
      padding++;
      if (have + padding == 4) {
        // Two sextets hold 12 bits, the low 4 being filler: "YQ==" gives acc 1552, and 1552 >> 4
        // is 97, 'a'. Three hold 18 bits with 2 of filler, hence the shifts by 10 and 2.
        if (have == 2) out.push_back(static_cast<char>(acc >> 4));
        else {
          out.push_back(static_cast<char>(acc >> 10));
          out.push_back(static_cast<char>((acc >> 2) & 0xff));
        }
        // Nothing but line breaks may follow.
        for (size_t j = i + 1; j < in.size(); j++)
          if (in[j] != '\r' && in[j] != '\n') return Failf("illegal base64 data at input byte {}", j);
        return out;
      }
      continue;
    }
    int v = Sextet(c);
    if (v < 0 || padding > 0) return Failf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      have = 0;
    }
  }
  // The input ended inside a quantum; last is the offset of its first character, so "YWJjYQ"
  // reports byte 4.
  if (have != 0 || padding != 0) return Failf("illegal base64 data at input byte {}", last);
  return out;
}

// Hashing brings both sides to 32 bytes, so CRYPTO_memcmp, which takes a single length, can
// compare inputs of different lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

AuthResult CheckBasicAuth(std::string_view header, std::string_view user,
                          std::string_view password) {
  AuthResult r;
  if (header.empty()) {
    r.outcome = AuthOutcome::kMissing;
    return r;
  }
  constexpr std::string_view kPrefix = "Basic ";
  if (header.substr(0, kPrefix.size()) != kPrefix) {
    r.outcome = AuthOutcome::kNotBasic;
    return r;
  }
  auto decoded = DecodeBase64(header.substr(kPrefix.size()));
  if (!decoded) {
    r.outcome = AuthOutcome::kBadBase64;
    r.decode_error = decoded.error().text();
    return r;
  }
  // The first colon ends the user name, so a password may hold colons: "admin:se:cr:et" gives
  // "admin" and "se:cr:et".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    r.outcome = AuthOutcome::kNoColon;
    return r;
  }
  r.user = decoded->substr(0, colon);
  std::string_view got_password = std::string_view(*decoded).substr(colon + 1);
  // Both comparisons run whatever the first gave.
  bool user_ok = ConstantTimeEqual(r.user, user);
  bool password_ok = ConstantTimeEqual(got_password, password);
  bool ok = user_ok & password_ok & !password.empty();
  r.outcome = ok ? AuthOutcome::kOK : AuthOutcome::kWrongCredentials;
  return r;
}

std::chrono::milliseconds AuthThrottle::Wait(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end() || now >= it->second.next) return std::chrono::milliseconds(0);
  // Rounded up: a remainder under a millisecond would otherwise become zero, which means the
  // address may try.
  return std::chrono::ceil<std::chrono::milliseconds>(it->second.next - now);
}

int AuthThrottle::Record(const std::string& address, bool success, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (success) {
    entries_.erase(address);
    return 0;
  }
  // Only an address not yet in the map makes it grow, so a known one never sets off pruning.
  if (entries_.size() >= kMaxAddresses && !entries_.count(address)) Prune(now);
  Entry& e = entries_[address];
  // A lockout that has passed leaves one more try before the next.
  if (e.failures >= kLockAfter && now >= e.next) e.failures = kLockAfter - 1;
  e.failures++;
  e.last = now;
  if (e.failures >= kLockAfter) {
    e.next = now + kLockout;
  } else if (e.failures >= kFreeFailures) {
    // The third failure gives 250 ms, the fifth 250 << 2 = 1000 ms, the eighth 8000 ms; the ninth
    // would give 16000 ms and is cut to kMaxDelay.
    auto delay = kFirstDelay * (int64_t{1} << std::min(e.failures - kFreeFailures, 16));
    e.next = now + std::min<std::chrono::milliseconds>(delay, kMaxDelay);
  }
  return e.failures;
}

// The caller must hold mu_; it is not recursive, so locking it here again would deadlock.
void AuthThrottle::Prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    return now >= kv.second.next && now - kv.second.last >= kLockout;
  });
  // Still full (a flood of addresses): the quietest half goes.
  if (entries_.size() >= kMaxAddresses) {
    std::vector<std::pair<Clock::time_point, std::string>> by_last;
    for (const auto& [a, e] : entries_) by_last.emplace_back(e.last, a);
    std::sort(by_last.begin(), by_last.end());
    for (size_t i = 0; i < by_last.size() / 2; i++) entries_.erase(by_last[i].second);
  }
}

}  // namespace vorn::webdavserver
