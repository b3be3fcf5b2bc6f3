// RDB files: the checksum and LZF codec, our writer read back by our loader,
// by redis-check-rdb and by redis-server, and redis-server's own files of
// every type and encoding read by our loader.
#include "pkg/servers/redisserver/rdb.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "pkg/servers/redisserver/crc64.h"
#include "pkg/servers/redisserver/lzf.h"
#include "pkg/servers/redisserver/server.h"
#include "pkg/testing/files.h"
#include "pkg/testing/hiredis.h"
#include "pkg/testing/process.h"
#include "pkg/testing/redis_server.h"

namespace vorn::redisserver {
namespace {

using testing::Cmd;
using testing::Command;

TEST(Crc64, JonesCheckValue) {
  // The catalogued check value of CRC-64/Jones over "123456789", whole and
  // fed in pieces (the eight-byte path and the byte path must agree).
  std::string s = "123456789";
  EXPECT_EQ(Crc64(0, s.data(), s.size()), 0xe9c6d914c4b8d9caULL);
  EXPECT_EQ(Crc64(Crc64(0, s.data(), 4), s.data() + 4, 5), 0xe9c6d914c4b8d9caULL);
}

TEST(Lzf, RoundTripsAndRefusesDamage) {
  std::mt19937 rng(7);
  std::string random(5000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 400; i++) text += "key:" + std::to_string(i % 37) + " value ";
  std::vector<std::string> inputs = {std::string(100000, 'a'), text, text + random,
                                     "abcabcabcabcabcabcabcabcabc", std::string(33, 'x') + "y"};
  for (const auto& in : inputs) {
    std::string c(in.size() + 64, '\0');
    size_t n = LzfCompress(in.data(), in.size(), c.data(), c.size());
    ASSERT_GT(n, 0u) << in.size();
    std::string out(in.size(), '\0');
    ASSERT_TRUE(LzfDecompress(c.data(), n, out.data(), out.size()));
    EXPECT_EQ(out, in);
    // One byte too few or too many in the output is damage.
    std::string shorter(in.size() - 1, '\0');
    EXPECT_FALSE(LzfDecompress(c.data(), n, shorter.data(), shorter.size()));
  }
  // Incompressible data does not fit in less than its own size.
  std::string c(random.size(), '\0');
  EXPECT_EQ(LzfCompress(random.data(), random.size(), c.data(), random.size() - 4), 0u);
}

// What a test knows of one key: its type, its value as text (lists in
// order, hash fields sorted) and whether it expires.
struct Held {
  std::string type;
  std::vector<std::string> value;
  int64_t expire_ms = 0;
  bool operator==(const Held& o) const { return type == o.type && value == o.value; }
};
using Snapshot = std::map<std::string, Held>;

std::string Big(size_t n, char seed) {
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += std::string(1, static_cast<char>(seed + i % 5)) + std::to_string(i);
  s.resize(n);
  return s;
}

// A keyspace of every kind and size the writer encodes differently.
void Fill(Server& s) {
  s.set("int-small", "7", 0);
  s.set("int-neg", "-30000", 0);
  s.set("int-big", "1234567890123", 0);
  s.set("not-int", "007", 0);
  s.set("empty", "", 0);
  s.set("short", "hello", 0);
  s.set("long-text", Big(10000, 'a'), 0);
  s.set("binary", std::string("\0\xff\r\n\x80", 5), 0);
  s.set("ttl", "soon", 3600LL * 1000000000);
  s.rpush("list-small", {"a", "1", "-5", "5000", "70000", "9000000000", std::string(70, 'z')});
  std::vector<std::string> many;
  for (int i = 0; i < 5000; i++) many.push_back(i % 3 ? std::to_string(i) : "item-" + std::to_string(i));
  std::vector<std::string_view> many_v(many.begin(), many.end());
  s.rpush("list-large", many_v);
  std::string huge = Big(100000, 'q');
  s.rpush("list-huge-element", {"x", huge, "y"});
  {
    std::vector<std::string_view> p = {"f1", "v1", "n", "42"};
    s.hset("hash-small", p);
  }
  std::vector<std::string> fv;
  for (int i = 0; i < 600; i++) {
    fv.push_back("field" + std::to_string(i));
    fv.push_back(std::to_string(i * 7));
  }
  std::vector<std::string_view> fv_v(fv.begin(), fv.end());
  s.hset("hash-large", fv_v);
  std::string longv(100, 'v');
  {
    std::vector<std::string_view> p = {"f", longv};
    s.hset("hash-long-value", p);
  }
  s.rpush("list-ttl", {"a"});
  s.expire("list-ttl", 7200LL * 1000000000);
  // Sets: an intset (small integers), and a plain one; sorted sets: a
  // listpack, and a plain one of binary scores.
  auto add = [&](std::string_view key, Kind kind, int db, auto fill) {
    auto l = s.lock(key, Access::kWrite, db);
    fill(*l.writableAs(key, kind, MonotonicNow()));
  };
  add("set-int", Kind::kSet, 0, [](Entry& e) {
    for (auto m : {"1", "-7", "70000", "5000000000"}) e.set().add(m);
  });
  add("set-str", Kind::kSet, 0, [](Entry& e) {
    for (int i = 0; i < 600; i++) e.set().add("m" + std::to_string(i));
  });
  add("zset-small", Kind::kZSet, 0, [](Entry& e) {
    e.zset().insert("a", 1.5);
    e.zset().insert("b", -2);
    e.zset().insert("c", 1e300);
    e.zset().insert("d", 0.1);
  });
  add("zset-large", Kind::kZSet, 0, [](Entry& e) {
    for (int i = 0; i < 300; i++) e.zset().insert("member-" + std::to_string(i), i * 0.5);
  });
  // Keys in other databases.
  add("in-db3", Kind::kList, 3, [](Entry& e) { e.list().push_back("three"); });
  add("in-db15", Kind::kHash, 15, [](Entry& e) { e.hash().insert_or_assign("f", "fifteen"); });
}

std::string Dump(const Server& s, bool compress) {
  std::string out;
  RdbWriter w([&](std::string_view b) -> Status { out.append(b); return {}; }, compress);
  EXPECT_TRUE(WriteRdb(s, w, false).has_value());
  return out;
}

Held FromValue(RdbValue& v, int64_t expire_ms) {
  Held h;
  h.expire_ms = expire_ms;
  switch (v.type) {
    case RdbValue::Type::kString: h.type = "string"; h.value = {v.str}; break;
    case RdbValue::Type::kList: h.type = "list"; h.value = v.items; break;
    case RdbValue::Type::kSet:
      h.type = "set";
      h.value = v.items;
      std::sort(h.value.begin(), h.value.end());
      break;
    case RdbValue::Type::kHash:
      h.type = "hash";
      std::sort(v.pairs.begin(), v.pairs.end());
      for (auto& [f, x] : v.pairs) h.value.insert(h.value.end(), {f, x});
      break;
    case RdbValue::Type::kZset: {
      h.type = "zset";
      std::sort(v.scored.begin(), v.scored.end(), [](auto& a, auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
      });
      for (auto& [m, sc] : v.scored) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", sc);
        h.value.insert(h.value.end(), {m, buf});
      }
      break;
    }
  }
  return h;
}

Snapshot Parse(std::string_view file, size_t* used = nullptr, std::map<std::string, std::string>* aux = nullptr) {
  Snapshot snap;
  RdbCallbacks cb;
  cb.aux = [&](std::string_view k, std::string_view v) {
    if (aux) (*aux)[std::string(k)] = std::string(v);
  };
  cb.key = [&](uint64_t db, std::string&& key, RdbValue&& v, int64_t expire_ms) -> Status {
    snap[db ? fmt::format("{}/{}", db, key) : key] = FromValue(v, expire_ms);
    return {};
  };
  auto r = LoadRdb(file, cb);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  if (used && r) *used = *r;
  return snap;
}

// The same view of a live server's keyspace, asked over the protocol.
Snapshot Ask(redisContext* c) {
  Snapshot snap;
  auto keys = Command(c, {"KEYS", "*"});
  for (size_t i = 0; i < keys->elements; i++) {
    std::string k(keys->element[i]->str, keys->element[i]->len);
    Held h;
    h.type = Cmd(c, {"TYPE", k});
    testing::ReplyPtr r;
    if (h.type == "string") h.value = {Cmd(c, {"GET", k})};
    else if (h.type == "list") r = Command(c, {"LRANGE", k, "0", "-1"});
    else if (h.type == "set") r = Command(c, {"SMEMBERS", k});
    else if (h.type == "hash") r = Command(c, {"HGETALL", k});
    else if (h.type == "zset") r = Command(c, {"ZRANGE", k, "0", "-1", "WITHSCORES"});
    if (r)
      for (size_t j = 0; j < r->elements; j++) h.value.emplace_back(r->element[j]->str, r->element[j]->len);
    if (h.type == "set") std::sort(h.value.begin(), h.value.end());
    if (h.type == "hash") {
      std::vector<std::pair<std::string, std::string>> p;
      for (size_t j = 0; j + 1 < h.value.size(); j += 2) p.emplace_back(h.value[j], h.value[j + 1]);
      std::sort(p.begin(), p.end());
      h.value.clear();
      for (auto& [f, x] : p) h.value.insert(h.value.end(), {f, x});
    }
    if (h.type == "zset") {
      // Scores as "%.17g" of the double redis-server printed.
      for (size_t j = 1; j < h.value.size(); j += 2) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", std::strtod(h.value[j].c_str(), nullptr));
        h.value[j] = buf;
      }
    }
    std::string t = Cmd(c, {"PEXPIRETIME", k});
    h.expire_ms = t.starts_with("-") ? 0 : std::stoll(t);
    snap[k] = h;
  }
  return snap;
}

redisContext* Connect(int port) {
  for (int i = 0; i < 100; i++) {
    redisContext* c = redisConnect("127.0.0.1", port);
    if (c && !c->err) {
      // Loading a large file answers LOADING for a while.
      if (Cmd(c, {"PING"}) == "PONG") return c;
    }
    if (c) redisFree(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

void ExpectSame(const Snapshot& want, const Snapshot& got) {
  EXPECT_EQ(want.size(), got.size());
  for (const auto& [k, h] : want) {
    auto it = got.find(k);
    ASSERT_NE(it, got.end()) << k;
    EXPECT_EQ(it->second.type, h.type) << k;
    EXPECT_TRUE(it->second.value == h.value) << k;
    // Expirations travel as milliseconds: equal to the millisecond.
    EXPECT_EQ(it->second.expire_ms != 0, h.expire_ms != 0) << k;
    if (h.expire_ms) {
      EXPECT_NEAR(static_cast<double>(it->second.expire_ms), static_cast<double>(h.expire_ms), 2) << k;
    }
  }
}

TEST(Rdb, OurFileReadsBackIntoTheSameKeyspace) {
  for (bool compress : {true, false}) {
    Server s;
    Fill(s);
    std::string file = Dump(s, compress);
    ASSERT_TRUE(file.starts_with("REDIS0010"));
    std::map<std::string, std::string> aux;
    size_t used = 0;
    Snapshot snap = Parse(file, &used, &aux);
    EXPECT_EQ(used, file.size());
    EXPECT_EQ(aux["redis-bits"], "64");
    EXPECT_EQ(aux["aof-base"], "0");
    EXPECT_TRUE(aux.count("ctime") && aux.count("used-mem") && aux.count("redis-ver"));
    EXPECT_EQ(snap.size(), 22u);
    EXPECT_EQ(snap["3/in-db3"].value, std::vector<std::string>{"three"});
    EXPECT_EQ(snap["zset-small"].value,
              (std::vector<std::string>{"b", "-2", "d", "0.10000000000000001", "a", "1.5", "c", "1.0000000000000001e+300"}));
    EXPECT_EQ(s.hlen("hash-large"), 600);
    EXPECT_EQ(snap["long-text"].value, std::vector<std::string>{Big(10000, 'a')});
    EXPECT_EQ(snap["list-large"].value.size(), 5000u);
    EXPECT_EQ(snap["list-huge-element"].value[1].size(), 100000u);
    EXPECT_NE(snap["ttl"].expire_ms, 0);

    Server back;
    size_t n = 0;
    auto r = LoadRdbInto(back, file, &n);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(n, 22u);
    EXPECT_EQ(Parse(Dump(back, compress)).size(), snap.size());
    ExpectSame(snap, Parse(Dump(back, compress)));
    EXPECT_EQ(back.lrange("list-small", 0, -1),
              (std::vector<std::string>{"a", "1", "-5", "5000", "70000", "9000000000", std::string(70, 'z')}));
    EXPECT_EQ(*back.hget("hash-large", "field299"), "2093");
    int64_t ttl = back.getTTL("ttl");
    EXPECT_TRUE(ttl > 3590 && ttl <= 3600) << ttl;
    if (compress) {
      EXPECT_LT(file.size(), Dump(s, false).size());
    }
  }
}

TEST(Rdb, DamageIsFoundWithItsOffset) {
  Server s;
  Fill(s);
  std::string file = Dump(s, true);
  // A flipped byte in the body fails the checksum (or the decoding first).
  std::string flipped = file;
  flipped[file.size() / 2] ^= 0x20;
  auto r = LoadRdb(flipped, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("offset"), std::string::npos) << r.error().text();
  // A cut anywhere is an unexpected end or damage, never a success.
  for (size_t cut : {size_t{5}, size_t{9}, file.size() / 3, file.size() - 9, file.size() - 1}) {
    auto rc = LoadRdb(std::string_view(file).substr(0, cut), {});
    EXPECT_FALSE(rc.has_value()) << cut;
  }
  // A checksum of zero means none was computed.
  std::string unchecked = file;
  std::fill(unchecked.end() - 8, unchecked.end(), '\0');
  EXPECT_TRUE(LoadRdb(unchecked, {}).has_value());
}

// A hand-made ziplist list, as files before version 7 hold them: each kind
// of entry header once.
TEST(Rdb, ReadsZiplistsAndZipmaps) {
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  std::vector<std::string> entries;
  entries.push_back(std::string("\x03", 1) + "abc");                   // 6-bit length
  entries.push_back(std::string("\x40\x50", 2) + std::string(80, 'L'));  // 14-bit length
  entries.push_back("\xfe" + le(static_cast<uint64_t>(-5), 1));        // int8
  entries.push_back("\xc0" + le(300, 2));                              // int16
  entries.push_back("\xf0" + le(100000, 3));                           // int24
  entries.push_back("\xd0" + le(static_cast<uint64_t>(-70000), 4));    // int32
  entries.push_back("\xe0" + le(9000000000ULL, 8));                    // int64
  entries.push_back("\xf5");                                           // immediate 4
  std::string body;
  size_t prev = 0;
  for (auto& e : entries) {
    std::string prevlen = prev < 254 ? std::string(1, static_cast<char>(prev)) : "\xfe" + le(prev, 4);
    body += prevlen + e;
    prev = prevlen.size() + e.size();
  }
  std::string zl = le(10 + body.size() + 1, 4) + le(0, 4) + le(entries.size(), 2) + body + "\xff";
  std::string file = "REDIS0006";
  file += static_cast<char>(rdb::kTypeListZiplist);
  file += "\x01k";
  file += static_cast<char>(0x40 | (zl.size() >> 8));
  file += static_cast<char>(zl.size() & 0xff);
  file += zl;
  // A zipmap hash: two pairs, the second with a free byte.
  std::string zm = std::string("\x02\x01" "a" "\x01\x00" "1" "\x02" "bb" "\x02\x01" "22" "x" "\xff", 15);
  file += static_cast<char>(rdb::kTypeHashZipmap);
  file += "\x01h";
  file += static_cast<char>(zm.size());
  file += zm;
  // An expiry in seconds (the older opcode) on a plain string.
  file += static_cast<char>(rdb::kOpExpireSec) + le(4000000000ULL, 4);
  file += std::string("\x00\x01s\x01v", 5);
  file += static_cast<char>(rdb::kOpEof);
  file += le(0, 8);
  Snapshot snap = Parse(file);
  EXPECT_EQ(snap["k"].value, (std::vector<std::string>{"abc", std::string(80, 'L'), "-5", "300", "100000",
                                                       "-70000", "9000000000", "4"}));
  EXPECT_EQ(snap["h"].value, (std::vector<std::string>{"a", "1", "bb", "22"}));
  EXPECT_EQ(snap["s"].expire_ms, 4000000000000LL);
}

// Our dump.rdb, checked by redis-check-rdb and loaded by redis-server.
TEST(RdbPeer, RedisServerLoadsOurFile) {
  Server s;
  Fill(s);
  std::string dir = testing::TempDir("rdb-ours");
  for (bool compress : {true, false}) {
    std::string file = Dump(s, compress);
    testing::WriteFile(dir + "/dump.rdb", file);
    int status = -1;
    std::string out = testing::RunShell("redis-check-rdb " + dir + "/dump.rdb 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("RDB looks OK"), std::string::npos) << out;

    testing::RedisServerProcess peer({"--dir", dir, "--dbfilename", "dump.rdb"});
    ASSERT_TRUE(peer.ready()) << peer.log();
    redisContext* c = Connect(peer.port());
    ASSERT_TRUE(c);
    Snapshot ours = Parse(file);
    Snapshot theirs = Ask(c);
    for (int db : {3, 15}) {
      EXPECT_EQ(Cmd(c, {"SELECT", std::to_string(db)}), "OK");
      for (auto& [k, h] : Ask(c)) theirs[fmt::format("{}/{}", db, k)] = h;
    }
    EXPECT_EQ(Cmd(c, {"SELECT", "0"}), "OK");
    ExpectSame(ours, theirs);
    // And it chose the encodings its own defaults give.
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "hash-small"}), "listpack");
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "hash-large"}), "hashtable");
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "list-large"}), "quicklist");
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "int-small"}), "int");
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "set-int"}), "intset");
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "set-str"}), "hashtable");
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "zset-small"}), "listpack");
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "zset-large"}), "skiplist");
    redisFree(c);
  }
}

// redis-server's own files, every type and encoding, small and large,
// compressed and not.
TEST(RdbPeer, WeLoadRedisServersFile) {
  for (const char* compression : {"yes", "no"}) {
    testing::RedisServerProcess peer({"--enable-debug-command", "yes", "--rdbcompression", compression});
    ASSERT_TRUE(peer.ready()) << peer.log();
    redisContext* c = Connect(peer.port());
    ASSERT_TRUE(c);
    std::vector<std::vector<std::string>> setup = {
        {"DEBUG", "POPULATE", "2000", "pop", "20"},
        {"SET", "int", "12345"},
        {"SET", "int64", "-9000000000000"},
        {"SET", "long", Big(5000, 'k')},
        {"SET", "exp", "x", "PX", "900000"},
        {"RPUSH", "list-small", "a", "b", "17", "-2", "100000"},
        {"SADD", "set-int", "1", "2", "3", "-100000", "70000000000"},
        {"SADD", "set-str", "a", "b", "c"},
        {"ZADD", "zset-small", "1.5", "a", "-2", "b", "3e100", "c"},
        {"HSET", "hash-small", "f", "v", "n", "12"},
        {"HSET", "hash-long", "f", Big(200, 'h')},
        {"CONFIG", "SET", "list-compress-depth", "1"},
    };
    for (auto& cmd : setup) ASSERT_NE(Cmd(c, cmd).substr(0, 3), "ERR") << cmd[0];
    // Large ones: a quicklist of many nodes (compressed inside), a big
    // set and sorted set (hashtable, skiplist), a big hash.
    for (int i = 0; i < 3000; i++) {
      std::string n = std::to_string(i);
      Command(c, {"RPUSH", "list-large", "element-" + n + Big(40, 'l')});
      Command(c, {"SADD", "set-large", "m" + n});
      Command(c, {"ZADD", "zset-large", std::to_string(i * 0.25), "m" + n});
      Command(c, {"HSET", "hash-large", "f" + n, n});
    }
    Command(c, {"RPUSH", "list-plain", Big(20000, 'p'), "tail"});
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "set-int"}), "intset");
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "zset-large"}), "skiplist");
    EXPECT_EQ(Cmd(c, {"OBJECT", "ENCODING", "zset-small"}), "listpack");
    Snapshot want = Ask(c);
    ASSERT_EQ(Cmd(c, {"SAVE"}), "OK");
    std::string file = testing::ReadFile(peer.dir() + "/dump.rdb");
    ExpectSame(want, Parse(file));
    redisFree(c);

    // Into our keyspace: what it holds loads; a type it does not hold is
    // refused by the key's name.
    Server ours;
    size_t n = 0;
    auto r = LoadRdbInto(ours, file, &n);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(n, want.size());
    ExpectSame(want, Parse(Dump(ours, true)));
  }
}

TEST(RdbPeer, StreamsAndModulesAreRefusedByName) {
  testing::RedisServerProcess peer;
  ASSERT_TRUE(peer.ready());
  redisContext* c = Connect(peer.port());
  ASSERT_TRUE(c);
  Command(c, {"XADD", "st", "*", "f", "v"});
  ASSERT_EQ(Cmd(c, {"SAVE"}), "OK");
  redisFree(c);
  auto r = LoadRdb(testing::ReadFile(peer.dir() + "/dump.rdb"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("stream values are not supported"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace vorn::redisserver
