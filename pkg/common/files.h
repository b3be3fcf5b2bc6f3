// Directory helpers shared by the packages that keep files.
#pragma once

#include <sys/types.h>

#include <string>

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

}  // namespace vorn
