// Test-only: the command tables the Redis compatibility tests run on the
// agent and on Debian's redis-server (redis_compat*_test.cpp), and the
// runner that compares the replies.
#pragma once

#include <string>
#include <vector>

namespace vorn::testing {

enum class Check {
  kSame,   // the agent answers exactly as redis-server
  kShape,  // same kinds of reply and array lengths; values may differ (ids, clocks)
  kPairs,   // the same name/value pairs, in any order (on its own connection)
  kSorted,  // the same elements, in any order (on its own connection)
  kOurs,   // the agent answers `ours` (redis-server's reply is shown on failure)
  kOnlyOurs,  // the agent answers `ours`; not sent to redis-server, whose answer
              // would change the connection (HELLO 3) or is beyond hiredis
};

struct Step {
  std::vector<std::string> cmd;
  Check check = Check::kSame;
  std::string ours = "";
};

struct Group {
  std::string name;
  std::vector<Step> steps;
};

// The command as one line, for failure messages.
std::string Line(const std::vector<std::string>& cmd);

// Runs each group on fresh connections to both servers after emptying both
// keyspaces (through a client that gives password first, when set).
void RunGroups(int agent_port, int redis_port, const std::vector<Group>& groups,
               const std::string& password = "");

}  // namespace vorn::testing
