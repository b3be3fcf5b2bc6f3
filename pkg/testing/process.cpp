#include "pkg/testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/testing/files.h"

extern char** environ;

namespace vorn::testing {

namespace fs = std::filesystem;

std::string BinaryPath(const std::string& program) {
  for (const char* dir : {"cmd/", "tests/", "bench/"}) {
    std::string p = std::string(VORN_BINARY_DIR) + "/" + dir + program + "/" + program;
    if (fs::exists(p)) return p;
  }
  return std::string(VORN_BINARY_DIR) + "/cmd/" + program + "/" + program;
}

std::string SourceDir() { return VORN_SOURCE_DIR; }

namespace {

// The lowest port the kernel hands to outgoing connections: ports below it
// are taken only by an explicit bind, never by a client's connect.
int EphemeralLow() {
  int low = 32768, high = 60999;
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  f >> low >> high;
  return low > 2048 ? low : 32768;
}

}  // namespace

int FreePort() {
  // Ports come from below the ephemeral range, where no client socket of
  // this machine (a test's, a benchmark's) can take one between this check
  // and the server's bind; picked at random over that stretch, as the kernel
  // picks for bind(0), so that test binaries running at once rarely try the
  // same one. A port is handed out once per test process, so that tests of
  // one binary never race each other for the same port.
  static std::mutex mu;
  static std::set<int> handed_out;
  static const int high = EphemeralLow();
  static const int low = std::min(10000, high - 1000);
  static std::mt19937 pick{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> in_range(low, high - 1);
  for (int tried = 0; tried < 4 * (high - low); tried++) {
    int port = in_range(pick);
    if (handed_out.count(port)) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!free) continue;
    handed_out.insert(port);
    return port;
  }
  ADD_FAILURE() << "no free port below " << high;
  return 0;
}

namespace {

// The directories TempDir made in this process. At exit they are removed
// when every test of the binary passed, and kept for a look otherwise: a
// full suite writes gigabytes (1 GiB PUTs, install trees, rclone copies).
std::mutex temp_mu;
std::vector<std::string>* temp_dirs = nullptr;

void RemoveTempDirsIfPassed() {
  std::lock_guard lock(temp_mu);
  if (!temp_dirs) return;
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (unit->failed_test_count() == 0 && unit->ad_hoc_test_result().Passed() &&
      !std::getenv("VORN_KEEP_TESTTMP")) {
    std::error_code ec;
    for (const auto& d : *temp_dirs) fs::remove_all(d, ec);
  }
}

}  // namespace

std::string TempDir(const std::string& tag) {
  static std::atomic<int> n{0};
  std::string p = std::string(VORN_BINARY_DIR) + "/testtmp/" + tag + "-" +
                  std::to_string(::getpid()) + "-" + std::to_string(n++);
  fs::remove_all(p);
  fs::create_directories(p);
  std::lock_guard lock(temp_mu);
  if (!temp_dirs) {
    temp_dirs = new std::vector<std::string>;
    std::atexit(RemoveTempDirsIfPassed);
  }
  temp_dirs->push_back(p);
  return p;
}

Process::Process(std::vector<std::string> argv,
                 std::map<std::string, std::string> env, std::string workdir) {
  std::string base = TempDir("proc");
  out_path_ = base + "/stdout";
  err_path_ = base + "/stderr";
  std::map<std::string, std::string> full;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v.empty()) full.erase(k);
    else full[k] = v;
  }
  // A program run from the repository root keeps its Redis data in a
  // directory of its own, not in the checkout's data/redis, which tests
  // running side by side would share; one given another working directory
  // keeps it there (data/redis), and a test may name one with REDIS_DIR.
  if ((workdir.empty() || workdir == SourceDir()) && !env.count("REDIS_DIR")) full["REDIS_DIR"] = base + "/redis";
  std::vector<std::string> envs;
  for (auto& [k, v] : full) envs.push_back(k + "=" + v);
  if (workdir.empty()) workdir = SourceDir();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(workdir.c_str()) != 0) _exit(127);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    ::execve(av[0], av.data(), ev.data());
    _exit(127);
  }
}

Process::~Process() {
  if (running()) {
    Kill(SIGKILL);
    Wait();
  }
}

bool Process::running() {
  if (exited_ || pid_ <= 0) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::Kill(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

std::string Process::stdout_text() const { return ReadFile(out_path_); }
std::string Process::stderr_text() const { return ReadFile(err_path_); }

bool Process::WaitForStderr(const std::string& text,
                            std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the output is read: a process that had ended by
    // then has written all it will.
    bool ended = exited_;
    if (!ended) {
      siginfo_t info{};
      ended = ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }
    if (stderr_text().find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WaitForUnixSocket(const std::string& path, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string RunShell(const std::string& command, int* exit_status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    if (exit_status) *exit_status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (exit_status) *exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace vorn::testing
