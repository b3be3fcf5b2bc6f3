// The default agent keeps its queued jobs across kill -9: 20 jobs queued,
// the agent killed 0.3 s later and started again; every job ends done in
// kestdb (none is gone), since the agent's own Redis keeps its keyspace in
// ./data/redis.
#include <hiredis/hiredis.h>

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/testing/process.h"
#include "pkg/vornjobs/vornjobs.h"
#include "tests/jobs/job_helpers.h"

namespace vorn::testing {
namespace {

TEST(JobsPersist, QueuedJobsSurviveKill9OfTheDefaultAgent) {
  std::string dir = TempDir("jobs-persist");
  int port = FreePort();
  std::vector<std::string> argv = {BinaryPath("vornagent"), "-webdav=false", "-ui=false",
                                   "-redisport", std::to_string(port), "-redis-socket",
                                   dir + "/redis.sock"};
  constexpr uint32_t kJobs = 20;
  {
    Process agent(argv, {}, dir);
    ASSERT_TRUE(agent.WaitForStderr("Job manager started with 5 workers"));
    redisContext* c = redisConnect("127.0.0.1", port);
    ASSERT_TRUE(c && !c->err);
    for (uint32_t id = 1; id <= kJobs; id++) Produce(c, id, "t");
    redisFree(c);
    std::this_thread::sleep_for(300ms);
    agent.Kill(9);
    agent.Wait();
  }
  Process agent(argv, {}, dir);
  ASSERT_TRUE(agent.WaitForStderr("Job manager started with 5 workers"));
  redisContext* c = redisConnect("127.0.0.1", port);
  ASSERT_TRUE(c && !c->err);
  // Every job runs to its end: no record left, nothing queued or in hand.
  auto none_left = [&] {
    for (const char* pattern : {"vornjobs:*", "vornqueue:*", "vornprocessing:*"}) {
      auto keys = Command(c, {"KEYS", pattern});
      if (!keys || keys->elements != 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(none_left, 60s)) << ShowCmd(c, {"KEYS", "vorn*"});
  redisFree(c);
  std::set<uint32_t> done;
  for (const auto& r : ReadStore(dir + "/data/kestdb")) {
    auto j = vornjobs::UnmarshalJob(r.data);
    ASSERT_TRUE(j);
    if (j->Status == "done") done.insert(j->JobID);
  }
  EXPECT_EQ(done.size(), kJobs);
  for (uint32_t id = 1; id <= kJobs; id++) EXPECT_TRUE(done.count(id)) << id;
}

}  // namespace
}  // namespace vorn::testing
