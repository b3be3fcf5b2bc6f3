// DUMP and RESTORE against Debian's redis-server: payloads of every kind
// made by either server restore on the other with the same contents, the
// payloads of deterministic encodings are the same bytes, and bad payloads,
// BUSYKEY and the options answer as redis-server answers them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// CRC-64 (Jones polynomial, reflected, initial 0), bit by bit: the test's
// own reckoning of the checksum a payload ends with.
uint64_t Crc64Jones(std::string_view s) {
  uint64_t crc = 0;
  for (unsigned char ch : s) {
    crc ^= ch;
    for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0x95ac9329ac4bc9b5ull : crc >> 1;
  }
  return crc;
}

// body, the RDB version and the checksum: a payload as DUMP makes one.
std::string Payload(std::string body, int version = 10) {
  body.push_back(static_cast<char>(version & 0xff));
  body.push_back(static_cast<char>(version >> 8));
  uint64_t crc = Crc64Jones(body);
  for (int i = 0; i < 8; i++) body.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  return body;
}

std::vector<std::string> Many(std::vector<std::string> cmd, int n, bool scored, const std::string& prefix) {
  for (int i = 0; i < n; i++) {
    if (scored) cmd.push_back(std::to_string(i * 0.5));
    cmd.push_back(prefix + std::to_string(i));
  }
  return cmd;
}

// One key of each kind and encoding, and how its contents are read back.
struct Kept {
  std::string key;
  std::vector<std::vector<std::string>> make;
  std::vector<std::string> read;  // with "%" for the key
  bool sorted = false;            // the reply is in no fixed order
};

std::vector<Kept> Values() {
  std::vector<std::string> pairs = {"HSET", "bigh"};
  for (int i = 0; i < 600; i++) {
    pairs.push_back("f" + std::to_string(i));
    pairs.push_back(std::string(i % 70, 'v'));
  }
  return {
      {"str", {{"SET", "str", "hello"}}, {"GET", "%"}},
      {"int", {{"SET", "int", "-9223372036854775808"}}, {"GET", "%"}},
      {"small", {{"SET", "small", "-129"}}, {"GET", "%"}},
      {"long", {{"SET", "long", std::string(3000, 'a') + "tail"}}, {"GET", "%"}},
      {"bin", {{"SET", "bin", std::string("\0\r\n\xff", 4)}}, {"GET", "%"}},
      {"list", {{"RPUSH", "list", "a", "1", "-5", "70000", std::string(100, 'x')}}, {"LRANGE", "%", "0", "-1"}},
      {"biglist", {Many({"RPUSH", "biglist"}, 3000, false, "element-")}, {"LRANGE", "%", "0", "-1"}},
      {"hash", {{"HSET", "hash", "f", "v", "n", "12"}}, {"HGETALL", "%"}, true},
      {"bigh", {pairs}, {"HGETALL", "%"}, true},
      {"iset", {{"SADD", "iset", "3", "1", "-70000", "9223372036854775807"}}, {"SMEMBERS", "%"}},
      {"tiny", {{"SADD", "tiny", "7", "-2"}}, {"SMEMBERS", "%"}},
      {"bigiset", {Many({"SADD", "bigiset"}, 600, false, "")}, {"SMEMBERS", "%"}, true},
      {"sset", {{"SADD", "sset", "a", "b", "c"}}, {"SMEMBERS", "%"}, true},
      {"zset", {{"ZADD", "zset", "1", "a", "2.5", "b", "-inf", "c", "1e300", "d"}},
       {"ZRANGE", "%", "0", "-1", "WITHSCORES"}},
      {"bigz", {Many({"ZADD", "bigz"}, 300, true, "m")}, {"ZRANGE", "%", "0", "-1", "WITHSCORES"}},
      {"stream",
       {{"XADD", "stream", "1-1", "f", "v"},
        {"XADD", "stream", "1-2", "f", "w", "g", "x"},
        {"XADD", "stream", "5-0", "a", "1"},
        {"XDEL", "stream", "1-2"},
        {"XGROUP", "CREATE", "stream", "grp", "0"},
        {"XREADGROUP", "GROUP", "grp", "alice", "COUNT", "1", "STREAMS", "stream", ">"},
        {"XGROUP", "CREATECONSUMER", "stream", "grp", "bob"}},
       {"XINFO", "STREAM", "%", "FULL"}},
  };
}

std::vector<std::string> With(std::vector<std::string> cmd, const std::string& key) {
  for (auto& a : cmd)
    if (a == "%") a = key;
  return cmd;
}

// What DUMP answers on c for key, or "" with *why set.
std::string Dump(Conn& c, const std::string& key, std::string* why) {
  ReplyPtr r = Command(c.get(), {"DUMP", key});
  if (!r || r->type != REDIS_REPLY_STRING) {
    *why = r ? Show(r.get()) : "no reply";
    return "";
  }
  return std::string(r->str, r->len);
}

std::string Read(Conn& c, const std::vector<std::string>& cmd, bool sorted) {
  return sorted ? CmdSorted(c.get(), cmd, false) : c(cmd);
}

TEST(RedisDump, PayloadsRestoreAcrossServers) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  Conn a(agent.port()), r(redis.port());
  ASSERT_TRUE(a.ok() && r.ok());
  a({"FLUSHALL"});
  r({"FLUSHALL"});
  for (const Kept& k : Values())
    for (const auto& cmd : k.make) {
      a(cmd);
      r(cmd);
    }
  struct Way {
    const char* name;
    Conn& from;
    Conn& to;
  };
  for (Way w : {Way{"agent to redis-server", a, r}, Way{"redis-server to agent", r, a}}) {
    for (const Kept& k : Values()) {
      SCOPED_TRACE(std::string(w.name) + ", " + k.key);
      std::string why;
      std::string payload = Dump(w.from, k.key, &why);
      ASSERT_FALSE(payload.empty()) << why;
      std::string copy = k.key + ":copy";
      EXPECT_EQ(w.to({"RESTORE", copy, "0", payload, "REPLACE"}), "+OK");
      std::string want = Read(w.from, With(k.read, k.key), k.sorted);
      EXPECT_EQ(Read(w.to, With(k.read, copy), k.sorted), want);
      EXPECT_EQ(w.to({"TYPE", copy}), w.from({"TYPE", k.key}));
      // The copy's own payload restores again where it was made.
      std::string again = Dump(w.to, copy, &why);
      ASSERT_FALSE(again.empty()) << why;
      EXPECT_EQ(w.from({"RESTORE", copy, "0", again, "REPLACE"}), "+OK");
      EXPECT_EQ(Read(w.from, With(k.read, copy), k.sorted), want);
    }
  }
}

TEST(RedisDump, SameRepliesAsRedisServer) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  std::vector<Step> make;
  for (const Kept& k : Values())
    for (const auto& cmd : k.make) make.push_back({cmd});
  std::vector<Step> dumps = make;
  // Encodings with one layout and too short to compress: the same bytes
  // from both servers. (Compressed values and streams with deleted entries
  // may be laid out otherwise; the test above shows they restore alike.)
  for (const char* key : {"str", "int", "small", "bin", "hash", "tiny"})
    dumps.push_back({{"DUMP", key}});
  dumps.push_back({{"DUMP", "nokey"}});
  const std::string good = Payload(std::string("\x00\x05hello", 7));
  const std::vector<Group> groups = {
      {"dump", dumps},
      {"restore and its options",
       {
           {{"RESTORE", "k", "0", good}},
           {{"GET", "k"}},
           {{"RESTORE", "k", "0", good}},
           {{"RESTORE", "k", "0", good, "REPLACE"}},
           {{"RESTORE", "k", "-1", good, "REPLACE"}},
           {{"RESTORE", "k", "x", good, "REPLACE"}},
           {{"RESTORE", "t", "100000", good}},
           {{"PTTL", "t"}, Check::kShape},
           {{"TTL", "t"}},
           {{"RESTORE", "abs", "4102444800000", good, "ABSTTL"}},
           {{"PEXPIRETIME", "abs"}},
           {{"SET", "gone", "v"}},
           {{"RESTORE", "gone", "1", good, "ABSTTL", "REPLACE"}},
           {{"EXISTS", "gone"}},
           {{"RESTORE", "never", "1000", good, "ABSTTL"}},
           {{"EXISTS", "never"}},
           {{"RESTORE", "idle", "0", good, "IDLETIME", "1000"}},
           {{"OBJECT", "IDLETIME", "idle"}},
           {{"RESTORE", "fr", "0", good, "FREQ", "5"}},
           {{"GET", "fr"}},
           {{"RESTORE", "q", "0", good, "IDLETIME", "-1"}},
           {{"RESTORE", "q", "0", good, "IDLETIME", "x"}},
           {{"RESTORE", "q", "0", good, "FREQ", "256"}},
           {{"RESTORE", "q", "0", good, "FREQ", "-1"}},
           {{"RESTORE", "q", "0", good, "IDLETIME", "1", "FREQ", "1"}},
           {{"RESTORE", "q", "0", good, "FREQ", "1", "IDLETIME", "1"}},
           {{"RESTORE", "q", "0", good, "IDLETIME"}},
           {{"RESTORE", "q", "0", good, "BOGUS"}},
           {{"RESTORE", "q", "0", good, "replace", "absttl"}},
           {{"GET", "q"}},
           {{"RESTORE", "q"}},
           {{"DUMP"}},
           {{"RESTORE", "k", "-1", "junk"}},  // BUSYKEY comes first
       }},
      {"bad payloads",
       {
           {{"RESTORE", "b", "0", ""}},
           {{"RESTORE", "b", "0", "short"}},
           {{"RESTORE", "b", "0", good.substr(0, good.size() - 1) + "x"}},
           {{"RESTORE", "b", "0", "x" + good.substr(1)}},
           {{"RESTORE", "b", "0", Payload(std::string("\x00\x05hello", 7), 11)}},
           {{"RESTORE", "b", "0", Payload(std::string("\x00\x05hello", 7), 9)}},
           {{"RESTORE", "b", "0", Payload(std::string("\x00\x05hel", 5))}},
           {{"RESTORE", "b", "0", Payload(std::string("\x63\x01x", 3))}},
           {{"RESTORE", "b", "0", Payload(std::string("\x12\x00", 2))}},
           {{"RESTORE", "b", "0", Payload(std::string("\x02\x00", 2))}},
           {{"RESTORE", "b", "0", Payload(std::string("\x0b\x03" "abc", 5))}},
           {{"EXISTS", "b"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

}  // namespace
}  // namespace vorn::testing
