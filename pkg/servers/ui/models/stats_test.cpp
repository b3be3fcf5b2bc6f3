// The dashboard's sampler over counters of the test's own.
#include "pkg/servers/ui/models/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/common/json.h"

namespace vorn::ui::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes two samples by hand and starts the thread only at the end, so the checks in between can
// rely on exactly two points per series.
TEST(StatsTest, RatesSeriesAndFigures) {
  std::string dir = std::string(VORN_BINARY_DIR) + "/testtmp/stats-" + std::to_string(::getpid());
  // Files left by an earlier run with the same pid would change the total.
  fs::remove_all(dir);
  fs::create_directories(dir + "/sub");
  // Each temporary stream closes at the end of its statement, so the bytes are in the file before
  // it is measured: 1000 here and 24 in the subdirectory make 1024.
  std::ofstream(dir + "/a") << std::string(1000, 'a');
  std::ofstream(dir + "/sub/b") << std::string(24, 'b');
  EXPECT_EQ(DirectorySize(dir), 1024);
  EXPECT_FALSE(DirectorySize(dir + "/absent"));

  // Atomic because the sampling thread reads them through figures once Start has run.
  std::atomic<uint64_t> commands{0}, requests{0}, out{0};
  auto figures = [&] {
    ServerFigures f;
    f.redis = true;
    f.redis_keys = 7;
    f.redis_clients = 2;
    f.redis_commands = commands;
    f.webdav = true;
    f.dav_requests = requests;
    f.dav_bytes_out = out;
    f.dav_dir = dir;
    return f;
  };
  // Declared after the counters and the lambda, so it is destroyed first and joins its thread
  // while they still exist.
  StatsCollector stats(figures, nullptr, 50ms);
  auto t0 = std::chrono::steady_clock::now();
  stats.SampleNow();
  // The sleep sets the least interval between the samples, which caps the command rate at 1000 /
  // 0.2 = 5000 per second. t0 is taken before the first sample, so elapsed is at least the
  // sampler's own interval and gives the lower bound.
  std::this_thread::sleep_for(200ms);
  commands = 1000;
  requests = 20;
  out = 4096;
  stats.SampleNow();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto n = stats.Latest();
  ASSERT_TRUE(n);
  // 1000 commands over at least 0.2 s and at most the time measured here.
  EXPECT_LE(n->redis_commands_per_s, 1000 / 0.2);
  EXPECT_GE(n->redis_commands_per_s, 1000 / elapsed);
  EXPECT_GE(n->dav_requests_per_s, 20 / elapsed);
  EXPECT_GE(n->dav_bytes_out_per_s, 4096 / elapsed);
  EXPECT_EQ(n->redis_keys, 7);
  EXPECT_EQ(n->redis_clients, 2);
  EXPECT_EQ(n->dav_dir_bytes, 1024);
  EXPECT_GT(n->rss_bytes, 0);
  EXPECT_GT(n->heap_bytes, 0);
  EXPECT_FALSE(n->jobs);
  // The null job source, not a failed query, is what selects this message.
  EXPECT_NE(n->jobs_error.find("sample mode"), std::string::npos);

  OrderedJson j = stats.ToJSON();
  EXPECT_EQ(j["interval_ms"], 50);
  EXPECT_EQ(j["window_s"], 600);
  EXPECT_EQ(j["now"]["redis"]["keys"], 7);
  EXPECT_EQ(j["now"]["webdav"]["dir_bytes"], 1024);
  EXPECT_EQ(j["now"]["jobs"]["available"], false);
  for (const char* name : {"redis_keys", "redis_memory_bytes", "redis_clients", "redis_commands_per_s",
                           "webdav_requests_per_s", "webdav_bytes_out_per_s", "webdav_bytes_in_per_s",
                           "webdav_dir_bytes", "jobs_queued", "jobs_active", "jobs_done_per_min", "jobs_errors",
                           "agent_rss_bytes", "agent_cpu_percent", "agent_uptime_s"}) {
    // contains comes first because operator[] on a mutable object would insert a missing name as
    // null.
    ASSERT_TRUE(j["series"].contains(name)) << name;
    ASSERT_EQ(j["series"][name].size(), 2u) << name;
  }
  // Every figure in its place, in the answer's order; the job error only
  // while the job figures are missing.
  using Keys = std::vector<std::string>;
  // OrderedJson keeps insertion order, so comparing these lists checks the order as well as the
  // names.
  auto keys = [](const OrderedJson& o) {
    Keys k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  EXPECT_EQ(keys(j), (Keys{"interval_ms", "window_s", "now", "series"}));
  EXPECT_EQ(keys(j["now"]), (Keys{"at", "redis", "webdav", "jobs", "agent"}));
  EXPECT_EQ(keys(j["now"]["redis"]), (Keys{"enabled", "keys", "memory_bytes", "clients", "commands_per_s"}));
  EXPECT_EQ(keys(j["now"]["webdav"]),
            (Keys{"enabled", "requests_per_s", "bytes_out_per_s", "bytes_in_per_s", "dir_bytes"}));
  EXPECT_EQ(keys(j["now"]["jobs"]),
            (Keys{"available", "error", "queued", "active", "done_per_min", "errors", "done"}));
  EXPECT_EQ(keys(j["now"]["agent"]), (Keys{"rss_bytes", "cpu_percent", "uptime_s"}));
  EXPECT_EQ(j["now"]["jobs"]["error"], n->jobs_error);
  EXPECT_EQ(j["now"]["redis"]["enabled"], true);
  EXPECT_EQ(j["now"]["redis"]["clients"], 2);
  // Figures that are not charted, such as "enabled" and the total "done", have no series.
  EXPECT_EQ(keys(j["series"]),
            (Keys{"redis_keys", "redis_memory_bytes", "redis_clients", "redis_commands_per_s",
                  "webdav_requests_per_s", "webdav_bytes_out_per_s", "webdav_bytes_in_per_s",
                  "webdav_dir_bytes", "jobs_queued", "jobs_active", "jobs_done_per_min", "jobs_errors",
                  "agent_rss_bytes", "agent_cpu_percent", "agent_uptime_s"}));
  // A point is [time, value]. The first sample has no earlier counters to compare with, so its
  // rate is 0; the second has the 1000 commands.
  EXPECT_EQ(j["series"]["redis_commands_per_s"][0][1], 0.0);
  EXPECT_GT(j["series"]["redis_commands_per_s"][1][1].get<double>(), 0.0);
  EXPECT_LE(j["series"]["redis_keys"][0][0].get<int64_t>(), j["series"]["redis_keys"][1][0].get<int64_t>());

  // The sampling thread adds samples by itself.
  stats.Start();
  // Start adds a third sample at once, so two more from the thread are enough for 5. About five
  // could fit into 300 ms at 50 ms each, which leaves room for a slow machine.
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(stats.ToJSON()["series"]["redis_keys"].size(), 5u);
}

// Only the points after a time, for clients that have the rest; a waiter
// wakes for the next sample.
TEST(StatsTest, PointsSinceATimeAndWaitingForTheNext) {
  StatsCollector stats([] { return ServerFigures{.redis = true, .redis_keys = 3}; }, nullptr, 50ms);
  stats.SampleNow();
  std::this_thread::sleep_for(5ms);
  stats.SampleNow();
  auto all = stats.ToJSON();
  ASSERT_EQ(all["series"]["redis_keys"].size(), 2u);
  const int64_t first = all["series"]["redis_keys"][0][0].get<int64_t>();
  const int64_t second = all["series"]["redis_keys"][1][0].get<int64_t>();
  ASSERT_LT(first, second);
  auto newer = stats.ToJSON(first);
  ASSERT_EQ(newer["series"]["redis_keys"].size(), 1u);
  EXPECT_EQ(newer["series"]["redis_keys"][0][0], second);
  EXPECT_EQ(newer["now"], all["now"]);  // the latest figures always
  EXPECT_EQ(stats.ToJSON(second)["series"]["redis_keys"].size(), 0u);
  EXPECT_EQ(ParseJSON(stats.EncodedSince(first)).value(), newer);
  EXPECT_EQ(stats.EncodedSince(0), stats.Encoded());

  // Nothing new: the wait times out with the latest time; a sample wakes it.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stats.WaitForSample(second, 30ms), second);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  std::thread sampler([&] {
    std::this_thread::sleep_for(20ms);
    stats.SampleNow();
  });
  EXPECT_GT(stats.WaitForSample(second, 10s), second);
  sampler.join();
}

}  // namespace
}  // namespace vorn::ui::models
