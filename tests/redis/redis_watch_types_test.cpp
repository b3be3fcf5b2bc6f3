// WATCH over the kinds beyond strings, hashes and lists: every write of a
// set, sorted set or stream (and of keys by scripts, BITOP, COPY, ...)
// makes a watching client's EXEC fail, and a write that changes nothing
// leaves it alone, exactly where redis-server does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

struct WatchCase {
  std::vector<std::vector<std::string>> setup;
  std::vector<std::string> write;  // by another client, between WATCH and MULTI
};

// The replies of EXEC after the write, one per case, on one server.
std::vector<std::string> Outcomes(int port, const std::vector<WatchCase>& cases) {
  std::vector<std::string> out;
  for (const auto& wc : cases) {
    RawConn a(port), b(port);
    a({"FLUSHALL"});
    for (const auto& cmd : wc.setup) a(cmd);
    a({"WATCH", "k"});
    std::string wrote = b(wc.write);
    a({"MULTI"});
    a({"PING"});
    out.push_back(wc.write[0] + " " + (wc.write.size() > 1 ? wc.write[1] : "") + " -> " + wrote +
                  " / EXEC " + a({"EXEC"}));
  }
  return out;
}

TEST(RedisWatch, NewKindsInvalidateAsRedisServer) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  const std::vector<std::vector<std::string>> set = {{"SADD", "k", "a", "b"}};
  const std::vector<std::vector<std::string>> zset = {{"ZADD", "k", "1", "a", "2", "b"}};
  const std::vector<std::vector<std::string>> stream = {
      {"XADD", "k", "1-0", "f", "v"}, {"XGROUP", "CREATE", "k", "g", "0"}};
  const std::vector<WatchCase> cases = {
      {set, {"SADD", "k", "c"}},
      {set, {"SADD", "k", "a"}},
      {set, {"SREM", "k", "a"}},
      {set, {"SREM", "k", "zz"}},
      {{{"SADD", "k", "a"}}, {"SPOP", "k"}},
      {set, {"SMOVE", "k", "other", "a"}},
      {set, {"SINTERSTORE", "k", "k", "k"}},
      {{}, {"SUNIONSTORE", "k", "nope"}},
      {set, {"SCARD", "k"}},
      {zset, {"ZADD", "k", "3", "c"}},
      {zset, {"ZADD", "k", "1", "a"}},
      {zset, {"ZADD", "k", "5", "a"}},
      {zset, {"ZINCRBY", "k", "1", "a"}},
      {zset, {"ZREM", "k", "a"}},
      {zset, {"ZPOPMIN", "k"}},
      {zset, {"ZREMRANGEBYSCORE", "k", "100", "200"}},
      {zset, {"ZREMRANGEBYRANK", "k", "0", "0"}},
      {zset, {"ZUNIONSTORE", "k", "1", "k"}},
      {zset, {"ZRANGESTORE", "k", "k", "0", "0"}},
      {zset, {"ZSCORE", "k", "a"}},
      {stream, {"XADD", "k", "2-0", "f", "v"}},
      {stream, {"XDEL", "k", "1-0"}},
      {stream, {"XTRIM", "k", "MAXLEN", "0"}},
      {stream, {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "k", ">"}},
      {stream, {"XGROUP", "CREATECONSUMER", "k", "g", "c2"}},
      {stream, {"XLEN", "k"}},
      {{{"SET", "k", "abc"}}, {"SETBIT", "k", "1", "1"}},
      {{{"SET", "k", "abc"}}, {"SETRANGE", "k", "0", "x"}},
      {{{"SET", "k", "abc"}}, {"BITOP", "NOT", "k", "k"}},
      {{{"SET", "k", "abc"}}, {"GETEX", "k", "EX", "100"}},
      {{{"SET", "x", "abc"}}, {"COPY", "x", "k"}},
      {{{"SET", "k", "abc"}}, {"EVAL", "return redis.call('set', KEYS[1], 'b')", "1", "k"}},
      {{{"SET", "k", "abc"}}, {"EVAL", "return redis.call('get', KEYS[1])", "1", "k"}},
      {{{"RPUSH", "k", "a", "b"}}, {"LMPOP", "1", "k", "LEFT"}},
  };
  auto ours = Outcomes(agent.port(), cases), theirs = Outcomes(redis.port(), cases);
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(ours[i], theirs[i]);
}

}  // namespace
}  // namespace vorn::testing
