// Every page of the console, in both data modes, rendered from its compiled
// form and by walking its templates: the two must give the same bytes (the
// engine fails the request otherwise), and each page its usual status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "pkg/data/kestdb/kestdb.h"
#include "pkg/servers/ui/app.h"
#include "pkg/testing/process.h"
#include "pkg/testing/redis_server.h"
#include "pkg/testing/regex.h"
#include "pkg/vornjobs/vornjobs.h"
#include "pkg/web/web_testing.h"

namespace vorn::ui {
namespace {

namespace fs = std::filesystem;

// Runs the whole console in process: each test builds an app with NewApp, sends it GET requests
// through web::Serve and checks status and body. The sample test needs nothing outside the
// process; the live one first fills a KestDB directory and a private Redis server, since the app
// reads both. Both tests switch on CompareViewRenders and share one page table, so a page whose
// two renderings differ shows up as a failed request. The live test then goes on to page reuse
// between browsers, a job that arrives late, and escaping.
struct Page {
  const char* target;
  int status;
};

// Pages of both modes; a browser's Accept, so that error statuses are pages too.
const Page kPages[] = {
    {"/", 200},
    {"/jobs", 200},
    {"/jobs?page=2", 200},
    {"/jobs?page=9999", 200},
    {"/jobs?status=error", 200},
    {"/jobs?status=bogus", 400},
    {"/jobs?topic=email", 200},
    {"/jobs?circle=agent", 200},
    {"/jobs/3", 200},
    {"/jobs/987654", 404},
    {"/processes", 200},
    {"/processes?kernel=1&sort=cpu", 200},
    {"/processes?all=1&sort=mem", 200},
    {"/rpcui", 200},
    {"/rpcui?spec=demo", 200},
    {"/rpcui?spec=demo&method=add", 200},
    {"/rpcui?spec=aria2&method=aria2.tellStatus", 200},
    {"/rpcui?spec=nosuch", 200},
    {"/login", 200},
    {"/debug", 200},
    {"/no/such/page", 404},
};

// Expects the table's status and a closing html tag from each page, the 400 and 404 ones included,
// so an error answered as plain text fails too. The trace names mode and target because the same
// loop serves both tests.
void ServeEveryPage(const web::App& app, const std::string& mode) {
  for (const Page& p : kPages) {
    SCOPED_TRACE(mode + " " + p.target);
    web::Response r = web::Serve(app, "GET", p.target, {{"Accept", "text/html"}});
    EXPECT_EQ(r.status, p.status) << r.body.substr(0, 600);
    EXPECT_NE(r.body.find("</html>"), std::string::npos) << r.body.substr(0, 600);
  }
}

TEST(CompiledPagesTest, SampleModeRendersAsInterpreted) {
  AppConfig config;
  config.Data = "sample";
  config.CompareViewRenders = true;
  auto app = NewApp(config);
  // ASSERT rather than EXPECT: the next line dereferences app, which holds no console when NewApp
  // failed.
  ASSERT_TRUE(app) << app.error().text();
  ServeEveryPage(**app, "sample");
}

TEST(CompiledPagesTest, LiveModeRendersAsInterpreted) {
  testing::RedisServerProcess redis;
  ASSERT_TRUE(redis.ready());
  // The process id keeps test runs going on at the same time out of each other's database.
  const std::string dir = std::string(VORN_BINARY_DIR) + "/testtmp/compiled-pages-" + std::to_string(::getpid());
  // An ASSERT that fails leaves the test before the removal at its end, so a directory from an
  // earlier run with the same process id may still be here.
  fs::remove_all(dir);
  {
    // This block ends before NewApp is called, so the writing handle is gone by the time the
    // console opens the same directory.
    kestdb::KestDBConfig kc;
    kc.RecordNrMax = 16777215;
    kc.RecordSizeMax = 4096;
    kc.FileSize = 524288000;
    kc.Path = dir;
    auto db = kestdb::New(kc);
    ASSERT_TRUE(db) << db.error().text();
    // Odd ids are email jobs, even ones backup, and multiples of 7 failed. So job 7 is a failed
    // email job, job 14 a failed backup job, and job 3, which the page table asks for, a finished
    // email job. The markup characters in payload and error text exercise escaping.
    for (uint32_t id = 1; id <= 60; id++) {
      const bool failed = id % 7 == 0;
      vornjobs::Job job{id, id % 2 ? "email" : "backup", R"({"type":"vornscript","n":"<b>"})",
                        failed ? "error" : "done", 1766390000 + id, 1766390001 + id, 1766390003 + id,
                        failed ? "boom <&>" : "", failed ? "" : "Job processed"};
      kestdb::KestDBSetArgs a;
      a.ID = job.JobID;
      a.Data = vornjobs::MarshalJob(job);
      ASSERT_TRUE((*db)->Set(a));
    }
  }
  // Jobs 61 to 63 exist only in Redis, as new jobs, so the live pages have both stores to read.
  for (int id = 61; id <= 63; id++)
    testing::RunShell(fmt::format("redis-cli -p {} set vornjobs:email:{} '{{\"jobid\":{},\"topic\":\"email\",\"status\":\"new\"}}' >/dev/null",
                                  redis.port(), id, id));
  AppConfig config;
  config.Data = "live";
  config.KestDBPath = dir;
  config.JobsRedis.address = redis.address();
  config.CompareViewRenders = true;
  auto app = NewApp(config);
  ASSERT_TRUE(app) << app.error().text();
  ServeEveryPage(**app, "live");
  // Kept pages: the same bytes for one browser, each browser's own token
  // for another, and a new job shows at once.
  const std::string browsers[] = {std::string(64, 'a'), std::string(64, 'b')};
  for (const char* target : {"/jobs", "/jobs?page=2", "/jobs?topic=email"}) {
    SCOPED_TRACE(target);
    std::string tokens[2], bodies[2];
    for (int i = 0; i < 2; i++) {
      // The cookie is 64 lowercase hex digits, the form CsrfGuard accepts, so it is kept and both
      // requests get the same token. A malformed one would be replaced by a random value each time
      // and the bodies would differ.
      auto first = web::Serve(**app, "GET", target, {{"Accept", "text/html"}, {"Cookie", "vorn_csrf=" + browsers[i]}});
      auto again = web::Serve(**app, "GET", target, {{"Accept", "text/html"}, {"Cookie", "vorn_csrf=" + browsers[i]}});
      ASSERT_EQ(first.status, 200);
      EXPECT_EQ(again.body, first.body);
      std::vector<std::vector<std::string>> meta =
          testing::RegexAll(again.body, "<meta name=\"csrf-token\" content=\"([0-9a-f]{64})\">");
      ASSERT_EQ(meta.size(), 1u);
      tokens[i] = meta[0][1];
      bodies[i] = again.body;
    }
    EXPECT_NE(tokens[0], tokens[1]);
    // Only the first occurrence is replaced, so the bodies match only if the token stands once in
    // the page and nothing else depends on the browser.
    std::string swapped = bodies[0];
    swapped.replace(swapped.find(tokens[0]), tokens[0].size(), tokens[1]);
    EXPECT_EQ(swapped, bodies[1]);
  }
  // Written after /jobs has been served several times, so a kept copy of the page must give way to
  // one that lists job 64.
  testing::RunShell(fmt::format("redis-cli -p {} set vornjobs:email:64 '{{\"jobid\":64,\"topic\":\"email\",\"status\":\"new\"}}' >/dev/null",
                                redis.port()));
  bool shown = false;
  // Looks up to 100 times with 50 ms between, about five seconds of waiting, and stops at the
  // first page that links to the job.
  for (int i = 0; i < 100 && !shown; i++) {
    shown = web::Serve(**app, "GET", "/jobs", {{"Accept", "text/html"}}).body.find("href=\"/jobs/64\"") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(shown) << "job 64 never listed";
  // Job 7 is a multiple of 7, so it carries the error text with markup characters, which must
  // reach the page as entities.
  web::Response job = web::Serve(**app, "GET", "/jobs/7", {{"Accept", "text/html"}});
  EXPECT_EQ(job.status, 200);
  EXPECT_NE(job.body.find("boom &lt;&amp;&gt;"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::ui
