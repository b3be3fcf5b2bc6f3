#include "pkg/netio/netio.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::netio {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Socket a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = Socket(fds[0]);
    b = Socket(fds[1]);
  }
};

TEST(ReadSomeBefore, ReadsDataEndOfStreamAndTimesOut) {
  Pair p;
  char buf[16];
  auto r = ReadSomeBefore(p.a.fd(), buf, sizeof buf, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "i/o timeout");
  EXPECT_EQ(r.error().sys_errno(), ETIMEDOUT);

  ASSERT_TRUE(WriteFull(p.b.fd(), "hi"));
  r = ReadSomeBefore(p.a.fd(), buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "hi");
  p.b.Close();
  r = ReadSomeBefore(p.a.fd(), buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

// A peer that sends a byte now and then, each well within any per-call
// limit, still cannot stretch the exchange past its deadline.
TEST(ReadSomeBefore, TricklingPeerHitsTheDeadline) {
  Pair p;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      if (!WriteFull(p.b.fd(), "x")) break;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 200ms;
  size_t total = 0;
  Result<size_t> r;
  char buf[1];
  while ((r = ReadSomeBefore(p.a.fd(), buf, 1, deadline)) && *r > 0) total += *r;
  stop = true;
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "i/o timeout");
  EXPECT_GT(total, 0u);
}

TEST(WriteFullBefore, TimesOutWhenThePeerDoesNotRead) {
  Pair p;
  std::string chunk(1 << 20, 'x');
  Status st;
  for (int i = 0; i < 64 && (st = WriteFullBefore(p.a.fd(), chunk,
                                                 std::chrono::steady_clock::now() + 50ms));
       i++) {
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "i/o timeout");
  p.b.Close();
  st = WriteFullBefore(p.a.fd(), "x", std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sys_errno(), EPIPE);
}

}  // namespace
}  // namespace vorn::netio
