// Test support: Redis servers as child processes on free ports: the agent
// serving Redis only, and Debian's redis-server with nothing persisted.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/testing/process.h"

namespace vorn::testing {

// vornagent with only its Redis server on, at a free port; extra flags and
// environment as given (for example {"-redis-protected=false"} or
// REDIS_PASSWORD). Unless given -redis-socket, the agent's Unix socket is
// redis.sock in a directory of its own (an agent whose socket path a live
// server holds does not start).
class AgentRedisProcess {
 public:
  explicit AgentRedisProcess(std::vector<std::string> flags = {},
                             std::map<std::string, std::string> env = {})
      : port_(FreePort()), flags_(std::move(flags)), env_(std::move(env)) {
    if (std::find(flags_.begin(), flags_.end(), "-redis-socket") == flags_.end())
      flags_.insert(flags_.end(), {"-redis-socket", TempDir("agent-redis") + "/redis.sock"});
    Start();
  }
  AgentRedisProcess(const AgentRedisProcess&) = delete;
  AgentRedisProcess& operator=(const AgentRedisProcess&) = delete;

  int port() const { return port_; }
  std::string address() const { return "localhost:" + std::to_string(port_); }
  bool ready() const { return ready_; }
  Process& proc() { return *proc_; }

  void Kill() {
    proc_.reset();  // SIGKILL and reap
    ready_ = false;
  }
  // Starts (again) on the same port.
  void Start() {
    std::vector<std::string> argv = {BinaryPath("vornagent"), "-webdav=false", "-ui=false",
                                     "-jobs=false", "-redisport", std::to_string(port_)};
    argv.insert(argv.end(), flags_.begin(), flags_.end());
    proc_ = std::make_unique<Process>(std::move(argv), env_);
    ready_ = WaitForPort(port_);
  }

 private:
  int port_;
  std::vector<std::string> flags_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

// redis-server on 127.0.0.1 (every interface with loopback_only false, its
// own default) at a free port, in a fresh directory; extra arguments such
// as {"--requirepass", "pw"} or {"--unixsocket", path}.
class RedisServerProcess {
 public:
  explicit RedisServerProcess(std::vector<std::string> extra = {}, bool loopback_only = true)
      : port_(FreePort()), dir_(TempDir("redis-server")) {
    std::vector<std::string> argv = {"/usr/bin/redis-server", "--port", std::to_string(port_),
                                     "--save", "", "--appendonly", "no", "--dir", dir_};
    if (loopback_only) argv.insert(argv.end(), {"--bind", "127.0.0.1"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(std::move(argv));
    ready_ = WaitForPort(port_);
  }
  RedisServerProcess(const RedisServerProcess&) = delete;
  RedisServerProcess& operator=(const RedisServerProcess&) = delete;

  int port() const { return port_; }
  int pid() const { return proc_->pid(); }
  std::string address() const { return "localhost:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  bool ready() const { return ready_; }
  // What it printed so far (its log goes to standard output).
  std::string log() const { return proc_->stdout_text() + proc_->stderr_text(); }

 private:
  int port_;
  std::string dir_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

}  // namespace vorn::testing
