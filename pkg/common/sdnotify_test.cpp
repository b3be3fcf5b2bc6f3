/*
 * Runs Notify against real sockets bound in the same process, then checks WatchdogInterval under
 * different environments. Bind has to come before Notify, and the datagram waits in the socket's
 * queue until Receive takes it, so no second thread is needed. The later tests change the
 * process's environment, setting or clearing the variables they depend on first.
 */
#include "pkg/common/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pkg/common/unique_fd.h"

namespace vorn::sdnotify {
namespace {

// A datagram socket bound at name ("@..." in the abstract namespace).
UniqueFd Bind(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), name.size());
  // Built as Notify builds it: in the abstract namespace the length is part of the name, so one
  // byte more would name a different socket.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') a.sun_path[0] = '\0';
  else len += 1;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  return fd;
}

std::string Receive(int fd) {
  char buf[512];
  // After two seconds without a datagram recv fails and the result is "", so a lost message fails
  // the test instead of hanging it.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

TEST(Notify, PathAndAbstractSockets) {
  std::string dir = ::testing::TempDir();
  // The process id keeps test runs at the same time from taking each other's names.
  const std::string names[] = {dir + "/notify-" + std::to_string(::getpid()),
                               "@vorn-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ::unlink(name.c_str());
    UniqueFd fd = Bind(name);
    ASSERT_TRUE(Notify("READY=1", name.c_str()));
    EXPECT_EQ(Receive(fd.get()), "READY=1");
    ASSERT_TRUE(Notify("STOPPING=1\nSTATUS=bye", name.c_str()));
    EXPECT_EQ(Receive(fd.get()), "STOPPING=1\nSTATUS=bye");
    if (name[0] == '/') ::unlink(name.c_str());
  }
}

TEST(Notify, NoSocketSendsNothingAndBadOnesFail) {
  EXPECT_TRUE(Notify("READY=1", ""));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(Notify("READY=1"));
  // This one is refused by its form; the next has a valid form and fails on sending.
  EXPECT_FALSE(Notify("READY=1", "relative/path"));
  EXPECT_FALSE(Notify("READY=1", "/nonexistent-dir/notify"));
}

TEST(Notify, WatchdogIntervalIsHalfOfWhatTheManagerAsks) {
  ::unsetenv("WATCHDOG_PID");
  ::setenv("WATCHDOG_USEC", "3000000", 1);
  EXPECT_EQ(WatchdogInterval(), std::chrono::microseconds(1500000));
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(WatchdogInterval(), std::chrono::microseconds(1500000));
  ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
  EXPECT_EQ(WatchdogInterval(), std::chrono::microseconds(0)) << "another process's watchdog";
  ::unsetenv("WATCHDOG_PID");
  for (const char* bad : {"0", "-5", "abc", ""}) {
    ::setenv("WATCHDOG_USEC", bad, 1);
    EXPECT_EQ(WatchdogInterval(), std::chrono::microseconds(0)) << bad;
  }
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(WatchdogInterval(), std::chrono::microseconds(0));
}

}  // namespace
}  // namespace vorn::sdnotify
