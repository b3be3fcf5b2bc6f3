// vornagent: the long-running agent. Builds its configuration from defaults,
// flags and environment, starts the enabled services through the server
// factory, prints what runs, and then waits for a signal: SIGINT or SIGTERM
// stops it cleanly (a second one ends it at once), SIGHUP is ignored.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/vornagent/check.h"
#include "pkg/common/datadir.h"
#include "pkg/common/flags.h"
#include "pkg/common/log.h"
#include "pkg/servers/ui/app.h"
#include "pkg/servers/vornagent/config.h"
#include "pkg/servers/vornagent/environment.h"
#include "pkg/servers/vornagent/factory.h"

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

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up mid-reply must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t handled = HandledSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &handled, nullptr); rc != 0)
    Fatalf("Failed to block signals: {}", strerror(rc));

  FlagSet flags("vornagent");
  vornagent::SettingFlags settingFlags(flags);
  bool* check = flags.Bool("check", false,
                           "Check the services of the agent these flags and environment describe, "
                           "one line each; exit status 0 only when all answer");
  flags.ParseOrExit(argc, argv);

  // The record defaults, then every flag (given or defaulted), then the
  // environment, which wins over the flags.
  vornagent::Config config = vornagent::DefaultConfig();
  settingFlags.Apply(config);
  vornagent::ApplyEnvironment(config);
  vornagent::ApplyWebDAVEnvironment(config.WebDAV.Config);
  datadir::SetExplicit(config.DataDir);
  if (*check) {
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);  // Ctrl-C ends a check at once
    return vornagent::RunCheck(config);
  }

  auto factory = vornagent::New(config);
  std::printf("Starting VornAgent servers...\n");
  std::fflush(stdout);
  if (auto st = factory->Start(); !st) {
    // The console's start checks end the agent with their own line and
    // status; any other failure is fatal. What did start is stopped first,
    // so that no socket file stays behind.
    if (const auto* check = st.error().detail<ui::StartCheckFailure>()) {
      WriteAll(2, check->line + "\n");
      factory->Stop();
      return ui::kStartCheckExitStatus;
    }
    factory->Stop();
    Fatalf("Failed to start servers: {}", st.error());
  }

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

  int sig = WaitForStopSignal(handled);
  Logf("Received {}: stopping the agent...", SignalName(sig));
  std::atomic<bool> done{false};
  std::thread watcher(WatchStop, std::cref(handled), std::cref(done));
  factory.reset();  // stops every service, the last started first
  done = true;
  watcher.join();
  Logf("Agent stopped");
  return 0;
}
