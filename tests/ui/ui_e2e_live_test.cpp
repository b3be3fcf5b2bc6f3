// The web console end to end, its data: sample mode, live processes, and
// live jobs from a Redis server and the kestdb history.
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/http/client.h"
#include "pkg/testing/console_agent.h"
#include "pkg/testing/console_session.h"
#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"
#include "tests/ui/console_e2e.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace console_e2e;

// ---------------------------------------------------------------- data setting

// Sample mode (the default) says so on every page; live mode does not, and
// an unknown value stops the start.
TEST(ConsoleData, SampleModeSaysSoOnEveryPage) {
  struct Mode {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool sample;
  };
  const Mode modes[] = {
      {{}, {}, true},
      {{}, {"-ui-data=sample"}, true},
      {{}, {"-ui-data=live"}, false},
      {{{"UI_DATA", "live"}}, {"-ui-data=sample"}, false},
  };
  for (const auto& m : modes) {
    int port = FreePort();
    auto agent = StartConsole(port, SourceDir(), m.env, m.args);
    ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
    for (const char* path : {"/", "/login", "/jobs", "/processes", "/rpcui"}) {
      Resp r = Get(port, path);
      EXPECT_EQ(Has(r.body, ">sample data</span>"), m.sample) << path << (m.sample ? " sample" : " live");
    }
    EXPECT_TRUE(Has(agent->stderr_text(), m.sample ? "Console data: sample" : "Console data: live"));
  }
  int port = FreePort();
  auto bad = StartConsole(port, SourceDir(), {}, {"-ui-data=real"});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_TRUE(Has(bad->stderr_text(), "Unknown console data \"real\" (-ui-data, UI_DATA): use sample or live"))
      << bad->stderr_text();
}

// Live processes: a sleep of the test's own is found by search, killed from
// the page with SIGTERM and gone afterwards.
TEST(ConsoleData, LiveProcessesFindAndKill) {
  int port = FreePort();
  auto agent = StartConsole(port, SourceDir(), {}, {"-ui-data=live"});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  std::string marker = std::to_string(400000 + ::getpid() % 100000);
  Process sleeper({"/bin/sleep", marker});
  std::string pid = std::to_string(sleeper.pid());
  ConsoleSession browser(port);
  Resp page = FromClient(browser.Get("/processes?q=sleep+" + marker));
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "<tr data-pid=\"" + pid + "\">")) << page.body;
  EXPECT_TRUE(Has(page.body, "sleep " + marker));
  EXPECT_TRUE(Has(page.body, "1 of "));
  EXPECT_TRUE(Has(page.body, "action=\"/processes/kill/" + pid + "\""));
  Resp kill = FromClient(browser.Send("POST", "/processes/kill/" + pid,
                                      "csrf_token=" + browser.token(), "application/x-www-form-urlencoded"));
  EXPECT_EQ(kill.status, 302) << kill.body;
  EXPECT_EQ(kill.headers.Get("Location"), "/processes?pid=" + pid + "&signal=TERM&outcome=ended");
  EXPECT_EQ(sleeper.Wait(), 128 + SIGTERM);
  Resp after = FromClient(browser.Get(kill.headers.Get("Location")));
  EXPECT_TRUE(Has(after.body, "Sent SIGTERM to process " + pid + ": it has ended.")) << after.body;
  EXPECT_FALSE(Has(after.body, "<tr data-pid=\"" + pid + "\">"));
  EXPECT_TRUE(Has(agent->stderr_text(), "Console: SIGTERM to process " + pid + " from 127.0.0.1: ended"));
  // Signalling a process group or the agent itself is refused.
  Resp group = FromClient(browser.Send("POST", "/processes/kill/-1", "csrf_token=" + browser.token(),
                                       "application/x-www-form-urlencoded"));
  EXPECT_EQ(group.headers.Get("Location"), "/processes?pid=-1&signal=TERM&outcome=refused");
  EXPECT_TRUE(agent->running());
}

// ---------------------------------------------------------------- live jobs

// A working directory whose pkg/servers/ui is the source's: the agent's
// job history lands in it.
std::string LiveDir(const std::string& tag) {
  std::string dir = TempDir(tag);
  fs::create_directories(dir + "/pkg/servers");
  fs::create_directory_symlink(SourceDir() + "/pkg/servers/ui", dir + "/pkg/servers/ui");
  return dir;
}

std::string RedisCli(int port, const std::string& args) {
  return RunShell("redis-cli -p " + std::to_string(port) + " " + args);
}

// Jobs queued with redis-cli show on /jobs as the workers take them, from
// new or active to done, with their details; a stopped Redis is a 503
// naming the cause, never a 404.
TEST(ConsoleLiveJobs, QueuedJobsMoveToDone) {
  int redis_port = FreePort();
  Process redis({"/usr/bin/redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1",
                 "--save", "", "--appendonly", "no"});
  ASSERT_TRUE(WaitForPort(redis_port)) << redis.stderr_text();
  std::string dir = LiveDir("ui-livejobs");
  int port = FreePort();
  auto agent = StartConsole(port, dir, {}, {"-ui-data=live", "-jobs=true", "-redisport", std::to_string(redis_port)});
  ASSERT_TRUE(WaitForPort(port)) << agent->stderr_text();
  ASSERT_TRUE(agent->WaitForStderr("Job manager started")) << agent->stderr_text();

  // The console may have looked before the job manager made its store.
  Resp empty = Get(port, "/jobs");
  for (int i = 0; i < 20 && empty.status != 200; i++) {
    std::this_thread::sleep_for(100ms);
    empty = Get(port, "/jobs");
  }
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(Has(empty.body, "data-stat=\"total\">0<"));
  EXPECT_FALSE(Has(empty.body, "sample data"));

  for (int id : {77, 78}) {
    RedisCli(redis_port, "set vornjobs:email:" + std::to_string(id) + " '{\"jobid\":" + std::to_string(id) +
                             ",\"topic\":\"email\",\"status\":\"new\",\"params\":\"{\\\"type\\\":\\\"vornscript\\\"}\"}'");
  }
  // Stored but not queued yet: new (the console looks again every 250 ms).
  Resp queued = Get(port, "/jobs?status=new");
  for (int i = 0; i < 50 && JobRows(queued.body).size() < 2; i++) {
    std::this_thread::sleep_for(50ms);
    queued = Get(port, "/jobs?status=new");
  }
  EXPECT_EQ(JobRows(queued.body), (std::vector<std::string>{"78", "77"})) << queued.body;
  RedisCli(redis_port, "rpush vornqueue:email 77 78");
  bool done = false;
  for (int i = 0; i < 100 && !done; i++) {
    std::this_thread::sleep_for(100ms);
    done = Has(Get(port, "/jobs").body, "data-stat=\"done\">2<");
  }
  ASSERT_TRUE(done) << Get(port, "/jobs").body << agent->stderr_text();
  Resp page = Get(port, "/jobs");
  EXPECT_EQ(JobRows(page.body), (std::vector<std::string>{"78", "77"}));
  EXPECT_TRUE(Has(page.body, "href=\"/jobs?topic=email\">email<"));
  Resp details = Get(port, "/jobs/77");
  EXPECT_EQ(details.status, 200);
  for (const char* s : {"Job #77", "Job 77 processed successfully", "badge-done", "vornscript"})
    EXPECT_TRUE(Has(details.body, s)) << s << "\n" << details.body;
  // A second of work, which a busy machine may stretch over two clock seconds.
  EXPECT_TRUE(RegexSearch(details.body, "<dt>Duration</dt><dd>[12]s</dd>")) << details.body;
  EXPECT_EQ(Get(port, "/jobs/79").status, 404);

  redis.Kill(SIGTERM);
  redis.Wait();
  // The next look at the sources finds the server gone.
  Resp down = Get(port, "/jobs");
  for (int i = 0; i < 30 && down.status != 503; i++) {
    std::this_thread::sleep_for(100ms);
    down = Get(port, "/jobs");
  }
  EXPECT_EQ(down.status, 503) << down.body.substr(0, 4000);
  EXPECT_TRUE(Has(down.body, "Failed to fetch jobs: cannot read the job store at Redis localhost:" +
                                 std::to_string(redis_port)))
      << down.body;
  Resp down_job = Get(port, "/jobs/77");
  EXPECT_EQ(down_job.status, 503);
  EXPECT_TRUE(Has(down_job.body, "Failed to fetch job 77: "));
}

// A history of 100,000 records, written as the store lays them out: /jobs
// pages through it.
void WriteHistory(const std::string& kestdb_dir, uint32_t n) {
  fs::create_directories(kestdb_dir);
  std::ofstream f(kestdb_dir + "/0.db", std::ios::binary);
  f.put(0);
  for (uint32_t id = 1; id <= n; id++) {
    std::string data = "{\"jobid\":" + std::to_string(id) + ",\"topic\":\"" + (id % 2 ? "email" : "sync") +
                       "\",\"params\":\"\",\"status\":\"" + (id % 100 ? "done" : "error") +
                       "\",\"time_scheduled\":1766390000,\"time_start\":1766390001,\"time_end\":1766390002,"
                       "\"error\":\"\",\"result\":\"Job processed\"}";
    uint32_t crc = ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    unsigned char h[12] = {static_cast<unsigned char>(data.size()), static_cast<unsigned char>(data.size() >> 8),
                           static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                           static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24),
                           0, 0, 0, 0, 0, 0};
    f.write(reinterpret_cast<const char*>(h), 12);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
}

TEST(ConsoleLiveJobs, PagesThroughAHundredThousandRecords) {
  int redis_port = FreePort();
  Process redis({"/usr/bin/redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1",
                 "--save", "", "--appendonly", "no"});
  ASSERT_TRUE(WaitForPort(redis_port)) << redis.stderr_text();
  std::string dir = LiveDir("ui-100k");
  WriteHistory(dir + "/data/kestdb", 100000);
  int port = FreePort();
  auto agent = StartConsole(port, dir, {}, {"-ui-data=live", "-redisport", std::to_string(redis_port)});
  // A start over 100,000 records can take longer than the usual wait in a
  // sanitizer build on a busy machine.
  ASSERT_TRUE(WaitForPort(port, std::chrono::seconds(60))) << agent->stderr_text();
  // The first look reads the whole history (slow in sanitizer builds).
  RunShell("curl -s -m 120 -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/jobs");
  Resp first = Get(port, "/jobs");
  ASSERT_EQ(first.status, 200) << first.body;
  for (const char* s : {"data-stat=\"total\">100000<", "data-stat=\"error\">1000<", "data-stat=\"done\">99000<",
                        "100000 jobs found, 1–50 shown", "max=\"2000\" value=\"1\"", " of 2000</label>",
                        "href=\"/jobs?page=2\""})
    EXPECT_TRUE(Has(first.body, s)) << s;
  std::vector<std::string> want;
  for (int id = 100000; id > 99950; id--) want.push_back(std::to_string(id));
  EXPECT_EQ(JobRows(first.body), want);
  Resp last = Get(port, "/jobs?page=2000");
  EXPECT_EQ(JobRows(last.body).back(), "1");
  EXPECT_TRUE(Has(last.body, "href=\"/jobs?page=1999\""));
  Resp sync = Get(port, "/jobs?topic=sync&page=3");
  EXPECT_TRUE(Has(sync.body, "50000 jobs found, 101–150 shown")) << sync.body.substr(0, 3000);
  EXPECT_TRUE(Has(sync.body, "href=\"/jobs?page=4&amp;topic=sync\""));
  EXPECT_EQ(JobRows(sync.body).front(), std::to_string(100000 - 2 * 100));
  EXPECT_EQ(Get(port, "/jobs/12345").status, 200);
  // Past the last page: the last one, said so; bad pages, filters and ids
  // are 400 with the reason; an id goes to its job.
  Resp beyond = Get(port, "/jobs?page=2001");
  EXPECT_EQ(beyond.status, 200);
  EXPECT_TRUE(Has(beyond.body, "There is no page 2001: this is the last one, page 2000.")) << beyond.body.substr(0, 3000);
  EXPECT_EQ(JobRows(beyond.body).back(), "1");
  struct Bad {
    const char* query;
    const char* says;
  };
  for (const Bad& b : {Bad{"page=99999999999999999999", "Invalid page: 99999999999999999999"},
                       Bad{"page=0", "Invalid page: 0"}, Bad{"page=x", "Invalid page: x"},
                       Bad{"status=bogus", "Unknown status: bogus"}, Bad{"id=abc", "Invalid job ID: abc"}}) {
    Resp r = Get(port, std::string("/jobs?") + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_TRUE(Has(r.body, b.says)) << b.query;
  }
  Resp go = Get(port, "/jobs?id=50000");
  EXPECT_EQ(go.status, 302);
  EXPECT_EQ(go.headers.Get("Location"), "/jobs/50000");
}

}  // namespace
}  // namespace vorn::testing
