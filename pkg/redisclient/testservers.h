// Test-only: Redis servers to talk to, each a real process on a free port:
// the agent's own Redis-compatible server and Debian's redis-server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vorn::redisclient::testing {

using vorn::testing::BinaryPath;
using vorn::testing::FreePort;
using vorn::testing::Process;
using vorn::testing::TempDir;
using vorn::testing::WaitForPort;

// vornagent with only its Redis server on, on a port of its own.
class AgentServer {
 public:
  explicit AgentServer(int port = 0) : port_(port ? port : FreePort()) { Start(); }
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "localhost:" + std::to_string(port_); }
  bool ready() const { return ready_; }

  void Kill() {
    proc_.reset();  // SIGKILL and reap
    ready_ = false;
  }
  // Starts again on the same port.
  void Start() {
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        BinaryPath("vornagent"), "-webdav=false", "-ui=false", "-jobs=false", "-redisport",
        std::to_string(port_)});
    ready_ = WaitForPort(port_);
  }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

// Debian's redis-server, nothing persisted; extra arguments such as
// {"--requirepass", "pw"} or {"--unixsocket", path}.
class DebianRedisServer {
 public:
  explicit DebianRedisServer(std::vector<std::string> extra = {})
      : port_(FreePort()), dir_(TempDir("redis-server")) {
    std::vector<std::string> argv = {"/usr/bin/redis-server", "--port", std::to_string(port_),
                                     "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                     "--dir", dir_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(std::move(argv));
    ready_ = WaitForPort(port_);
  }
  DebianRedisServer(const DebianRedisServer&) = delete;
  DebianRedisServer& operator=(const DebianRedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "localhost:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  bool ready() const { return ready_; }
  std::string log() const { return proc_->stdout_text() + proc_->stderr_text(); }

 private:
  int port_;
  std::string dir_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

}  // namespace vorn::redisclient::testing
