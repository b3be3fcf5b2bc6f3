/*
 * Checks that an error keeps its text, kind, errno, code and typed detail however it is built and
 * however deeply it is wrapped. Errors come from the constructors, the static builders and the
 * free functions, whose std::unexpected is opened with error(). The larger tests are tables, with
 * a label or the kind's name printed to tell which row failed.
 */
#include "pkg/common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ErrorTest, WrapKeepsTextAndCause) {
  Error inner("disk full");
  // Wrap takes its inner error by value, so inner is copied here and stays whole.
  Error outer = Error::Wrap("failed to write", inner);
  EXPECT_EQ(outer.text(), "failed to write: disk full");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "disk full");
  // Wrapping adds no knowledge of the failure: inner was built from a message alone, so both are
  // Unknown.
  EXPECT_EQ(outer.kind(), ErrorKind::Unknown);
}

TEST(ErrorTest, CodeIsFoundThroughWrapping) {
  EXPECT_EQ(Error("plain").code(), 0);
  Error coded = Error::WithCode(404, "Cannot GET /nope");
  EXPECT_EQ(coded.code(), 404);
  EXPECT_EQ(coded.text(), "Cannot GET /nope");
  // Neither wrapper has a code of its own, so code() follows two causes down to the 404.
  Error wrapped = Error::Wrap("outer", Error::Wrap("middle", coded));
  EXPECT_EQ(wrapped.code(), 404);
  EXPECT_EQ(wrapped.text(), "outer: middle: Cannot GET /nope");
  // The nearest code wins.
  Error rewrapped = Error::WithCode(422, "x");
  EXPECT_EQ(Error::Wrap("y", rewrapped).code(), 422);
}

// How each way of building an error sets its kind, and what wrapping does
// to it: the text never depends on the kind.
TEST(ErrorTest, KindsFromBuildersErrnoAndWrapping) {
  struct Case {
    const char* what;
    Error err;
    ErrorKind kind;
    const char* text;
  };
  // Shared by several rows and by the checks after the table. Each wrap works on a copy, so no row
  // can change it for the next.
  const Error missing = Error::FromErrno("open data/0.db", ENOENT);
  const Case cases[] = {
      {"message only", Error("boom"), ErrorKind::Unknown, "boom"},
      {"explicit kind", Error(ErrorKind::Timeout, "slow"), ErrorKind::Timeout, "slow"},
      {"Fail with kind", Fail(ErrorKind::Exists, "there").error(), ErrorKind::Exists, "there"},
      {"Failf with kind", Failf(ErrorKind::TooLarge, "{} > {}", 3, 2).error(), ErrorKind::TooLarge, "3 > 2"},
      {"Failf plain", Failf("{}", 7).error(), ErrorKind::Unknown, "7"},
      {"FromErrno ENOENT", missing, ErrorKind::NotFound, "open data/0.db: No such file or directory"},
      {"FromErrno EEXIST", Error::FromErrno("mkdir d", EEXIST), ErrorKind::Exists, "mkdir d: File exists"},
      {"FromErrno no prefix", Error::FromErrno("", EINVAL), ErrorKind::InvalidArgument, "Invalid argument"},
      {"errno constructor", Error("connect: refused", ECONNREFUSED), ErrorKind::Unavailable, "connect: refused"},
      {"Wrap keeps kind", Error::Wrap("load", missing), ErrorKind::NotFound,
       "load: open data/0.db: No such file or directory"},
      {"Wrap twice keeps kind", Wrap("a", Error::Wrap("b", missing)).error(), ErrorKind::NotFound,
       "a: b: open data/0.db: No such file or directory"},
      {"wrapper sets kind", Error::Wrap(ErrorKind::Unavailable, "store", missing), ErrorKind::Unavailable,
       "store: open data/0.db: No such file or directory"},
      {"free Wrap sets kind", Wrap(ErrorKind::Internal, "x", Error("y")).error(), ErrorKind::Internal, "x: y"},
      {"WithCode with kind", Error::WithCode(503, "down", ErrorKind::Unavailable), ErrorKind::Unavailable, "down"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind) << c.what << ": " << ErrorKindName(c.err.kind());
    EXPECT_EQ(c.err.text(), c.text) << c.what;
  }
  // The errno of the system error survives wrapping, also under a new kind.
  EXPECT_EQ(Error::Wrap(ErrorKind::Unavailable, "store", missing).sys_errno(), ENOENT);
  // The new kind belongs to the wrapper only; the cause still says what really happened.
  EXPECT_EQ(Error::Wrap(ErrorKind::Unavailable, "store", missing).cause()->kind(), ErrorKind::NotFound);
}

TEST(ErrorTest, ErrnoMapping) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  // The last four rows have no case in KindFromErrno and reach its default, Io. An errno moved to
  // another kind there needs its row changed here.
  const Case cases[] = {
      {0, ErrorKind::Unknown},           {ENOENT, ErrorKind::NotFound},
      {ENOTDIR, ErrorKind::NotFound},    {ESRCH, ErrorKind::NotFound},
      {EEXIST, ErrorKind::Exists},       {ENOTEMPTY, ErrorKind::Exists},
      {EINVAL, ErrorKind::InvalidArgument}, {ENAMETOOLONG, ErrorKind::InvalidArgument},
      {EFBIG, ErrorKind::TooLarge},      {EMSGSIZE, ErrorKind::TooLarge},
      {ETIMEDOUT, ErrorKind::Timeout},   {ECONNREFUSED, ErrorKind::Unavailable},
      {ECONNRESET, ErrorKind::Unavailable}, {EPIPE, ErrorKind::Unavailable},
      {EADDRINUSE, ErrorKind::Unavailable}, {EAGAIN, ErrorKind::Unavailable},
      {EIO, ErrorKind::Io},              {ENOSPC, ErrorKind::Io},
      {EACCES, ErrorKind::Io},           {EROFS, ErrorKind::Io},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KindFromErrno(c.err), c.kind) << c.err << " " << ErrorKindName(KindFromErrno(c.err));
    // The same mapping must hold through FromErrno, also for 0, where there is a text but the kind
    // stays Unknown.
    EXPECT_EQ(Error::FromErrno("x", c.err).kind(), c.kind) << c.err;
  }
}

// Crosses eight kinds with eight predicates: of the 64 answers only the eight where both are the
// same kind may be true. A predicate that compares with the wrong kind fails twice, once for its
// own kind and once for the other.
TEST(ErrorTest, PredicatesMatchExactlyOneKind) {
  using P = bool (Error::*)() const;
  // Unknown has no predicate and so no row; it is checked at the end. A new kind with a predicate
  // needs a row here to be covered.
  const std::pair<ErrorKind, P> preds[] = {
      {ErrorKind::NotFound, &Error::IsNotFound},       {ErrorKind::Exists, &Error::IsExists},
      {ErrorKind::InvalidArgument, &Error::IsInvalidArgument}, {ErrorKind::TooLarge, &Error::IsTooLarge},
      {ErrorKind::Timeout, &Error::IsTimeout},         {ErrorKind::Unavailable, &Error::IsUnavailable},
      {ErrorKind::Io, &Error::IsIo},                   {ErrorKind::Internal, &Error::IsInternal},
  };
  for (const auto& [kind, _] : preds) {
    Error e(kind, "x");
    for (const auto& [other, pred] : preds)
      EXPECT_EQ((e.*pred)(), other == kind) << ErrorKindName(kind) << " vs " << ErrorKindName(other);
  }
  // A message alone gives Unknown, to which every predicate in the table must say no.
  Error plain("x");
  for (const auto& [_, pred] : preds) EXPECT_FALSE((plain.*pred)());
}

TEST(ErrorTest, DetailIsFoundThroughWrapping) {
  struct Where {
    std::string name;
    int line;
  };
  // WithDetail can be called only on an rvalue, such as this temporary; a named Error would need
  // std::move.
  Error e = Error("bad").WithDetail(Where{"pages/x", 7});
  ASSERT_NE(e.detail<Where>(), nullptr);
  EXPECT_EQ(e.detail<Where>()->line, 7);
  // The pointer form of any_cast gives null for a type that does not match, where the other form
  // would throw.
  EXPECT_EQ(e.detail<int>(), nullptr);  // another type
  // Both wrappers have links but an empty detail, so the search must pass over them and go on to
  // the cause.
  Error outer = Error::Wrap("render", Error::Wrap("page", e));
  ASSERT_NE(outer.detail<Where>(), nullptr);
  EXPECT_EQ(outer.detail<Where>()->name, "pages/x");
  EXPECT_EQ(outer.text(), "render: page: bad");
  // An error with neither cause nor detail has no links at all, and the search must cope with that
  // null.
  EXPECT_EQ(Error("plain").detail<Where>(), nullptr);
}

}  // namespace
}  // namespace vorn
