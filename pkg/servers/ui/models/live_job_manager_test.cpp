// The live job source over a kestdb store written by the store's own
// writer, as the job manager writes it (Redis left out here; the
// end-to-end tests join it in).
#include "pkg/servers/ui/models/live_job_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

#include <filesystem>

#include "pkg/data/kestdb/kestdb.h"

namespace vorn::ui::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The instant is fixed, so the expected durations do not depend on when the test runs.
TEST(LiveJobsTest, RecordsBecomeRows) {
  EXPECT_EQ(FormatSeconds(0), "0s");
  EXPECT_EQ(FormatSeconds(7), "7s");
  EXPECT_EQ(FormatSeconds(60), "1m0s");
  // 3723 is 3600 + 2 * 60 + 3, so each of the three units appears once.
  EXPECT_EQ(FormatSeconds(3723), "1h2m3s");
  EXPECT_EQ(FormatSeconds(-5), "0s");

  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1766400000));
  // The duration runs from start to end, 1766399961 - 1766399900 = 61 s; the 900 s between
  // scheduling and start are not part of it.
  vornjobs::Job done{42, "email", R"({"type":"openrpc","to":"x"})", "done", 1766399000, 1766399900, 1766399961, "", "Job 42 processed successfully"};
  JobInfo j = JobInfoFromRecord(done, now);
  EXPECT_EQ(j.JobID, 42u);
  EXPECT_EQ(j.CircleID, kAgentCircle);
  EXPECT_EQ(j.Topic, "email");
  EXPECT_EQ(j.ParamsType, "openrpc");
  EXPECT_EQ(j.Status, "done");
  EXPECT_EQ(j.Duration, "1m1s");
  EXPECT_EQ(j.Result, "Job 42 processed successfully");
  EXPECT_FALSE(j.HasError);
  EXPECT_EQ(FormatRFC3339(j.TimeEnd).substr(0, 4), "2025");

  // Without an end time the duration is taken up to now: 1766400000 - 1766399990 = 10 s.
  // Parameters that are not JSON give an empty type instead of an error, and a time of 0 becomes
  // an absent value.
  vornjobs::Job active{7, "a:b", "plain text", "active", 0, 1766399990, 0, "", ""};
  j = JobInfoFromRecord(active, now);
  EXPECT_EQ(j.Duration, "10s");  // so far
  EXPECT_EQ(j.ParamsType, "");
  EXPECT_FALSE(j.TimeScheduled.has_value());
  EXPECT_FALSE(j.TimeEnd.has_value());

  // An empty status reads as "new", and a start time of 0 gives the text "Not started" even though
  // a schedule time is set.
  vornjobs::Job fresh{8, "t", "", "", 1766399990, 0, 0, "", ""};
  j = JobInfoFromRecord(fresh, now);
  EXPECT_EQ(j.Status, "new");
  EXPECT_EQ(j.Duration, "Not started");

  vornjobs::Job failed{9, "t", "", "error", 1, 2, 3, "record too large", ""};
  j = JobInfoFromRecord(failed, now);
  EXPECT_TRUE(j.HasError);
  EXPECT_EQ(j.Error, "record too large");
}

// Keeps the store's writer open while the manager under test reads the same directory, so a test
// can add records between two queries.
class LiveJobsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // directories.
    dir_ = std::string(VORN_BINARY_DIR) + "/testtmp/livejobs-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    kestdb::KestDBConfig kc;
    kc.RecordNrMax = 16777215;
    kc.RecordSizeMax = 4096;
    kc.FileSize = 524288000;
    kc.Path = dir_;
    auto db = kestdb::New(kc);
    // A fatal failure here makes googletest skip the test body, so the tests can use db_ without
    // checking it.
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  // Stores a job under its own identifier; writing the same identifier again adds a newer version.
  // A failed assertion leaves only this helper, and the calling test goes on.
  void Write(const vornjobs::Job& job) {
    kestdb::KestDBSetArgs a;
    a.ID = job.JobID;
    a.Data = vornjobs::MarshalJob(job);
    ASSERT_TRUE(db_->Set(a));
  }
  LiveJobOptions Options() {
    LiveJobOptions o;
    o.kestdb_path = dir_;
    o.use_redis = false;
    // With an interval of zero a snapshot is out of date at once, so a query sees the records
    // written just before it; a longer interval could answer from the old snapshot.
    o.refresh = 0ms;
    return o;
  }
  std::string dir_;
  std::unique_ptr<kestdb::KestDB> db_;
};

TEST_F(LiveJobsStoreTest, NewestVersionPerJobAndNewRecordsWithoutRestart) {
  // This one manager stays in use across all the writes below, which proves that later records are
  // picked up by an instance that has already read the store.
  LiveJobManager live(Options());
  auto none = live.Find({});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->total, 0);

  Write({1, "email", "", "active", 100, 200, 0, "", ""});
  Write({2, "backup", "", "active", 100, 200, 0, "", ""});
  // The second version of job 1 replaces its active one: three writes give two rows, one done and
  // one active.
  Write({1, "email", "", "done", 100, 200, 201, "", "Job 1 processed successfully"});
  auto r = live.Find({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->total, 2);
  EXPECT_EQ(r->done, 1);
  EXPECT_EQ(r->active, 1);
  ASSERT_EQ(r->jobs.size(), 2u);
  EXPECT_EQ(r->jobs[0].JobID, 2u);  // newest identifier first
  EXPECT_EQ(r->jobs[1].Status, "done");
  EXPECT_EQ(r->circles, std::vector<std::string>{"agent"});
  // Topics follow the row order, so job 2's "backup" comes before job 1's "email"; that this is
  // also alphabetical is a coincidence of the data.
  EXPECT_EQ(r->topics, (std::vector<std::string>{"backup", "email"}));

  Write({3, "email", "", "error", 100, 200, 300, "boom", ""});
  auto job = live.GetJob(3);
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->Error, "boom");
  auto missing = live.GetJob(4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "job not found: 4");
  EXPECT_TRUE(missing.error().IsNotFound());

  // Filters: one at a time, as the page applies them.
  auto email = live.Find({"", "email", "", 0, 50});
  ASSERT_TRUE(email);
  EXPECT_EQ(email->total, 2);
  EXPECT_EQ(email->error, 1);
  EXPECT_EQ(email->topics, std::vector<std::string>{"email"});
  auto errs = live.Find({"", "", "error", 0, 50});
  ASSERT_TRUE(errs);
  EXPECT_EQ(errs->total, 1);
  auto circle = live.Find({"agent", "backup", "", 0, 50});
  ASSERT_TRUE(circle);
  EXPECT_EQ(circle->total, 3);  // the circle wins over the topic
  // A circle that no job belongs to is an empty result, not an error.
  EXPECT_EQ(live.Find({"elsewhere", "", "", 0, 50})->total, 0);
  EXPECT_EQ(live.GetJobsByTopic("backup")->size(), 1u);
  EXPECT_EQ(live.GetAllJobs()->size(), 3u);
  auto figures = live.Figures();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->done, 1);
  EXPECT_EQ(figures->errors, 1);
  EXPECT_EQ(figures->active, 1);
}

// One row per job, a job being its topic and identifier: the same
// identifier under three topics is three rows, whether the versions were
// written one history per job (as the job manager writes them) or, as older
// stores hold them, in one chain per identifier.
TEST_F(LiveJobsStoreTest, SameIdentifierUnderThreeTopicsIsThreeJobs) {
  for (const char* topic : {"g1", "g2", "g3"}) {
    vornjobs::Job active{100, topic, "", "active", 100, 200, 0, "", ""};
    ASSERT_TRUE(db_->SetKeyed(vornjobs::HistoryKey(topic, 100), vornjobs::MarshalJob(active)));
    Write({7, topic, "", "active", 100, 200, 0, "", ""});  // one chain for all three
  }
  ASSERT_TRUE(db_->SetKeyed(vornjobs::HistoryKey("g2", 100),
                            vornjobs::MarshalJob({100, "g2", "", "done", 100, 200, 201, "", "ok"})));
  Write({7, "g1", "", "done", 100, 200, 201, "", ""});
  LiveJobManager live(Options());
  auto r = live.Find({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->total, 6);
  std::map<std::string, std::string> seen;
  for (const auto& j : r->jobs) seen[j.Topic + ":" + std::to_string(j.JobID)] = j.Status;
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"g1:100", "active"},
                                                      {"g2:100", "done"},
                                                      {"g3:100", "active"},
                                                      {"g1:7", "done"},
                                                      {"g2:7", "active"},
                                                      {"g3:7", "active"}}));
  EXPECT_EQ(live.GetJobsByTopic("g2")->size(), 2u);
}

TEST_F(LiveJobsStoreTest, PagesOfAManyRecordStore) {
  const uint32_t n = 600;
  // Multiples of 3 get the topic "sync" (200 of 600) and multiples of 10 the status "error" (60 of
  // 600); the counts expected below follow from this.
  for (uint32_t id = 1; id <= n; id++)
    Write({id, id % 3 ? "email" : "sync", "", id % 10 ? "done" : "error", 100, 200, 201, "", ""});
  LiveJobManager live(Options());
  auto first = live.Find({"", "", "", 0, 50});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->total, n);
  EXPECT_EQ(first->error, n / 10);
  ASSERT_EQ(first->jobs.size(), 50u);
  EXPECT_EQ(first->jobs.front().JobID, n);
  // Offset 550 leaves exactly the 50 lowest identifiers, so the page ends with job 1.
  auto last = live.Find({"", "", "", n - 50, 50});
  ASSERT_EQ(last->jobs.size(), 50u);
  EXPECT_EQ(last->jobs.back().JobID, 1u);
  // An offset equal to the total is a valid query with an empty page.
  EXPECT_TRUE(live.Find({"", "", "", n, 50})->jobs.empty());
  auto sync = live.Find({"", "sync", "", 50, 50});
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->total, n / 3);
  ASSERT_EQ(sync->jobs.size(), 50u);
  for (const auto& j : sync->jobs) EXPECT_EQ(j.Topic, "sync");
  // The sync rows run 600, 597, 594 and so on. Skipping 50 of them goes down by 150, so the second
  // page starts at 450.
  EXPECT_EQ(sync->jobs.front().JobID, n - n % 3 - 3 * 50);
}

TEST_F(LiveJobsStoreTest, AnUnreadableStoreIs503NotNotFound) {
  // Not there yet: no records.
  LiveJobOptions absent = Options();
  absent.kestdb_path = dir_ + "/absent";
  LiveJobManager none(absent);
  auto empty = none.Find({});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->total, 0);
  // There but unreadable (its data file is a directory): 503 with the cause.
  fs::create_directories(dir_ + "-bad/0.db");
  LiveJobOptions o = Options();
  o.kestdb_path = dir_ + "-bad";
  LiveJobManager live(o);
  auto r = live.Find({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Unavailable);
  EXPECT_NE(r.error().text().find("cannot read the job history in " + dir_ + "-bad"), std::string::npos)
      << r.error().text();
  // A lookup by identifier has to report the outage too: "not found" would claim that the job does
  // not exist when the store could not be read.
  auto job = live.GetJob(1);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind(), ErrorKind::Unavailable);

  // A Redis server that does not answer is the same.
  LiveJobOptions with_redis = Options();
  with_redis.use_redis = true;
  // Normally nothing listens on this loopback port, so the connection is refused; the dial timeout
  // bounds the wait otherwise. The history in dir_ is readable here, which leaves Redis as the
  // cause.
  with_redis.redis.address = "127.0.0.1:1";
  with_redis.redis.dial_timeout = 1s;
  LiveJobManager down(with_redis);
  auto d = down.Find({});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::Unavailable);
  EXPECT_NE(d.error().text().find("cannot read the job store at Redis 127.0.0.1:1"), std::string::npos)
      << d.error().text();
}

}  // namespace
}  // namespace vorn::ui::models
