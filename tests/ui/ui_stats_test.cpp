// The dashboard's figures end to end: the agent with its own Redis server
// and WebDAV server, driven by redis-cli and curl; /api/stats reports what
// the servers counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "pkg/http/client.h"
#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the agent with its Redis, WebDAV and console servers on separate ports, puts a known load
// on the first two and polls /api/stats until the load shows in the reply. Stats does the polling
// and turns a failed request, a status other than 200 or unparsable JSON into an empty object, so
// callers look for a key before reading below it. The test first settles on one good reply in
// last, checks the current figures in it, and then takes its client count as the baseline for a
// connection opened and closed by hand.
OrderedJson Stats(int port) {
  // GET, not POST: the console takes no POST without a token.
  auto req = http::NewRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/stats", "");
  if (!req) return {};
  auto resp = http::Do(*req, 10s);
  if (!resp || resp->status_code != 200) return {};
  auto j = ParseJSON(resp->body);
  return j ? *j : OrderedJson();
}

TEST(ConsoleStats, FiguresFromTheServersCounters) {
  int redis_port = FreePort(), dav_port = FreePort(), port = FreePort();
  std::string tmp = TempDir("ui-stats");
  Process agent({BinaryPath("vornagent"), "-jobs=false", "-redisport", std::to_string(redis_port),
                 "-webdavport", std::to_string(dav_port), "-uiport", std::to_string(port),
                 "-redis-socket", tmp + "/redis.sock"},
                {{"TMPDIR", tmp}, {"UI_USERNAME", ""}, {"UI_PASSWORD", ""}, {"UI_PORT", ""}, {"UI_DATA", ""},
                 {"REDIS_PORT", ""}, {"WEBDAV_PORT", ""}, {"WEBDAV_AUTH", ""}, {"WEBDAV_HTTPS", ""}},
                SourceDir());
  ASSERT_TRUE(WaitForPort(port)) << agent.stderr_text();
  ASSERT_TRUE(WaitForPort(redis_port)) << agent.stderr_text();
  ASSERT_TRUE(WaitForPort(dav_port)) << agent.stderr_text();

  std::string cli = "redis-cli -p " + std::to_string(redis_port) + " ";
  for (int i = 0; i < 3; i++) RunShell(cli + "set dash:key" + std::to_string(i) + " v");
  RunShell("for i in $(seq 200); do echo PING; done | " + cli + "> /dev/null");
  std::string dav = "http://127.0.0.1:" + std::to_string(dav_port);
  std::ofstream(tmp + "/upload.bin", std::ios::binary) << std::string(50000, 'x');
  int st = 0;
  RunShell("curl -s -o /dev/null -T " + tmp + "/upload.bin " + dav + "/upload.bin", &st);
  ASSERT_EQ(st, 0);
  for (int i = 0; i < 3; i++) RunShell("curl -s -o /dev/null " + dav + "/upload.bin");

  // The figures of the next samples (every 2 s).
  bool seen_commands = false, seen_requests = false, seen_out = false, seen_in = false;
  OrderedJson last;
  for (int i = 0; i < 40 && !(seen_commands && seen_requests && seen_out && seen_in &&
                              last["now"]["webdav"]["dir_bytes"].get<int64_t>() >= 50000);
       i++) {
    std::this_thread::sleep_for(250ms);
    last = Stats(port);
    if (!last.contains("series")) continue;
    for (const auto& p : last["series"]["redis_commands_per_s"]) seen_commands |= p[1].get<double>() > 0;
    for (const auto& p : last["series"]["webdav_requests_per_s"]) seen_requests |= p[1].get<double>() > 0;
    for (const auto& p : last["series"]["webdav_bytes_out_per_s"]) seen_out |= p[1].get<double>() >= 1000;
    for (const auto& p : last["series"]["webdav_bytes_in_per_s"]) seen_in |= p[1].get<double>() >= 1000;
  }
  ASSERT_TRUE(last.contains("now")) << agent.stderr_text();
  EXPECT_TRUE(seen_commands);
  EXPECT_TRUE(seen_requests);
  EXPECT_TRUE(seen_out);
  EXPECT_TRUE(seen_in);
  EXPECT_EQ(last["now"]["redis"]["enabled"], true);
  EXPECT_GE(last["now"]["redis"]["keys"].get<int64_t>(), 3);
  EXPECT_GT(last["now"]["redis"]["memory_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(last["now"]["webdav"]["enabled"], true);
  EXPECT_GE(last["now"]["webdav"]["dir_bytes"].get<int64_t>(), 50000);
  EXPECT_GT(last["now"]["agent"]["rss_bytes"].get<int64_t>(), 1 << 20);
  EXPECT_GE(last["now"]["agent"]["uptime_s"].get<int64_t>(), 0);
  // Sample mode has no job figures, and says why.
  EXPECT_EQ(last["now"]["jobs"]["available"], false);
  EXPECT_NE(last["now"]["jobs"]["error"].get<std::string>().find("sample mode"), std::string::npos);

  // A client held open counts; gone, it does not.
  int clients_before = last["now"]["redis"]["clients"].get<int>();
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(redis_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  bool counted = false;
  for (int i = 0; i < 20 && !counted; i++) {
    std::this_thread::sleep_for(250ms);
    counted = Stats(port)["now"]["redis"]["clients"].get<int>() > clients_before;
  }
  EXPECT_TRUE(counted);
  ::close(held);
  bool uncounted = false;
  for (int i = 0; i < 20 && !uncounted; i++) {
    std::this_thread::sleep_for(250ms);
    uncounted = Stats(port)["now"]["redis"]["clients"].get<int>() == clients_before;
  }
  EXPECT_TRUE(uncounted);

  // The dashboard page shows the figures and the script that charts them.
  auto req = http::NewRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/", "");
  ASSERT_TRUE(req);
  auto page = http::Do(*req, 10s);
  ASSERT_TRUE(page);
  for (const char* s : {"data-figure=\"redis_keys\"", "<svg class=\"chart\" data-series=\"webdav_bytes_out_per_s\"",
                        "<script src=\"/static/dashboard.js\"></script>"})
    EXPECT_NE(page->body.find(s), std::string::npos) << s;
}


// After the first load a dashboard gets only new points: from the stream
// (one event per sample, its id the sample's time) or from ?since=. Streams
// are few; one more is refused with 503, and the page then polls.
class ConsoleStatsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    tmp_ = TempDir("ui-stream");
    agent_ = std::make_unique<Process>(
        std::vector<std::string>{BinaryPath("vornagent"), "-jobs=false", "-redis=false", "-webdav=false",
                                 "-uiport", std::to_string(port_)},
        std::map<std::string, std::string>{{"TMPDIR", tmp_}, {"UI_USERNAME", ""}, {"UI_PASSWORD", ""},
                                           {"UI_PORT", ""}, {"UI_DATA", ""}},
        SourceDir());
    ASSERT_TRUE(WaitForPort(port_)) << agent_->stderr_text();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port_ = 0;
  std::string tmp_;
  std::unique_ptr<Process> agent_;
};

TEST_F(ConsoleStatsStream, OnlyNewPointsByStreamOrSince) {
  OrderedJson all = Stats(port_);
  ASSERT_TRUE(all.contains("now")) << all.dump();
  const int64_t at = all["now"]["at"].get<int64_t>();
  // Points after a time only; the latest figures always.
  auto since = ParseJSON(RunShell("curl -s '" + Base() + "/api/stats?since=" + std::to_string(at / 1000.0) + "'"));
  ASSERT_TRUE(since);
  EXPECT_TRUE((*since).contains("now"));
  for (const auto& [name, points] : (*since)["series"].items())
    for (const auto& p : points) EXPECT_GT(p[0].get<int64_t>(), at) << name;
  for (const char* bad : {"x", "-5", "1e3", "12.", ""})
    EXPECT_EQ(RunShell(std::string("curl -s -o /dev/null -w '%{http_code}' '") + Base() + "/api/stats?since=" + bad + "'"),
              "400")
        << bad;

  // Two samples' worth of the stream, from a given time.
  int st = 0;
  std::string events = RunShell("curl -s -N --max-time 5 -D " + tmp_ + "/headers '" + Base() +
                                    "/api/stats/stream?since=" + std::to_string(at / 1000) + "'",
                                &st);
  EXPECT_EQ(st, 28) << "curl ends by its own time limit, not the server";
  std::string headers = RunShell("cat " + tmp_ + "/headers");
  EXPECT_NE(headers.find("Content-Type: text/event-stream"), std::string::npos) << headers;
  EXPECT_TRUE(events.starts_with("retry: 2000\n\n")) << events;
  auto ids = RegexAll(events, "\nid: ([0-9]+)\ndata: ([^\n]+)\n\n");
  ASSERT_GE(ids.size(), 2u) << events;
  int64_t last = at / 1000 * 1000;
  for (const auto& m : ids) {
    int64_t id = std::stoll(m[1]);
    auto data = ParseJSON(m[2]);
    ASSERT_TRUE(data) << m[2];
    EXPECT_EQ((*data)["now"]["at"].get<int64_t>(), id);
    for (const auto& [name, points] : (*data)["series"].items()) {
      ASSERT_EQ(points.size(), 1u) << name << ": one new point an event";
      EXPECT_GT(points[0][0].get<int64_t>(), last) << name;
    }
    last = id;
  }
  // A small event: a dashboard gets a few KB a minute.
  EXPECT_LT(ids[0][2].size(), 1500u);

  // A client that takes gzip gets the stream compressed as one, each event
  // readable as it comes.
  std::string gz = RunShell("curl -s -N --compressed --max-time 4 -D " + tmp_ + "/gzheaders '" + Base() +
                            "/api/stats/stream'");
  EXPECT_NE(RunShell("cat " + tmp_ + "/gzheaders").find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_TRUE(gz.starts_with("retry: 2000\n\n")) << gz;
  EXPECT_GE(RegexAll(gz, "\nid: [0-9]+\ndata: \\{").size(), 1u) << gz;

  // Resuming from the last event's id gives what came after it only.
  std::string resumed = RunShell("curl -s -N --max-time 3 -H 'Last-Event-ID: " + ids.back()[1] + "' '" + Base() +
                                 "/api/stats/stream'");
  for (const auto& m : RegexAll(resumed, "\nid: ([0-9]+)\n")) EXPECT_GT(std::stoll(m[1]), last);

  // The streams are bounded: with all taken, one more is told to poll.
  std::vector<std::unique_ptr<Process>> open;
  for (int i = 0; i < 4; i++)
    open.push_back(std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/curl", "-s", "-N", "--max-time", "20", Base() + "/api/stats/stream"}));
  std::string code;
  for (int i = 0; i < 20 && code != "503"; i++) {
    std::this_thread::sleep_for(100ms);
    code = RunShell("curl -s -o /dev/null --max-time 2 -w '%{http_code}' " + Base() + "/api/stats/stream");
  }
  EXPECT_EQ(code, "503");
  // The console's pages answer meanwhile.
  EXPECT_EQ(RunShell("curl -s -o /dev/null --max-time 5 -w '%{http_code}' " + Base() + "/healthz"), "200");
  for (auto& p : open) p->Kill();
  open.clear();
  // Closed streams give their places back.
  std::string again;
  for (int i = 0; i < 50 && again != "200"; i++) {
    std::this_thread::sleep_for(200ms);
    again = RunShell("curl -s -o /dev/null --max-time 1 -w '%{http_code}' " + Base() + "/api/stats/stream");
  }
  EXPECT_EQ(again, "200");
}

}  // namespace
}  // namespace vorn::testing
