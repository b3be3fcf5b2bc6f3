/*
 * Makes directories, reads files and takes stamps of them, with the errno of a failed system call
 * kept in the returned error. ReadWholeFile only opens the file and leaves the reading to ReadAll,
 * which needs no size beforehand and so also serves pipes.
 */
#include "pkg/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "pkg/common/unique_fd.h"

namespace vorn {

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    // stat succeeded, so errno says nothing here and the reason is given by hand.
    return FailErrno("mkdir " + dir, ENOTDIR);
  }
  // Parents first, then this one; "a/b/" has the parent "a".
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  // The recursion ends at a name without a slash or directly below the root: "/a" has its slash at
  // 0.
  if (slash != std::string::npos && slash > 0) {
    if (auto p = MkdirAll(parent.substr(0, slash), mode); !p) return p;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved at once, as the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return FailErrno("mkdir " + dir, err);
  }
  return Ok();
}

Result<std::string> ReadAll(int fd, std::string_view what, size_t limit) {
  constexpr size_t kChunk = 16 * 1024;
  std::string out;
  while (out.size() < limit) {
    // Reads of 16 KiB, then as much again as there is: a few reads for a
    // large file, without a stat first.
    size_t old = out.size();
    // With full reads and no limit the sizes are 16, 16, 32, 64 KiB and so on; near the limit only
    // what is left is asked for.
    size_t want = std::min(limit - old, std::max(kChunk, old));
    out.resize(old + want);
    ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      int err = errno;
      // Drops the unfilled tail, so that a retry starts from the bytes really read.
      out.resize(old);
      if (err == EINTR) continue;
      return FailErrno("read " + std::string(what), err);
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FailErrno("open " + path, errno);
  return ReadAll(fd.get(), path, limit);
}

namespace {
int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }
}  // namespace

FileStamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

bool Settled(const FileStamp& stamp, int64_t settle_ns) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The later time counts, since a change of mode or a rename moves only ctime. A time ahead of
  // the clock gives a negative age, which is not settled.
  return Nanos(now) - std::max(stamp.mtime_ns, stamp.ctime_ns) >= settle_ns;
}

}  // namespace vorn
