// The agent's log as an operator reads it: text from outside (a queue
// element, a WebDAV path, an OpenRPC socketPath) cannot write lines of its
// own, a huge element makes one line of at most 8 KiB, every line is
// dated, and -log-format json gives one object a line.
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/common/log.h"
#include "pkg/netio/netio.h"
#include "pkg/testing/console_session.h"
#include "pkg/testing/process.h"

namespace vorn::testing {
namespace {

// Starts a real agent with its Redis, WebDAV, console and job services, sends it awkward text from
// outside and reads its stderr as the log. FullAgent owns the process, Exchange sends raw bytes to
// one of its ports, RESP builds the Redis commands and Lines splits the log for checks line by
// line. Exchange returns what a single read yields, at most 4096 bytes, which suits short replies
// such as ":1\r\n". The cases of the first test share one agent and its growing log, so each waits
// for its own line before the next acts.
std::string Exchange(int port, const std::string& bytes) {
  auto s = netio::Dial("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return "";
  (void)netio::SetTimeouts(*s, std::chrono::seconds(10), std::chrono::seconds(10));
  EXPECT_TRUE(netio::WriteFull(s->fd(), bytes));
  char buf[4096];
  auto n = netio::ReadSome(s->fd(), buf, sizeof buf);
  return n ? std::string(buf, *n) : "";
}

// Encodes a command as an array of strings with byte counts: {"RPUSH", "q", "a\nb"} becomes
// "*3\r\n$5\r\nRPUSH\r\n$1\r\nq\r\n$3\r\na\nb\r\n". Since the length says where a string ends, an
// element can hold a line feed or 100000 bytes without escaping.
std::string RESP(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// One agent with its files in a directory of its own. The directory and ports are set before the
// constructor body, which builds the command line from them; the destructor asks the agent to stop
// and waits up to 10 seconds.
struct FullAgent {
  std::string dir = TempDir("agent-log");
  int redis = FreePort(), dav = FreePort(), ui = FreePort();
  std::unique_ptr<Process> proc;

  explicit FullAgent(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{BinaryPath("vornagent"), "-redisport", std::to_string(redis),
                                  "-redis-socket", dir + "/redis.sock", "-kestdb-dir", dir + "/kestdb",
                                  "-webdavport", std::to_string(dav), "-uiport", std::to_string(ui),
                                  "-jobs-workers", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The login, log format and jobs variables are blanked so that values set where the tests run
    // cannot change what is logged.
    proc = std::make_unique<Process>(
        argv,
        std::map<std::string, std::string>{{"TMPDIR", dir}, {"UI_USERNAME", ""}, {"UI_PASSWORD", ""},
                                           {"LOG_FORMAT", ""}, {"JOBS_REDIS_URL", ""}},
        SourceDir());
    // Fatal assertions cannot be used in a constructor, so a failed start is only recorded here;
    // the tests check running() themselves before they go on.
    EXPECT_TRUE(proc->WaitForStderr("All servers started successfully")) << proc->stderr_text();
  }
  ~FullAgent() {
    proc->Kill(SIGTERM);
    proc->Wait(std::chrono::seconds(10));
  }
};

// Drops the line feeds but leaves any carriage return in place, so that a test can look for one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const std::regex kDated(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");

// A forged line would begin with the date it carries.
const std::string kForged = "2031/01/01 00:00:00 Agent stopped";

TEST(AgentLog, TextFromOutsideCannotForgeLines) {
  FullAgent a;
  ASSERT_TRUE(a.proc->running()) << a.proc->stderr_text();
  struct Case {
    const char* what;
    std::function<void()> act;
    // Control bytes appear as a backslash, x and two hex digits, so a line feed shows as \x0a and
    // the text after it stays on the same line.
    std::string escaped;  // how the text shows in its one line
  };
  const Case cases[] = {
      {"queue element with a line feed",
       [&] {
         // The reply is the length of the list after the push, so 1 means the queue was empty
         // before.
         EXPECT_EQ(Exchange(a.redis, RESP({"RPUSH", "vornqueue:email", "abc\n" + kForged})), ":1\r\n");
       },
       "Skipping job abc\\x0a" + kForged + " on queue vornqueue:email"},
      {"WebDAV path with CR LF",
       [&] {
         // The path is percent-encoded, so the request line itself is well formed; the CR LF and
         // the spaces appear only once the agent decodes it.
         Exchange(a.dav, "GET /a%0d%0a2031/01/01%2000:00:00%20Agent%20stopped HTTP/1.1\r\nHost: localhost\r\n"
                         "Connection: close\r\n\r\n");
       },
       "ERROR: WebDAV: GET /a\\x0d\\x0a" + kForged},
      {"OpenRPC socketPath with CR LF",
       [&] {
         ConsoleSession s(a.ui);
         s.Get("/rpcui");
         // In a raw literal \r\n stays as four characters, which are JSON escapes; the real CR LF
         // arises when the body is parsed.
         s.Send("POST", "/api/rpcui/execute",
                R"({"spec":"demo","method":"ping","socketPath":"/nonexistent\r\n)" + kForged + R"("})",
                "application/json");
       },
       "/nonexistent\\x0d\\x0a" + kForged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_TRUE(a.proc->WaitForStderr(c.escaped)) << a.proc->stderr_text();
  }
  // Each start step says so once, with what it serves.
  const std::string log = a.proc->stderr_text();
  size_t first = log.find(" Starting job manager...\n");
  EXPECT_NE(first, std::string::npos) << log;
  // Searching on from just past the first hit finds a second one. If there was no first hit, npos
  // + 1 wraps to 0 and the search simply covers the whole log again.
  EXPECT_EQ(log.find(" Starting job manager...\n", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find(" Redis server started on port " + std::to_string(a.redis) + " and socket " + a.dir +
                     "/redis.sock\n"),
            std::string::npos)
      << log;
  for (const std::string& line : Lines(log)) {
    // A forged line carries a valid date and would pass the date pattern below, so it has to be
    // caught by its year.
    EXPECT_FALSE(line.starts_with("2031/")) << line;
    EXPECT_TRUE(std::regex_match(line, kDated)) << "undated: " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }

  // A 100 kB element is one line, cut at 8 KiB, saying so.
  const std::string huge(100000, 'x');
  // Again 1: the earlier element must have left the queue, which the wait for its "Skipping job"
  // line allows for.
  EXPECT_EQ(Exchange(a.redis, RESP({"RPUSH", "vornqueue:email", huge})), ":1\r\n");
  ASSERT_TRUE(a.proc->WaitForStderr(std::string(kCutMark))) << a.proc->stderr_text().substr(0, 2000);
  size_t longest = 0, cut = 0;
  for (const std::string& line : Lines(a.proc->stderr_text())) {
    // The added 1 is the line feed that Lines removed; it counts towards the limit, so a full line
    // of 8 KiB has 8191 characters before it.
    longest = std::max(longest, line.size() + 1);
    if (line.find(kCutMark) == std::string::npos) continue;
    cut++;
    // The date, time and a space fill offsets 0 to 19. The next 20 characters are the 13 of
    // "Skipping job " and the first 7 of the element, so the cut keeps the start of the line.
    EXPECT_EQ(line.substr(20, 20), "Skipping job xxxxxxx") << line.substr(0, 60);
    EXPECT_TRUE(std::regex_search(line, std::regex(" \\[line cut: [0-9]+ bytes\\]$")))
        << line.substr(line.size() - 60);
  }
  // Exactly one line may carry the mark, and it must reach the limit exactly, not just stay below
  // it.
  EXPECT_EQ(cut, 1u);
  EXPECT_EQ(longest, kMaxLogLine);
}

TEST(AgentLog, JSONFormatIsOneObjectALine) {
  FullAgent a({"-log-format", "json"});
  ASSERT_TRUE(a.proc->running()) << a.proc->stderr_text();
  Exchange(a.dav, "GET /a%0ab HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // The log text holds \x0a, and JSON doubles its backslash, so the raw output has two; the C++
  // literal doubles them once more.
  ASSERT_TRUE(a.proc->WaitForStderr("GET /a\\\\x0ab"));
  // Stopping the agent before reading makes the log complete, with its last line whole and "Agent
  // stopped" in it.
  a.proc->Kill(SIGTERM);
  a.proc->Wait(std::chrono::seconds(10));
  std::set<std::string> services, levels;
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  std::vector<std::string> lines = Lines(a.proc->stderr_text());
  // Keeps the loop below from passing on an empty or nearly empty log.
  ASSERT_GT(lines.size(), 10u);
  for (const std::string& line : lines) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is no object, so
    // the assertion fails and prints the line.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    // The count has to come before the lookups, as operator[] adds a null entry for a missing key.
    // That null then fails is_string().
    EXPECT_EQ(j.size(), 4u) << line;
    ASSERT_TRUE(j["time"].is_string() && j["level"].is_string() && j["service"].is_string() &&
                j["msg"].is_string())
        << line;
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), rfc3339)) << line;
    services.insert(j["service"].get<std::string>());
    levels.insert(j["level"].get<std::string>());
  }
  for (const char* s : {"agent", "redis", "webdav", "console", "jobs"}) EXPECT_TRUE(services.count(s)) << s;
  EXPECT_TRUE(levels.count("info"));
  EXPECT_TRUE(levels.count("warning"));  // the console without a login
  EXPECT_TRUE(levels.count("error"));    // the 404
  EXPECT_NE(a.proc->stderr_text().find(R"("msg":"Agent stopped")"), std::string::npos);

  Process bad({BinaryPath("vornagent"), "-log-format", "xml"}, {}, SourceDir());
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.stderr_text().find("invalid value \"xml\" for -log-format (LOG_FORMAT)"), std::string::npos)
      << bad.stderr_text();
}

}  // namespace
}  // namespace vorn::testing
