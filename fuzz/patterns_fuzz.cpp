// KEYS and SCAN/HSCAN MATCH patterns against a fixed key set, through the
// command handler. Each input has a time budget: a pattern that takes
// longer than that is a finding, as a slow pattern stalls every client of
// its connection loop.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/server.h"

namespace {

using vorn::redisserver::Server;

// Generous against the few milliseconds a pattern takes even in a
// sanitizer build; a backtracking matcher blows through it.
constexpr auto kBudget = std::chrono::milliseconds(1000);

void Run(Server& s, std::vector<std::string_view> args) {
  vorn::redisserver::Client client(&s);
  std::string out;
  vorn::redisserver::HandleCommand(s, client, args, out);
}

// Built before the first input: the server keeps a hash's table behind an
// unaligned pointer, which LeakSanitizer cannot follow, so the key set must
// not count as memory allocated by an input.
Server* keys = nullptr;

void FillKeys(Server& s) {
  const char* words[] = {"user", "job", "vornjobs", "vornqueue", "a", "b", "ab", "a/b", "a.b",
                         "x*y", "q?", "[x]", "\\", "é", "日本", "\xff\xfe", ""};
  int n = 0;
  for (const char* w : words)
    for (const char* v : words) {
      std::string key = std::string(w) + ":" + v + ":" + std::to_string(n++ % 7);
      Run(s, {"SET", key, "v"});
    }
  for (int i = 0; i < 200; i++) Run(s, {"HSET", "h", "field" + std::to_string(i) + "/x", "v"});
  Run(s, {"SET", std::string(300, 'a'), "long"});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Server server;
  FillKeys(server);
  keys = &server;
  return 0;
}

VORN_FUZZ_TARGET(data, size) {
  std::string_view pattern = vorn::fuzz::Text(data, size);
  Server& s = *keys;
  auto start = std::chrono::steady_clock::now();
  Run(s, {"KEYS", pattern});
  Run(s, {"SCAN", "0", "MATCH", pattern, "COUNT", "100000"});
  Run(s, {"HSCAN", "h", "0", "MATCH", pattern, "COUNT", "1000"});
  auto took = std::chrono::steady_clock::now() - start;
  if (took > kBudget)
    vorn::fuzz::Fail("pattern took " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                     " ms");
  return 0;
}
