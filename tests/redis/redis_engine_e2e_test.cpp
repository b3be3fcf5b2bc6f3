// The engine's faults, reproduced against the real agent: expirations past
// the clock's range, reversed class ranges in MATCH, and multi-key commands
// seen whole by a concurrent reader over the wire.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/redis_memory_probes.h"
#include "pkg/testing/process.h"
#include "pkg/testing/redis_server.h"

namespace vorn::testing {
namespace {

namespace probe = vorn::redisprobe;

// Sends one inline request and reads its reply: a line, or for a bulk or
// array header the whole value (one level of bulks, enough here).
std::string Exchange(int fd, const std::string& line) {
  probe::SendAll(fd, line + "\r\n");
  std::string out, ch;
  auto read_line = [&] {
    std::string l;
    while (probe::ReadExactly(fd, &ch, 1)) {
      l += ch;
      if (l.size() >= 2 && l.ends_with("\r\n")) break;
    }
    return l;
  };
  std::string head = read_line();
  out = head;
  auto read_bulk = [&](const std::string& h) {
    long n = std::atol(h.c_str() + 1);
    if (n < 0) return std::string();
    std::string body;
    probe::ReadExactly(fd, &body, static_cast<size_t>(n) + 2);
    return body;
  };
  if (head[0] == '$') out += read_bulk(head);
  if (head[0] == '*') {
    long n = std::atol(head.c_str() + 1);
    for (long i = 0; i < n; i++) {
      std::string h = read_line();
      out += h;
      if (h[0] == '$') out += read_bulk(h);
      if (h[0] == '*') {  // SCAN's inner array of keys
        long m = std::atol(h.c_str() + 1);
        for (long j = 0; j < m; j++) {
          std::string hh = read_line();
          out += hh + read_bulk(hh);
        }
      }
    }
  }
  return out;
}

class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<AgentRedisProcess>(
        std::vector<std::string>{"-redis-socket", TempDir("redis-engine") + "/redis.sock"});
    ASSERT_TRUE(agent_->ready());
    port_ = agent_->port();
  }
  int port_ = 0;
  std::unique_ptr<AgentRedisProcess> agent_;
};

TEST_F(EngineE2E, HugeExpirationsKeepTheKeyAndReversedRangesMatch) {
  int fd = probe::Dial(port_);
  struct Step { const char* request; const char* want; };
  const Step steps[] = {
      // now + count overflowed: the key was lost at once
      {"SET big v EX 9223372000", "+OK\r\n"},
      {"GET big", "$1\r\nv\r\n"},
      {"SET k v", "+OK\r\n"},
      {"EXPIRE k 9223372000", ":1\r\n"},
      {"EXISTS k", ":1\r\n"},
      {"TTL k", ""},  // checked below
      // [z-a] used to make the whole pattern match nothing
      {"FLUSHDB", "+OK\r\n"},
      {"SET b 1", "+OK\r\n"},
      {"SET B 1", "+OK\r\n"},
      {"SET 5 1", "+OK\r\n"},
      {"SCAN 0 MATCH [z-ab]", "*2\r\n$1\r\n0\r\n*1\r\n$1\r\nb\r\n"},
      {"SCAN 0 MATCH [9-0]", "*2\r\n$1\r\n0\r\n*1\r\n$1\r\n5\r\n"},
      {"SCAN 0 MATCH [^z-a]", "*2\r\n$1\r\n0\r\n*2\r\n$1\r\n5\r\n$1\r\nB\r\n"},
  };
  for (const auto& s : steps) {
    std::string got = Exchange(fd, s.request);
    if (*s.want) {
      EXPECT_EQ(got, s.want) << s.request;
    } else {  // TTL of a saturated key: positive and huge, not -2
      ASSERT_EQ(got[0], ':') << got;
      EXPECT_GT(std::atoll(got.c_str() + 1), 9000000000LL) << got;
    }
  }
  ::close(fd);
}

// HSET of many pairs and DEL of many keys, sent by one client, are never
// seen half done by another (MSET puts the keys in place as one command).
TEST_F(EngineE2E, MultiKeyCommandsAreWholeOnTheWire) {
  std::string keys;
  for (int i = 0; i < 50; i++) keys += " k" + std::to_string(i);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread writer([&] {
    int fd = probe::Dial(port_);
    for (int round = 0; round < 400; round++) {
      std::string v = std::to_string(round), pairs, kv;
      for (int i = 0; i < 50; i++) {
        pairs += " f" + std::to_string(i) + " " + v;
        kv += " k" + std::to_string(i) + " " + v;
      }
      Exchange(fd, "HSET h" + pairs);
      Exchange(fd, "MSET" + kv);
      Exchange(fd, "DEL" + keys);
    }
    ::close(fd);
    done = true;
  });
  int fd = probe::Dial(port_);
  while (!done) {
    std::string n = Exchange(fd, "EXISTS" + keys);
    if (n != ":0\r\n" && n != ":50\r\n") torn++;
    // HGETALL: field, value, field, value ...: every value the same.
    std::string all = Exchange(fd, "HGETALL h");
    std::vector<std::string> items;
    for (size_t at = 0; (at = all.find("\r\n", at)) != std::string::npos;) {
      size_t next = all.find("\r\n", at + 2);
      if (next == std::string::npos) break;
      std::string line = all.substr(at + 2, next - at - 2);
      if (!line.empty() && line[0] != '$' && line[0] != '*') items.push_back(line);
      at = next;
    }
    if (!items.empty()) {
      if (items.size() != 100) torn++;
      for (size_t i = 1; i < items.size(); i += 2)
        if (items[i] != items[1]) torn++;
    }
    reads++;
  }
  writer.join();
  ::close(fd);
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 10);
}

}  // namespace
}  // namespace vorn::testing
