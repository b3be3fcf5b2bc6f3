/*
 * Checks the Redis URL functions, which work on text alone, so no server is needed. One table maps
 * accepted forms to the options they yield; the other ties refused forms to their complete error
 * text, which pins the wording and the hidden password together.
 */
#include "pkg/servers/vornagent/redis_job_manager.h"

#include <gtest/gtest.h>

namespace vorn::vornagent {
namespace {

TEST(RedisURLTest, Forms) {
  struct Case {
    const char* url;
    const char* network;
    const char* address;
    const char* username;
    const char* password;
    int64_t db;
  };
  // Rows that leave out the port or database expect 6379 and 0. The p%40ss%3Aword row shows that
  // escapes are decoded after the split at the colon.
  const Case cases[] = {
      {"redis://127.0.0.1:6380", "tcp", "127.0.0.1:6380", "", "", 0},
      {"redis://cache.example", "tcp", "cache.example:6379", "", "", 0},
      {"redis://:s3cret@h:1/2", "tcp", "h:1", "", "s3cret", 2},
      {"redis://jobs:p%40ss%3Aword@h:7000/15", "tcp", "h:7000", "jobs", "p@ss:word", 15},
      {"redis://onlypass@h:7000", "tcp", "h:7000", "", "onlypass", 0},
      {"redis://u:a@b@h:1", "tcp", "h:1", "u", "a@b", 0},  // the last @ ends the password
      {"redis://[::1]:6390/3", "tcp", "[::1]:6390", "", "", 3},
      {"unix:///run/redis/redis.sock", "unix", "/run/redis/redis.sock", "", "", 0},
  };
  for (const auto& c : cases) {
    auto o = ParseRedisURL(c.url);
    // Stops the test at the first refused URL, because the lines below dereference the result.
    ASSERT_TRUE(o) << c.url << ": " << o.error().text();
    EXPECT_EQ(o->network, c.network) << c.url;
    EXPECT_EQ(o->address, c.address) << c.url;
    EXPECT_EQ(o->username, c.username) << c.url;
    EXPECT_EQ(o->password, c.password) << c.url;
    EXPECT_EQ(o->db, c.db) << c.url;
  }
}

TEST(RedisURLTest, ErrorsNeverShowThePassword) {
  struct Case {
    const char* url;
    const char* error;
  };
  // The hunter2 rows fail at different stages (escape, host, port, database), so redaction is
  // checked at each of these exits. Port 0 is out of range and port x is no number, yet both read
  // "invalid port".
  const Case cases[] = {
      {"http://h:1", "invalid Redis URL http://h:1: want redis://host:port or unix:///path"},
      {"h:6379", "invalid Redis URL h:6379: want redis://host:port or unix:///path"},
      {"redis://:hunter2@h:x", "invalid Redis URL redis://:xxxxx@h:x: invalid port"},
      {"redis://u:hunter2@h:0", "invalid Redis URL redis://u:xxxxx@h:0: invalid port"},
      {"redis://u:hunter2@h:1/-1", "invalid Redis URL redis://u:xxxxx@h:1/-1: invalid database number"},
      {"redis://u:hunter2@h:1/x", "invalid Redis URL redis://u:xxxxx@h:1/x: invalid database number"},
      {"redis://u:hunter2@:1", "invalid Redis URL redis://u:xxxxx@:1: no host"},
      {"redis://u:hun%zzter@h:1", "invalid Redis URL redis://u:xxxxx@h:1: broken percent escape"},
      {"redis://[::1:1", "invalid Redis URL redis://[::1:1: unclosed [ in host"},
      {"unix://relative.sock", "invalid Redis URL unix://relative.sock: want unix:///path/to/socket"},
  };
  for (const auto& c : cases) {
    auto o = ParseRedisURL(c.url);
    ASSERT_FALSE(o) << c.url;
    EXPECT_EQ(o.error().text(), c.error);
  }
  // These call the redaction directly on URLs that parse, the case in which
  // NewRedisJobManagerFromURL logs the result. A URL without user information must come back
  // unchanged.
  EXPECT_EQ(RedactRedisURL("redis://h:1"), "redis://h:1");
  EXPECT_EQ(RedactRedisURL("redis://onlypass@h:1"), "redis://xxxxx@h:1");
  EXPECT_EQ(RedactRedisURL("redis://u:a@b@h:1"), "redis://u:xxxxx@h:1");
  EXPECT_EQ(RedactRedisURL("unix:///run/redis.sock"), "unix:///run/redis.sock");
  EXPECT_EQ(RedactRedisURL("redis://u:p@h:1/2"), "redis://u:xxxxx@h:1/2");
}

}  // namespace
}  // namespace vorn::vornagent
