// The agent's command table against redis-server's: every row the agent's
// COMMAND lists is described the same way by redis-server's COMMAND INFO
// (name, arity, flags, key positions, ACL categories, and the same for each
// subcommand), and a request of a wrong length is refused with the same
// error by both, for every command and subcommand of the table.
#include <gtest/gtest.h>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// The first seven fields of a COMMAND INFO entry, the ones that describe
// the command itself (tips, key specifications and subcommands follow).
std::string Head(const redisReply* e) {
  if (!e || e->type != REDIS_REPLY_ARRAY || e->elements < 7) return "not a command: " + Show(e);
  std::string s;
  for (size_t i = 0; i < 7; i++) s += Show(e->element[i]) + " ";
  return s;
}

struct Row {
  std::string name;  // "get", or "client|setname"
  long long arity;
};

// The rows of the agent's table, subcommands included.
std::vector<Row> AgentRows(redisContext* c) {
  std::vector<Row> rows;
  ReplyPtr all = Command(c, {"COMMAND"});
  if (!all || all->type != REDIS_REPLY_ARRAY) return rows;
  for (size_t i = 0; i < all->elements; i++) {
    const redisReply* e = all->element[i];
    rows.push_back({e->element[0]->str, e->element[1]->integer});
    const redisReply* subs = e->element[9];
    for (size_t j = 0; j < subs->elements; j++)
      rows.push_back({subs->element[j]->element[0]->str, subs->element[j]->element[1]->integer});
  }
  return rows;
}

TEST(RedisCommandTable, EveryRowAsRedisServerDescribesIt) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  Conn ours(agent.port()), theirs(redis.port());
  ReplyPtr all = Command(ours.get(), {"COMMAND"});
  ASSERT_TRUE(all && all->type == REDIS_REPLY_ARRAY);
  ASSERT_GT(all->elements, 80u);
  ReplyPtr count = Command(ours.get(), {"COMMAND", "COUNT"});
  EXPECT_EQ(count->integer, static_cast<long long>(all->elements));
  for (size_t i = 0; i < all->elements; i++) {
    const redisReply* e = all->element[i];
    std::string name = e->element[0]->str;
    ReplyPtr peer = Command(theirs.get(), {"COMMAND", "INFO", name});
    ASSERT_TRUE(peer && peer->type == REDIS_REPLY_ARRAY && peer->elements == 1);
    const redisReply* p = peer->element[0];
    EXPECT_EQ(Head(e), Head(p)) << name;
    if (p->type != REDIS_REPLY_ARRAY) continue;
    const redisReply* subs = e->element[9];
    const redisReply* peer_subs = p->element[9];
    for (size_t j = 0; j < subs->elements; j++) {
      const redisReply* s = subs->element[j];
      const redisReply* match = nullptr;
      for (size_t k = 0; k < peer_subs->elements; k++)
        if (std::string(peer_subs->element[k]->element[0]->str) == s->element[0]->str)
          match = peer_subs->element[k];
      EXPECT_EQ(Head(s), Head(match)) << s->element[0]->str;
    }
  }
}

TEST(RedisCommandTable, WrongArgumentCountsAreRefusedAlike) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  Conn ours(agent.port()), theirs(redis.port());
  auto rows = AgentRows(ours.get());
  ASSERT_GT(rows.size(), 80u);
  for (const Row& row : rows) {
    std::vector<std::string> base;
    size_t bar = row.name.find('|');
    if (bar == std::string::npos) {
      base = {row.name};
    } else {
      base = {row.name.substr(0, bar), row.name.substr(bar + 1)};
    }
    // The counts the arity refuses: one short of it, and one past an exact
    // one.
    std::vector<size_t> counts;
    long long n = row.arity > 0 ? row.arity : -row.arity;
    if (n - 1 >= static_cast<long long>(base.size())) counts.push_back(static_cast<size_t>(n - 1));
    if (row.arity > 0) counts.push_back(static_cast<size_t>(n + 1));
    for (size_t count : counts) {
      std::vector<std::string> req = base;
      while (req.size() < count) req.push_back("k" + std::to_string(req.size()));
      std::string mine = ours(req);
      EXPECT_EQ(mine, theirs(req)) << Line(req);
      EXPECT_NE(mine.find("wrong number of arguments"), std::string::npos) << Line(req);
    }
  }
}

}  // namespace
}  // namespace vorn::testing
