#include "pkg/common/error.h"

#include <cstring>

namespace vorn {

Error Error::FromErrno(std::string_view what, int err) {
  char buf[256];
  // GNU strerror_r returns the message, not always in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  if (what.empty()) return Error(msg, err);
  return Error(fmt::format("{}: {}", what, msg), err);
}

}  // namespace vorn
