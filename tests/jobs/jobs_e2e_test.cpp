// Jobs end to end: a producer stores jobs and queues their identifiers in
// the agent's Redis-compatible server (or Debian's redis-server), the
// agent's workers process them, and their history is read back from the
// kestdb files the agent wrote.
#include <hiredis/hiredis.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "pkg/data/kestdb/reader.h"
#include "pkg/servers/vornagent/job_manager.h"
#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"
#include "pkg/vornjobs/vornjobs.h"
#include "tests/jobs/job_helpers.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using vornjobs::Job;

// Every job, named by topic and identifier, gets one history of its own:
// the same identifier under three topics is three jobs, and identifiers up
// to 4,294,967,295 are stored like any other. The store lives where
// -kestdb-dir says.
TEST(JobsE2E, JobsFlowThroughBothStores) {
  std::string dir = TempDir("jobs");
  int port = FreePort();
  Process agent({BinaryPath("vornagent"), "-webdav=false", "-ui=false", "-redisport",
                 std::to_string(port), "-kestdb-dir", "history/store", "-redis-socket",
                 dir + "/redis.sock"},
                {}, dir);
  ASSERT_TRUE(agent.WaitForStderr("Job manager started with 5 workers"));
  redisContext* c = redisConnect("127.0.0.1", port);
  ASSERT_TRUE(c && !c->err);

  const std::vector<std::pair<uint32_t, std::string>> jobs = {
      {1, "email"},   {2, "email"},   {3, "email"},         {4, "a:b"},
      {5, "a:b"},     {6, "a:b"},     {42, "email"},        {100, "g1"},
      {100, "g2"},    {100, "g3"},    {16777215, "big"},    {4294967295u, "big"}};
  for (auto& [id, topic] : jobs) Produce(c, id, topic);
  // Queue elements that are no job identifiers, and one without a record.
  Cmd(c, {"RPUSH", "vornqueue:bad", "abc", "-1", "4294967296", "007x", "55"});

  ASSERT_TRUE(Eventually([&] {
    for (auto& [id, topic] : jobs)
      if (Cmd(c, {"EXISTS", vornjobs::StorageKey(id, topic)}) != "0") return false;
    return true;
  })) << agent.stderr_text();
  EXPECT_TRUE(Eventually([&] { return Cmd(c, {"EXISTS", "vornqueue:bad"}) == "0"; }));
  // A worker logs "completed" after it removed the record and released the
  // job, so the last lines can follow the keys' disappearance.
  EXPECT_TRUE(Eventually([&] {
    return Count(agent.stderr_text(), "completed job ") == jobs.size();
  }));

  std::string log = agent.stderr_text();
  for (auto& [id, topic] : jobs) {
    const size_t times = id == 100 ? 3u : 1u;
    EXPECT_EQ(Count(log, "processing job " + std::to_string(id) + "\n"), times) << id;
    EXPECT_EQ(Count(log, "completed job " + std::to_string(id) + "\n"), times) << id;
  }
  EXPECT_EQ(log.find("ERROR: processing job"), std::string::npos) << log;
  EXPECT_EQ(Cmd(c, {"LLEN", "vornqueue:email"}), "0");
  EXPECT_EQ(log.find("Worker 0 error checking"), std::string::npos);
  // Nothing in the default store directory (data/ holds the Redis
  // server's files).
  EXPECT_FALSE(std::filesystem::exists(dir + "/data/kestdb"));

  // kestdb holds two versions of each job: "active", then "done" linking
  // back to it, and to nothing of another job.
  const std::string store = dir + "/history/store";
  auto records = ReadStore(store);
  std::map<std::pair<uint32_t, std::string>, std::vector<kestdb::Record>> by_job;
  for (const auto& r : records) {
    EXPECT_TRUE(r.crc_ok());
    auto j = vornjobs::UnmarshalJob(r.data);
    ASSERT_TRUE(j) << r.data;
    by_job[{j->JobID, j->Topic}].push_back(r);
  }
  EXPECT_EQ(by_job.size(), jobs.size());
  for (auto& [id, topic] : jobs) {
    SCOPED_TRACE(topic + ":" + std::to_string(id));
    const auto& versions = by_job[{id, topic}];
    ASSERT_EQ(versions.size(), 2u);
    auto active = *vornjobs::UnmarshalJob(versions[0].data);
    auto done = *vornjobs::UnmarshalJob(versions[1].data);
    EXPECT_EQ(active.Status, "active");
    EXPECT_EQ(done.Status, "done");
    EXPECT_EQ(done.Params, "p" + std::to_string(id));
    EXPECT_EQ(done.TimeScheduled, 1700000000);
    EXPECT_GE(done.TimeEnd, done.TimeStart + 1);
    EXPECT_EQ(done.Result, "Job " + std::to_string(id) + " processed successfully");
    EXPECT_EQ(versions[0].header.previous, (kestdb::Location{0, 0}));
    EXPECT_EQ(versions[1].header.previous, versions[0].location());
  }

  // kestdb-check reads the agent's files, finds them whole, and one chain
  // of two versions per job.
  int st;
  std::string check = RunShell(BinaryPath("kestdb-check") + " " + store, &st);
  EXPECT_EQ(st, 0) << check;
  EXPECT_NE(check.find(fmt::format("{} records, {} chains: clean", 2 * jobs.size(), jobs.size())),
            std::string::npos)
      << check;
  EXPECT_EQ(Count(check, ": 2 versions: "), jobs.size()) << check;

  // A stop saves the store's table; the next start reads no record.
  agent.Kill(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(agent.stderr_text().find("Failed to close the job store"), std::string::npos)
      << agent.stderr_text();
  EXPECT_TRUE(std::filesystem::exists(store + "/lookup_dump.db"));
  redisFree(c);
}

// The crash of the report: the last 100 bytes of 0.db zeroed (the last
// record's header intact, its data torn). The restarted agent cuts that
// record, logging the bytes, and the next jobs' records follow the whole ones.
TEST(JobsE2E, RestartCutsATornTail) {
  std::string dir = TempDir("jobs-torn");
  const std::string db = dir + "/data/kestdb/0.db";
  int port = FreePort();
  std::vector<std::string> argv = {BinaryPath("vornagent"), "-webdav=false", "-ui=false",
                                   "-redisport", std::to_string(port), "-redis-socket",
                                   dir + "/redis.sock"};
  uint64_t torn_at = 0;
  {
    Process agent(argv, {}, dir);
    ASSERT_TRUE(agent.WaitForStderr("Job manager started with 5 workers"));
    redisContext* c = redisConnect("127.0.0.1", port);
    ASSERT_TRUE(c && !c->err);
    Produce(c, 1, "t");
    ASSERT_TRUE(agent.WaitForStderr("Worker", 10s));
    ASSERT_TRUE(Eventually([&] { return Cmd(c, {"EXISTS", "vornjobs:t:1"}) == "0"; }));
    redisFree(c);
    agent.Kill(SIGKILL);
    agent.Wait();
  }
  auto recs = ReadStore(dir + "/data/kestdb");
  ASSERT_EQ(recs.size(), 2u);
  torn_at = recs[1].offset;
  ASSERT_GT(recs[1].end() - recs[1].offset, 112u);  // the header stays intact
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(recs[1].end() - 100));
    f << std::string(100, '\0');
  }
  int st;
  std::string check = RunShell(BinaryPath("kestdb-check") + " " + dir + "/data/kestdb", &st);
  EXPECT_EQ(st, 1);
  EXPECT_NE(check.find(fmt::format("DAMAGE 0.db@{}: CRC-32 mismatch", torn_at)), std::string::npos)
      << check;

  Process agent(argv, {}, dir);
  ASSERT_TRUE(agent.WaitForStderr("Job manager started with 5 workers"));
  redisContext* c = redisConnect("127.0.0.1", port);
  ASSERT_TRUE(c && !c->err);
  Produce(c, 2, "t");
  Produce(c, 3, "t");
  ASSERT_TRUE(Eventually([&] {
    return Cmd(c, {"EXISTS", "vornjobs:t:2"}) == "0" && Cmd(c, {"EXISTS", "vornjobs:t:3"}) == "0";
  }));
  redisFree(c);
  EXPECT_NE(agent.stderr_text().find(fmt::format(
                "dropped {} bytes of a torn tail at offset {} (CRC-32 mismatch in the last record)",
                recs[1].end() - torn_at, torn_at)),
            std::string::npos)
      << agent.stderr_text();
  check = RunShell(BinaryPath("kestdb-check") + " " + dir + "/data/kestdb", &st);
  EXPECT_EQ(st, 0) << check;
  EXPECT_TRUE(check.ends_with("1 file, 5 records, 3 chains: clean\n")) << check;
  auto after = ReadStore(dir + "/data/kestdb");
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[1].offset, torn_at);
}

TEST(JobsE2E, StartFailsWhenNoRedisListens) {
  std::string dir = TempDir("jobs-nored");
  int port = FreePort();
  Process agent({BinaryPath("vornagent"), "-redis=false", "-webdav=false", "-ui=false",
                 "-redisport", std::to_string(port)},
                {}, dir);
  EXPECT_EQ(agent.Wait(20s), 1);
  std::string err = agent.stderr_text();
  EXPECT_TRUE(RegexSearch(
      err, "Failed to start servers: failed to start job manager: failed to create job "
           "manager: failed to create Redis job manager: failed to connect to Redis: .+"))
      << err;
  // The store was closed, its table saved, without a word.
  EXPECT_EQ(err.find("failed to close KestDB"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/data/kestdb"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/data/kestdb/lookup_dump.db"));
  EXPECT_EQ(agent.stdout_text(), "Starting VornAgent servers...\n");
}

// With an outside redis-server on the agent's Redis port: the server goes
// away while jobs are queued and comes back. The workers keep the jobs in
// hand, retry with back-off, log a few lines with counts instead of one
// per attempt, and finish every job exactly once.
TEST(JobsE2E, WorkersSurviveTheServerGoingAway) {
  std::string dir = TempDir("jobs-fault");
  int port = FreePort();
  std::vector<std::string> redis_argv = {"/usr/bin/redis-server", "--port", std::to_string(port),
                                         "--bind", "127.0.0.1", "--save", "", "--appendonly", "yes",
                                         "--appendfsync", "always", "--dir", dir};
  auto redis = std::make_unique<Process>(redis_argv);
  ASSERT_TRUE(WaitForPort(port));
  redisContext* c = redisConnect("127.0.0.1", port);
  ASSERT_TRUE(c && !c->err);
  constexpr uint32_t kJobs = 20;
  for (uint32_t id = 1; id <= kJobs; id++) Produce(c, id, "work");
  redisFree(c);

  Process agent({BinaryPath("vornagent"), "-redis=false", "-webdav=false", "-ui=false",
                 "-redisport", std::to_string(port)},
                {}, dir);
  ASSERT_TRUE(agent.WaitForStderr("completed job", 20s)) << agent.stderr_text();
  redis->Kill(SIGTERM);  // the append-only file keeps what is still queued
  EXPECT_GE(redis->Wait(10s), 0);
  ASSERT_TRUE(agent.WaitForStderr("ERROR: processing job", 10s)) << agent.stderr_text();
  const size_t before = agent.stderr_text().size();
  std::this_thread::sleep_for(3s);
  // Some 30 attempts per second would fail; a handful of lines say so.
  const std::string outage = agent.stderr_text().substr(before);
  EXPECT_LE(Count(outage, "\n"), 4u) << outage;
  redis = std::make_unique<Process>(redis_argv);
  ASSERT_TRUE(WaitForPort(port));
  c = redisConnect("127.0.0.1", port);
  ASSERT_TRUE(c && !c->err);
  ASSERT_TRUE(Eventually(
      [&] {
        for (uint32_t id = 1; id <= kJobs; id++)
          if (Cmd(c, {"EXISTS", vornjobs::StorageKey(id, "work")}) != "0") return false;
        return Cmd(c, {"EXISTS", "vornqueue:work"}) == "0";
      },
      40s))
      << agent.stderr_text();
  EXPECT_TRUE(agent.running());
  ASSERT_TRUE(Eventually([&] { return Count(agent.stderr_text(), "completed job") == kJobs; }))
      << agent.stderr_text();
  std::string log = agent.stderr_text();
  for (uint32_t id = 1; id <= kJobs; id++)
    EXPECT_EQ(Count(log, "completed job " + std::to_string(id) + "\n"), 1u) << id << "\n" << log;
  EXPECT_NE(log.find("Redis server takes job updates again after"), std::string::npos) << log;
  redisFree(c);
}

// The job manager in this process, against Debian's redis-server: Stop
// lets the job in hand finish, Wait joins every worker and closes the
// store's file, and both may be called again.
TEST(JobsE2E, StopAndWaitFinishTheJobInHand) {
  std::string dir = TempDir("jobs-stop");
  int port = FreePort();
  Process redis({"/usr/bin/redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                 "--save", "", "--dir", dir});
  ASSERT_TRUE(WaitForPort(port));
  redisContext* c = redisConnect("127.0.0.1", port);
  ASSERT_TRUE(c && !c->err);

  vornagent::JobsConfig config;
  config.KestDBPath = dir + "/kestdb";
  config.WorkerCount = 3;
  config.QueuePollInterval = 100ms;
  auto mgr = vornagent::NewJobManager(config, vornagent::RedisConnection{port, ""});
  ASSERT_TRUE(mgr) << mgr.error().text();
  ASSERT_TRUE((*mgr)->Start());
  Produce(c, 11, "stop");
  ASSERT_TRUE(Eventually([&] {
    auto j = vornjobs::UnmarshalJob(Cmd(c, {"GET", vornjobs::StorageKey(11, "stop")}));
    return j && j->Status == "active";
  }));
  auto t0 = std::chrono::steady_clock::now();
  (*mgr)->Stop();
  (*mgr)->Stop();
  EXPECT_TRUE((*mgr)->Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The job in hand was finished: its record left Redis, both versions
  // are in the store, and no worker takes a job any more.
  EXPECT_EQ(Cmd(c, {"EXISTS", vornjobs::StorageKey(11, "stop")}), "0");
  auto recs = ReadStore(config.KestDBPath);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(vornjobs::UnmarshalJob(recs[1].data)->Status, "done");
  Produce(c, 12, "stop");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Cmd(c, {"LLEN", "vornqueue:stop"}), "1");
  EXPECT_TRUE((*mgr)->Wait());
  // No descriptor of the store stays open.
  size_t open_db = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().find(config.KestDBPath) != std::string::npos) open_db++;
  }
  EXPECT_EQ(open_db, 0u);
  mgr->reset();
  redisFree(c);
}

}  // namespace
}  // namespace vorn::testing
