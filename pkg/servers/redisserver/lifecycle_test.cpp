// The server's lifecycle: Stop() with clients in every state, the socket
// file, and no thread outliving the Server.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/servers/redisserver/server.h"
#include "pkg/testing/descriptors.h"

namespace vorn::redisserver {
namespace {

int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  return n;
}

std::string TempSocketPath(const std::string& tag) {
  return (std::filesystem::temp_directory_path() /
          ("vorn-redis-" + tag + "-" + std::to_string(::getpid()) + ".sock"))
      .string();
}

int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void SendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads until the server closes the connection (true) or 5 s pass (false).
bool SeesClose(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

TEST(Lifecycle, StopClosesClientsInEveryStateAndJoins) {
  int threads_before = ThreadCount();
  std::string path = TempSocketPath("stop");
  std::filesystem::remove(path);
  auto server = NewServer({.TCPPort = 0, .UnixSocketPath = path});
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_GT(ThreadCount(), threads_before);

  int idle = DialUnix(path);
  int answered = DialUnix(path);
  SendAll(answered, "PING\r\n");
  EXPECT_EQ(ReadN(answered, 7), "+PONG\r\n");
  int half = DialUnix(path);  // in the middle of a large bulk
  SendAll(half, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1000000\r\nabc");
  // Replies it does not read: the server holds them pending.
  int slow = DialUnix(path);
  SendAll(slow, "*3\r\n$3\r\nSET\r\n$1\r\nv\r\n$100000\r\n" + std::string(100000, 'x') + "\r\n");
  std::string gets;
  for (int i = 0; i < 200; i++) gets += "GET v\r\n";
  SendAll(slow, gets);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  server->Stop();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file is removed";
  for (int fd : {idle, answered, half}) {
    EXPECT_TRUE(SeesClose(fd));
    ::close(fd);
  }
  EXPECT_TRUE(SeesClose(slow));
  ::close(slow);
  server->Stop();  // again: nothing left to do
  server.reset();
  EXPECT_EQ(ThreadCount(), threads_before);
}

// With no listener bound at all, the server's loops and sweeper still
// belong to it and end with it (they used to run on, detached, over freed
// memory).
TEST(Lifecycle, NothingOutlivesAServerWithoutListeners) {
  int threads_before = ThreadCount();
  for (int i = 0; i < 3; i++) {
    auto server = NewServer({.TCPPort = 0, .UnixSocketPath = "/nonexistent-dir/redis.sock"});
    server->set("k", "v", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.reset();
    EXPECT_EQ(ThreadCount(), threads_before);
  }
}

// Stop() removes only the file its own listener created: a file another
// server bound at the same path since stays.
TEST(Lifecycle, StopLeavesASocketFileThatIsNotItsOwn) {
  std::string path = TempSocketPath("other");
  std::filesystem::remove(path);
  auto first = NewServer({.TCPPort = 0, .UnixSocketPath = path});
  ASSERT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
  auto second = NewServer({.TCPPort = 0, .UnixSocketPath = path});
  ASSERT_TRUE(std::filesystem::exists(path));
  first->Stop();
  EXPECT_TRUE(std::filesystem::exists(path));
  int fd = DialUnix(path);
  SendAll(fd, "PING\r\n");
  EXPECT_EQ(ReadN(fd, 7), "+PONG\r\n");
  ::close(fd);
  second->Stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vorn::redisserver

namespace vorn::redisserver {
namespace {

// Out of descriptors, the listener waits (netio's back-off) instead of
// ending: a client that connected meanwhile is served once descriptors are
// free, and so is the next.
TEST(Lifecycle, OutOfDescriptorsIsWaitedOut) {
  std::string path = TempSocketPath("emfile");
  std::filesystem::remove(path);
  auto server = NewServer({.TCPPort = 0, .UnixSocketPath = path});
  ASSERT_TRUE(std::filesystem::exists(path));

  // A socket made before the table fills, connected after: the server
  // meets EMFILE when it accepts it.
  int early = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(early, 0);
  timeval tv{5, 0};
  ::setsockopt(early, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  testing::ExhaustedDescriptors full;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  int connected = ::connect(early, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accept fails meanwhile
  full.Release();
  ASSERT_EQ(connected, 0);

  SendAll(early, "PING\r\n");
  EXPECT_EQ(ReadN(early, 7), "+PONG\r\n");
  int next = DialUnix(path);
  SendAll(next, "PING\r\n");
  EXPECT_EQ(ReadN(next, 7), "+PONG\r\n");
  ::close(early);
  ::close(next);
  server->Stop();
}

}  // namespace
}  // namespace vorn::redisserver
