// AcceptReady on a real listener: what it hands over, where it stops, and
// the back-off after a shortage of descriptors.
#include "pkg/netio/accept.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "pkg/testing/descriptors.h"

namespace vorn::netio {
namespace {

using namespace std::chrono_literals;

// Port 0 makes the kernel pick a free port, so parallel runs do not collide; the tests learn the
// real one through LocalAddress.
Socket NonBlockingListener() {
  auto l = Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().text();
  // Without O_NONBLOCK the accept on an empty queue would block, and AcceptReady would never come
  // back to report kIdle.
  int flags = ::fcntl(l->fd(), F_GETFL);
  ::fcntl(l->fd(), F_SETFL, flags | O_NONBLOCK);
  return std::move(*l);
}

TEST(AcceptReady, TakesWhatWaitsThenIsIdle) {
  Socket l = NonBlockingListener();
  std::vector<Socket> admitted;
  std::vector<std::string> remotes;
  auto admit = [&](Socket s, std::string remote) {
    admitted.push_back(std::move(s));
    remotes.push_back(std::move(remote));
  };
  auto none = AcceptReady(l, admit);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, AcceptStop::kIdle);
  EXPECT_TRUE(admitted.empty());

  std::vector<Socket> clients;
  // Each Dial succeeds before anything accepts, because the kernel completes the handshake and
  // queues the connection by itself. All five are waiting when the next call starts.
  for (int i = 0; i < 5; i++) {
    auto c = Dial("tcp", LocalAddress(l), 1s);
    ASSERT_TRUE(c) << c.error().text();
    clients.push_back(std::move(*c));
  }
  // At most max at a time; the rest on the next call.
  auto some = AcceptReady(l, admit, 3);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, AcceptStop::kIdle);
  EXPECT_EQ(admitted.size(), 3u);
  auto rest = AcceptReady(l, admit);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, AcceptStop::kIdle);
  ASSERT_EQ(admitted.size(), 5u);
  for (size_t i = 0; i < admitted.size(); i++) {
    EXPECT_TRUE(admitted[i].valid());
    // rfind with position 0 tests for a prefix; the client's port after it differs from run to
    // run.
    EXPECT_EQ(remotes[i].rfind("127.0.0.1:", 0), 0u) << remotes[i];
  }
}

TEST(AcceptReady, OutOfDescriptorsIsAShortageNotAFailure) {
  Socket l = NonBlockingListener();
  // The client connects before descriptors run out, since Dial needs one for its own socket.
  auto c = Dial("tcp", LocalAddress(l), 1s);
  ASSERT_TRUE(c) << c.error().text();

  testing::ExhaustedDescriptors full;
  int admitted = 0;
  auto admit = [&](Socket, std::string) { admitted++; };
  // The placeholder text shows whether AcceptReady really stored an error here.
  Error shortage("none");
  auto short_of = AcceptReady(l, admit, 1024, &shortage);

  // Descriptors are given back before the first assertion, so the checks and the second
  // AcceptReady run with some free.
  full.Release();

  ASSERT_TRUE(short_of) << short_of.error().text();
  EXPECT_EQ(*short_of, AcceptStop::kShort);
  EXPECT_EQ(shortage.sys_errno(), EMFILE);
  EXPECT_EQ(shortage.text(), "accept: Too many open files");
  EXPECT_EQ(admitted, 0);
  // The connection still waits and is taken once descriptors are free.
  auto later = AcceptReady(l, admit);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, AcceptStop::kIdle);
  EXPECT_EQ(admitted, 1);
}

TEST(AcceptReady, ABrokenListenerFails) {
  Socket closed;  // -1: accept(2) fails with EBADF
  auto r = AcceptReady(closed, [](Socket, std::string) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), EBADF);
}

TEST(AcceptBackoff, DoublesUpToASecondAndResets) {
  AcceptBackoff b;
  std::vector<long> got;
  for (int i = 0; i < 10; i++) got.push_back(static_cast<long>(b.Next().count()));
  // Next returns the current wait and then doubles it: after 640 the doubled 1280 is cut to 1000,
  // where it stays.
  EXPECT_EQ(got, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Reset();
  EXPECT_EQ(b.Next(), 5ms);
}

}  // namespace
}  // namespace vorn::netio
