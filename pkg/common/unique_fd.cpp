/*
 * Closes a held descriptor, either quietly or with the failure reported.
 */
#include "pkg/common/unique_fd.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vorn {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view what) {
  if (fd_ < 0) return Ok();
  // Released first, so a failed close is not repeated by the destructor.
  int fd = Release();
  if (::close(fd) != 0) return FailErrno("close " + std::string(what), errno);
  return Ok();
}

}  // namespace vorn
