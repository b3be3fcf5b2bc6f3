/*
 * Plays tables of commands to two servers and compares the replies as text. Each group first
 * empties both servers, then sends its steps in order over connections kept for the whole group,
 * so a step sees the keys left by earlier ones. A step's check picks both the connection it
 * travels on and the comparison.
 */
#include "tests/redis/compat.h"

#include <gtest/gtest.h>

#include "tests/redis/peers.h"

namespace vorn::testing {

namespace {

// The kinds of a reply without its values: integers become :N, bulk
// strings "..." and simple strings +...; errors and nil stay as they are.
std::string Shape(const std::string& shown) {
  std::string out;
  for (size_t i = 0; i < shown.size();) {
    char c = shown[i];
    // The skip stops at a comma or closing bracket, which is then copied, so array lengths still
    // count: [:12, "ab"] becomes [:N, "..."].
    if (c == ':') {
      out += ":N";
      i++;
      while (i < shown.size() && shown[i] != ',' && shown[i] != ']') i++;
    } else if (c == '"') {
      out += "\"...\"";
      i = shown.find('"', i + 1) + 1;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

}  // namespace

std::string Line(const std::vector<std::string>& cmd) {
  std::string s;
  for (const auto& a : cmd) s += (s.empty() ? "" : " ") + a;
  return s;
}

void RunGroups(int agent_port, int redis_port, const std::vector<Group>& groups,
               const std::string& password) {
  for (const auto& g : groups) {
    SCOPED_TRACE(g.name);
    for (int port : {agent_port, redis_port}) {
      Conn admin(port);
      // A failed ASSERT returns at once and drops the remaining groups; the EXPECTs below let the
      // next step run.
      ASSERT_TRUE(admin.ok()) << port;
      if (!password.empty()) {
        ASSERT_EQ(admin({"AUTH", password}), "+OK");
      }
      ASSERT_EQ(admin({"FLUSHALL"}), "+OK");
    }
    RawConn a(agent_port), r(redis_port);
    // A SELECT, MULTI or AUTH that a step sends on a or r has no effect on these.
    Conn ah(agent_port), rh(redis_port);  // for replies compared unordered
    for (const auto& s : g.steps) {
      std::string ours, theirs;
      if (s.check == Check::kPairs || s.check == Check::kSorted) {
        ours = CmdSorted(ah.get(), s.cmd, s.check == Check::kPairs);
        theirs = CmdSorted(rh.get(), s.cmd, s.check == Check::kPairs);
      } else {
        ours = a(s.cmd);
        theirs = s.check == Check::kOnlyOurs ? "(not asked)" : r(s.cmd);
      }
      switch (s.check) {
        case Check::kSame:
        case Check::kPairs:
        case Check::kSorted: EXPECT_EQ(ours, theirs) << Line(s.cmd); break;
        case Check::kShape:
          EXPECT_EQ(Shape(ours), Shape(theirs))
              << Line(s.cmd) << "\n  ours:   " << ours << "\n  theirs: " << theirs;
          break;
        case Check::kOurs:
        case Check::kOnlyOurs:
          EXPECT_EQ(ours, s.ours) << Line(s.cmd) << "\n  redis-server: " << theirs;
          break;
      }
    }
  }
}

}  // namespace vorn::testing
