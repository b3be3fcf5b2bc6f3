#include "pkg/version/version.h"

#include <fmt/core.h>

namespace vorn::version {

// Written by commit.cmake at build time, in the build tree.
extern const char kCommit[];

std::string_view Version() { return VORN_VERSION; }
std::string_view Commit() { return kCommit; }

std::string Line(std::string_view program) {
  return fmt::format("{} {} ({})", program, Version(), Commit());
}

}  // namespace vorn::version
