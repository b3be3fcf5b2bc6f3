// Device cookies: a browser that has logged in successfully carries a
// cookie, signed by the console, naming the user it logged in as. Failed
// logins are then counted per device for it, so that guessing from the same
// address (or against the same user name) cannot lock that browser out; a
// client without one is throttled per address and per user name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::ui {

class DeviceCookies {
 public:
  // The cookie's name and how long a browser keeps it.
  static constexpr std::string_view kCookie = "vorn_device";
  static constexpr int kMaxAgeSeconds = 30 * 24 * 3600;

  // The signing key is made here, at random: cookies of an earlier run of
  // the agent are not valid.
  DeviceCookies();

  // A new cookie value for a browser that has just logged in as user:
  // "<nonce>.<mac>", hex; empty if the random source failed.
  std::string Issue(std::string_view user) const;
  // The device's id (its nonce) when value is a cookie this console issued
  // for user; nullopt otherwise.
  std::optional<std::string> Check(std::string_view value, std::string_view user) const;

 private:
  std::string Mac(std::string_view user, std::string_view nonce) const;
  unsigned char key_[32];
  bool keyed_ = false;
};

}  // namespace vorn::ui
