// letterfill end to end: the real program against the agent's Redis server
// and against Debian's redis-server, each on a free port.
#include <ctime>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/letterfill/feeder.h"
#include "cmd/letterfill/tables.h"
#include "pkg/mail/email.h"
#include "pkg/redisclient/client.h"
#include "pkg/testing/process.h"
#include "pkg/testing/redis_server.h"
#include "pkg/testing/regex.h"

namespace vorn::letterfill {
namespace {

using ::testing::HasSubstr;
using redisclient::Client;
using vorn::testing::AgentRedisProcess;
using vorn::testing::BinaryPath;
using vorn::testing::Process;
using vorn::testing::RedisServerProcess;
using vorn::testing::RegexMatch;
using vorn::testing::RegexSearch;

// What a test can judge of one run: its exit status, and its stderr, which carries the log lines
// as well as the usage text.
struct Outcome {
  int status;
  std::string log;
};

// args is a copy, so putting the program's path in front as argv[0] leaves the caller's list
// alone: the bad-flag test still finds its flag in args[0] after the call. The log is read after
// the wait, so it belongs to a run that has ended.
Outcome Letterfill(std::vector<std::string> args) {
  args.insert(args.begin(), BinaryPath("letterfill"));
  Process p(std::move(args));
  int status = p.Wait(std::chrono::seconds(30));
  return {status, p.stderr_text()};
}

// A newline at the very end adds no empty last entry, so the size is the number of lines logged,
// and empty text gives 0. The tests check this count before they index.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message of a log line: the text after "YYYY/MM/DD HH:MM:SS ".
std::string Message(const std::string& line) {
  EXPECT_TRUE(RegexSearch(line, R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")) << line;
  // The prefix is 20 characters: 10 for the date, a space, 8 for the time, a space. substr throws
  // when its start lies beyond the end, so a shorter line is returned as it is, the check above
  // having failed already.
  return line.size() > 20 ? line.substr(20) : line;
}

// Every folder path the table allows (one to three names).
std::vector<std::string> AllFolderPaths() {
  // Goes two levels below each table entry. If a lists b and b lists c, the result holds a, a/b
  // and a/b/c, and nothing deeper even when c has an entry of its own.
  std::vector<std::string> out;
  for (const auto& top : folderStructure) {
    out.emplace_back(top.name);
    for (size_t i = 0; i < top.count; i++) {
      std::string two = fmt::format("{}/{}", top.name, top.subfolders[i]);
      out.push_back(two);
      if (const FolderEntry* sub = findFolder(top.subfolders[i]))
        for (size_t j = 0; j < sub->count; j++)
          out.push_back(fmt::format("{}/{}", two, sub->subfolders[j]));
    }
  }
  return out;
}

redisclient::Options At(const std::string& address, const std::string& password = "",
                        int64_t db = 0) {
  redisclient::Options o;
  o.address = address;
  o.password = password;
  o.db = db;
  return o;
}

TEST(LetterfillAgainstAgent, FiftyMessagesInTheMailLayout) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  // The clock is read on both sides of the run because the seconds in the keys are the child's:
  // each key must begin with one of the seconds from before to after, both included.
  int64_t before = std::time(nullptr);
  Outcome run = Letterfill({"-redis-addr", agent.address(), "-num-emails", "50"});
  int64_t after = std::time(nullptr);
  ASSERT_EQ(run.status, 0) << run.log;

  auto lines = Lines(run.log);
  // One line for the connection, one for the start, 50 for the messages and one for the end.
  // Message i is therefore at index 1 + i: the first at 2, the fiftieth at 51, the closing line at
  // 52.
  ASSERT_EQ(lines.size(), 53u) << run.log;
  EXPECT_EQ(Message(lines[0]), "Successfully connected to Redis at " + agent.address());
  EXPECT_EQ(Message(lines[1]), "Generating 50 random emails...");
  EXPECT_EQ(Message(lines[52]), "Successfully generated and stored 50 random emails in Redis");
  std::set<std::string> logged;
  for (int i = 1; i <= 50; i++) {
    std::string prefix = fmt::format("Stored email {}/50 with key: ", i);
    std::string m = Message(lines[1 + i]);
    ASSERT_TRUE(m.starts_with(prefix)) << m;
    logged.insert(m.substr(prefix.size()));
  }

  Client c(At(agent.address()));
  auto keys = c.Keys("*");
  ASSERT_TRUE(keys);
  // The log and the server must name the same keys. A key used twice would shrink both sets alike,
  // which the size check below catches.
  EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()), logged);
  ASSERT_EQ(keys->size(), 50u);

  auto paths = AllFolderPaths();
  for (const auto& key : *keys) {
    std::vector<std::string> m;
    ASSERT_TRUE(RegexMatch(key, R"(^mail:in:([a-z]{3}):([^:]+):(\d+)$)", &m)) << key;
    EXPECT_THAT(accounts, ::testing::Contains(m[1])) << key;
    EXPECT_THAT(paths, ::testing::Contains(m[2])) << key;
    // The identifier is the second of the run, possibly followed by a
    // counter.
    std::string uid = m[3];
    bool in_run = false;
    // A prefix is compared because a counter may follow: with s = 1700000000, both 1700000000 and
    // 17000000002 belong to the run.
    for (int64_t s = before; s <= after; s++)
      if (uid.starts_with(std::to_string(s))) in_run = true;
    EXPECT_TRUE(in_run) << key;

    auto value = c.Get(key);
    // The outer layer is empty when the call failed, the inner one when the key does not exist.
    // Both must be filled before **value is read.
    ASSERT_TRUE(value && value->has_value()) << key;
    auto email = mail::UnmarshalEmail(**value);
    ASSERT_TRUE(email) << **value;
    EXPECT_FALSE(email->To.empty()) << **value;
    EXPECT_THAT(senders, ::testing::Contains(email->From));
    // Written compactly, keys in field order, "attachments" always an array.
    EXPECT_EQ(mail::MarshalEmail(*email), **value);
    EXPECT_THAT(**value, ::testing::ContainsRegex(R"("attachments":\[.*\]\}$)"));
  }
}

TEST(LetterfillAgainstAgent, SameSecondGetsCountedIdentifiers) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  Client c(At(agent.address()));
  const std::string base = "1700000000";
  std::vector<std::string> got;
  // Each round stores its key before the next one looks. The first finds base free, the second
  // finds it taken and appends 1, the third finds both taken and appends 2. The counter is
  // appended as text, not added to the seconds.
  for (int i = 0; i < 3; i++) {
    std::string key = findFreeKey(c, "eva", "inbox/work", base);
    ASSERT_TRUE(c.Set(key, fmt::format("message {}", i)));
    got.push_back(key);
  }
  EXPECT_THAT(got, ::testing::ElementsAre("mail:in:eva:inbox/work:1700000000",
                                          "mail:in:eva:inbox/work:17000000001",
                                          "mail:in:eva:inbox/work:17000000002"));
  // Another account or folder starts again at base.
  EXPECT_EQ(findFreeKey(c, "max", "inbox/work", base), "mail:in:max:inbox/work:1700000000");
  EXPECT_EQ(findFreeKey(c, "eva", "inbox", base), "mail:in:eva:inbox:1700000000");
}

TEST(LetterfillFreeKey, FailedExistsUsesTheKeyBuilt) {
  int port = vorn::testing::FreePort();  // nobody listens
  Client c(At("localhost:" + std::to_string(port)));
  ::testing::internal::CaptureStderr();
  // This runs in the test's own process, so the log is caught with gtest's capture and not through
  // Letterfill. A failed check ends the search with the key that has no counter.
  std::string key = findFreeKey(c, "eva", "drafts", "1700000000");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(key, "mail:in:eva:drafts:1700000000");
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       "Failed to check if key exists: dial tcp localhost:{}: connection refused",
                       port)));
}

TEST(LetterfillAgainstAgent, ExistingMessagesAreNeverOverwritten) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  Client c(At(agent.address()));
  // Occupy the identifiers base and base1 of every account and folder for
  // the seconds the run can fall in: every message must then take base2 or
  // later, whatever the clock does meanwhile.
  int64_t start = std::time(nullptr);
  // For each account and folder this makes 62 keys: 31 seconds, from start to start + 30, times
  // two suffixes.
  std::vector<std::string> taken;
  for (auto account : accounts)
    for (const auto& path : AllFolderPaths())
      for (int64_t s = start; s <= start + 30; s++)
        for (const char* suffix : {"", "1"})
          taken.push_back(mail::MailKey(account, path, fmt::format("{}{}", s, suffix)));
  for (const auto& key : taken) ASSERT_TRUE(c.Set(key, "occupied"));

  Outcome run = Letterfill({"-redis-addr", agent.address(), "-num-emails", "20"});
  ASSERT_EQ(run.status, 0) << run.log;
  // After the last occupied second a message may take the bare seconds as its identifier, and the
  // checks below would fail although nothing was overwritten. This ends the test first, with the
  // reason.
  ASSERT_LE(std::time(nullptr), start + 30) << "the run took too long for the occupied window";

  std::set<std::string> occupied(taken.begin(), taken.end());
  for (const auto& key : taken) ASSERT_EQ(c.Get(key).value(), std::optional<std::string>("occupied"));
  auto keys = c.Keys("mail:in:*");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), taken.size() + 20);
  int fresh = 0;
  for (const auto& key : *keys) {
    if (occupied.count(key)) continue;
    fresh++;
    std::vector<std::string> m;
    // Ten digits of seconds, then the counter: 17000000002 splits into 1700000000 and 2. A bare
    // identifier does not match, since at least one digit must follow the ten.
    ASSERT_TRUE(RegexMatch(key, R"(^mail:in:[a-z]{3}:[^:]+:(\d{10})(\d+)$)", &m)) << key;
    // The bare seconds and counter 1 are occupied, so 2 is the lowest left; a second message for
    // the same account, folder and second gets 3.
    EXPECT_GE(std::stoll(m[2]), 2) << key;
    EXPECT_TRUE(mail::UnmarshalEmail(*c.Get(key).value()).has_value()) << key;
  }
  EXPECT_EQ(fresh, 20);
}

TEST(LetterfillAgainstAgent, PasswordOrDatabaseEndsTheStart) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  // The agent has no password unless given one, and databases 0 to 15.
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  } cases[] = {
      {{"-redis-password", "secret"},
       "ERR AUTH <password> called without any password configured for the default user."},
      {{"-redis-db", "16"}, "ERR DB index is out of range"},
  };
  for (const auto& [extra, error] : cases) {
    std::vector<std::string> args = {"-redis-addr", agent.address(), "-num-emails", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome run = Letterfill(args);
    EXPECT_EQ(run.status, 1) << run.log;
    auto lines = Lines(run.log);
    // A single line means that the program stopped at the connection, before it logged that it was
    // generating.
    ASSERT_EQ(lines.size(), 1u) << run.log;
    EXPECT_THAT(Message(lines[0]),
                ::testing::StartsWith("Failed to connect to Redis at " + agent.address() +
                                      ": " + error));
    // The password must never show up in the log.
    EXPECT_THAT(run.log, ::testing::Not(HasSubstr("secret")));
  }
  EXPECT_EQ(Client(At(agent.address())).Keys("*").value().size(), 0u);
}

TEST(LetterfillAgainstAgent, NoMessagesForZeroOrLess) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  for (const char* n : {"0", "-3"}) {
    Outcome run = Letterfill({"-redis-addr", agent.address(), "-num-emails", n});
    ASSERT_EQ(run.status, 0) << run.log;
    auto lines = Lines(run.log);
    // Connection, start and end, with no "Stored email" line between them; the count is still
    // printed as given, -3 included.
    ASSERT_EQ(lines.size(), 3u) << run.log;
    EXPECT_EQ(Message(lines[1]), fmt::format("Generating {} random emails...", n));
    EXPECT_EQ(Message(lines[2]),
              fmt::format("Successfully generated and stored {} random emails in Redis", n));
  }
  EXPECT_EQ(Client(At(agent.address())).Keys("*").value().size(), 0u);
}

TEST(LetterfillAgainstRedisServer, PasswordAndDatabase) {
  RedisServerProcess redis({"--requirepass", "fill pass"});
  ASSERT_TRUE(redis.ready()) << redis.log();
  Outcome run = Letterfill({"-redis-addr", redis.address(), "-redis-password", "fill pass",
                        "-redis-db", "5", "-num-emails", "10"});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_THAT(run.log, Not(HasSubstr("fill pass")));
  auto in5 = Client(At(redis.address(), "fill pass", 5)).Keys("mail:in:*");
  ASSERT_TRUE(in5) << in5.error().text();
  EXPECT_EQ(in5->size(), 10u);
  // Ten messages in database 5 and none in 0 show that the database was selected before the first
  // write.
  EXPECT_EQ(Client(At(redis.address(), "fill pass", 0)).Keys("*").value().size(), 0u);

  Outcome wrong = Letterfill({"-redis-addr", redis.address(), "-redis-password", "nope"});
  EXPECT_EQ(wrong.status, 1) << wrong.log;
  EXPECT_THAT(wrong.log,
              HasSubstr("Failed to connect to Redis at " + redis.address() + ": WRONGPASS"));
  Outcome none = Letterfill({"-redis-addr", redis.address()});
  EXPECT_EQ(none.status, 1) << none.log;
  EXPECT_THAT(none.log, HasSubstr("Failed to connect to Redis at " + redis.address() + ": NOAUTH"));
}

TEST(LetterfillCommandLine, BadFlagsUnreachableServerAndHelp) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-bogus"},
                                        std::vector<std::string>{"-num-emails", "many"},
                                        std::vector<std::string>{"-redis-db=x"}}) {
    Outcome run = Letterfill(args);
    // Status 2 marks a command line that cannot be read: an unknown flag, or a value that is no
    // number, given as a separate argument or after "=". A failed connection gives 1, and help
    // gives 0.
    EXPECT_EQ(run.status, 2) << args[0] << "\n" << run.log;
    EXPECT_THAT(run.log, HasSubstr("Usage of letterfill:"));
  }

  Outcome help = Letterfill({"-h"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"-redis-addr string", "Redis server address (default \"localhost:6378\")",
                           "-redis-password string", "Redis server password", "-redis-db int",
                           "Redis database number", "-num-emails int",
                           "Number of emails to generate (default 100)"})
    EXPECT_THAT(help.log, HasSubstr(text));

  int port = vorn::testing::FreePort();
  std::string addr = "localhost:" + std::to_string(port);
  // The address stands twice in the message below, once from the program and once from the dial
  // error it passes on.
  Outcome down = Letterfill({"-redis-addr", addr});
  EXPECT_EQ(down.status, 1);
  auto lines = Lines(down.log);
  ASSERT_EQ(lines.size(), 1u) << down.log;
  EXPECT_EQ(Message(lines[0]), fmt::format("Failed to connect to Redis at {}: dial tcp {}: "
                                           "connection refused",
                                           addr, addr));
}

}  // namespace
}  // namespace vorn::letterfill
