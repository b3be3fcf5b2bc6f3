// Jobs under faults, against the real agent: queue elements and records
// that used to vanish without a word, stores that cannot be written, an
// agent killed in the middle of a job, and several agents on one shared
// Redis server (Debian's redis-server, reached with -jobs-redis).
#include <hiredis/hiredis.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "pkg/data/kestdb/format.h"
#include "pkg/data/kestdb/reader.h"
#include "pkg/testing/files.h"
#include "pkg/testing/process.h"
#include "pkg/vornjobs/vornjobs.h"
#include "tests/jobs/job_helpers.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using vornjobs::Job;

// Debian's redis-server on a free port, with a password when one is given.
// Commands named in without are switched off (renamed to nothing), as an
// older or restricted server would lack them.
struct RedisPeer {
  explicit RedisPeer(const std::string& dir, const std::string& password = "",
                     std::vector<std::string> without = {})
      : port(FreePort()) {
    std::vector<std::string> argv = {"/usr/bin/redis-server", "--port", std::to_string(port),
                                     "--bind", "127.0.0.1", "--save", "", "--dir", dir};
    if (!password.empty()) argv.insert(argv.end(), {"--requirepass", password});
    for (const auto& cmd : without) argv.insert(argv.end(), {"--rename-command", cmd, ""});
    server = std::make_unique<Process>(argv);
    EXPECT_TRUE(WaitForPort(port));
    c = redisConnect("127.0.0.1", port);
    EXPECT_TRUE(c && !c->err);
    if (!password.empty()) {
      EXPECT_EQ(Cmd(c, {"AUTH", password}), "OK");
    }
  }
  ~RedisPeer() { redisFree(c); }
  int port;
  std::unique_ptr<Process> server;
  redisContext* c = nullptr;
};

std::vector<std::string> AgentArgs(int redis_port, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {BinaryPath("vornagent"), "-webdav=false", "-ui=false",
                                   "-redisport", std::to_string(redis_port), "-redis-socket",
                                   TempDir("jobs-faults-sock") + "/redis.sock"};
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

// Where the jobs are queued: the agent's own server, or Debian's
// redis-server through -jobs-redis: with LMOVE and BLMOVE (processing
// lists, blocking fetch), without BLMOVE (processing lists, polling), or
// without both (LPOP, polling).
enum class Setup { kOwnServer, kDebianServer, kWithoutBlockingMove, kWithoutMove };

class JobRecordsTest : public ::testing::TestWithParam<Setup> {};

// Each case is one queue element with what the producer stored under its
// key. Skipped ones must say so once, naming element, queue and reason, and
// leave the record as it was; the others must finish.
TEST_P(JobRecordsTest, EveryElementIsProcessedOrLoggedAndRecordsStay) {
  std::string dir = TempDir("jobs-records");
  std::unique_ptr<RedisPeer> peer;
  int agent_redis_port = FreePort();
  std::vector<std::string> extra;
  if (GetParam() != Setup::kOwnServer) {
    std::vector<std::string> without;
    if (GetParam() == Setup::kWithoutMove) without = {"LMOVE", "BLMOVE"};
    if (GetParam() == Setup::kWithoutBlockingMove) without = {"BLMOVE"};
    peer = std::make_unique<RedisPeer>(dir, "", without);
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
      if (!cs.record.empty()) {
        EXPECT_EQ(Cmd(c, {"GET", key}), cs.record);
      }
      if (cs.element == "208") {
        EXPECT_EQ(Cmd(c, {"TYPE", key}), "hash");
      }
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
  // The way of taking jobs is logged once.
  const bool move = GetParam() != Setup::kWithoutMove;
  EXPECT_EQ(Count(log, "Jobs are taken with LMOVE into the processing lists"), move ? 1u : 0u);
  EXPECT_EQ(Count(log, "The Redis server has no LMOVE: jobs are taken with LPOP"), move ? 0u : 1u);
  if (GetParam() == Setup::kWithoutBlockingMove) {
    EXPECT_EQ(Count(log, "The Redis server has no BLMOVE"), 1u) << log;
  }
  // The agent's own server has BLMOVE too: its workers wait instead of polling.
  if (GetParam() == Setup::kDebianServer || GetParam() == Setup::kOwnServer) {
    EXPECT_EQ(Count(log, "The Redis server has no BLMOVE"), 0u) << log;
  }
  int st;
  std::string check = RunShell(BinaryPath("kestdb-check") + " " + dir + "/data/kestdb", &st);
  EXPECT_EQ(st, 0) << check;
  if (!peer) redisFree(c);
}

std::string SetupName(const ::testing::TestParamInfo<Setup>& info) {
  static const char* const kNames[] = {"OwnServer", "DebianServer", "DebianWithoutBLMOVE",
                                       "DebianWithoutLMOVE"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Servers, JobRecordsTest,
                         ::testing::Values(Setup::kOwnServer, Setup::kDebianServer,
                                           Setup::kWithoutBlockingMove, Setup::kWithoutMove),
                         SetupName);

// ---- stores that cannot take records --------------------------------------

// Makes a file or directory refuse writes, also to root (whose permission
// checks chmod does not reach): chattr +i then, chmod otherwise. Undone when
// the guard goes, so that the build tree stays removable.
class ReadOnly {
 public:
  explicit ReadOnly(std::vector<std::string> paths) : paths_(std::move(paths)) { Set(true); }
  ~ReadOnly() { Set(false); }
  void Set(bool on) {
    for (const auto& p : paths_) {
      int st;
      if (::geteuid() == 0)
        RunShell(fmt::format("chattr {}i '{}' 2>&1", on ? '+' : '-', p), &st);
      else
        RunShell(fmt::format("chmod {} '{}' 2>&1", on ? "a-w" : "u+w", p), &st);
      EXPECT_EQ(st, 0) << p;
    }
  }

 private:
  std::vector<std::string> paths_;
};

// A store the agent could not write used to let it start and take every
// queued job while recording none. Now the start fails with the store's
// error, and the jobs stay queued.
TEST(JobStoreTest, StoreThatCannotTakeRecordsFailsTheStart) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const std::string& store)> spoil;  // paths to make read-only
    std::string error;  // after "failed to check KestDB: "
  };
  const std::string denied = ::geteuid() == 0 ? "Operation not permitted" : "Permission denied";
  const Case cases[] = {
      {"not a data file",
       [](const std::string& store) {
         std::ofstream(store + "/0.db") << "xyz";
         return std::vector<std::string>{};
       },
       "./data/kestdb/0.db: not a data file: first byte is 0x78, not 0x00"},
      {"read-only data file",
       [](const std::string& store) {
         std::ofstream(store + "/0.db", std::ios::binary) << std::string(1, '\0');
         return std::vector<std::string>{store + "/0.db"};
       },
       "open ./data/kestdb/0.db: " + denied},
      {"read-only directory, no data file yet",
       [](const std::string& store) { return std::vector<std::string>{store}; },
       "open ./data/kestdb/0.db: " + denied},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string dir = TempDir("jobs-store");
    const std::string store = dir + "/data/kestdb";
    fs::create_directories(store);
    RedisPeer peer(dir);
    for (uint32_t id = 1; id <= 3; id++) Produce(peer.c, id, "q");
    ReadOnly guard(cs.spoil(store));
    Process agent(AgentArgs(FreePort(), {"-redis=false", "-jobs-redis",
                                         fmt::format("redis://127.0.0.1:{}", peer.port)}),
                  {}, dir);
    EXPECT_EQ(agent.Wait(20s), 1);
    const std::string err = agent.stderr_text();
    EXPECT_NE(err.find("Failed to start servers: failed to start job manager: failed to create job "
                       "manager: failed to check KestDB: " +
                       cs.error),
              std::string::npos)
        << err;
    EXPECT_EQ(Cmd(peer.c, {"LLEN", "vornqueue:q"}), "3");
  }
}

// The store turns read-only while the agent runs: the jobs in hand wait in
// their processing lists, no other job is taken, a few counted lines are
// logged, and once the store is writable again every job is done once.
TEST(JobStoreTest, ReadOnlyStoreUnderARunningAgent) {
  std::string dir = TempDir("jobs-rostore");
  const std::string store = dir + "/data/kestdb";
  RedisPeer peer(dir);
  Process agent(AgentArgs(FreePort(), {"-redis=false", "-jobs-redis",
                                       fmt::format("redis://127.0.0.1:{}", peer.port)}),
                {}, dir);
  ASSERT_TRUE(agent.WaitForStderr("Job manager started with 5 workers")) << agent.stderr_text();
  Produce(peer.c, 1, "ro");
  ASSERT_TRUE(agent.WaitForStderr("completed job 1\n", 10s)) << agent.stderr_text();

  constexpr uint32_t kJobs = 20;
  {
    ReadOnly guard({store + "/0.db", store});
    const size_t before = agent.stderr_text().size();
    for (uint32_t id = 2; id <= kJobs + 1; id++) Produce(peer.c, id, "ro");
    std::this_thread::sleep_for(3s);
    const std::string during = agent.stderr_text().substr(before);
    // At most one job per worker was taken before the store's failure
    // showed; each is in its worker's processing list.
    const int64_t queued = std::stoll(Cmd(peer.c, {"LLEN", "vornqueue:ro"}));
    EXPECT_GE(queued, static_cast<int64_t>(kJobs) - 5) << during;
    int64_t in_hand = 0;
    auto* r = static_cast<redisReply*>(redisCommand(peer.c, "KEYS vornprocessing:*"));
    ASSERT_TRUE(r);
    for (size_t i = 0; i < r->elements; i++)
      in_hand += std::stoll(Cmd(peer.c, {"LLEN", std::string(r->element[i]->str, r->element[i]->len)}));
    freeReplyObject(r);
    EXPECT_EQ(queued + in_hand, static_cast<int64_t>(kJobs)) << during;
    EXPECT_GE(in_hand, 1);
    EXPECT_EQ(Count(during, "completed job"), 0u) << during;
    EXPECT_NE(during.find("(retrying)"), std::string::npos) << during;
    // A line per kind and interval, not one per attempt.
    EXPECT_LE(Count(during, "KestDB"), 6u) << during;
  }
  ASSERT_TRUE(Eventually(
      [&] { return Count(agent.stderr_text(), "completed job") == kJobs + 1; }, 30s))
      << agent.stderr_text();
  const std::string log = agent.stderr_text();
  for (uint32_t id = 2; id <= kJobs + 1; id++)
    EXPECT_EQ(Count(log, fmt::format("completed job {}\n", id)), 1u) << id;
  EXPECT_NE(log.find("KestDB takes records again after"), std::string::npos) << log;
  int st;
  std::string check = RunShell(BinaryPath("kestdb-check") + " " + store, &st);
  EXPECT_EQ(st, 0) << check;
}

// ---- reliable processing ----------------------------------------------------

// kill -9 in the middle of a job: the job waits in the agent's processing
// list, and the restarted agent (same store, so same identity) moves it
// back to its queue and finishes it. The server is reached over its Unix
// socket.
TEST(JobReliableTest, KilledAgentFinishesTheJobAfterARestart) {
  std::string dir = TempDir("jobs-kill");
  const std::string sock = dir + "/redis.sock";
  Process redis({"/usr/bin/redis-server", "--port", "0", "--unixsocket", sock, "--save", "",
                 "--dir", dir});
  ASSERT_TRUE(WaitForUnixSocket(sock));
  redisContext* c = redisConnectUnix(sock.c_str());
  ASSERT_TRUE(c && !c->err);
  const auto argv = AgentArgs(FreePort(), {"-redis=false", "-jobs-redis", "unix://" + sock});
  Produce(c, 77, "k");
  {
    Process agent(argv, {}, dir);
    ASSERT_TRUE(agent.WaitForStderr("processing job 77\n", 10s)) << agent.stderr_text();
    ASSERT_TRUE(Eventually([&] {
      auto j = vornjobs::UnmarshalJob(Cmd(c, {"GET", "vornjobs:k:77"}));
      return j && j->Status == "active";
    }));
    agent.Kill(SIGKILL);
    agent.Wait();
  }
  auto* r = static_cast<redisReply*>(redisCommand(c, "KEYS vornprocessing:*"));
  ASSERT_TRUE(r && r->elements == 1);
  const std::string processing(r->element[0]->str, r->element[0]->len);
  freeReplyObject(r);
  EXPECT_EQ(Cmd(c, {"LINDEX", processing, "0"}), "77");
  EXPECT_EQ(Cmd(c, {"EXISTS", "vornqueue:k"}), "0");

  Process agent(argv, {}, dir);
  ASSERT_TRUE(agent.WaitForStderr("completed job 77\n", 15s)) << agent.stderr_text();
  const std::string log = agent.stderr_text();
  EXPECT_NE(log.find("Moved 1 unfinished job(s) of an earlier run back to queue vornqueue:k"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("Moved 1 unfinished"), log.find("Worker 0 started"));
  EXPECT_EQ(Cmd(c, {"EXISTS", "vornjobs:k:77"}), "0");
  ASSERT_TRUE(Eventually([&] { return Cmd(c, {"EXISTS", processing}) == "0"; }));
  // The store holds the first run's "active" version, then the second
  // run's "active" and "done".
  std::vector<std::string> statuses;
  for (const auto& rec : ReadStore(dir + "/data/kestdb"))
    statuses.push_back(vornjobs::UnmarshalJob(rec.data)->Status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"active", "active", "done"}));
  redisFree(c);
}

// Three agents, each with its own store, on one password-protected
// redis-server: 3,000 jobs, each done exactly once across the three stores.
// The password never shows in a log.
TEST(JobReliableTest, ThreeAgentsShareOneQueue) {
  std::string dir = TempDir("jobs-three");
  const std::string password = "s3cret-Pw";
  RedisPeer peer(dir, password);
  const std::string url = fmt::format("redis://default:{}@127.0.0.1:{}/0", password, peer.port);
  std::vector<std::unique_ptr<Process>> agents;
  for (int i = 0; i < 3; i++) {
    const std::string home = dir + "/agent" + std::to_string(i);
    fs::create_directories(home);
    // The first agent gets the URL as a flag, the others from the variable.
    std::vector<std::string> extra = {"-redis=false", "-jobs-workers", "50"};
    std::map<std::string, std::string> env;
    if (i == 0)
      extra.insert(extra.end(), {"-jobs-redis", url});
    else
      env["JOBS_REDIS_URL"] = url;
    agents.push_back(std::make_unique<Process>(AgentArgs(FreePort(), extra), env, home));
  }
  for (auto& a : agents)
    ASSERT_TRUE(a->WaitForStderr("Job manager started with 50 workers", 20s)) << a->stderr_text();

  constexpr uint32_t kJobs = 3000;
  for (uint32_t id = 1; id <= kJobs; id++) {
    std::string rec = Record(NewJob(id, "shared"));
    redisAppendCommand(peer.c, "SET vornjobs:shared:%u %b", id, rec.data(), rec.size());
    redisAppendCommand(peer.c, "RPUSH vornqueue:shared %u", id);
  }
  for (uint32_t i = 0; i < 2 * kJobs; i++) {
    void* reply = nullptr;
    ASSERT_EQ(redisGetReply(peer.c, &reply), REDIS_OK);
    freeReplyObject(reply);
  }
  ASSERT_TRUE(Eventually(
      [&] {
        // Left: the three agents' heartbeats, nothing else.
        return Cmd(peer.c, {"EXISTS", "vornqueue:shared"}) == "0" &&
               Cmd(peer.c, {"DBSIZE"}) == "3";
      },
      180s))
      << Cmd(peer.c, {"DBSIZE"});

  std::map<uint32_t, int> done;  // id -> stores holding a "done" version
  size_t completed = 0;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const std::string home = dir + "/agent" + std::to_string(i);
    size_t mine = 0;
    for (const auto& rec : ReadStore(home + "/data/kestdb")) {
      auto j = vornjobs::UnmarshalJob(rec.data);
      ASSERT_TRUE(j);
      if (j->Status == "done") {
        done[j->JobID]++;
        mine++;
      }
    }
    const std::string log = agents[i]->stderr_text();
    EXPECT_EQ(Count(log, "completed job"), mine);
    EXPECT_GT(mine, 0u);  // each agent took its share
    completed += mine;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("Connecting to Redis: redis://default:xxxxx@127.0.0.1:{}/0",
                                   peer.port)),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(completed, kJobs);
  EXPECT_EQ(done.size(), kJobs);
  for (const auto& [id, n] : done) EXPECT_EQ(n, 1) << id;
}

// ---- fetching -------------------------------------------------------------

// Six topics with jobs beside a queue key that is a string, one that is a
// hash, and processing lists of this agent that are strings: every job is
// done, each wrong-type key is logged once by name, and no KEYS reaches the
// server (MONITOR on Debian's redis-server). Topics come from SCAN or from
// -jobs-topics (which names the string key too).
TEST(JobFetchTest, WrongTypeKeysBesideLiveTopicsAndNoKeys) {
  struct Case {
    const char* name;
    bool debian;
    bool configured;
  };
  const Case cases[] = {{"own server, SCAN", false, false},
                        {"own server, -jobs-topics", false, true},
                        {"redis-server, SCAN", true, false},
                        {"redis-server, -jobs-topics", true, true}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string dir = TempDir("jobs-fetch");
    fs::create_directories(dir + "/data/kestdb");
    std::ofstream(dir + "/data/kestdb/agent.id") << "fetchtest\n";
    std::unique_ptr<RedisPeer> peer;
    std::unique_ptr<Process> monitor;
    int agent_redis_port = FreePort();
    std::vector<std::string> extra;
    if (cs.debian) {
      peer = std::make_unique<RedisPeer>(dir);
      monitor = std::make_unique<Process>(std::vector<std::string>{
          "/usr/bin/redis-cli", "-p", std::to_string(peer->port), "monitor"});
      extra = {"-redis=false", "-jobs-redis", fmt::format("redis://127.0.0.1:{}", peer->port)};
    } else {
      // The agent's own server, started first so that the keys are there
      // before the job manager looks.
      extra = {"-jobs=false"};
    }
    std::unique_ptr<Process> server;
    redisContext* c = nullptr;
    if (!cs.debian) {
      server = std::make_unique<Process>(std::vector<std::string>{
          BinaryPath("vornagent"), "-webdav=false", "-ui=false", "-jobs=false", "-redis-socket",
          dir + "/redis.sock", "-redisport", std::to_string(agent_redis_port)});
      ASSERT_TRUE(WaitForPort(agent_redis_port));
      c = redisConnect("127.0.0.1", agent_redis_port);
      extra = {"-redis=false", "-jobs-redis", fmt::format("redis://127.0.0.1:{}", agent_redis_port)};
    } else {
      c = peer->c;
    }
    ASSERT_TRUE(c && !c->err);
    Cmd(c, {"SET", "vornqueue:aaa", "x"});
    Cmd(c, {"HSET", "vornqueue:zzz", "f", "v"});
    std::vector<std::string> topics;
    for (int t = 1; t <= 6; t++) {
      const std::string topic = "q" + std::to_string(t);
      topics.push_back(topic);
      Cmd(c, {"SET", vornjobs::ProcessingKey("fetchtest", 0, topic), "in the way"});
    }
    if (cs.configured) extra.insert(extra.end(), {"-jobs-topics", "aaa,q1,q2,q3,q4,q5,q6"});
    if (monitor) {
      ASSERT_TRUE(Eventually([&] { return monitor->stdout_text().find("OK") != std::string::npos; }, 5s));
    }
    Process agent(AgentArgs(FreePort(), extra), {}, dir);
    ASSERT_TRUE(agent.WaitForStderr("Job manager started with 5 workers")) << agent.stderr_text();
    uint32_t id = 1;
    for (const auto& topic : topics)
      for (int i = 0; i < 3; i++) {
        Cmd(c, {"SET", vornjobs::StorageKey(id, topic), Record(NewJob(id, topic))});
        Cmd(c, {"RPUSH", vornjobs::QueueKey(topic), std::to_string(id)});
        id++;
      }
    ASSERT_TRUE(Eventually([&] { return Count(agent.stderr_text(), "completed job ") == 18; }, 30s))
        << agent.stderr_text();
    // A topic that appears now is served as well, unless the topics are
    // configured.
    const auto pushed = std::chrono::steady_clock::now();
    Cmd(c, {"SET", vornjobs::StorageKey(900, "fresh"), Record(NewJob(900, "fresh"))});
    Cmd(c, {"RPUSH", vornjobs::QueueKey("fresh"), "900"});
    if (cs.configured) {
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(Cmd(c, {"LLEN", vornjobs::QueueKey("fresh")}), "1");
    } else {
      ASSERT_TRUE(agent.WaitForStderr("processing job 900\n", 10s)) << agent.stderr_text();
      std::cout << cs.name << ": a new topic's first job taken after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - pushed)
                       .count()
                << " ms\n";
      ASSERT_TRUE(agent.WaitForStderr("completed job 900\n", 10s)) << agent.stderr_text();
    }
    const std::string log = agent.stderr_text();
    // Wrong-type keys are named, once each, where the manager meets them:
    // a configured topic's queue; SCAN ... TYPE list (both servers answer
    // it alike) never shows them.
    if (cs.configured) {
      EXPECT_EQ(Count(log, "Skipping vornqueue:aaa: it holds a string"), 1u) << log;
    } else {
      EXPECT_EQ(Count(log, "Skipping vornqueue:aaa"), 0u) << log;
      EXPECT_EQ(Count(log, "Skipping vornqueue:zzz"), 0u) << log;
    }
    // At start, each is named as the earlier run's lists are recovered;
    // then the one slot a waiter finds taken is named once and passed over.
    for (const auto& topic : topics) {
      EXPECT_EQ(Count(log, "Skipping vornprocessing:fetchtest:0:" + topic +
                               ": failed to return jobs to their queue: WRONGTYPE"),
                1u)
          << log;
    }
    EXPECT_EQ(Count(log, "this processing list holds no list; another one is used"), 1u) << log;
    EXPECT_EQ(log.find("error checking"), std::string::npos) << log;
    EXPECT_EQ(Cmd(c, {"GET", "vornqueue:aaa"}), "x");
    if (monitor) {
      const std::string seen = monitor->stdout_text();
      EXPECT_EQ(seen.find("\"KEYS\""), std::string::npos);
      EXPECT_EQ(seen.find("\"keys\""), std::string::npos);
      EXPECT_NE(seen.find("\"BLMOVE\""), std::string::npos);
      if (!cs.configured) {
        EXPECT_NE(seen.find("\"SCAN\""), std::string::npos) << seen.substr(0, 2000);
      }
    }
    if (!cs.debian) redisFree(c);
  }
}

// ---- handlers -------------------------------------------------------------

// Handlers of every kind on one agent and Debian's redis-server: a
// command's output as the result (its params never seen by a shell), a
// failing command retried with its attempts recorded and then put on the
// failed list, a command past the time limit, URL handlers answering 200
// and 500, and a topic without a handler.
TEST(JobHandlerTest, CommandsURLsRetriesAndTheFailedList) {
  std::string dir = TempDir("jobs-handlers");
  RedisPeer peer(dir);
  // A small HTTP service: /ok answers 200 with what it got, anything else 500.
  const int http_port = FreePort();
  const std::string script = dir + "/hook.py";
  std::ofstream(script) << R"(import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        job = json.loads(self.rfile.read(int(self.headers['Content-Length'])))
        ok = self.path == '/ok'
        body = ('got %s:%d params %s' % (job['topic'], job['jobid'], job['params']) if ok else 'nope').encode()
        self.send_response(200 if ok else 500)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";
  Process hook({"/usr/bin/python3", script, std::to_string(http_port)});
  ASSERT_TRUE(WaitForPort(http_port));
  const std::string marker = dir + "/touched";
  Process agent(
      AgentArgs(FreePort(),
                {"-redis=false", "-jobs-redis", fmt::format("redis://127.0.0.1:{}", peer.port),
                 "-jobs-handler", "upper=tr a-z A-Z", "-jobs-handler",
                 "fail=/bin/sh -c 'echo attempt $VORN_JOB_ATTEMPT of $VORN_JOB_ID >&2; exit 2'",
                 "-jobs-handler", "slow=/bin/sleep 30", "-jobs-retries", "2", "-jobs-timeout",
                 "300ms"}),
      {{"JOBS_HANDLERS", fmt::format("hook=http://127.0.0.1:{0}/ok;hookbad=http://127.0.0.1:{0}/bad",
                                     http_port)}},
      dir);
  ASSERT_TRUE(agent.WaitForStderr("Job manager started with 5 workers")) << agent.stderr_text();
  const std::string log0 = agent.stderr_text();
  // Flags and the variable: the variable wins, as for every setting.
  EXPECT_NE(log0.find("Jobs of topic hook run POST to http://127.0.0.1"), std::string::npos) << log0;
  EXPECT_EQ(log0.find("Jobs of topic upper"), std::string::npos) << log0;
  agent.Kill(SIGTERM);
  agent.Wait();

  Process agent2(
      AgentArgs(FreePort(),
                {"-redis=false", "-jobs-redis", fmt::format("redis://127.0.0.1:{}", peer.port),
                 "-jobs-handler", "upper=tr a-z A-Z", "-jobs-handler",
                 "fail=/bin/sh -c 'echo attempt $VORN_JOB_ATTEMPT of $VORN_JOB_ID >&2; exit 2'",
                 "-jobs-handler", "slow=/bin/sleep 30", "-jobs-handler",
                 fmt::format("hook=http://127.0.0.1:{}/ok", http_port), "-jobs-handler",
                 fmt::format("hookbad=http://127.0.0.1:{}/bad", http_port), "-jobs-retries", "2",
                 "-jobs-timeout", "300ms"}),
      {}, dir);
  ASSERT_TRUE(agent2.WaitForStderr("Job manager started with 5 workers")) << agent2.stderr_text();
  const std::string shelly = "hello $(touch " + marker + ") `touch " + marker + "` *";
  Cmd(peer.c, {"SET", "vornjobs:upper:1", Record(NewJob(1, "upper", shelly))});
  Cmd(peer.c, {"SET", "vornjobs:fail:2", Record(NewJob(2, "fail"))});
  Cmd(peer.c, {"SET", "vornjobs:slow:3", Record(NewJob(3, "slow"))});
  Cmd(peer.c, {"SET", "vornjobs:hook:4", R"({"jobid":4,"topic":"hook","params":{"k":[1,2]}})"});
  Cmd(peer.c, {"SET", "vornjobs:hookbad:5", Record(NewJob(5, "hookbad"))});
  Cmd(peer.c, {"SET", "vornjobs:plain:6", Record(NewJob(6, "plain"))});
  for (const char* q : {"upper 1", "fail 2", "slow 3", "hook 4", "hookbad 5", "plain 6"}) {
    std::string t(q);
    Cmd(peer.c, {"RPUSH", "vornqueue:" + t.substr(0, t.find(' ')), t.substr(t.find(' ') + 1)});
  }
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string log = agent2.stderr_text();
        return Count(log, "completed job ") == 3 && Count(log, "with status error after") == 3;
      },
      40s))
      << agent2.stderr_text();
  const std::string log = agent2.stderr_text();
  auto newest = Newest(dir + "/data/kestdb");
  EXPECT_EQ(newest[1].Status, "done");
  EXPECT_EQ(newest[1].Result, "HELLO $(TOUCH " + [&] {
    std::string up = marker;
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return up;
  }() + ") `TOUCH " + [&] {
    std::string up = marker;
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return up;
  }() + "` *");
  EXPECT_EQ(newest[1].Attempts, 1);
  EXPECT_FALSE(fs::exists(marker));

  // Three attempts, each recorded, then the failed list with the record.
  EXPECT_EQ(newest[2].Status, "error");
  EXPECT_EQ(newest[2].Attempts, 3);
  EXPECT_NE(newest[2].Error.find("/bin/sh exited with status 2; standard error ends: attempt 3 of 2"),
            std::string::npos)
      << newest[2].Error;
  EXPECT_EQ(Count(log, "Job 2 of topic fail: attempt "), 2u) << log;
  EXPECT_EQ(Cmd(peer.c, {"LLEN", "vornfailed:fail"}), "1");
  EXPECT_EQ(Cmd(peer.c, {"LINDEX", "vornfailed:fail", "0"}), "2");
  auto kept = vornjobs::UnmarshalJob(Cmd(peer.c, {"GET", "vornjobs:fail:2"}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, "error");
  EXPECT_EQ(kept->Attempts, 3);
  std::vector<int64_t> attempts;
  for (const auto& r : ReadStore(dir + "/data/kestdb")) {
    auto j = vornjobs::UnmarshalJob(r.data);
    if (j && j->JobID == 2) attempts.push_back(j->Attempts);
  }
  EXPECT_EQ(attempts, (std::vector<int64_t>{0, 1, 2, 3}));

  EXPECT_EQ(newest[3].Status, "error");
  EXPECT_NE(newest[3].Error.find("/bin/sleep ran longer than the time limit of 0.3 s and was killed"),
            std::string::npos)
      << newest[3].Error;
  EXPECT_EQ(Cmd(peer.c, {"LLEN", "vornfailed:slow"}), "1");
  EXPECT_EQ(Cmd(peer.c, {"LINDEX", "vornfailed:slow", "0"}), "3");

  EXPECT_EQ(newest[4].Status, "done");
  EXPECT_EQ(newest[4].Result, R"(got hook:4 params {'k': [1, 2]})");
  EXPECT_EQ(newest[5].Status, "error");
  EXPECT_NE(newest[5].Error.find("answered 500 Internal Server Error: nope"), std::string::npos)
      << newest[5].Error;
  EXPECT_EQ(newest[6].Result, "Job 6 processed successfully");
  EXPECT_EQ(newest[6].Attempts, 0);
  for (const char* gone : {"vornjobs:upper:1", "vornjobs:hook:4", "vornjobs:plain:6"})
    EXPECT_EQ(Cmd(peer.c, {"EXISTS", gone}), "0") << gone;
}

// ---- takeover -------------------------------------------------------------

// Two agents share a redis-server; the first holds five jobs (a handler
// that takes 4 s) when it is killed with SIGKILL. Its heartbeat runs out,
// and the second agent moves its processing lists back to the queue and
// finishes every job, within 30 s of the death.
TEST(JobReliableTest, KilledAgentsJobsFinishOnTheOtherAgent) {
  std::string dir = TempDir("jobs-takeover");
  RedisPeer peer(dir);
  const std::string url = fmt::format("redis://127.0.0.1:{}", peer.port);
  auto args = [&] {
    return AgentArgs(FreePort(), {"-redis=false", "-jobs-redis", url, "-jobs-handler",
                                  "slow=/bin/sleep 4"});
  };
  fs::create_directories(dir + "/a");
  fs::create_directories(dir + "/b");
  auto a = std::make_unique<Process>(args(), std::map<std::string, std::string>{}, dir + "/a");
  ASSERT_TRUE(a->WaitForStderr("Job manager started with 5 workers")) << a->stderr_text();
  const std::string a_id = [&] {
    std::string t = ReadFile(dir + "/a/data/kestdb/agent.id");
    return t.substr(0, t.find('\n'));
  }();
  EXPECT_EQ(Cmd(peer.c, {"EXISTS", "vornagent:" + a_id + ":alive"}), "1");
  for (uint32_t id = 1; id <= 5; id++) {
    Cmd(peer.c, {"SET", vornjobs::StorageKey(id, "slow"), Record(NewJob(id, "slow"))});
    Cmd(peer.c, {"RPUSH", "vornqueue:slow", std::to_string(id)});
  }
  ASSERT_TRUE(Eventually([&] { return Count(a->stderr_text(), "processing job ") == 5; }, 10s))
      << a->stderr_text();
  Process b(args(), {}, dir + "/b");
  ASSERT_TRUE(b.WaitForStderr("Job manager started with 5 workers")) << b.stderr_text();
  a->Kill(SIGKILL);
  a->Wait();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(Count(a->stderr_text(), "completed job"), 0u);

  ASSERT_TRUE(Eventually([&] { return Count(b.stderr_text(), "processing job ") == 5; }, 30s))
      << b.stderr_text();
  const auto taken = std::chrono::steady_clock::now();
  std::cout << "taken over " << std::chrono::duration_cast<std::chrono::milliseconds>(taken - killed).count()
            << " ms after the kill\n";
  EXPECT_LT(taken - killed, 30s);
  ASSERT_TRUE(Eventually([&] { return Count(b.stderr_text(), "completed job ") == 5; }, 20s))
      << b.stderr_text();
  const std::string log = b.stderr_text();
  EXPECT_NE(log.find("Agent " + a_id + " sends no heartbeat"), std::string::npos) << log;
  for (uint32_t id = 1; id <= 5; id++) {
    EXPECT_EQ(Count(log, fmt::format("completed job {}\n", id)), 1u) << id;
    EXPECT_EQ(Cmd(peer.c, {"EXISTS", vornjobs::StorageKey(id, "slow")}), "0") << id;
  }
  EXPECT_EQ(Cmd(peer.c, {"EXISTS", "vornqueue:slow"}), "0");
  EXPECT_EQ(Cmd(peer.c, {"EXISTS", "vornagent:" + a_id + ":alive"}), "0");
  // The second agent's clean stop ends its heartbeat at once.
  b.Kill(SIGTERM);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(Cmd(peer.c, {"DBSIZE"}), "0");
}

}  // namespace
}  // namespace vorn::testing
