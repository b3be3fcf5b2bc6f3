#include "pkg/netio/netio.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// A socket file already at the path: what Listen("unix") does with it.
TEST(ListenUnix, LeftoverSocketFileIsReplacedLiveOneAndOtherFilesAreNot) {
  char tmpl[] = "/tmp/vorn-netio-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string path = dir + "/s.sock";

  // A leftover: bound once, its listener closed, the file left behind.
  {
    auto first = Listen("unix", path);
    ASSERT_TRUE(first) << first.error().text();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  auto second = Listen("unix", path);
  ASSERT_TRUE(second) << second.error().text();
  auto client = Dial("unix", path, 1s);
  EXPECT_TRUE(client) << "the new listener serves the path";
  std::string remote;
  EXPECT_TRUE(Accept(*second, &remote));

  // A live listener keeps its path: the usual error, and it still answers.
  auto third = Listen("unix", path);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "listen unix " + path + ": bind: Address already in use");
  EXPECT_TRUE(Dial("unix", path, 1s)) << "the live listener was not disturbed";

  // A file that is not a socket is never removed.
  std::string plain = dir + "/plain";
  { int fd = ::open(plain.c_str(), O_CREAT | O_WRONLY, 0600); ASSERT_GE(fd, 0); ::close(fd); }
  auto fourth = Listen("unix", plain);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().sys_errno(), EADDRINUSE);
  EXPECT_EQ(::lstat(plain.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  second->Close();
  ::unlink(path.c_str());
  ::unlink(plain.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace vorn::netio
