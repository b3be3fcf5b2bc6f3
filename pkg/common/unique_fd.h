// The one owner of a POSIX file descriptor, for files, directories and
// sockets alike (netio::Socket is built on it).
#pragma once

#include <string_view>

#include "pkg/common/error.h"

namespace vorn {

// Owns one file descriptor and closes it when destroyed or replaced. Moves
// hand the descriptor over; copies are not allowed. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller owns it then.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, ignoring close(2)'s outcome, and
  // takes fd in its place.
  void reset(int fd = -1);
  // Closes the descriptor now and reports a failure of close(2), which for
  // a written file can be the first sign of a lost write, as
  // "close <what>: <system text>". Nothing held is not a failure.
  Status Close(std::string_view what);

 private:
  int fd_ = -1;
};

}  // namespace vorn
