// Test support: fills the process's descriptor table for as long as the
// object lives, so that the next open, socket or accept fails with EMFILE;
// frees it and restores the limit when it goes (or at Release()). Make any
// descriptor the test needs meanwhile before.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace vorn::testing {

class ExhaustedDescriptors {
 public:
  ExhaustedDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int top = ::dup(0);
    EXPECT_GE(top, 0);
    if (top < 0) return;
    fillers_.push_back(top);
    // The soft limit just above the highest descriptor in use, then every
    // free number below it taken.
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(top + 1);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
  }
  ExhaustedDescriptors(const ExhaustedDescriptors&) = delete;
  ExhaustedDescriptors& operator=(const ExhaustedDescriptors&) = delete;
  ~ExhaustedDescriptors() { Release(); }

  void Release() {
    for (int fd : fillers_) ::close(fd);
    if (!fillers_.empty()) { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
    fillers_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

}  // namespace vorn::testing
