#include "pkg/common/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace vorn {

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return FailErrno("mkdir " + dir, ENOTDIR);
  }
  // Parents first, then this one; "a/b/" has the parent "a".
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto p = MkdirAll(parent.substr(0, slash), mode); !p) return p;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return FailErrno("mkdir " + dir, err);
  }
  return Ok();
}

}  // namespace vorn
