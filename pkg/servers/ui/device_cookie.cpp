/*
 * Makes and verifies device cookies of the form nonce.mac, where the MAC is an HMAC-SHA256 over
 * user name and nonce under a key drawn once per object. Nothing is stored per cookie: Check
 * computes the MAC again for the claimed user and compares. If drawing the key failed, Mac returns
 * an empty string, so Issue gives "" and Check refuses every value.
 */
#include "pkg/servers/ui/device_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/core.h>

namespace vorn::ui {

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) out += fmt::format("{:02x}", p[i]);
  return out;
}

}  // namespace

DeviceCookies::DeviceCookies() { keyed_ = RAND_bytes(key_, sizeof key_) == 1; }

std::string DeviceCookies::Mac(std::string_view user, std::string_view nonce) const {
  // The user name and the nonce, each with its length, so that no two
  // pairs give the same message.
  std::string msg = fmt::format("{}:{}{}:{}", user.size(), user, nonce.size(), nonce);
  unsigned char mac[32];
  size_t len = 0;
  if (!keyed_ || !EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_, sizeof key_,
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac,
                            sizeof mac, &len))
    return "";
  return Hex(mac, len);
}

std::string DeviceCookies::Issue(std::string_view user) const {
  unsigned char raw[16];
  if (!keyed_ || RAND_bytes(raw, sizeof raw) != 1) return "";
  std::string nonce = Hex(raw, sizeof raw);
  std::string mac = Mac(user, nonce);
  if (mac.empty()) return "";
  return nonce + "." + mac;
}

std::optional<std::string> DeviceCookies::Check(std::string_view value, std::string_view user) const {
  size_t dot = value.find('.');
  // 32 hex digits for the 16-byte nonce, the dot and 64 for the 32-byte MAC: 97 characters.
  if (dot != 32 || value.size() != 32 + 1 + 64) return std::nullopt;
  std::string_view nonce = value.substr(0, dot), mac = value.substr(dot + 1);
  std::string want = Mac(user, nonce);
  // An empty want, from a failed Mac, stops at the size test, before CRYPTO_memcmp would read past
  // its end.
  if (want.size() != mac.size() || CRYPTO_memcmp(want.data(), mac.data(), mac.size()) != 0)
    return std::nullopt;
  return std::string(nonce);
}

}  // namespace vorn::ui
