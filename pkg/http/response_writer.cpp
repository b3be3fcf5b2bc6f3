/*
 * Copies a file range through the writer's own Write in pieces of up to 64 KiB; pread takes the
 * offset explicitly, so the descriptor's position stays put.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/http/http.h"

namespace vorn::http {

Status ResponseWriter::SendFile(int fd, int64_t offset, int64_t length) {
  char buf[64 * 1024];
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, sizeof buf));
    ssize_t n = ::pread(fd, buf, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("read", errno);
    }
    if (n == 0) return Fail("file shrank while being sent");
    if (auto st = Write(std::string_view(buf, static_cast<size_t>(n))); !st) return st;
    // pread may return less than want; the next round goes on from there.
    offset += n;
    length -= n;
  }
  return Ok();
}

}  // namespace vorn::http
