/*
 * Wraps POSIX file calls for the store, turning errno into an error that names the path. Reads and
 * writes are positioned, so they neither use nor move the descriptor's own offset, and they resume
 * after a signal or a short transfer.
 */
#include "pkg/data/kestdb/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::kestdb {

Status WriteAllAt(int fd, const void* p, size_t n, off_t off, const std::string& path) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, b, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write " + path, errno);
    }
    // A write of zero bytes sets no errno and would repeat forever, so it is reported as EIO.
    if (w == 0) return FailErrno("write " + path, EIO);
    b += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return Ok();
}

Result<size_t> ReadFullAt(int fd, void* p, size_t n, off_t off, const std::string& path) {
  auto* b = static_cast<uint8_t*>(p);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, b + got, n - got, off + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return FailErrno("read " + path, errno);
    }
    // End of file is not an error: the caller must compare the returned count with n.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + dir, errno);
  UniqueFd closer(fd);
  if (::fsync(fd) != 0) return FailErrno("sync " + dir, errno);
  return Ok();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status ReplaceFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FailErrno("open " + tmp, errno);
  UniqueFd file(fd);
  Status st = WriteAllAt(fd, text.data(), text.size(), 0, tmp);
  // Each step runs only if the ones before it succeeded. The data is synced before the rename, so
  // the final name cannot come to point at unwritten content.
  if (st && ::fdatasync(fd) != 0) st = FailErrno("sync " + tmp, errno);
  if (st) st = file.Close(tmp);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = FailErrno("rename " + tmp, errno);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace vorn::kestdb
