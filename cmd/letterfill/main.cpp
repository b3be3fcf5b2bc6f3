// letterfill: fills a Redis server (by default the agent's) with randomly
// generated mail messages stored as JSON, then ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "cmd/letterfill/feeder.h"
#include "pkg/common/flags.h"
#include "pkg/common/log.h"
#include "pkg/redisclient/client.h"
#include "pkg/version/version.h"

// Reads the connection settings and message count from flags, seeds one generator, connects to
// Redis and hands both to fillMailboxes, which does the storing. A -version request is answered
// before any connection is attempted. SIGPIPE is ignored first, so writing to a closed connection
// gives an error instead of killing the process.
int main(int argc, char** argv) {
  using namespace vorn;
  ::signal(SIGPIPE, SIG_IGN);

  FlagSet flags("letterfill");
  std::string* addr = flags.String("redis-addr", "localhost:6378", "Redis server address");
  std::string* password = flags.String("redis-password", "", "Redis server password");
  int64_t* db = flags.Int("redis-db", 0, "Redis database number");
  int64_t* num_emails = flags.Int("num-emails", 100, "Number of emails to generate");
  bool* version = flags.Bool("version", false, "Print the version and exit");
  flags.ParseOrExit(argc, argv);
  if (*version) {
    WriteAll(STDOUT_FILENO, version::Line("letterfill") + "\n");
    return 0;
  }

  // Nanoseconds since the clock's epoch, so runs started at different moments draw different
  // messages.
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  letterfill::Generator generator(static_cast<uint64_t>(seed));

  redisclient::Options options;
  options.network = "tcp";
  options.address = *addr;
  options.password = *password;
  options.db = *db;
  redisclient::Client client(options);
  // Checked before anything is generated, so an unreachable server is reported once here rather
  // than once for each message.
  if (auto st = client.Ping(); !st)
    Fatalf("Failed to connect to Redis at {}: {}", *addr, st.error());

  Logf("Successfully connected to Redis at {}", *addr);
  Logf("Generating {} random emails...", *num_emails);
  letterfill::fillMailboxes(client, generator, *num_emails);
  Logf("Successfully generated and stored {} random emails in Redis", *num_emails);
  return 0;
}
