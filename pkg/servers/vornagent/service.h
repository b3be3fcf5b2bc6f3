// The lifecycle every service of the agent has: started once, stopped once,
// waited for. The factory keeps the services it started and stops them in
// the reverse order of their start.
#pragma once

#include <chrono>
#include <string_view>
#include <thread>

#include "pkg/common/error.h"
#include "pkg/common/thread_name.h"

namespace vorn::vornagent {

// How long requests in progress may go on once the agent stops; well
// within the 5 s the agent has to end in.
inline constexpr std::chrono::milliseconds kStopGrace{3000};

class Service {
 public:
  virtual ~Service() = default;

  // "Redis server", "WebDAV server", ...: for log lines.
  virtual std::string_view Name() const = 0;
  // Brings the service up; returns once it serves or with the reason it
  // cannot. Called once.
  virtual Status Start() = 0;
  // The first part of a stop, done for every service before any is
  // stopped: takes no new work (listeners closed, no new jobs) and returns
  // at once; work in hand goes on. Called at most once, after a successful
  // Start.
  virtual void StopAccepting() {}
  // Asks the service to end: listeners closed first, work in hand finished
  // (or left where a later start picks it up). Called once, after a
  // successful Start; may return before the service has ended.
  virtual void Stop() = 0;
  // Returns once every thread the service started has been joined and what
  // it held (sockets, files, socket files) is released.
  virtual void Wait() = 0;
};

// A service around an HTTP server that serves on a thread of its own
// (serving_, started by the subclass's Start) and stops as HTTP servers do:
// StopAccepting closes the listener and the waiting connections at once and
// gives requests in progress the grace, on a thread of its own so that the
// other services stop meanwhile; Stop without it ends everything at once.
// Wait must have returned before it goes.
class HTTPServerService : public Service {
 public:
  void StopAccepting() override {
    draining_ = std::thread([this] {
      NameThisThread("http-drain");
      Shutdown(kStopGrace);
    });
  }
  void Stop() override {
    if (!draining_.joinable()) StopNow();
  }
  void Wait() override {
    if (draining_.joinable()) draining_.join();
    if (serving_.joinable()) serving_.join();
  }

 protected:
  // The server's graceful shutdown and its immediate stop.
  virtual void Shutdown(std::chrono::milliseconds grace) = 0;
  virtual void StopNow() = 0;

  std::thread serving_;

 private:
  std::thread draining_;
};

}  // namespace vorn::vornagent
