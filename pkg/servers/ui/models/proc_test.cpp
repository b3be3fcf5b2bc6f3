// The /proc reader over a fixture tree of the test's own, and the live
// source over the real /proc with processes of the test's own.
#include "pkg/servers/ui/models/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/servers/ui/models/live_process_manager.h"

namespace vorn::ui::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "PID (COMM) S" + the fields up to rss, with the given utime, stime,
// starttime and rss.
std::string Stat(int pid, const std::string& comm, char state, int utime, int stime, int start, int rss) {
  std::string s = std::to_string(pid) + " (" + comm + ") " + state;
  // fields 4..13: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  s += " 1 1 1 0 -1 4194304 100 0 0 0";
  s += " " + std::to_string(utime) + " " + std::to_string(stime);
  // 16..21: cutime cstime priority nice num_threads itrealvalue
  s += " 0 0 20 0 1 0";
  s += " " + std::to_string(start) + " 12345678 " + std::to_string(rss);
  return s + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcTest, ParseStat) {
  auto e = ParseProcStat(Stat(42, "sleep", 'S', 7, 3, 1000, 256));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->pid, 42);
  EXPECT_EQ(e->comm, "sleep");
  EXPECT_EQ(e->state, 'S');
  EXPECT_EQ(e->cpu_ticks, 10u);
  EXPECT_EQ(e->start_ticks, 1000u);
  EXPECT_EQ(e->rss_pages, 256);
  EXPECT_EQ(e->ppid, 1);
  EXPECT_EQ(e->flags, 4194304u);
  EXPECT_FALSE(IsKernelThread(*e));
  // A name may hold blanks and parentheses: it runs to the last ')'.
  e = ParseProcStat(Stat(7, "a) (b c) R 9", 'R', 1, 1, 5, 1));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->comm, "a) (b c) R 9");
  EXPECT_EQ(e->state, 'R');
  EXPECT_EQ(e->cpu_ticks, 2u);
  for (const char* bad : {"", "42 sleep S 1", "42 (sleep) S 1 2 3", "x (sleep) S" , "-1 (a) S 1 1 1 0 -1 4 1 0 0 0 1 1 0 0 20 0 1 0 5 6 7",
                          "42 (a) S 1 1 1 0 -1 4 1 0 0 0 x 1 0 0 20 0 1 0 5 6 7"})
    EXPECT_FALSE(ParseProcStat(bad)) << bad;
}

TEST(ProcTest, StatusAndCmdline) {
  EXPECT_EQ(ParseStatusUid("Name:\tsleep\nUmask:\t0022\nUid:\t1000\t1001\t1000\t1000\nGid:\t5\n"), 1000);
  EXPECT_EQ(ParseStatusUid("Uid: 0 0 0 0"), 0);
  EXPECT_EQ(ParseStatusUid("Name:\tx\n"), std::nullopt);
  EXPECT_EQ(ParseStatusUid("Uid:\tabc\n"), std::nullopt);
  EXPECT_EQ(JoinCmdline(std::string("sleep\0" "300\0", 10)), "sleep 300");
  EXPECT_EQ(JoinCmdline(std::string("/bin/sh\0-c\0echo a b\0", 20)), "/bin/sh -c echo a b");
  EXPECT_EQ(JoinCmdline(""), "");
  EXPECT_EQ(StateName('S'), "sleeping");
  EXPECT_EQ(StateName('Z'), "zombie");
  EXPECT_EQ(StateName('?'), "unknown");
}

TEST(ProcTest, ReadsAFixtureTree) {
  std::string root = std::string(VORN_BINARY_DIR) + "/testtmp/proc-" + std::to_string(::getpid());
  fs::remove_all(root);
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  put("stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 5\nctxt 6\nbtime 1766390400\nprocesses 7\n");
  put("1/stat", Stat(1, "init", 'S', 100, 50, 1, 3000));
  put("1/cmdline", std::string("/sbin/init\0splash\0", 18));
  put("1/status", "Name:\tinit\nUid:\t0\t0\t0\t0\n");
  put("2/stat", Stat(2, "kthreadd", 'S', 0, 0, 2, 0));
  put("2/cmdline", "");
  put("2/status", "Name:\tkthreadd\nUid:\t0\t0\t0\t0\n");
  put("4242/stat", Stat(4242, "my (odd) name", 'R', 10, 20, 500, 1024));
  put("4242/cmdline", std::string("python3\0-c\0while 1: pass\0", 26));
  put("4242/status", "Name:\tx\nUid:\t1000\t1000\t1000\t1000\n");
  // A process that ended while the tree was listed: its directory holds
  // nothing any more; and entries that are not processes.
  fs::create_directories(fs::path(root) / "99");
  put("self/stat", Stat(1, "init", 'S', 0, 0, 0, 0));
  put("sys/kernel", "x");
  put("12x/stat", Stat(12, "no", 'S', 0, 0, 0, 0));
  put("77/stat", "garbage");

  auto entries = ReadProcTree(root);
  ASSERT_TRUE(entries) << entries.error().text();
  std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].pid, 1);
  EXPECT_EQ((*entries)[0].cmdline, "/sbin/init splash");
  EXPECT_EQ((*entries)[0].uid, 0);
  EXPECT_EQ((*entries)[1].comm, "kthreadd");
  EXPECT_EQ((*entries)[1].cmdline, "");
  EXPECT_EQ((*entries)[2].comm, "my (odd) name");
  EXPECT_EQ((*entries)[2].cpu_ticks, 30u);
  EXPECT_EQ((*entries)[2].uid, 1000);
  auto bt = ReadBootTime(root);
  ASSERT_TRUE(bt);
  EXPECT_EQ(*bt, 1766390400);
  EXPECT_FALSE(ReadProcTree(root + "/nope"));

  // The live source over the fixture: rows with names, command lines,
  // users, states, memory and start times; a kernel thread shows its name.
  LiveProcessManager live(root);
  auto rows = live.GetProcesses();
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  std::sort(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.PID < b.PID; });
  const long page = ::sysconf(_SC_PAGESIZE), hz = ::sysconf(_SC_CLK_TCK);
  EXPECT_EQ((*rows)[0].User, "root");
  EXPECT_EQ((*rows)[1].Command, "[kthreadd]");
  EXPECT_EQ((*rows)[2].Name, "my (odd) name");
  EXPECT_EQ((*rows)[2].Command, "python3 -c while 1: pass");
  EXPECT_EQ((*rows)[2].State, "running");
  EXPECT_DOUBLE_EQ((*rows)[2].Memory, 1024.0 * page / (1024 * 1024));
  EXPECT_EQ((*rows)[2].CPU, 0);  // nothing moved between the two reads
  auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1766390400)) +
               std::chrono::milliseconds(500 * 1000 / hz);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(rows->at(2).StartTime->time_since_epoch()),
            std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()));
  // A tree without btime is an error of the source.
  fs::remove(fs::path(root) / "stat");
  LiveProcessManager broken(root);
  EXPECT_FALSE(broken.GetProcesses());
}

// The rows are handed out shared while they are young; older than the
// renewal age, the next call reads the tree again.
TEST(LiveProcessesTest, RowsAreKeptThenRenewed) {
  std::string root = std::string(VORN_BINARY_DIR) + "/testtmp/proc-kept-" + std::to_string(::getpid());
  fs::remove_all(root);
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  put("stat", "cpu  1 2 3 4\nbtime 1766390400\n");
  put("1/stat", Stat(1, "init", 'S', 100, 50, 1, 3000));
  put("1/status", "Name:\tinit\nUid:\t0\t0\t0\t0\n");
  LiveProcessManager live(root);
  auto first = live.SharedProcesses();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ((*first)->size(), 1u);
  put("5/stat", Stat(5, "late", 'S', 1, 1, 9, 10));
  put("5/status", "Name:\tlate\nUid:\t0\t0\t0\t0\n");
  auto again = live.SharedProcesses();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());  // the same rows, not a copy
  auto copy = live.GetProcesses();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), 1u);
  std::this_thread::sleep_for(LiveProcessManager::kRenewAge + 50ms);
  auto renewed = live.SharedProcesses();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->get(), first->get());
  ASSERT_EQ((*renewed)->size(), 2u);
  // A tree that cannot be read any more is an error once the rows are renewed.
  fs::remove(fs::path(root) / "stat");
  fs::remove_all(root);
  std::this_thread::sleep_for(LiveProcessManager::kMaxAge + 50ms);
  EXPECT_FALSE(live.SharedProcesses());
  EXPECT_FALSE(live.GetProcesses());
}

// Over the real /proc: a spinning child shows CPU, a sleeping one none;
// SIGTERM ends a process and the outcome says so; refusals.
TEST(LiveProcessesTest, CpuBetweenReadsAndSignals) {
  pid_t spin = ::fork();
  if (spin == 0) {
    volatile unsigned long i = 0;
    for (;;) i = i + 1;
  }
  pid_t idle = ::fork();
  if (idle == 0) {
    ::pause();
    ::_exit(0);
  }
  LiveProcessManager live;
  // The machine may be busy: the spinner gets several windows to show.
  double spin_cpu = -1, idle_cpu = -1;
  for (int attempt = 0; attempt < 8 && spin_cpu <= 20.0; attempt++) {
    LiveProcessManager fresh;
    auto rows = fresh.GetProcesses();
    ASSERT_TRUE(rows) << rows.error().text();
    for (const auto& p : *rows) {
      if (p.PID == spin) spin_cpu = p.CPU;
      if (p.PID == idle) idle_cpu = p.CPU;
    }
  }
  EXPECT_GT(spin_cpu, 20.0);
  EXPECT_LT(spin_cpu, 150.0);
  EXPECT_GE(idle_cpu, 0.0);
  EXPECT_LT(idle_cpu, 10.0);

  // Our own children become zombies when they end: that counts as ended.
  auto out = live.SendSignal(idle, SIGTERM);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->ended);
  out = live.SendSignal(spin, SIGKILL);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->ended);
  ::waitpid(idle, nullptr, 0);
  ::waitpid(spin, nullptr, 0);
  // Gone: ESRCH. Refused: process groups, every process, the agent itself.
  auto gone = live.SendSignal(spin, SIGTERM);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().sys_errno(), ESRCH);
  EXPECT_TRUE(gone.error().IsNotFound());
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{-7}, int64_t{1} << 40}) {
    auto r = live.SendSignal(pid, SIGTERM);
    ASSERT_FALSE(r) << pid;
    EXPECT_TRUE(r.error().text().starts_with("refused")) << pid;
    EXPECT_TRUE(r.error().IsInvalidArgument()) << pid;
  }
  // The agent itself is not signalled.
  auto self = live.SendSignal(::getpid(), SIGTERM);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->refused, KillRefusal::kAgent);
  EXPECT_FALSE(live.SendSignal(spin, SIGSTOP));
  // The list after a kill is read afresh: the child is gone from it.
  auto rows = live.GetProcesses();
  ASSERT_TRUE(rows);
  for (const auto& p : *rows) EXPECT_NE(p.PID, spin);
}

// Which processes the console does not signal, whatever the form says.
TEST(ProcTest, KillRefusals) {
  LiveProcessManager user_agent, root_with_login("/proc", KillPolicy{.other_users = true});
  const int64_t me = ::geteuid();
  auto entry = [&](int64_t pid, int64_t ppid, uint64_t flags, int64_t uid) {
    ProcEntry e;
    e.pid = pid;
    e.ppid = ppid;
    e.flags = flags;
    e.uid = uid;
    return e;
  };
  struct Case {
    ProcEntry e;
    KillRefusal want, want_with_policy;
  };
  const KillRefusal other_root = me == 0 ? KillRefusal::kNone : KillRefusal::kOtherUser;
  const Case cases[] = {
      {entry(1, 0, 0, me), KillRefusal::kInit, KillRefusal::kInit},
      {entry(2, 0, kPFKthread, 0), KillRefusal::kKernelThread, KillRefusal::kKernelThread},
      {entry(3000, 2, kPFKthread, 0), KillRefusal::kKernelThread, KillRefusal::kKernelThread},
      {entry(3001, 2, 0, 0), KillRefusal::kKernelThread, KillRefusal::kKernelThread},
      {entry(::getpid(), 1, 0, me), KillRefusal::kAgent, KillRefusal::kAgent},
      {entry(3002, 1, 0, me), KillRefusal::kNone, KillRefusal::kNone},
      {entry(3003, 1, 0, me + 1), KillRefusal::kOtherUser, other_root},
      {entry(3004, 1, 0, -1), KillRefusal::kOtherUser, other_root},  // uid unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_agent.RefusalOf(c.e), c.want) << c.e.pid;
    EXPECT_EQ(root_with_login.RefusalOf(c.e), c.want_with_policy) << c.e.pid;
  }
  EXPECT_EQ(KillRefusalText(KillRefusal::kKernelThread), "it is a kernel thread");
  EXPECT_EQ(KillRefusalText(KillRefusal::kNone), "");
}

// A kill names the process by its start as listed: a process started at
// another time (the PID given to a new process) is not signalled.
TEST(ProcTest, KillNamesTheProcessByItsStart) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  LiveProcessManager live;
  uint64_t start = 0;
  auto rows = live.GetProcesses();
  ASSERT_TRUE(rows);
  for (const auto& p : *rows)
    if (p.PID == child) {
      start = p.StartTicks;
      EXPECT_EQ(p.KillRefusal, "");
      EXPECT_FALSE(p.KernelThread);
    }
  ASSERT_GT(start, 0u);
  auto other = live.SendSignal(child, SIGTERM, start + 1);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->refused, KillRefusal::kRestarted);
  EXPECT_EQ(::kill(child, 0), 0);  // still there
  auto same = live.SendSignal(child, SIGTERM, start);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->refused, KillRefusal::kNone);
  EXPECT_TRUE(same->ended);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace vorn::ui::models
