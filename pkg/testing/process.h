// Test support: runs a program of the suite (or a peer such as redis-server)
// as a child process on free ports, captures its output, and ends it when
// the test is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vorn::testing {

// The build tree's binary of a program: BinaryPath("vornagent").
std::string BinaryPath(const std::string& program);
// The repository root (tests run from there).
std::string SourceDir();

// A TCP port that nothing listens on right now.
int FreePort();
// A fresh empty directory under the build tree; removed when the test
// binary exits with every test passed (kept on a failure, or always with
// VORN_KEEP_TESTTMP set).
std::string TempDir(const std::string& tag);

class Process {
 public:
  // Starts argv[0] with the given arguments; env entries are added to (or
  // replace, or with an empty value remove) the test's own environment.
  // Standard output and error go to files read by stdout_text()/stderr_text().
  // Run from the repository root (no workdir, or SourceDir()) and without
  // REDIS_DIR in env, REDIS_DIR names a fresh directory, so that agents
  // never share the checkout's data/redis.
  Process(std::vector<std::string> argv,
          std::map<std::string, std::string> env = {},
          std::string workdir = "");
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; returns the exit status, or -1 after the timeout,
  // or 128+signal when killed by a signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill(int sig = 9);

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Polls stderr until it contains text; false after the timeout, or once
  // the process has ended without writing it.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string out_path_, err_path_;
};

// Waits until something accepts on 127.0.0.1:port (or a Unix socket path).
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
bool WaitForUnixSocket(const std::string& path,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs a command line through /bin/sh and returns its standard output;
// exit_status receives the exit status.
std::string RunShell(const std::string& command, int* exit_status = nullptr);

}  // namespace vorn::testing
