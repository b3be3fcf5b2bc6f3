// The agent's start: every listener it is told to serve is bound before it
// says it started, or it ends with status 1 and the cause, having stopped
// what did start; vornagent -check then tells that the service is not up.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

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
       "failed to start UI server: listen tcp :@UI@: bind: Address already in use",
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

}  // namespace
}  // namespace vorn::testing
