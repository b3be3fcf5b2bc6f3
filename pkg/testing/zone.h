// Test support: sets the local time zone (TZ) for as long as the object
// lives, and restores the one before when it goes.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vorn::testing {

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* t = std::getenv("TZ")) old_ = t;
    Set(tz);
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;
  ~ScopedZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // Switches to another zone; the destructor still restores the first one's
  // predecessor.
  void Set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace vorn::testing
