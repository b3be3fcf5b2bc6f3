// The agent's start: every listener it is told to serve is bound before it
// says it started, or it ends with status 1 and the cause, having stopped
// what did start; vornagent -check then tells that the service is not up.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/common/unique_fd.h"
#include "pkg/netio/netio.h"
#include "pkg/testing/process.h"
#include "pkg/testing/redis_server.h"
#include "pkg/testing/regex.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// Every service on free ports, with a socket and a directory of its own.
struct Ports {
  Ports() : dir(TempDir("agent-start")), redis(FreePort()), dav(FreePort()), ui(FreePort()) {}
  std::vector<std::string> Flags(const std::string& program) const {
    return {program, "-redisport", std::to_string(redis), "-webdavport", std::to_string(dav),
            "-uiport", std::to_string(ui), "-redis-socket", socket(), "-datadir", SourceDir()};
  }
  std::string socket() const { return dir + "/redis.sock"; }
  std::string dir;
  int redis, dav, ui;
};

// What holds a port or path while the agent starts.
struct Holder {
  std::unique_ptr<netio::Socket> listener;       // a program that listens and never answers
  std::unique_ptr<RedisServerProcess> redis;     // another Redis server
};

struct Case {
  std::string name;
  // Takes the port or path of the service; false if it could not.
  std::function<bool(Ports&, Holder&, std::vector<std::string>& extra)> hold;
  std::string cause;       // regex: the line the agent ends with
  std::string check_down;  // regex: the -check line that must say down
};

bool HoldTCP(int port, Holder& h) {
  auto l = netio::Listen("tcp", "0.0.0.0:" + std::to_string(port));
  if (!l) return false;
  h.listener = std::make_unique<netio::Socket>(std::move(*l));
  return true;
}

TEST(AgentStart, WhatCannotBindFailsTheStartWithItsCause) {
  const Case cases[] = {
      {"WebDAV port held",
       [](Ports& p, Holder& h, auto&) { return HoldTCP(p.dav, h); },
       "failed to start WebDAV server: listen tcp [^ ]*:@DAV@: bind: Address already in use",
       "WebDAV server +http://127\\.0\\.0\\.1:@DAV@ +down: "},
      {"console port held",
       [](Ports& p, Holder& h, auto&) { return HoldTCP(p.ui, h); },
       "failed to start UI server: listen tcp 127.0.0.1:@UI@: bind: Address already in use",
       "UI server +http://127\\.0\\.0\\.1:@UI@/healthz +down: "},
      {"Redis port held by another redis-server",
       [](Ports& p, Holder& h, auto&) {
         h.redis = std::make_unique<RedisServerProcess>(std::vector<std::string>{}, false);
         p.redis = h.redis->port();
         return h.redis->ready();
       },
       "failed to start Redis server: listen tcp :@REDIS@: bind: Address already in use",
       "Redis server +127\\.0\\.0\\.1:@REDIS@ +down: another server answers here \\(unixsocket is "},
      {"Redis port held by a redis-server on loopback",
       [](Ports& p, Holder& h, auto&) {
         h.redis = std::make_unique<RedisServerProcess>();
         p.redis = h.redis->port();
         return h.redis->ready();
       },
       "failed to start Redis server: listen tcp :@REDIS@: bind: Address already in use",
       "Redis server +127\\.0\\.0\\.1:@REDIS@ +down: another server answers here"},
      {"Redis socket held by a live redis-server",
       [](Ports& p, Holder& h, auto&) {
         h.redis = std::make_unique<RedisServerProcess>(
             std::vector<std::string>{"--unixsocket", p.socket()});
         return h.redis->ready() && WaitForUnixSocket(p.socket());
       },
       "failed to start Redis server: listen unix @SOCKET@: bind: Address already in use",
       "Redis server +unix:@SOCKET@ +down: another server answers here \\(port is "},
      {"job queue server unreachable",
       [](Ports&, Holder&, std::vector<std::string>& extra) {
         extra = {"-jobs-redis", "redis://127.0.0.1:" + std::to_string(FreePort())};
         return true;
       },
       "failed to start job manager: failed to create job manager: failed to create Redis job "
       "manager: failed to connect to Redis: .*refused",
       "Job manager +queues at redis://127\\.0\\.0\\.1:[0-9]+ +down: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ports p;
    Holder h;
    std::vector<std::string> extra;
    ASSERT_TRUE(c.hold(p, h, extra));
    auto subst = [&](std::string re) {
      re = RegexReplace(re, "@DAV@", std::to_string(p.dav));
      re = RegexReplace(re, "@UI@", std::to_string(p.ui));
      re = RegexReplace(re, "@REDIS@", std::to_string(p.redis));
      return RegexReplace(re, "@SOCKET@", p.socket());
    };
    // A job the foreign server holds must stay where it is.
    std::string cli = h.redis ? "redis-cli -p " + std::to_string(h.redis->port()) + " " : "";
    if (h.redis) {
      RunShell(cli + "set vornjobs:email:7 '{\"jobid\":7,\"topic\":\"email\"}'");
      RunShell(cli + "rpush vornqueue:email 7");
    }

    auto argv = p.Flags(BinaryPath("vornagent"));
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process agent(argv, {{"TMPDIR", p.dir}}, p.dir);
    ASSERT_EQ(agent.Wait(20s), 1) << agent.stderr_text();
    std::string err = agent.stderr_text();
    EXPECT_TRUE(RegexSearch(err, "\\d\\d:\\d\\d:\\d\\d Failed to start servers: " + subst(c.cause) + "[^\n]*\n$"))
        << err;
    EXPECT_EQ(err.find("All servers started successfully"), std::string::npos) << err;
    EXPECT_EQ(agent.stdout_text().find("All servers started successfully"), std::string::npos);
    // What started was stopped: its socket file is gone, its ports closed.
    if (!h.redis || c.name.find("socket") == std::string::npos) {
      EXPECT_FALSE(std::filesystem::exists(p.socket())) << err;
    }
    if (!h.redis) {
      EXPECT_FALSE(WaitForPort(p.redis, 0ms));
    } else {
      EXPECT_EQ(RunShell(cli + "llen vornqueue:email"), "1\n");
      EXPECT_EQ(RunShell(cli + "keys 'vornprocessing:*'"), "\n");
      EXPECT_EQ(RunShell(cli + "get vornjobs:email:7"), "{\"jobid\":7,\"topic\":\"email\"}\n");
    }

    // -check with the same flags against what holds the port.
    auto check_argv = argv;
    check_argv.push_back("-check");
    Process check(check_argv, {{"TMPDIR", p.dir}}, p.dir);
    EXPECT_EQ(check.Wait(30s), 1) << check.stdout_text();
    EXPECT_TRUE(RegexSearch(check.stdout_text(), "(^|\n)" + subst(c.check_down))) << check.stdout_text();
  }
}

// The same agent with nothing in its way starts, and says so only then.
TEST(AgentStart, NothingInTheWayStarts) {
  Ports p;
  Process agent(p.Flags(BinaryPath("vornagent")), {{"TMPDIR", p.dir}}, p.dir);
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully")) << agent.stderr_text();
  // Everything listens by the time the line is written.
  EXPECT_TRUE(WaitForPort(p.redis, 0ms));
  EXPECT_TRUE(WaitForPort(p.dav, 0ms));
  EXPECT_TRUE(WaitForPort(p.ui, 0ms));
  EXPECT_TRUE(WaitForUnixSocket(p.socket(), 0ms));
  auto check_argv = p.Flags(BinaryPath("vornagent"));
  check_argv.push_back("-check");
  Process check(check_argv, {{"TMPDIR", p.dir}}, p.dir);
  EXPECT_EQ(check.Wait(30s), 0) << check.stdout_text();
  agent.Kill(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0);
}

// A service manager's notification socket: a datagram socket at a path or,
// for a name starting with "@", in the abstract namespace.
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.data(), name_.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (name_[0] == '@') a.sun_path[0] = '\0';
    else len += 1;
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next datagram, or "" when none came within timeout.
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[1024];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n <= 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  UniqueFd fd_;
  bool bound_ = false;
};

// READY=1 comes once every port and the socket accept; WATCHDOG=1 follows
// every half of WATCHDOG_USEC; STOPPING=1 when the stop begins. The same
// with a socket path and an abstract one.
TEST(AgentNotify, ReadyOnlyOnceEverythingAcceptsThenWatchdogAndStopping) {
  Ports paths;
  const std::string names[] = {paths.dir + "/notify",
                               "@vorn-agent-notify-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket notify(name);
    ASSERT_TRUE(notify.bound()) << std::strerror(errno);
    Ports p;
    Process agent(p.Flags(BinaryPath("vornagent")),
                  {{"TMPDIR", p.dir}, {"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "200000"}}, p.dir);
    std::string first = notify.Next();
    // Checked the moment the datagram is read, before anything else.
    bool redis = WaitForPort(p.redis, 0ms), dav = WaitForPort(p.dav, 0ms),
         ui = WaitForPort(p.ui, 0ms), sock = WaitForUnixSocket(p.socket(), 0ms);
    EXPECT_EQ(first, "READY=1\nSTATUS=All servers started") << agent.stderr_text();
    EXPECT_TRUE(redis && dav && ui && sock) << redis << dav << ui << sock;
    EXPECT_NE(agent.stderr_text().find("All servers started successfully"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(notify.Next(2s), "WATCHDOG=1");
    EXPECT_EQ(notify.Next(2s), "WATCHDOG=1");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1500ms);
    agent.Kill(SIGTERM);
    std::string next;
    while ((next = notify.Next(5s)) == "WATCHDOG=1") {
    }
    EXPECT_EQ(next, "STOPPING=1");
    EXPECT_EQ(agent.Wait(5s), 0) << agent.stderr_text();
  }
}

// A start that fails never says READY=1.
TEST(AgentNotify, NoReadyWhenTheStartFails) {
  Ports p;
  Holder h;
  ASSERT_TRUE(HoldTCP(p.ui, h));
  NotifySocket notify(p.dir + "/notify");
  ASSERT_TRUE(notify.bound());
  Process agent(p.Flags(BinaryPath("vornagent")), {{"TMPDIR", p.dir}, {"NOTIFY_SOCKET", notify.name()}},
                p.dir);
  EXPECT_EQ(agent.Wait(20s), 1) << agent.stderr_text();
  EXPECT_EQ(notify.Next(200ms), "");
}

// A notification socket nobody listens on does not stop the agent: one
// warning, however often the watchdog would send.
TEST(AgentNotify, AnUnreachableSocketIsWarnedOnce) {
  Ports p;
  std::string missing = p.dir + "/no-such-socket";
  Process agent(p.Flags(BinaryPath("vornagent")),
                {{"TMPDIR", p.dir}, {"NOTIFY_SOCKET", missing}, {"WATCHDOG_USEC", "100000"}}, p.dir);
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully")) << agent.stderr_text();
  std::this_thread::sleep_for(500ms);
  agent.Kill(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0);
  std::string err = agent.stderr_text();
  EXPECT_EQ(RegexAll(err, "WARNING: notify " + missing + ": sendto: ").size(), 1u) << err;
}

// SIGTERM while the start waits on a queue server that takes connections
// and never answers: the agent stops at once, what had started with it.
TEST(AgentStart, SigtermDuringTheStartStopsPromptly) {
  Ports p;
  auto silent = netio::Listen("tcp", "127.0.0.1:0");  // never accepts: PING waits
  ASSERT_TRUE(silent);
  NotifySocket notify(p.dir + "/notify");
  ASSERT_TRUE(notify.bound());
  auto argv = p.Flags(BinaryPath("vornagent"));
  argv.insert(argv.end(), {"-jobs-redis", "redis://" + netio::LocalAddress(*silent)});
  Process agent(argv, {{"TMPDIR", p.dir}, {"NOTIFY_SOCKET", notify.name()}}, p.dir);
  ASSERT_TRUE(agent.WaitForStderr("Connecting to Redis: redis://")) << agent.stderr_text();
  ASSERT_TRUE(WaitForUnixSocket(p.socket(), 0ms));
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  agent.Kill(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0) << agent.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  std::string err = agent.stderr_text();
  EXPECT_NE(err.find("Received SIGTERM during the start: stopping the agent..."), std::string::npos)
      << err;
  EXPECT_NE(err.find("Stopping Redis server..."), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(" Agent stopped\n")) << err;
  EXPECT_EQ(err.find("All servers started successfully"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(p.socket()));
  EXPECT_FALSE(WaitForPort(p.ui, 0ms));
  EXPECT_EQ(notify.Next(200ms), "STOPPING=1");
}

// Every thread of a running agent is named for its role; only the main
// thread keeps the program's name.
TEST(AgentThreads, NamedByRole) {
  Ports p;
  Process agent(p.Flags(BinaryPath("vornagent")), {{"TMPDIR", p.dir}}, p.dir);
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully")) << agent.stderr_text();
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/task")) {
    std::string comm = RunShell("cat " + task.path().string() + "/comm");
    if (!comm.empty()) comm.pop_back();
    names[comm]++;
  }
  std::string all;
  for (const auto& [name, n] : names) all += name + " x" + std::to_string(n) + "\n";
  EXPECT_EQ(names["vornagent"], 1) << all;
  for (const char* want : {"redis-loop-0", "redis-loop-1", "redis-sweeper", "redis-persist",
                           "redis-accept", "http-handler",
                           "webdav-serve", "ui-serve", "ui-stats", "job-topics", "job-worker-0",
                           "job-worker-4"})
    EXPECT_GE(names[want], 1) << want << " missing in\n" << all;
  EXPECT_EQ(names["redis-accept"], 2) << all;  // TCP and the Unix socket
  for (const auto& [name, n] : names) {
    EXPECT_TRUE(RegexMatch(name, "vornagent|redis-(loop-\\d+|accept|sweeper|persist|aof-write)|http-(handler|drain)|"
                                 "(webdav|ui)-serve|ui-stats|job-(topics|wait|worker-\\d+)|"
                                 "watchdog|(start|stop)-watch"))
        << name << "\n" << all;
  }
  agent.Kill(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0);
}

}  // namespace
}  // namespace vorn::testing
