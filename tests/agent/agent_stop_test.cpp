// The agent as a service: stopping on SIGINT and SIGTERM, SIGHUP ignored,
// and the Unix socket /tmp/redis.sock, which a leftover file no longer
// blocks and which a second agent does not take from a live one.
#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/testing/hiredis.h"
#include "pkg/testing/process.h"
#include "pkg/vornjobs/vornjobs.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSocket = "/tmp/redis.sock";

using Conn = std::unique_ptr<redisContext, decltype(&redisFree)>;
Conn ConnectTCP(int port) { return Conn(redisConnect("127.0.0.1", port), &redisFree); }
Conn ConnectUnix() { return Conn(redisConnectUnix(kSocket), &redisFree); }

// A socket file at the path that nobody answers on: what a stopped agent
// must not leave behind. (A file there that answers belongs to a live
// server of somebody else's that bound the path since.)
bool StaleSocketFile() {
  struct stat st {};
  if (::lstat(kSocket, &st) != 0) return false;
  Conn c = ConnectUnix();
  return !c || c->err;
}

ino_t Inode(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 ? st.st_ino : 0;
}

// The last line of a text, without its line feed.
std::string LastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// An agent with the Redis server (and, unless told otherwise, WebDAV and the
// job manager) on free ports, in a directory of its own; no console.
struct Agent {
  explicit Agent(std::vector<std::string> extra = {})
      : dir(TempDir("agent-stop")), port(FreePort()), davPort(FreePort()) {
    std::vector<std::string> argv = {BinaryPath("vornagent"), "-ui=false", "-redisport",
                                     std::to_string(port), "-webdavport", std::to_string(davPort)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(argv, std::map<std::string, std::string>{{"TMPDIR", dir}}, dir);
    started = proc->WaitForStderr("All servers started successfully");
  }
  // True when this agent's Redis server bound the Unix socket.
  bool OwnsSocket() const {
    std::string err = proc->stderr_text();
    return err.find("Starting Redis-like server on /tmp/redis.sock") != std::string::npos &&
           err.find("listen unix /tmp/redis.sock") == std::string::npos;
  }

  std::string dir;
  int port, davPort;
  std::unique_ptr<Process> proc;
  bool started = false;
};

// An agent that owns /tmp/redis.sock. A live server of somebody else's
// (another suite running at the same time) is waited out, never removed.
std::unique_ptr<Agent> AgentOwningSocket(std::vector<std::string> extra = {}) {
  for (int attempt = 0; attempt < 40; attempt++) {
    auto a = std::make_unique<Agent>(extra);
    if (a->started && a->OwnsSocket()) return a;
    a->proc->Kill(SIGTERM);
    a->proc->Wait();
    std::this_thread::sleep_for(250ms);
  }
  return nullptr;
}

// A leftover socket file: bound, then its listener closed.
void LeaveSocketFile(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, path, sizeof un.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0) << std::strerror(errno);
  ::close(fd);
}

TEST(AgentStop, SigintAndSigtermStopEveryServiceAndRemoveTheSocket) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // A socket of its own: other suites may be using /tmp/redis.sock.
    std::string sock = TempDir("agent-stop-sock") + "/redis.sock";
    Agent agent({"-redis-socket", sock});
    ASSERT_TRUE(agent.started) << agent.proc->stderr_text();
    // Connections open on both Redis listeners while the agent stops.
    Conn tcp = ConnectTCP(agent.port);
    Conn unix(redisConnectUnix(sock.c_str()), &redisFree);
    ASSERT_TRUE(tcp && !tcp->err && unix && !unix->err);
    EXPECT_EQ(Cmd(tcp.get(), {"SET", "k", "v"}), "OK");
    EXPECT_EQ(Cmd(unix.get(), {"GET", "k"}), "v");

    auto t0 = std::chrono::steady_clock::now();
    agent.proc->Kill(sig);
    int status = agent.proc->Wait(5s);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(status, 0) << agent.proc->stderr_text();
    EXPECT_LT(took, 5s);
    std::string err = agent.proc->stderr_text();
    EXPECT_EQ(LastLine(err).substr(20), "Agent stopped") << err;
    EXPECT_NE(err.find(std::string("Received ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                       ": stopping the agent..."),
              std::string::npos);
    // The reverse of the start order.
    auto jobs = err.find("Stopping job manager..."), dav = err.find("Stopping WebDAV server..."),
         redis = err.find("Stopping Redis server...");
    ASSERT_NE(jobs, std::string::npos);
    EXPECT_LT(jobs, dav);
    EXPECT_LT(dav, redis);
    EXPECT_FALSE(std::filesystem::exists(sock));
    EXPECT_EQ(Cmd(tcp.get(), {"PING"}), "!conn");
  }
}

TEST(AgentStop, HangupIsLoggedAndIgnored) {
  Agent agent({"-webdav=false", "-jobs=false", "-redis-socket",
               TempDir("agent-hup") + "/redis.sock"});
  ASSERT_TRUE(agent.started);
  agent.proc->Kill(SIGHUP);
  ASSERT_TRUE(agent.proc->WaitForStderr("Received SIGHUP: there is nothing to reopen, ignored"));
  agent.proc->Kill(SIGHUP);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(agent.proc->running());
  Conn c = ConnectTCP(agent.port);
  ASSERT_TRUE(c && !c->err);
  EXPECT_EQ(Cmd(c.get(), {"PING"}), "PONG");
  agent.proc->Kill(SIGTERM);
  EXPECT_EQ(agent.proc->Wait(5s), 0);
}

TEST(AgentStop, FailedStartStopsWhatStartedAndRemovesTheSocket) {
  // REDIS_PORT=0: the Redis server has the socket only, and the job manager
  // cannot reach it over TCP, so the start fails after Redis came up.
  for (int attempt = 0; attempt < 40; attempt++) {
    std::string dir = TempDir("agent-failstart");
    Process agent({BinaryPath("vornagent"), "-ui=false", "-webdav=false"},
                  {{"REDIS_PORT", "0"}}, dir);
    ASSERT_EQ(agent.Wait(), 1);
    std::string err = agent.stderr_text();
    if (err.find("listen unix /tmp/redis.sock") != std::string::npos) {
      std::this_thread::sleep_for(250ms);  // another suite's live agent has it
      continue;
    }
    EXPECT_NE(err.find("Failed to start servers: failed to start job manager"), std::string::npos);
    EXPECT_NE(err.find("Stopping Redis server..."), std::string::npos) << err;
    // The socket file was removed.
    EXPECT_FALSE(StaleSocketFile());
    return;
  }
  FAIL() << "could not get " << kSocket;
}

// A console start check that fails (no views below the working directory)
// ends the agent with status 2 and the check's line alone, once the Redis
// server that started before the console has been stopped and its socket
// file removed; NewApp no longer ends the process from inside the library.
TEST(AgentStop, ConsoleStartCheckEndsWithStatus2AfterStopping) {
  for (int attempt = 0; attempt < 40; attempt++) {
    std::string dir = TempDir("agent-noviews");
    Process agent({BinaryPath("vornagent"), "-webdav=false", "-jobs=false", "-uiport", std::to_string(FreePort())},
                  {{"REDIS_PORT", "0"}, {"UI_DATA", ""}, {"VORN_DATADIR", ""}}, dir);
    int status = agent.Wait();
    std::string err = agent.stderr_text();
    if (err.find("listen unix /tmp/redis.sock") != std::string::npos) {
      EXPECT_EQ(status, 1) << err;
      std::this_thread::sleep_for(250ms);  // another suite's live agent has it
      continue;
    }
    ASSERT_EQ(status, 2) << err;
    std::string line = "Views directory does not exist: " + dir + "/pkg/servers/ui/views\n";
    EXPECT_NE(err.find(" ERROR: " + line), std::string::npos) << err;
    EXPECT_EQ(err.find("Failed to start servers"), std::string::npos) << err;
    EXPECT_NE(err.find("Stopping Redis server..."), std::string::npos) << err;
    EXPECT_LT(err.find(line), err.find("Stopping Redis server...")) << err;
    EXPECT_FALSE(StaleSocketFile());
    return;
  }
  FAIL() << "could not get " << kSocket;
}

TEST(AgentSocket, LeftoverFileIsReplacedLiveServerKeepsItsSocket) {
  // A live agent keeps the path: a second agent does not start (status 1,
  // the bind error as the cause, its TCP port never served) and leaves the
  // first one's socket file in place.
  auto first = AgentOwningSocket({"-webdav=false", "-jobs=false"});
  ASSERT_TRUE(first) << "could not get " << kSocket;
  EXPECT_TRUE(first->proc->WaitForStderr("Redis server started on port " +
                                         std::to_string(first->port) + " and socket /tmp/redis.sock\n"));
  ino_t firsts = Inode(kSocket);
  {
    Conn c = ConnectTCP(first->port);
    ASSERT_TRUE(c && !c->err);
    EXPECT_EQ(Cmd(c.get(), {"SET", "owner", "first"}), "OK");
  }
  Agent second({"-webdav=false", "-jobs=false"});
  EXPECT_FALSE(second.started);
  EXPECT_EQ(second.proc->Wait(5s), 1);
  std::string second_err = second.proc->stderr_text();
  EXPECT_NE(second_err.find("Failed to start servers: failed to start Redis server: listen unix "
                            "/tmp/redis.sock: bind: Address already in use"),
            std::string::npos)
      << second_err;
  EXPECT_EQ(second.proc->stdout_text().find("All servers started successfully"), std::string::npos);
  EXPECT_TRUE(ConnectTCP(second.port)->err) << "the second agent's TCP port was served";
  EXPECT_EQ(Inode(kSocket), firsts);
  {
    Conn c = ConnectUnix();
    ASSERT_TRUE(c && !c->err);
    EXPECT_EQ(Cmd(c.get(), {"GET", "owner"}), "first");
  }

  // The first agent dies without stopping: its socket file stays, with no
  // server behind it. The next agent takes the path over.
  first->proc->Kill(SIGKILL);
  first->proc->Wait();
  ASSERT_EQ(Inode(kSocket), firsts);
  Agent third({"-webdav=false", "-jobs=false"});
  ASSERT_TRUE(third.started);
  std::string err = third.proc->stderr_text();
  if (!third.OwnsSocket()) GTEST_SKIP() << "another suite's agent took the free path first";
  EXPECT_NE(err.find("Removed the leftover socket file /tmp/redis.sock (nothing listened on it)"),
            std::string::npos)
      << err;
  {
    Conn tcp = ConnectTCP(third.port);
    ASSERT_TRUE(tcp && !tcp->err);
    EXPECT_EQ(Cmd(tcp.get(), {"SET", "owner", "third"}), "OK");
    Conn c = ConnectUnix();
    ASSERT_TRUE(c && !c->err);
    EXPECT_EQ(Cmd(c.get(), {"GET", "owner"}), "third");
  }

  // A leftover made by hand, not by an agent, is replaced the same way.
  third.proc->Kill(SIGTERM);
  ASSERT_EQ(third.proc->Wait(5s), 0);
  if (Inode(kSocket) == 0) {
    LeaveSocketFile(kSocket);
    auto fourth = AgentOwningSocket({"-webdav=false", "-jobs=false"});
    ASSERT_TRUE(fourth);
    EXPECT_NE(fourth->proc->stderr_text().find("Removed the leftover socket file"),
              std::string::npos);
  }
}

// An HTTP/1.1 connection kept open after one exchange: a keep-alive client
// the stopping agent has to close.
struct KeptAlive {
  explicit KeptAlive(int port, const std::string& request) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, size_t(n));
  }
  ~KeptAlive() { ::close(fd); }
  // True once the agent closed its end (end of stream or reset).
  bool ClosedByPeer() {
    char c;
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(fd, &c, 1, 0) <= 0;
  }
  int fd = -1;
  std::string answer;
};

// A TCP connection to 127.0.0.1:port; -1 with errno when refused. A small
// receive buffer keeps a large answer in the sender's hands.
int ConnectLoopback(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Reads from fd until at least n bytes are in out or the stream ends.
void ReadAtLeast(int fd, std::string& out, size_t n) {
  char buf[64 * 1024];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return;
    out.append(buf, size_t(got));
  }
}

// SIGTERM with a connection open on every listener, a large WebDAV download
// in progress and a job in the worker's hands: the listeners are closed
// first (a new connection is refused while the download still runs), the
// download completes, then the job is finished; a clean stop in time, the
// store clean, the socket file gone.
TEST(AgentStop, SigtermWithConnectionsOnEveryServiceAndAJobInFlight) {
  std::string dir = TempDir("agent-stop-all");
  int redis = FreePort(), dav = FreePort(), ui = FreePort();
  std::string sock = dir + "/redis.sock";
  Process agent({BinaryPath("vornagent"), "-redisport", std::to_string(redis), "-webdavport",
                 std::to_string(dav), "-uiport", std::to_string(ui), "-redis-socket", sock,
                 "-datadir", SourceDir()},
                {{"TMPDIR", dir}}, dir);
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully")) << agent.stderr_text();
  ASSERT_TRUE(WaitForPort(ui) && WaitForPort(dav));

  Conn tcp = ConnectTCP(redis);
  Conn unix(redisConnectUnix(sock.c_str()), &redisFree);
  ASSERT_TRUE(tcp && !tcp->err && unix && !unix->err);
  vornjobs::Job job;
  job.JobID = 7;
  job.Topic = "email";
  job.Params = "p7";
  job.Status = "new";
  job.TimeScheduled = 1700000000;
  EXPECT_EQ(Cmd(tcp.get(), {"SET", vornjobs::StorageKey(7, "email"), vornjobs::MarshalJob(job)}), "OK");
  EXPECT_EQ(Cmd(unix.get(), {"RPUSH", vornjobs::QueueKey("email"), "7"}), "1");
  KeptAlive webdav(dav, "OPTIONS / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  KeptAlive console(ui, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(webdav.answer.substr(0, 12), "HTTP/1.1 200") << webdav.answer;
  EXPECT_EQ(console.answer.substr(0, 12), "HTTP/1.1 200") << console.answer;
  // A 32 MiB file, then its download begun and left unread: the agent's
  // side waits for the client to take more.
  const size_t kSize = 32 << 20;
  {
    int fd = ConnectLoopback(dav);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string put = "PUT /big.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                      std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
    put += std::string(kSize, 'x');
    for (size_t off = 0; off < put.size();) {
      ssize_t n = ::send(fd, put.data() + off, put.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      off += size_t(n);
    }
    std::string answer;
    ReadAtLeast(fd, answer, SIZE_MAX);
    ::close(fd);
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 201") << answer;
  }
  int download = ConnectLoopback(dav, 64 * 1024);
  ASSERT_GE(download, 0) << std::strerror(errno);
  std::string get = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(download, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  std::string got;
  ReadAtLeast(download, got, 64 * 1024);
  ASSERT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got.substr(0, 200);

  // The worker holds the job for a second; stop while it does.
  ASSERT_TRUE(agent.WaitForStderr("processing job 7\n", 10s)) << agent.stderr_text();

  auto t0 = std::chrono::steady_clock::now();
  agent.Kill(SIGTERM);
  // New connections are refused while the download is still in progress.
  for (int port : {dav, ui}) {
    SCOPED_TRACE(port);
    int fd = -1;
    for (int i = 0; i < 200; i++) {
      fd = ConnectLoopback(port);
      if (fd < 0) break;
      ::close(fd);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  // The download then completes, whole, and its connection closes.
  ReadAtLeast(download, got, SIZE_MAX);
  ::close(download);
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(got.substr(0, body).find("Content-Length: " + std::to_string(kSize)), std::string::npos)
      << got.substr(0, body);
  EXPECT_EQ(got.size() - body - 4, kSize);
  int status = agent.Wait(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  std::string err = agent.stderr_text();
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err;
  EXPECT_EQ(LastLine(err).substr(20), "Agent stopped") << err;
  EXPECT_NE(err.find("completed job 7\n"), std::string::npos) << "the job in hand is finished\n" << err;
  // The listeners were closed before the job was waited for.
  EXPECT_LT(err.find("Closing the listeners and taking no new jobs..."), err.find("Stopping job manager..."))
      << err;
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_TRUE(webdav.ClosedByPeer());
  EXPECT_TRUE(console.ClosedByPeer());
  EXPECT_TRUE(tcp && Cmd(tcp.get(), {"PING"}) == "!conn");

  int st = -1;
  std::string check = RunShell(BinaryPath("kestdb-check") + " " + dir + "/data/kestdb 2>&1", &st);
  EXPECT_EQ(st, 0) << check;
  EXPECT_NE(check.find("done"), std::string::npos) << check;
}

// A second SIGTERM while the first stop waits for the job in hand ends the
// agent at once.
TEST(AgentStop, SecondSignalExitsAtOnce) {
  std::string dir = TempDir("agent-stop-twice");
  int redis = FreePort();
  Process agent({BinaryPath("vornagent"), "-redisport", std::to_string(redis), "-webdav=false",
                 "-ui=false", "-redis-socket", dir + "/redis.sock"},
                {{"TMPDIR", dir}}, dir);
  ASSERT_TRUE(agent.WaitForStderr("All servers started successfully"));
  Conn tcp = ConnectTCP(redis);
  ASSERT_TRUE(tcp && !tcp->err);
  vornjobs::Job job;
  job.JobID = 9;
  job.Topic = "email";
  job.Status = "new";
  Cmd(tcp.get(), {"SET", vornjobs::StorageKey(9, "email"), vornjobs::MarshalJob(job)});
  Cmd(tcp.get(), {"RPUSH", vornjobs::QueueKey("email"), "9"});
  ASSERT_TRUE(agent.WaitForStderr("processing job 9\n", 10s)) << agent.stderr_text();
  agent.Kill(SIGTERM);
  ASSERT_TRUE(agent.WaitForStderr("Received SIGTERM: stopping the agent..."));
  agent.Kill(SIGINT);
  EXPECT_EQ(agent.Wait(2s), 1);
  std::string err = agent.stderr_text();
  EXPECT_EQ(LastLine(err).substr(20), "Received SIGINT again: exiting at once") << err;
  EXPECT_EQ(err.find("Agent stopped"), std::string::npos);
}

}  // namespace
}  // namespace vorn::testing
