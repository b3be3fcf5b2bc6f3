/*
 * Turns errno values into the kinds and texts of errors. FromErrno asks the system for the message
 * and passes the same errno to the Error constructor, which takes the kind from KindFromErrno, so
 * text and kind describe one failure.
 */
#include "pkg/common/error.h"

#include <cerrno>
#include <cstring>

namespace vorn {

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unknown: return "Unknown";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Exists: return "Exists";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::TooLarge: return "TooLarge";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Unavailable: return "Unavailable";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Internal: return "Internal";
  }
  // Reached only by a value that is no enumerator. The switch has no default, so a compiler can
  // warn when a new kind lacks its case.
  return "Unknown";
}

ErrorKind KindFromErrno(int err) {
  switch (err) {
    case 0:
      return ErrorKind::Unknown;
    case ENOENT:
    case ENOTDIR:
    case ESRCH:
      return ErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::Exists;
    case EINVAL:
    case ENAMETOOLONG:
    case EBADF:
    case EDOM:
    case ENOTSUP:
    case EISDIR:
      return ErrorKind::InvalidArgument;
    case EFBIG:
    case E2BIG:
    case EMSGSIZE:
    case EOVERFLOW:
    case ERANGE:
      return ErrorKind::TooLarge;
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    // EWOULDBLOCK is the same number on Linux; a second case for it would not compile.
    case EAGAIN:
    case EBUSY:
      return ErrorKind::Unavailable;
    default:
      return ErrorKind::Io;
  }
}

Error Error::FromErrno(std::string_view what, int err) {
  char buf[256];
  // GNU strerror_r returns the message, not always in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  // Without a prefix the text has no leading ": ", so EINVAL gives just "Invalid argument".
  if (what.empty()) return Error(msg, err);
  return Error(fmt::format("{}: {}", what, msg), err);
}

}  // namespace vorn
