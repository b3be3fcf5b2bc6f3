// Jobs under faults, against the real agent: queue elements and records
// that used to vanish without a word, stores that cannot be written, an
// agent killed in the middle of a job, and several agents on one shared
// Redis server (Debian's redis-server, reached with -jobs-redis).
#include <hiredis/hiredis.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "pkg/data/kestdb/format.h"
#include "pkg/data/kestdb/reader.h"
#include "pkg/vornjobs/vornjobs.h"
#include "tests/jobs/job_helpers.h"
#include "tests/support/process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using vornjobs::Job;

// Debian's redis-server on a free port, with a password when one is given.
struct RedisPeer {
  explicit RedisPeer(const std::string& dir, const std::string& password = "") : port(FreePort()) {
    std::vector<std::string> argv = {"/usr/bin/redis-server", "--port", std::to_string(port),
                                     "--bind", "127.0.0.1", "--save", "", "--dir", dir};
    if (!password.empty()) argv.insert(argv.end(), {"--requirepass", password});
    server = std::make_unique<Process>(argv);
    EXPECT_TRUE(WaitForPort(port));
    c = redisConnect("127.0.0.1", port);
    EXPECT_TRUE(c && !c->err);
    if (!password.empty()) EXPECT_EQ(Cmd(c, {"AUTH", password}), "OK");
  }
  ~RedisPeer() { redisFree(c); }
  int port;
  std::unique_ptr<Process> server;
  redisContext* c = nullptr;
};

std::vector<std::string> AgentArgs(int redis_port, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {BinaryPath("vornagent"), "-webdav=false", "-ui=false",
                                   "-redisport", std::to_string(redis_port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The newest kestdb version of each job identifier in a store.
std::map<uint32_t, Job> Newest(const std::string& store) {
  std::map<uint32_t, Job> out;
  if (!fs::exists(store + "/0.db")) return out;
  for (const auto& r : ReadStore(store)) {
    auto j = vornjobs::UnmarshalJob(r.data);
    EXPECT_TRUE(j) << r.data;
    if (j) out[j->JobID] = *j;
  }
  return out;
}

std::string Record(const Job& j) { return vornjobs::MarshalJob(j); }

Job NewJob(uint32_t id, const std::string& topic, std::string params = "p") {
  Job j;
  j.JobID = id;
  j.Topic = topic;
  j.Params = std::move(params);
  j.Status = "new";
  j.TimeScheduled = 1700000000;
  return j;
}

// ---- records and queue elements ------------------------------------------

// Where the jobs are queued: the agent's own server (LPOP, no processing
// lists) or Debian's redis-server through -jobs-redis (LMOVE, BLMOVE).
enum class Setup { kOwnServer, kDebianServer };

class JobRecordsTest : public ::testing::TestWithParam<Setup> {};

// Each case is one queue element with what the producer stored under its
// key. Skipped ones must say so once, naming element, queue and reason, and
// leave the record as it was; the others must finish.
TEST_P(JobRecordsTest, EveryElementIsProcessedOrLoggedAndRecordsStay) {
  std::string dir = TempDir("jobs-records");
  std::unique_ptr<RedisPeer> peer;
  int agent_redis_port = FreePort();
  std::vector<std::string> extra;
  if (GetParam() == Setup::kDebianServer) {
    peer = std::make_unique<RedisPeer>(dir);
    extra = {"-redis=false", "-jobs-redis", fmt::format("redis://127.0.0.1:{}", peer->port)};
  }
  Process agent(AgentArgs(agent_redis_port, extra), {}, dir);
  ASSERT_TRUE(agent.WaitForStderr("Job manager started with 5 workers")) << agent.stderr_text();
  redisContext* c = peer ? peer->c : redisConnect("127.0.0.1", agent_redis_port);
  ASSERT_TRUE(c && !c->err);

  enum Kind { kSkip, kDone, kError };
  struct Case {
    const char* name;
    std::string element;  // queued on vornqueue:s
    std::string record;   // stored under vornjobs:s:<element>; "" for none
    Kind kind;
    std::string why;      // kSkip: the reason logged after "on queue vornqueue:s: "
  };
  const std::string big_params = [] {
    // An "active" record of exactly 65,535 bytes: its "done" version needs
    // more than a kestdb record holds.
    Job probe = NewJob(501, "s");
    probe.Params.clear();
    probe.Status = "active";
    probe.TimeStart = 1800000000;
    return std::string(65535 - Record(probe).size(), 'x');
  }();
  const Case cases[] = {
      {"malformed JSON", "201", R"({"jobid":201,)", kSkip, "failed to unmarshal job: "},
      {"JSON array", "202", "[202]", kSkip, "failed to unmarshal job: "},
      {"jobid as a string", "203", R"({"jobid":"203"})", kSkip,
       "failed to unmarshal job: cannot unmarshal string into field jobid"},
      {"213.0", "204", R"({"jobid":213.0})", kSkip, "failed to unmarshal job: "},
      {"1e3", "205", R"({"jobid":1e3})", kSkip, "failed to unmarshal job: "},
      {"trailing text", "206", R"({"jobid":206} and more)", kSkip, "failed to unmarshal job: "},
      {"2^63", "207", R"({"jobid":207,"time_start":9223372036854775808})", kSkip,
       "failed to unmarshal job: "},
      {"record stored as a hash", "208", "", kSkip, "failed to get job from Redis: WRONGTYPE"},
      {"missing record", "209", "", kSkip, "job not found: 209"},
      {"abc", "abc", "", kSkip, "invalid job ID: abc"},
      {"-1", "-1", "", kSkip, "invalid job ID: -1"},
      {"2^32", "4294967296", "", kSkip, "invalid job ID: 4294967296"},
      {"+7", "+7", "", kSkip, "invalid job ID: +7"},
      {"leading blank", " 8", "", kSkip, "invalid job ID:  8"},
      {"empty", "", "", kSkip, "invalid job ID: "},
      {"lone surrogate escape", "402", R"({"jobid":402,"topic":"s","params":"\ud800"})", kDone, ""},
      {"raw invalid UTF-8", "403", "{\"jobid\":403,\"topic\":\"s\",\"params\":\"a\xff\"}", kDone,
       ""},
      {"key says 210, JSON says 999", "210", Record(NewJob(999, "s")), kDone, ""},
      {"topic in JSON differs", "211", Record(NewJob(211, "other")), kDone, ""},
      {"done record too large", "501", Record(NewJob(501, "s", big_params)), kError, ""},
      {"active record too large", "502", Record(NewJob(502, "s", std::string(65600, 'y'))),
       kError, ""},
  };
  for (const auto& cs : cases) {
    if (cs.element == "208") Cmd(c, {"HSET", "vornjobs:s:208", "jobid", "208"});
    if (!cs.record.empty()) Cmd(c, {"SET", "vornjobs:s:" + cs.element, cs.record});
    Cmd(c, {"RPUSH", "vornqueue:s", cs.element});
  }
  ASSERT_TRUE(Eventually(
      [&] {
        std::string log = agent.stderr_text();
        return Cmd(c, {"EXISTS", "vornqueue:s"}) == "0" &&
               Count(log, "Skipping job") >= 15 && Count(log, "completed job") >= 4 &&
               Count(log, "with status error") >= 2;
      },
      30s))
      << agent.stderr_text();
  std::this_thread::sleep_for(300ms);
  const std::string log = agent.stderr_text();
  auto newest = Newest(dir + "/data/kestdb");
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string key = "vornjobs:s:" + cs.element;
    const std::string skipped = "Skipping job " + cs.element + " on queue vornqueue:s: ";
    if (cs.kind == kSkip) {
      EXPECT_EQ(Count(log, skipped + cs.why), 1u) << log;
      // The line names this element only: nothing else begins like it.
      EXPECT_EQ(Count(log, skipped), 1u) << log;
      if (!cs.record.empty()) EXPECT_EQ(Cmd(c, {"GET", key}), cs.record);
      if (cs.element == "208") EXPECT_EQ(Cmd(c, {"TYPE", key}), "hash");
      continue;
    }
    EXPECT_EQ(Count(log, skipped), 0u) << log;
    const uint32_t id = static_cast<uint32_t>(std::stoul(cs.element));
    ASSERT_TRUE(newest.count(id)) << log;
    const Job& j = newest[id];
    EXPECT_EQ(j.Topic, "s");
    if (cs.kind == kDone) {
      EXPECT_EQ(j.Status, "done");
      EXPECT_EQ(j.Result, fmt::format("Job {} processed successfully", id));
      EXPECT_EQ(Cmd(c, {"EXISTS", key}), "0");
      EXPECT_EQ(Count(log, fmt::format("completed job {}\n", id)), 1u);
    } else {
      EXPECT_EQ(j.Status, "error");
      EXPECT_EQ(j.Error, "job record too large");
      EXPECT_NE(j.Result.find("exceeds the 65535 bytes a KestDB record holds"), std::string::npos)
          << j.Result;
      EXPECT_EQ(j.Params, "");
    }
  }
  // Lone surrogates and invalid bytes are read as U+FFFD.
  EXPECT_EQ(newest[402].Params, "\xEF\xBF\xBD");
  EXPECT_EQ(newest[403].Params, "a\xEF\xBF\xBD");
  // The key's identifier wins, and no record is left under either.
  EXPECT_EQ(newest.count(999), 0u);
  EXPECT_NE(log.find("Job 210 on queue vornqueue:s: its record says jobid 999 and topic s; "
                     "processing it as job 210 of topic s"),
            std::string::npos)
      << log;
  EXPECT_EQ(Cmd(c, {"EXISTS", "vornjobs:s:999"}), "0");
  EXPECT_EQ(Cmd(c, {"EXISTS", "vornjobs:other:211"}), "0");
  // The done record that would not fit: its "active" version holds the
  // params, its Redis record is gone. The active record that would not
  // fit: its Redis record stays, marked "error", params and all.
  EXPECT_NE(newest[501].Result.find("\"done\" record of 65572 bytes"), std::string::npos)
      << newest[501].Result;
  EXPECT_EQ(Cmd(c, {"EXISTS", "vornjobs:s:501"}), "0");
  auto kept = vornjobs::UnmarshalJob(Cmd(c, {"GET", "vornjobs:s:502"}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, "error");
  EXPECT_EQ(kept->Params, std::string(65600, 'y'));
  // Nothing of this run is left in the processing lists.
  EXPECT_EQ(Cmd(c, {"KEYS", "vornprocessing:*"}), "");
  EXPECT_NE(log.find(GetParam() == Setup::kDebianServer ? "Jobs are taken with LMOVE"
                                                        : "The Redis server has no LMOVE"),
            std::string::npos);
  int st;
  std::string check = RunShell(BinaryPath("kestdb-check") + " " + dir + "/data/kestdb", &st);
  EXPECT_EQ(st, 0) << check;
  if (!peer) redisFree(c);
}

INSTANTIATE_TEST_SUITE_P(Servers, JobRecordsTest,
                         ::testing::Values(Setup::kOwnServer, Setup::kDebianServer),
                         [](const auto& info) {
                           return info.param == Setup::kOwnServer ? "OwnServer" : "DebianServer";
                         });

}  // namespace
}  // namespace vorn::testing
