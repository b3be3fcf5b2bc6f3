// File and directory helpers shared by the packages that keep files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace vorn {

// Creates dir and its missing parents with mode (less the umask), parents
// first; directories already there are left as they are, and one made by
// someone else meanwhile counts as made. A failure names the directory that
// could not be made, with the system's text and errno:
// "mkdir data/file: Not a directory" when data/file is a file. An empty
// dir fails with ENOENT, as mkdir(2) does: a caller that means the working
// directory by "" checks for it first.
Status MkdirAll(const std::string& dir, mode_t mode);

// Everything fd has left to read, up to limit bytes (EINTR retried); a
// failure reads "read <what>: <system text>".
Result<std::string> ReadAll(int fd, std::string_view what, size_t limit = SIZE_MAX);

// The whole file at path: "open <path>: ..." or "read <path>: ..." when it
// cannot be had, with the errno.
Result<std::string> ReadWholeFile(const std::string& path, size_t limit = SIZE_MAX);

// What identifies one version of a file on disk, for caches of files: the
// same stamp means the same content once the file has settled.
struct FileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const struct stat& st);

// File system clocks are coarse: a file changed again within this long of
// its last change may keep the same times.
inline constexpr int64_t kStampSettleNs = 2'000'000'000;
// Whether the file's last change (modification or change time) is at least
// settle_ns before now: only then may a stamp stand for its content.
bool Settled(const FileStamp& stamp, int64_t settle_ns = kStampSettleNs);

}  // namespace vorn
