// The one error type of the system. An Error carries a message, a kind (what
// sort of failure it is, for callers that must decide what to do about it)
// and, when it wraps another error, that inner error too: the text of a
// wrapping error is its prefix, ": " and the inner text, and callers can
// still reach the inner error through cause(). Operations that can fail
// return Result<T> (or Status when there is no value); nothing is thrown
// across packages.
//
// Decide by kind (err.IsNotFound(), err.kind() == ErrorKind::Timeout), never
// by the text: texts are for people and logs, and some of them are fixed
// answers of the servers that must not change when a decision does.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vorn {

// What sort of failure an error is. Unknown is the kind of an error built
// from a message alone, when nothing more is known about it.
enum class ErrorKind : uint8_t {
  Unknown = 0,
  NotFound,         // the thing asked for does not exist
  Exists,           // the thing to create is already there
  InvalidArgument,  // the input is malformed or not allowed
  TooLarge,         // the input or a value is beyond a limit
  Timeout,          // a deadline passed
  Unavailable,      // a service or store cannot be reached now; may work later
  Io,               // a read, write or other system call failed
  Internal,         // a broken invariant: a fault of this program
};

// "NotFound", "Exists", ...: for logs and test messages.
std::string_view ErrorKindName(ErrorKind kind);

// The kind of a failed system call's errno:
//   ENOENT, ENOTDIR, ESRCH                                  NotFound
//   EEXIST, ENOTEMPTY                                       Exists
//   EINVAL, ENAMETOOLONG, EBADF, EDOM, ENOTSUP, EISDIR       InvalidArgument
//   EFBIG, E2BIG, EMSGSIZE, EOVERFLOW, ERANGE               TooLarge
//   ETIMEDOUT                                               Timeout
//   ECONNREFUSED, ECONNRESET, ECONNABORTED, EPIPE, ENOTCONN,
//   EHOSTUNREACH, ENETUNREACH, ENETDOWN, EADDRINUSE,
//   EADDRNOTAVAIL, EAGAIN, EBUSY                            Unavailable
//   0                                                       Unknown
//   any other (EIO, ENOSPC, EACCES, EPERM, EROFS, ...)      Io
ErrorKind KindFromErrno(int err);

class Error {
 public:
  // An error from a message; with an errno (a failed system call) its kind
  // is KindFromErrno(sys_errno), else Unknown.
  explicit Error(std::string message, int sys_errno = 0)
      : text_(std::move(message)), errno_(sys_errno), kind_(KindFromErrno(sys_errno)) {}
  Error(ErrorKind kind, std::string message, int sys_errno = 0)
      : text_(std::move(message)), errno_(sys_errno), kind_(kind) {}

  // "prefix: inner text"; the inner error stays reachable as cause(), and
  // the wrapping error has the inner one's kind, errno and code.
  static Error Wrap(std::string_view prefix, Error inner) {
    return Wrap(inner.kind_, prefix, std::move(inner));
  }
  // The same, with a kind of the wrapper's own choosing (a failed read of a
  // store's file that the caller reports as the store being Unavailable).
  static Error Wrap(ErrorKind kind, std::string_view prefix, Error inner) {
    Error e(kind, fmt::format("{}: {}", prefix, inner.text_));
    e.errno_ = inner.errno_;
    e.links_ = std::make_shared<const Links>(Links{std::make_shared<const Error>(std::move(inner)), {}});
    return e;
  }

  // An error that carries a small numeric code (an HTTP status, for
  // instance; at most 32767); wrapping errors keep it reachable through
  // code().
  static Error WithCode(int code, std::string message, ErrorKind kind = ErrorKind::Unknown) {
    Error e(kind, std::move(message));
    e.code_ = static_cast<int16_t>(code);
    return e;
  }

  // An error for a failed system call: the text of errno after the message
  // ("open data/0.db: No such file or directory"), the kind of that errno.
  static Error FromErrno(std::string_view what, int err);

  // This error with a typed detail attached (a template error's position,
  // for instance), which detail<T>() finds again through any wrapping.
  template <typename T>
  Error WithDetail(T detail) && {
    std::shared_ptr<const Error> cause = links_ ? links_->cause : nullptr;
    links_ = std::make_shared<const Links>(Links{std::move(cause), std::any(std::move(detail))});
    return std::move(*this);
  }
  // The detail of type T of this error or of the nearest error it wraps
  // that has one, or null.
  template <typename T>
  const T* detail() const {
    for (const Error* e = this; e; e = e->cause())
      if (e->links_)
        if (const T* d = std::any_cast<T>(&e->links_->detail)) return d;
    return nullptr;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return links_ ? links_->cause.get() : nullptr; }
  ErrorKind kind() const { return kind_; }
  // The errno of the innermost system error, or 0.
  int sys_errno() const { return errno_; }
  // The code of this error or of the nearest error it wraps that has one
  // (see WithCode), or 0.
  int code() const {
    for (const Error* e = this; e; e = e->cause())
      if (e->code_ != 0) return e->code_;
    return 0;
  }

  bool IsNotFound() const { return kind_ == ErrorKind::NotFound; }
  bool IsExists() const { return kind_ == ErrorKind::Exists; }
  bool IsInvalidArgument() const { return kind_ == ErrorKind::InvalidArgument; }
  bool IsTooLarge() const { return kind_ == ErrorKind::TooLarge; }
  bool IsTimeout() const { return kind_ == ErrorKind::Timeout; }
  bool IsUnavailable() const { return kind_ == ErrorKind::Unavailable; }
  bool IsIo() const { return kind_ == ErrorKind::Io; }
  bool IsInternal() const { return kind_ == ErrorKind::Internal; }

 private:
  // The wrapped error and the detail, rarely there, behind one pointer:
  // an Error is returned by value everywhere (inside every Result), so it
  // stays small (56 bytes), and recursive code that returns Results keeps
  // its frames small.
  struct Links {
    std::shared_ptr<const Error> cause;
    std::any detail;
  };

  std::string text_;
  int errno_ = 0;
  int16_t code_ = 0;
  ErrorKind kind_ = ErrorKind::Unknown;
  std::shared_ptr<const Links> links_;
};
static_assert(sizeof(Error) <= sizeof(std::string) + 24, "an Error stays small: it is inside every Result");

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
template <typename... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(kind, fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Wrap(std::string_view prefix, Error inner) {
  return std::unexpected(Error::Wrap(prefix, std::move(inner)));
}
inline std::unexpected<Error> Wrap(ErrorKind kind, std::string_view prefix, Error inner) {
  return std::unexpected(Error::Wrap(kind, prefix, std::move(inner)));
}
inline std::unexpected<Error> FailErrno(std::string_view what, int err) {
  return std::unexpected(Error::FromErrno(what, err));
}

inline Status Ok() { return {}; }

}  // namespace vorn

template <>
struct fmt::formatter<vorn::Error> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const vorn::Error& e, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.text());
  }
};
