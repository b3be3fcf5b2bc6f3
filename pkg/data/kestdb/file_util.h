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
#include "pkg/common/files.h"
#include "pkg/common/unique_fd.h"

namespace vorn::kestdb {

// Writes all n bytes at offset off (positioned writes, retried when short).
Status WriteAllAt(int fd, const void* p, size_t n, off_t off, const std::string& path);
// Reads up to n bytes at offset off; fewer only at the end of the file.
Result<size_t> ReadFullAt(int fd, void* p, size_t n, off_t off, const std::string& path);

// Forces a directory's entries to stable storage.
Status SyncDir(const std::string& dir);
bool PathExists(const std::string& path);
// Replaces the file's content with text (mode 0644) through a temporary file
// renamed over it: a crash leaves the old content or the new, never none.
Status ReplaceFile(const std::string& path, std::string_view text);

}  // namespace vorn::kestdb
