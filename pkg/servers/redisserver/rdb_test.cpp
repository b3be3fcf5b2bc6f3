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
#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/server.h"
#include "pkg/testing/files.h"
#include "pkg/testing/hiredis.h"
#include "pkg/testing/process.h"
#include "pkg/testing/redis_server.h"

namespace vorn::redisserver {

int64_t WallMillis();  // t_string.cpp

namespace {

using testing::Cmd;
using testing::Command;
using testing::ShowCmd;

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

std::string Describe(const Stream& s);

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
    case RdbValue::Type::kStream: h.type = "stream"; h.value = {Describe(v.stream)}; break;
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

// A file large enough to be put in place on several threads, loaded into
// an empty keyspace and into one that already holds some of its keys:
// every key, value and expiration arrives, KEYS "prefix*" (the key order)
// lists all of them in order, and the file's value replaces the one held.
TEST(Rdb, ALargeFileLoadsWholeIntoEmptyAndHeldKeyspaces) {
  constexpr int kKeys = 300000;
  Server s;
  for (int i = 0; i < kKeys; i++)
    s.set(fmt::format("k:{:07}", i), fmt::format("v{}", i), i % 1000 == 0 ? int64_t{3600} * 1000000000 : 0);
  std::string file = Dump(s, true);
  std::vector<std::string> want_keys;
  for (int i = 0; i < kKeys; i++) want_keys.push_back(fmt::format("k:{:07}", i));
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "into a keyspace holding keys" : "into an empty keyspace");
    Server back;
    if (held) {
      back.set("k:0000005", "old", 0);
      back.set("k:0000007", "old", int64_t{60} * 1000000000);
      back.set("other", "kept", 0);
    }
    size_t n = 0;
    auto r = LoadRdbInto(back, file, &n);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(n, static_cast<size_t>(kKeys));
    EXPECT_EQ(back.Keys("k:*"), want_keys);
    EXPECT_EQ(back.Keys("*").size(), kKeys + (held ? 1u : 0u));
    for (int i : {0, 5, 7, 999, 1000, 123456, kKeys - 1})
      EXPECT_EQ(back.Get(fmt::format("k:{:07}", i)), fmt::format("v{}", i)) << i;
    EXPECT_EQ(back.getTTL("k:0000007"), -1);  // the file's key has none
    int64_t ttl = back.getTTL("k:0123000");
    EXPECT_TRUE(ttl > 3590 && ttl <= 3600) << ttl;
    if (held) {
      EXPECT_EQ(back.Get("other"), "kept");
    }
  }
}

// A file that names one key twice (redis-server writes none such, but a
// hand-edited or concatenated one may): the later value stands, once.
TEST(Rdb, AKeyReadTwiceKeepsTheLaterValue) {
  auto str = [](std::string_view t) { return std::string(1, static_cast<char>(t.size())) + std::string(t); };
  std::string file = "REDIS0010";
  file += "\xfe";
  file += '\0';
  for (auto [k, v] : {std::pair{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"b", "5"}}) {
    file += '\0';  // a string
    file += str(k) + str(v);
  }
  file += "\xff";
  file += std::string(8, '\0');  // no checksum
  Server back;
  size_t n = 0;
  auto r = LoadRdbInto(back, file, &n);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(back.Keys("*").size(), 3u);
  EXPECT_EQ(back.Keys("a*"), std::vector<std::string>{"a"});
  EXPECT_EQ(back.Keys("b*"), std::vector<std::string>{"b"});
  EXPECT_EQ(back.Get("a"), "3");
  EXPECT_EQ(back.Get("b"), "5");
  EXPECT_EQ(back.Get("c"), "4");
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

// A module value (type 7) in a hand-made file: refused by name, with the
// offset of its value.
TEST(Rdb, ModuleValuesAreRefusedByName) {
  std::string file = "REDIS0010";
  file += static_cast<char>(rdb::kTypeModule2);
  file += "\x01m";
  file += std::string(8, '\x01');
  file += static_cast<char>(rdb::kOpEof);
  file += std::string(8, '\0');
  auto r = LoadRdb(file, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("module values are not supported at offset 12"), std::string::npos)
      << r.error().text();
}

// ------------------------------------------------------------ streams ---

// A stream's whole state as text, every part in order.
std::string Describe(const Stream& s) {
  std::string out = fmt::format("last {} maxdel {} added {}\n", s.last_id.str(), s.max_deleted.str(), s.entries_added);
  for (const auto& [id, f] : s.entries) {
    out += id.str();
    for (const auto& x : f) out += " [" + x + "]";
    out += "\n";
  }
  for (const auto& [name, g] : s.groups) {
    out += fmt::format("group {} last {} read {}\n", name, g.last_delivered.str(), g.entries_read);
    for (const auto& [id, p] : g.pel) out += fmt::format(" pel {} {} {} {}\n", id.str(), p.consumer, p.delivered_ms, p.deliveries);
    for (const auto& [cname, c] : g.consumers) {
      out += fmt::format(" consumer {} seen {}", cname, c.seen_ms);
      for (const auto& id : c.pending) out += " " + id.str();
      out += "\n";
    }
  }
  return out;
}

void Give(StreamGroup& g, const StreamID& id, const std::string& consumer, int64_t at, uint64_t deliveries) {
  g.pel[id] = StreamPending{consumer, at, deliveries};
  g.consumers[consumer].pending.insert(id);
}

// Streams of each shape the encoder treats differently: nodes full by
// count and by size, entries with the master's fields and with others,
// id steps that make a negative sequence difference, deleted entries,
// groups with and without pending entries, an unknown entries-read, an
// empty stream that only has a group, and one that expires.
void FillStreams(Server& s) {
  int64_t now = WallMillis();
  auto make = [&](std::string_view key, auto fill) {
    auto l = s.lock(key, Access::kWrite, 0);
    fill(l.writableAs(key, Kind::kStream, MonotonicNow())->stream());
  };
  make("st-same", [&](Stream& st) {
    for (uint64_t i = 0; i < 250; i++)
      st.entries[{1700000000000 + i / 3, i % 3}] = {"name", "n" + std::to_string(i), "count", std::to_string(i)};
    st.last_id = st.entries.rbegin()->first;
    st.entries_added = 250;
    StreamGroup& g = st.groups["workers"];
    g.last_delivered = {1700000000000 + 10, 0};
    g.entries_read = 31;
    Give(g, {1700000000000, 1}, "alice", now - 5000, 1);
    Give(g, {1700000000000 + 3, 2}, "alice", now - 4000, 3);
    Give(g, {1700000000000 + 10, 0}, "bob", now - 100, 1);
    g.consumers["carol"].seen_ms = now - 60000;
    for (auto& [n, c] : g.consumers)
      if (!c.seen_ms) c.seen_ms = now - 50;
    st.groups["idle"].entries_read = 0;
  });
  make("st-mixed", [&](Stream& st) {
    st.entries[{5, UINT64_MAX}] = {"a", "1", "b", "-70000"};
    st.entries[{6, 0}] = {"a", "2", "b", ""};                       // same fields
    st.entries[{6, 1}] = {"other", std::string("\0\xff", 2)};        // its own fields
    st.entries[{9000000000, 7}] = {"big", Big(6000, 'w')};           // a node of its own
    st.entries[{9000000001, 0}] = {"a", "007", "c", "9000000000", "d", "x"};
    for (uint64_t i = 0; i < 40; i++) st.entries[{9000000002, i}] = {"f", Big(200, 'p')};  // by size
    st.last_id = {9000000005, 0};
    st.max_deleted = {9000000003, 4};
    st.entries_added = 60;
    StreamGroup& g = st.groups["g"];
    g.last_delivered = {9000000002, 5};
    g.entries_read = -1;
    Give(g, {6, 1}, "c1", now - 1, 12);
    Give(g, {9000000002, 5}, "c2", now - 2, 2);
  });
  make("st-empty", [&](Stream& st) {
    st.last_id = {7, 3};
    st.max_deleted = {7, 3};
    st.entries_added = 4;
    st.groups["g"].last_delivered = {7, 3};
    st.groups["g"].entries_read = 4;
  });
  make("st-ttl", [&](Stream& st) {
    st.entries[{1, 1}] = {"f", "v"};
    st.last_id = {1, 1};
    st.entries_added = 1;
  });
  s.expire("st-ttl", 3600LL * 1000000000);
}

const std::vector<std::string> kStreamKeys = {"st-same", "st-mixed", "st-empty", "st-ttl"};

std::string DescribeKey(Server& s, const std::string& key) {
  auto l = s.lock(key, Access::kRead, 0);
  Entry* e = l.findLive(key, MonotonicNow());
  if (!e || e->kind() != Kind::kStream) return "no stream " + key;
  return Describe(e->stream());
}

TEST(Rdb, StreamsReadBackWhole) {
  for (bool compress : {true, false}) {
    Server s;
    FillStreams(s);
    std::string file = Dump(s, compress);
    Server back;
    size_t n = 0;
    auto r = LoadRdbInto(back, file, &n);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(n, kStreamKeys.size());
    for (const auto& key : kStreamKeys) EXPECT_EQ(DescribeKey(back, key), DescribeKey(s, key)) << key;
    int64_t ttl = back.getTTL("st-ttl");
    EXPECT_TRUE(ttl > 3590 && ttl <= 3600) << ttl;
    // The first stream fills three nodes by count; the mixed one is split
    // by size, the big entry alone in its node.
    size_t at = file.find("st-same");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(file[at - 2]), rdb::kTypeStreamListpacks2);
    EXPECT_EQ(file[at + 7], 3);
  }
}

// Cut short or with a consumer holding an entry its group does not have,
// a stream is damage with an offset, never a partial stream.
TEST(Rdb, DamagedStreamsAreRefused) {
  Server s;
  FillStreams(s);
  std::string file = Dump(s, false);
  for (size_t cut = file.find("st-mixed"); cut < file.find("st-empty"); cut += 37) {
    EXPECT_FALSE(LoadRdb(std::string_view(file).substr(0, cut), {}).has_value()) << cut;
  }
  // Bob's pending id (ms ...10, seq 0) made one nobody's: the consumer's
  // copy moves to an id the group does not hold.
  std::string bob_id(16, '\0');
  uint64_t ms = 1700000000000 + 10;
  for (int i = 0; i < 8; i++) bob_id[i] = static_cast<char>((ms >> (8 * (7 - i))) & 0xff);
  size_t consumer = file.find("bob");
  ASSERT_NE(consumer, std::string::npos);
  size_t held = file.find(bob_id, consumer);
  ASSERT_NE(held, std::string::npos);
  std::string bad = file;
  bad[held + 15] = 9;
  std::fill(bad.end() - 8, bad.end(), '\0');  // no checksum, so the decoder judges
  auto r = LoadRdb(bad, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("damaged stream"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("offset"), std::string::npos) << r.error().text();
}

// Our server on dir, loading its dump.rdb at start, with a client on its
// socket.
struct Ours {
  std::shared_ptr<Server> server;
  redisContext* c = nullptr;
  explicit Ours(const std::string& dir) {
    ServerConfig cfg;
    cfg.Dir = dir;
    cfg.UnixSocketPath = dir + ".sock";
    auto s = StartServer(cfg);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    if (!s) return;
    server = *s;
    for (int i = 0; i < 200 && !c; i++) {
      c = redisConnectUnix(cfg.UnixSocketPath.c_str());
      if (c && c->err) {
        redisFree(c);
        c = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~Ours() {
    if (c) redisFree(c);
    if (server) server->Stop();
  }
};

// What a client sees of a stream: its entries, XINFO STREAM (less the
// node counts, which are the encoding's), its groups, each group's
// pending entries and consumers. Idle times go apart, to be compared
// within a tolerance.
struct StreamView {
  std::string text;
  std::vector<int64_t> idle;
};

StreamView ViewStream(redisContext* c, const std::string& key) {
  StreamView v;
  v.text = ShowCmd(c, {"XRANGE", key, "-", "+"}) + "\n";
  auto info = Command(c, {"XINFO", "STREAM", key});
  if (!info || info->type != REDIS_REPLY_ARRAY) return {"no stream " + key, {}};
  for (size_t i = 0; i + 1 < info->elements; i += 2) {
    std::string f(info->element[i]->str, info->element[i]->len);
    if (f.starts_with("radix-tree")) continue;
    v.text += f + "=" + testing::Show(info->element[i + 1]) + " ";
  }
  v.text += "\n" + ShowCmd(c, {"XINFO", "GROUPS", key}) + "\n";
  v.text += "ttl " + std::string(Cmd(c, {"PEXPIRETIME", key}) == "-1" ? "none" : "set") + "\n";
  auto groups = Command(c, {"XINFO", "GROUPS", key});
  for (size_t g = 0; g < groups->elements; g++) {
    std::string name(groups->element[g]->element[1]->str, groups->element[g]->element[1]->len);
    v.text += ShowCmd(c, {"XPENDING", key, name}) + "\n";
    auto pel = Command(c, {"XPENDING", key, name, "-", "+", "1000000"});
    for (size_t i = 0; i < pel->elements; i++) {
      auto* p = pel->element[i];
      v.text += testing::Show(p->element[0]) + " " + testing::Show(p->element[1]) + " " + testing::Show(p->element[3]) + "\n";
      v.idle.push_back(p->element[2]->integer);
    }
    auto consumers = Command(c, {"XINFO", "CONSUMERS", key, name});
    for (size_t i = 0; i < consumers->elements; i++) {
      auto* k = consumers->element[i];
      v.text += testing::Show(k->element[1]) + " pending " + testing::Show(k->element[3]) + "\n";
      v.idle.push_back(k->element[5]->integer);
    }
  }
  return v;
}

void ExpectSameStream(const StreamView& want, const StreamView& got, const std::string& key) {
  EXPECT_EQ(got.text, want.text) << key;
  ASSERT_EQ(got.idle.size(), want.idle.size()) << key;
  for (size_t i = 0; i < want.idle.size(); i++) EXPECT_NEAR(got.idle[i], want.idle[i], 3000) << key << " " << i;
}

// Our dump.rdb of streams: redis-check-rdb accepts it, and redis-server
// loads the same entries, groups, pending entries and consumers as we do.
TEST(RdbPeer, RedisServerLoadsOurStreams) {
  Server s;
  FillStreams(s);
  for (bool compress : {true, false}) {
    std::string dir = testing::TempDir("rdb-streams-ours");
    testing::WriteFile(dir + "/dump.rdb", Dump(s, compress));
    int status = -1;
    std::string out = testing::RunShell("redis-check-rdb " + dir + "/dump.rdb 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("RDB looks OK"), std::string::npos) << out;
    testing::RedisServerProcess peer({"--dir", dir, "--dbfilename", "dump.rdb"});
    ASSERT_TRUE(peer.ready()) << peer.log();
    redisContext* c = Connect(peer.port());
    ASSERT_TRUE(c);
    Ours ours(dir);
    ASSERT_TRUE(ours.c);
    for (const auto& key : kStreamKeys) ExpectSameStream(ViewStream(ours.c, key), ViewStream(c, key), key);
    // What both show is what was written.
    EXPECT_EQ(Cmd(c, {"XLEN", "st-same"}), "250");
    EXPECT_EQ(Cmd(c, {"XLEN", "st-mixed"}), "45");
    EXPECT_EQ(testing::ShowCmd(c, {"XRANGE", "st-mixed", "5-18446744073709551615", "6-0"}),
              "[[\"5-18446744073709551615\", [\"a\", \"1\", \"b\", \"-70000\"]], [\"6-0\", [\"a\", \"2\", \"b\", \"\"]]]");
    EXPECT_EQ(testing::ShowCmd(c, {"XPENDING", "st-same", "workers"}),
              "[:3, \"1700000000000-1\", \"1700000000010-0\", [[\"alice\", \"2\"], [\"bob\", \"1\"]]]");
    EXPECT_EQ(testing::ShowCmd(c, {"XINFO", "GROUPS", "st-mixed"}),
              "[[\"name\", \"g\", \"consumers\", :2, \"pending\", :2, \"last-delivered-id\", \"9000000002-5\", "
              "\"entries-read\", nil, \"lag\", nil]]");
    EXPECT_NE(ViewStream(c, "st-same").text.find("\"carol\" pending :0\n"), std::string::npos);
    int64_t ttl = std::stoll(Cmd(c, {"TTL", "st-ttl"}));
    EXPECT_TRUE(ttl > 3590 && ttl <= 3600) << ttl;
    redisFree(c);
  }
}

// redis-server's own streams, small and large, with groups, deleted and
// trimmed entries, into our server: the same view as redis-server's.
TEST(RdbPeer, WeLoadRedisServersStreams) {
  for (const char* compression : {"yes", "no"}) {
    testing::RedisServerProcess peer({"--rdbcompression", compression});
    ASSERT_TRUE(peer.ready()) << peer.log();
    redisContext* c = Connect(peer.port());
    ASSERT_TRUE(c);
    std::vector<std::vector<std::string>> setup = {
        {"XADD", "small", "1-1", "a", "1", "b", "two"},
        {"XADD", "small", "1-2", "a", "3", "b", "four"},
        {"XADD", "small", "2-0", "other", "x"},
        {"XADD", "small", "3-0", "a", "007", "b", ""},
        {"XDEL", "small", "1-2"},
        {"XGROUP", "CREATE", "small", "g", "0"},
        {"XREADGROUP", "GROUP", "g", "alice", "COUNT", "2", "STREAMS", "small", ">"},
        {"XREADGROUP", "GROUP", "g", "bob", "STREAMS", "small", ">"},
        {"XACK", "small", "g", "2-0"},
        {"XGROUP", "CREATE", "small", "late", "$"},
        {"XGROUP", "CREATECONSUMER", "small", "late", "nobody"},
        {"XGROUP", "CREATE", "empty", "g", "$", "MKSTREAM"},
        {"XADD", "gone", "5-5", "f", "v"},
        {"XDEL", "gone", "5-5"},
    };
    for (auto& cmd : setup) ASSERT_NE(Cmd(c, cmd).substr(0, 3), "ERR") << cmd[0];
    // Large: many nodes, entries past the node size, a trim, a group that
    // read without acknowledging and claims between consumers.
    for (int i = 0; i < 3000; i++) {
      std::vector<std::string> add = {"XADD", "large", "*", "n", std::to_string(i), "text", Big(i % 7 == 0 ? 5000 : 30, 'e')};
      if (i % 11 == 0) add.insert(add.end(), {"extra", "field"});
      Command(c, add);
    }
    Command(c, {"XTRIM", "large", "MAXLEN", "2500"});
    Command(c, {"XGROUP", "CREATE", "large", "workers", "0"});
    Command(c, {"XREADGROUP", "GROUP", "workers", "w1", "COUNT", "700", "STREAMS", "large", ">"});
    Command(c, {"XREADGROUP", "GROUP", "workers", "w2", "NOACK", "COUNT", "100", "STREAMS", "large", ">"});
    Command(c, {"XAUTOCLAIM", "large", "workers", "w3", "0", "0", "COUNT", "50"});
    Command(c, {"XGROUP", "CREATE", "large", "fresh", "0"});
    std::vector<std::string> keys = {"small", "empty", "gone", "large"};
    std::map<std::string, StreamView> want;
    for (const auto& k : keys) want[k] = ViewStream(c, k);
    ASSERT_EQ(Cmd(c, {"SAVE"}), "OK");
    redisFree(c);
    std::string file = testing::ReadFile(peer.dir() + "/dump.rdb");
    Snapshot snap = Parse(file);
    EXPECT_EQ(snap.size(), keys.size());
    EXPECT_EQ(snap["large"].type, "stream");

    std::string dir = testing::TempDir("rdb-streams-theirs");
    testing::WriteFile(dir + "/dump.rdb", file);
    Ours ours(dir);
    ASSERT_TRUE(ours.c);
    for (const auto& k : keys) ExpectSameStream(want[k], ViewStream(ours.c, k), k);
    EXPECT_EQ(Cmd(ours.c, {"XLEN", "large"}), "2500");
    EXPECT_EQ(Cmd(ours.c, {"XPENDING", "large", "workers"}), "");
    EXPECT_NE(want["large"].text.find("\"w3\" pending :50"), std::string::npos) << want["large"].text.substr(0, 300);
  }
}

// Streams of older (type 15, redis-server 5 and 6, in an RDB 9 file) and
// newer (type 21, 7.2, RDB 11) files, made by hand: a node with a
// deleted entry, groups at the start, the middle and the end.
std::string HandMadeStreamFile(uint8_t type, int64_t delivered, int64_t seen) {
  std::string file;
  RdbWriter w([&](std::string_view b) -> Status { file.append(b); return {}; }, false);
  auto le = [](uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  auto id = [](uint64_t ms, uint64_t seq) {
    std::string k(16, '\0');
    for (int i = 0; i < 8; i++) {
      k[i] = static_cast<char>((ms >> (8 * (7 - i))) & 0xff);
      k[8 + i] = static_cast<char>((seq >> (8 * (7 - i))) & 0xff);
    }
    return k;
  };
  w.raw(type == rdb::kTypeStreamListpacks ? "REDIS0009" : "REDIS0011");
  w.byte(type);
  w.string("old");
  w.length(1);
  w.string(id(1000, 0));
  // Master: 2 valid, 1 deleted, fields a b. Then 1000-0 (same fields),
  // 1000-2 deleted, 1000-3 with a field of its own.
  w.string(EncodeListpack({"2", "1", "2", "a", "b", "0",
                           "2", "0", "0", "1", "x", "5",
                           "3", "0", "2", "9", "y", "5",
                           "0", "0", "3", "1", "c", "3", "6"}));
  w.length(2);     // length
  w.length(1000);  // last id
  w.length(5);
  if (type != rdb::kTypeStreamListpacks) {
    w.length(1000);  // first id
    w.length(0);
    w.length(1000);  // largest deleted
    w.length(2);
    w.length(4);     // entries added
  }
  struct G {
    const char* name;
    uint64_t ms, seq;
    int64_t read;
    bool holds;
  };
  std::vector<G> groups = {{"end", 1000, 5, 4, false}, {"middle", 1000, 0, 1, true}, {"start", 0, 0, 0, false}};
  w.length(groups.size());
  for (const G& g : groups) {
    w.string(g.name);
    w.length(g.ms);
    w.length(g.seq);
    if (type != rdb::kTypeStreamListpacks) w.length(static_cast<uint64_t>(g.read));
    w.length(g.holds ? 1 : 0);
    if (g.holds) {
      w.raw(id(1000, 0));
      w.raw(le(static_cast<uint64_t>(delivered)));
      w.length(2);
    }
    w.length(g.holds ? 1 : 0);
    if (g.holds) {
      w.string("bob");
      w.raw(le(static_cast<uint64_t>(seen)));
      if (type == rdb::kTypeStreamListpacks3) w.raw(le(static_cast<uint64_t>(seen - 1)));
      w.length(1);
      w.raw(id(1000, 0));
    }
  }
  EXPECT_TRUE(w.finish().has_value());
  return file;
}

TEST(RdbPeer, OlderAndNewerStreamTypes) {
  int64_t now = WallMillis();
  // Type 15: redis-server 7.0 loads it too, and both show the same.
  std::string old = HandMadeStreamFile(rdb::kTypeStreamListpacks, now - 7000, now - 3000);
  std::string dir = testing::TempDir("rdb-streams-old");
  testing::WriteFile(dir + "/dump.rdb", old);
  int status = -1;
  std::string out = testing::RunShell("redis-check-rdb " + dir + "/dump.rdb 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  testing::RedisServerProcess peer({"--dir", dir, "--dbfilename", "dump.rdb"});
  ASSERT_TRUE(peer.ready()) << peer.log();
  redisContext* c = Connect(peer.port());
  ASSERT_TRUE(c);
  StreamView theirs = ViewStream(c, "old");
  redisFree(c);
  EXPECT_NE(theirs.text.find("[[\"1000-0\", [\"a\", \"1\", \"b\", \"x\"]], [\"1000-3\", [\"c\", \"3\"]]]"), std::string::npos)
      << theirs.text;
  Ours ours(dir);
  ASSERT_TRUE(ours.c);
  ExpectSameStream(theirs, ViewStream(ours.c, "old"), "old");

  // Type 21: the consumer's active time is read past; the rest as type 19.
  Snapshot snap = Parse(HandMadeStreamFile(rdb::kTypeStreamListpacks3, now - 7000, now - 3000));
  EXPECT_EQ(snap["old"].value, std::vector<std::string>{fmt::format(
                                   "last 1000-5 maxdel 1000-2 added 4\n"
                                   "1000-0 [a] [1] [b] [x]\n1000-3 [c] [3]\n"
                                   "group end last 1000-5 read 4\n"
                                   "group middle last 1000-0 read 1\n pel 1000-0 bob {} 2\n consumer bob seen {} 1000-0\n"
                                   "group start last 0-0 read 0\n",
                                   now - 7000, now - 3000)});
}

}  // namespace
}  // namespace vorn::redisserver
