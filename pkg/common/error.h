// The one error type of the system. An Error carries a message and, when it
// wraps another error, that inner error too: the text of a wrapping error is
// its prefix, ": " and the inner text, and callers can still reach the inner
// error through cause(). Operations that can fail return Result<T> (or
// Status when there is no value); nothing is thrown across packages.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vorn {

class Error {
 public:
  explicit Error(std::string message, int sys_errno = 0)
      : text_(std::move(message)), errno_(sys_errno) {}

  // "prefix: inner text"; the inner error stays reachable as cause().
  static Error Wrap(std::string_view prefix, Error inner) {
    Error e(fmt::format("{}: {}", prefix, inner.text_), inner.errno_);
    e.cause_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  // An error that carries a numeric code for its kind (an HTTP status, for
  // instance); wrapping errors keep it reachable through code().
  static Error WithCode(int code, std::string message) {
    Error e(std::move(message));
    e.code_ = code;
    return e;
  }

  // An error for a failed system call: the text of errno after the message
  // ("open data/0.db: No such file or directory").
  static Error FromErrno(std::string_view what, int err);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  // The errno of the innermost system error, or 0.
  int sys_errno() const { return errno_; }
  // The code of this error or of the nearest error it wraps that has one
  // (see WithCode), or 0.
  int code() const {
    for (const Error* e = this; e; e = e->cause())
      if (e->code_ != 0) return e->code_;
    return 0;
  }

  // True if this error or any error it wraps has exactly this text.
  bool Is(std::string_view text) const {
    for (const Error* e = this; e; e = e->cause())
      if (e->text_ == text) return true;
    return false;
  }

 private:
  std::string text_;
  int errno_ = 0;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Wrap(std::string_view prefix, Error inner) {
  return std::unexpected(Error::Wrap(prefix, std::move(inner)));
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
