// Small POSIX file helpers of the kestdb package (internal). Every failure is
// an Error carrying the operation, the path and the system's text, as in
// "open data/0.db: No such file or directory".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/common/error.h"

namespace vorn::kestdb {

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor; returns the close failure, if any.
  Status Close(const std::string& path);
  void reset();

 private:
  int fd_ = -1;
};

// Writes all n bytes at offset off (positioned writes, retried when short).
Status WriteAllAt(int fd, const void* p, size_t n, off_t off, const std::string& path);
// Reads up to n bytes at offset off; fewer only at the end of the file.
Result<size_t> ReadFullAt(int fd, void* p, size_t n, off_t off, const std::string& path);

// Creates dir and its missing parents with the given mode (less umask);
// existing directories are left as they are.
Status MkdirAll(const std::string& dir, mode_t mode);
// Forces a directory's entries to stable storage.
Status SyncDir(const std::string& dir);
bool PathExists(const std::string& path);
Result<std::string> ReadWholeFile(const std::string& path);
// Replaces the file's content with text (mode 0644) through a temporary file
// renamed over it: a crash leaves the old content or the new, never none.
Status ReplaceFile(const std::string& path, std::string_view text);

}  // namespace vorn::kestdb
