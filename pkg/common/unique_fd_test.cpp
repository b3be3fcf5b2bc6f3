// UniqueFd closes exactly the descriptor it owns, once.
#include "pkg/common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace vorn {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenDevNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, OwnsAndClosesOnce) {
  int a = OpenDevNull();
  {
    UniqueFd f(a);
    EXPECT_TRUE(f.valid());
    EXPECT_EQ(f.get(), a);
    UniqueFd g(std::move(f));  // hand over: f no longer closes it
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(f.get(), -1);
    EXPECT_EQ(g.get(), a);
    EXPECT_TRUE(IsOpen(a));
  }
  EXPECT_FALSE(IsOpen(a));

  int b = OpenDevNull(), c = OpenDevNull();
  UniqueFd x(b), y(c);
  x = std::move(y);  // b closed, c now in x
  EXPECT_FALSE(IsOpen(b));
  EXPECT_TRUE(IsOpen(c));
  EXPECT_EQ(x.get(), c);
  EXPECT_FALSE(y.valid());
  x = std::move(x);  // self-move keeps it
  EXPECT_TRUE(IsOpen(c));

  int d = OpenDevNull();
  x.reset(d);
  EXPECT_FALSE(IsOpen(c));
  EXPECT_TRUE(IsOpen(d));
  x.reset(d);  // the same descriptor again is kept, not closed
  EXPECT_TRUE(IsOpen(d));
  int released = x.Release();
  EXPECT_EQ(released, d);
  EXPECT_FALSE(x.valid());
  x.reset();
  EXPECT_TRUE(IsOpen(d));
  ::close(d);
}

TEST(UniqueFd, CloseReportsTheFailure) {
  UniqueFd none;
  EXPECT_TRUE(none.Close("nothing").has_value());

  int fd = OpenDevNull();
  UniqueFd f(fd);
  ASSERT_TRUE(f.Close("/dev/null").has_value());
  EXPECT_FALSE(f.valid());
  EXPECT_FALSE(IsOpen(fd));

  // A descriptor that is not open fails close(2) with EBADF, named.
  int dead = OpenDevNull();
  ::close(dead);
  UniqueFd bad(dead);
  auto st = bad.Close("data/0.db");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "close data/0.db: Bad file descriptor");
  EXPECT_FALSE(bad.valid());
}

}  // namespace
}  // namespace vorn
