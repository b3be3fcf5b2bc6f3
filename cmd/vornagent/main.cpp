// vornagent: the long-running agent. Builds its configuration from defaults,
// flags and environment, starts the enabled services through the server
// factory, prints what runs, tells a service manager that it is ready (and,
// when asked, that it is alive), and then waits for a signal: SIGINT or
// SIGTERM stops it cleanly (a second one ends it at once), also during the
// start; SIGHUP is ignored.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cmd/vornagent/check.h"
#include "pkg/common/datadir.h"
#include "pkg/common/flags.h"
#include "pkg/common/log.h"
#include "pkg/common/sdnotify.h"
#include "pkg/common/thread_name.h"
#include "pkg/servers/ui/app.h"
#include "pkg/servers/vornagent/config.h"
#include "pkg/servers/vornagent/environment.h"
#include "pkg/servers/vornagent/factory.h"
#include "pkg/version/version.h"

using namespace vorn;

namespace {

// How long a clean stop may take before the agent gives up on it.
constexpr auto kStopLimit = std::chrono::seconds(5);

// The signals the agent handles itself. They are blocked in every thread
// (the mask is set before any thread starts and is inherited), and taken
// only by sigwait on the main thread and by the stop watcher.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal";
}

void LogIgnoredHangup() { Logf("Received SIGHUP: there is nothing to reopen, ignored"); }

// Waits for SIGINT or SIGTERM, logging and ignoring SIGHUP meanwhile.
int WaitForStopSignal(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      LogIgnoredHangup();
      continue;
    }
    return sig;
  }
}

// While the services stop: a second SIGINT or SIGTERM ends the process at
// once, and so does a stop that outlasts kStopLimit.
void WatchStop(const sigset_t& set, const std::atomic<bool>& done) {
  NameThisThread("stop-watch");
  auto limit = std::chrono::steady_clock::now() + kStopLimit;
  while (!done.load()) {
    if (std::chrono::steady_clock::now() >= limit) {
      Logf("The agent did not stop within {} s: exiting without waiting", kStopLimit.count());
      ::_exit(1);
    }
    timespec tick{0, 50 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGHUP) LogIgnoredHangup();
    if (sig == SIGINT || sig == SIGTERM) {
      Logf("Received {} again: exiting at once", SignalName(sig));
      ::_exit(1);
    }
  }
}

// How long a start that was asked to stop may take to end its step in
// hand (a queue server that does not answer holds it up to 10 s) before
// what started is stopped under it.
constexpr auto kStartStopWait = std::chrono::milliseconds(500);

// Tells the service manager state; a failure is logged once (the watchdog
// would repeat it every few seconds).
void Notify(std::string_view state) {
  static std::atomic<bool> warned{false};
  if (auto st = sdnotify::Notify(state); !st && !warned.exchange(true))
    Logf("WARNING: {} (further failures to notify the service manager are not logged)", st.error());
}

// Takes the stop signals while the services start. A SIGINT or SIGTERM
// cancels the start; should its step in hand not end within
// kStartStopWait, what started is stopped here and the process ends.
class StartWatch {
 public:
  StartWatch(const sigset_t& set, vornagent::ServerFactory& factory)
      : set_(set), factory_(factory), thread_([this] { run(); }) {}
  // Once Start returned: the stop signal taken during it, or 0.
  int End() {
    {
      std::unique_lock lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    thread_.join();
    return signal_;
  }

 private:
  void run() {
    NameThisThread("start-watch");
    std::unique_lock lock(mu_);
    while (!ended_) {
      lock.unlock();
      timespec tick{0, 50 * 1000 * 1000};
      int sig = sigtimedwait(&set_, nullptr, &tick);
      lock.lock();
      if (sig == SIGHUP) LogIgnoredHangup();
      if (sig != SIGINT && sig != SIGTERM) continue;
      signal_ = sig;
      Logf("Received {} during the start: stopping the agent...", SignalName(sig));
      Notify("STOPPING=1");
      factory_.Cancel();
      if (cv_.wait_for(lock, kStartStopWait, [&] { return ended_; })) return;
      Logf("The start did not end within {} ms: stopping what started", kStartStopWait.count());
      factory_.Stop();
      Logf("Agent stopped");
      ::_exit(0);
    }
  }

  const sigset_t& set_;
  vornagent::ServerFactory& factory_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  int signal_ = 0;
  std::thread thread_;
};

// Sends "WATCHDOG=1" every interval until it goes.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::microseconds interval) {
    if (interval.count() > 0) thread_ = std::thread([this, interval] { run(interval); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(std::chrono::microseconds interval) {
    NameThisThread("watchdog");
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, interval, [&] { return done_; })) Notify("WATCHDOG=1");
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Stops every service, the last started first, under WatchStop.
void StopAgent(std::unique_ptr<vornagent::ServerFactory>& factory, const sigset_t& handled) {
  std::atomic<bool> done{false};
  std::thread watcher(WatchStop, std::cref(handled), std::cref(done));
  factory.reset();
  done = true;
  watcher.join();
  Logf("Agent stopped");
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up mid-reply must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t handled = HandledSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &handled, nullptr); rc != 0)
    Fatalf("Failed to block signals: {}", strerror(rc));

  FlagSet flags("vornagent");
  vornagent::SettingFlags settingFlags(flags);
  bool* version = flags.Bool("version", false, "Print the version and exit");
  bool* check = flags.Bool("check", false,
                           "Check the services of the agent these flags and environment describe, "
                           "one line each; exit status 0 only when all answer");
  flags.ParseOrExit(argc, argv);
  if (*version) {
    WriteAll(STDOUT_FILENO, version::Line("vornagent") + "\n");
    return 0;
  }

  // The record defaults, then every flag (given or defaulted), then the
  // environment, which wins over the flags.
  // A value that does not parse or is out of range stops the agent here,
  // naming the flag or variable (status 2, as for a flag that does not
  // parse).
  vornagent::Config config = vornagent::DefaultConfig();
  const Status applied[] = {settingFlags.Apply(config), vornagent::ApplyEnvironment(config),
                            vornagent::ApplyWebDAVEnvironment(config.WebDAV.Config)};
  // The log's form before its first line.
  LogFormat format = LogFormat::kText;
  const bool known_format = ParseLogFormat(config.LogFormat, &format);
  SetLogFormat(format);
  for (const Status& st : applied) {
    if (st) continue;
    Logf("ERROR: {}", st.error());
    return 2;
  }
  if (!known_format) {
    Logf("ERROR: invalid value \"{}\" for -log-format (LOG_FORMAT): use text or json", config.LogFormat);
    return 2;
  }
  datadir::SetExplicit(config.DataDir);
  if (*check) {
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);  // Ctrl-C ends a check at once
    return vornagent::RunCheck(config);
  }

  Logf("Starting {}", version::Line("vornagent"));
  auto factory = vornagent::New(config);
  std::printf("Starting VornAgent servers...\n");
  std::fflush(stdout);
  auto started = [&] {
    StartWatch watch(handled, *factory);
    auto st = factory->Start();
    return std::make_pair(std::move(st), watch.End());
  }();
  if (started.second != 0) {
    // Asked to stop while starting: stopped as at any other time.
    StopAgent(factory, handled);
    return 0;
  }
  if (auto& st = started.first; !st) {
    // The console's start checks end the agent with their own line and
    // status; any other failure is fatal. What did start is stopped first,
    // so that no socket file stays behind.
    if (const auto* check = st.error().detail<ui::StartCheckFailure>()) {
      Logf("ERROR: {}", check->line);
      factory->Stop();
      return ui::kStartCheckExitStatus;
    }
    factory->Stop();
    Fatalf("Failed to start servers: {}", st.error());
  }

  // Logged only now: a stop signal before this line counts as one during
  // the start.
  Logf("All servers started successfully");
  std::printf("All servers started successfully:\n");
  if (config.EnableRedis)
    std::printf("- Redis server running on port %lld\n",
                static_cast<long long>(config.Redis.TCPPort));
  if (config.EnableWebDAV)
    std::printf("- WebDAV server running on port %lld\n",
                static_cast<long long>(config.WebDAV.Config.TCPPort));
  if (config.EnableUI) std::printf("- UI server running on port %s\n", config.UI.Port.c_str());
  if (config.EnableJobs) std::printf("- Job Manager running\n");
  std::fflush(stdout);
  // Every listener is bound by now: a service manager may send clients.
  Notify("READY=1\nSTATUS=All servers started");
  Watchdog watchdog(sdnotify::WatchdogInterval());

  int sig = WaitForStopSignal(handled);
  Logf("Received {}: stopping the agent...", SignalName(sig));
  Notify("STOPPING=1");
  StopAgent(factory, handled);
  return 0;
}
