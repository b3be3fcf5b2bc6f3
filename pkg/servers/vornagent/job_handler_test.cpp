// Job handlers: the command's words, and runs of real programs.
#include "pkg/servers/vornagent/job_handler.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/testing/files.h"
#include "pkg/testing/process.h"

namespace vorn::vornagent {
namespace {

using namespace std::chrono_literals;

TEST(SplitCommandTest, WordsAndQuotes) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/bin/true", {"/bin/true"}},
      {"  sh   -c  'echo $HOME; ls *'  ", {"sh", "-c", "echo $HOME; ls *"}},
      {R"(printf "a \"b\" \\ c" x\ y '')", {"printf", R"(a "b" \ c)", "x y", ""}},
      {"a'b c'd", {"ab cd"}},
      {"tr a-z A-Z", {"tr", "a-z", "A-Z"}},
  };
  for (const auto& c : cases) {
    auto got = SplitCommand(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"", "   ", "echo 'open", "echo \"open"})
    EXPECT_FALSE(SplitCommand(bad)) << bad;
}

TEST(ParseHandlersTest, EntriesCommandsAndURLs) {
  auto h = ParseHandlers("email=/bin/cat -n; hook=http://127.0.0.1:9/x;; a:b = tr a b ;email=/bin/true");
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ(h->at("email").argv, std::vector<std::string>{"/bin/true"});
  EXPECT_EQ(h->at("hook").url, "http://127.0.0.1:9/x");
  EXPECT_TRUE(h->at("hook").argv.empty());
  EXPECT_EQ(h->at("a:b").argv, (std::vector<std::string>{"tr", "a", "b"}));
  EXPECT_TRUE(ParseHandlers("")->empty());
  // Entries given one per line (as repeated flags are) may hold ';'.
  auto lines = ParseHandlers("t=/bin/echo a;b\nu=/bin/true\n");
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(lines->at("t").argv, (std::vector<std::string>{"/bin/echo", "a;b"}));
  for (const char* bad : {"noequals", "=cmd", "t='unclosed", "t="}) EXPECT_FALSE(ParseHandlers(bad)) << bad;
}

vornjobs::Job TestJob(std::string params, bool json = false) {
  vornjobs::Job j;
  j.JobID = 4294967295u;
  j.Topic = "a:b";
  j.Params = std::move(params);
  j.ParamsJSON = json;
  return j;
}

HandlerOutcome RunCmd(const std::string& command, const vornjobs::Job& job,
                   std::chrono::nanoseconds timeout = 10s, int attempt = 1) {
  JobHandler h;
  h.topic = "t";
  h.text = command;
  auto argv = SplitCommand(command);
  EXPECT_TRUE(argv) << argv.error().text();
  h.argv = *argv;
  return RunHandler(h, job, attempt, timeout, std::stop_token());
}

TEST(RunHandlerTest, OutputIsTheResultAndParamsAreNotInterpreted) {
  const std::string dir = testing::TempDir("handler");
  const std::string marker = dir + "/touched";
  // A shell would run the command substitution; the params reach cat's
  // standard input unchanged, and the program's words are not expanded.
  const std::string params = "$(touch " + marker + "); `touch " + marker + "` * $HOME\n";
  HandlerOutcome out = RunCmd("/bin/cat", TestJob(params));
  EXPECT_TRUE(out.done) << out.error;
  EXPECT_EQ(out.result, params);
  out = RunCmd("/bin/echo $HOME * ;touch " + marker, TestJob(""));
  EXPECT_TRUE(out.done) << out.error;
  EXPECT_EQ(out.result, "$HOME * ;touch " + marker + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A JSON value other than a string arrives as JSON; the environment
  // names the job.
  out = RunCmd("/bin/cat", TestJob(R"({"n":[1,2]})", true));
  EXPECT_EQ(out.result, R"({"n":[1,2]})");
  out = RunCmd("/bin/sh -c 'echo $VORN_JOB_ID $VORN_JOB_TOPIC $VORN_JOB_ATTEMPT'", TestJob(""), 10s, 3);
  EXPECT_EQ(out.result, "4294967295 a:b 3\n");

  // The first 64 KiB of the output.
  out = RunCmd("/usr/bin/head -c 100000 /dev/zero", TestJob(""));
  EXPECT_TRUE(out.done);
  EXPECT_EQ(out.result.size(), kHandlerResultMax);
}

TEST(RunHandlerTest, FailuresSayWhyWithTheLastLinesOfStandardError) {
  struct Case {
    const char* name;
    std::string command;
    std::chrono::nanoseconds timeout;
    std::string want;  // in the error
  };
  const std::string lines = "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22; do echo line$i >&2; done; ";
  const Case cases[] = {
      {"exit status", "/bin/sh -c '" + lines + "exit 3'", 10s,
       "/bin/sh exited with status 3; standard error ends: line3\nline4\n"},
      {"signal", "/bin/sh -c 'echo dying >&2; kill -TERM $$'", 10s,
       "/bin/sh was killed by signal 15 (Terminated); standard error ends: dying"},
      {"time limit", "/bin/sh -c 'echo slow >&2; sleep 30'", 300ms,
       "/bin/sh ran longer than the time limit of 0.3 s and was killed; standard error ends: slow"},
      {"no such program", "/nonexistent/prog", 10s, "cannot run /nonexistent/prog: No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    HandlerOutcome out = RunCmd(c.command, TestJob("x"), c.timeout);
    EXPECT_FALSE(out.done);
    EXPECT_FALSE(out.interrupted);
    EXPECT_NE(out.error.find(c.want), std::string::npos) << out.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // The last lines only: the first two of 22 are gone.
  HandlerOutcome out = RunCmd("/bin/sh -c '" + lines + "exit 1'", TestJob(""));
  EXPECT_EQ(out.error.find("line1\n"), std::string::npos) << out.error;
  EXPECT_NE(out.error.find("line22"), std::string::npos) << out.error;
}

// The time limit kills the whole group: a child the command left behind
// is gone too.
TEST(RunHandlerTest, TimeLimitKillsTheProcessGroup) {
  const std::string dir = testing::TempDir("handler");
  const std::string pidfile = dir + "/child.pid";
  HandlerOutcome out =
      RunCmd("/bin/sh -c 'sleep 60 & echo $! > " + pidfile + "; wait'", TestJob(""), 500ms);
  EXPECT_FALSE(out.done);
  EXPECT_NE(out.error.find("time limit"), std::string::npos) << out.error;
  const pid_t child = std::stoi(testing::ReadFile(pidfile));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; i++) {
    gone = ::kill(child, 0) != 0 || testing::ReadFile("/proc/" + std::to_string(child) + "/stat").find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << child;
}

TEST(RunHandlerTest, StopEndsTheRunAsInterrupted) {
  auto h = ParseHandlers("t=/bin/sleep 30");
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  HandlerOutcome out = RunHandler(h->at("t"), TestJob(""), 1, 60s, stop.get_token());
  stopper.join();
  EXPECT_TRUE(out.interrupted);
  EXPECT_FALSE(out.done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vorn::vornagent
