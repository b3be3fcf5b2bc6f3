// The RDB writer: the keyspace encoded as redis-server 7.0 encodes it with
// its default thresholds, so that redis-server loads it into the same
// encodings it would have chosen itself.
#include "pkg/servers/redisserver/rdb.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/crc64.h"
#include "pkg/servers/redisserver/lzf.h"
#include "pkg/servers/redisserver/server.h"
#include "pkg/servers/redisserver/set.h"
#include "pkg/servers/redisserver/stream.h"
#include "pkg/servers/redisserver/zset.h"

namespace vorn::redisserver {

int64_t WallMillis();  // t_string.cpp

namespace {

// redis-server's defaults for the compact encodings.
constexpr size_t kHashListpackEntries = 512;
constexpr size_t kHashListpackValue = 64;
constexpr size_t kListNodeBytes = 8 * 1024;  // list-max-listpack-size -2
constexpr size_t kSetIntsetEntries = 512;
constexpr size_t kZsetListpackEntries = 128;
constexpr size_t kZsetListpackValue = 64;
constexpr uint8_t kQuicklistNodePacked = 2;
// stream-node-max-entries and stream-node-max-bytes: one listpack node
// holds at most this many entries, and is closed once it reaches the size.
constexpr size_t kStreamNodeEntries = 100;
constexpr size_t kStreamNodeBytes = 4096;

// The version redis-server would write; clients and tools read it as the
// format's generation, not as ours.
constexpr std::string_view kRedisVer = "7.0.15";

void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

size_t BacklenSize(size_t l) {
  if (l <= 127) return 1;
  if (l < 16383) return 2;
  if (l < 2097151) return 3;
  if (l < 268435455) return 4;
  return 5;
}

// The entry's own length, written after it so the listpack can be walked
// backwards: seven bits a byte, the lowest in the last byte, the high bit
// set on all but the first.
void PutBacklen(std::string& out, size_t l) {
  size_t n = BacklenSize(l);
  for (size_t j = 0; j < n; j++) {
    unsigned char b = static_cast<unsigned char>((l >> (7 * (n - 1 - j))) & 127);
    if (j != 0) b |= 128;
    out.push_back(static_cast<char>(b));
  }
}

void ListpackAppend(std::string& out, std::string_view s) {
  size_t start = out.size();
  int64_t v;
  if (s.size() <= 20 && ParseRedisInt(s, &v)) {
    if (v >= 0 && v <= 127) {
      out.push_back(static_cast<char>(v));
    } else if (v >= -4096 && v <= 4095) {
      uint64_t u = static_cast<uint64_t>(v) & 0x1fff;
      out.push_back(static_cast<char>(0xc0 | (u >> 8)));
      out.push_back(static_cast<char>(u & 0xff));
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
      out.push_back(static_cast<char>(0xf1));
      PutLe(out, static_cast<uint64_t>(v), 2);
    } else if (v >= -(1 << 23) && v < (1 << 23)) {
      out.push_back(static_cast<char>(0xf2));
      PutLe(out, static_cast<uint64_t>(v), 3);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      out.push_back(static_cast<char>(0xf3));
      PutLe(out, static_cast<uint64_t>(v), 4);
    } else {
      out.push_back(static_cast<char>(0xf4));
      PutLe(out, static_cast<uint64_t>(v), 8);
    }
  } else if (s.size() < 64) {
    out.push_back(static_cast<char>(0x80 | s.size()));
    out.append(s);
  } else if (s.size() < 4096) {
    out.push_back(static_cast<char>(0xe0 | (s.size() >> 8)));
    out.push_back(static_cast<char>(s.size() & 0xff));
    out.append(s);
  } else {
    out.push_back(static_cast<char>(0xf0));
    PutLe(out, s.size(), 4);
    out.append(s);
  }
  PutBacklen(out, out.size() - start);
}

// A listpack's header (total bytes, element count) over its entries and
// terminator.
void ListpackOpen(std::string& lp) { lp.assign(6, '\0'); }
void ListpackClose(std::string& lp, size_t count) {
  lp.push_back(static_cast<char>(0xff));
  uint32_t total = static_cast<uint32_t>(lp.size());
  uint16_t n = count < 65535 ? static_cast<uint16_t>(count) : 65535;
  for (int i = 0; i < 4; i++) lp[i] = static_cast<char>((total >> (8 * i)) & 0xff);
  lp[4] = static_cast<char>(n & 0xff);
  lp[5] = static_cast<char>(n >> 8);
}

void ListpackAppendInt(std::string& out, int64_t v) { ListpackAppend(out, std::to_string(v)); }

// A stream id as the format keys nodes and pending entries: milliseconds
// then sequence, eight bytes each, big-endian (so byte order is id order).
std::string StreamIdKey(const StreamID& id) {
  std::string k(16, '\0');
  for (int i = 0; i < 8; i++) {
    k[i] = static_cast<char>((id.ms >> (8 * (7 - i))) & 0xff);
    k[8 + i] = static_cast<char>((id.seq >> (8 * (7 - i))) & 0xff);
  }
  return k;
}

// Stream entry flags inside a node.
constexpr int64_t kStreamItemSameFields = 2;

using StreamEntries = absl::btree_map<StreamID, std::vector<std::string>>;

// One listpack node of entries [from, to): a master entry (valid count,
// deleted count, the first entry's field names, a 0), then per entry its
// flags, the id as a difference from the master id, its values alone when
// its fields are the master's (else its field count and pairs), and the
// number of listpack elements it took, so the node can be walked back.
std::string StreamNode(StreamEntries::const_iterator from, StreamEntries::const_iterator to, size_t count) {
  const StreamID master = from->first;
  const std::vector<std::string>& master_fields = from->second;
  size_t nfields = master_fields.size() / 2;
  std::string lp;
  ListpackOpen(lp);
  size_t elements = 0;
  auto put = [&](std::string_view v) {
    ListpackAppend(lp, v);
    elements++;
  };
  auto put_int = [&](int64_t v) {
    ListpackAppendInt(lp, v);
    elements++;
  };
  put_int(static_cast<int64_t>(count));
  put_int(0);
  put_int(static_cast<int64_t>(nfields));
  for (size_t f = 0; f < master_fields.size(); f += 2) put(master_fields[f]);
  put_int(0);
  for (auto it = from; it != to; ++it) {
    const auto& fields = it->second;
    bool same = fields.size() == master_fields.size();
    for (size_t f = 0; same && f < fields.size(); f += 2) same = fields[f] == master_fields[f];
    put_int(same ? kStreamItemSameFields : 0);
    put_int(static_cast<int64_t>(it->first.ms - master.ms));
    put_int(static_cast<int64_t>(it->first.seq - master.seq));
    size_t n = fields.size() / 2;
    if (same) {
      for (size_t f = 1; f < fields.size(); f += 2) put(fields[f]);
      put_int(static_cast<int64_t>(n + 3));
    } else {
      put_int(static_cast<int64_t>(n));
      for (const auto& v : fields) put(v);
      put_int(static_cast<int64_t>(2 * n + 4));
    }
  }
  ListpackClose(lp, elements);
  return lp;
}

}  // namespace

std::string EncodeListpack(const std::vector<std::string_view>& items) {
  std::string lp;
  ListpackOpen(lp);
  for (auto s : items) ListpackAppend(lp, s);
  ListpackClose(lp, items.size());
  return lp;
}

void RdbWriter::flush() {
  if (buf_.empty()) return;
  crc_ = Crc64(crc_, buf_.data(), buf_.size());
  if (status_) status_ = sink_(buf_);
  written_ += buf_.size();
  buf_.clear();
}

void RdbWriter::raw(std::string_view s) {
  buf_.append(s);
  maybeFlush();
}

void RdbWriter::length(uint64_t n) {
  if (n < 64) {
    buf_.push_back(static_cast<char>(n));
  } else if (n < 16384) {
    buf_.push_back(static_cast<char>(0x40 | (n >> 8)));
    buf_.push_back(static_cast<char>(n & 0xff));
  } else if (n <= UINT32_MAX) {
    buf_.push_back(static_cast<char>(0x80));
    for (int i = 3; i >= 0; i--) buf_.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  } else {
    buf_.push_back(static_cast<char>(0x81));
    for (int i = 7; i >= 0; i--) buf_.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
}

void RdbWriter::string(std::string_view s) {
  int64_t v;
  if (s.size() <= 11 && ParseRedisInt(s, &v) && v >= INT32_MIN && v <= INT32_MAX) {
    if (v >= INT8_MIN && v <= INT8_MAX) {
      buf_.push_back(static_cast<char>(0xc0));
      PutLe(buf_, static_cast<uint64_t>(v), 1);
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
      buf_.push_back(static_cast<char>(0xc1));
      PutLe(buf_, static_cast<uint64_t>(v), 2);
    } else {
      buf_.push_back(static_cast<char>(0xc2));
      PutLe(buf_, static_cast<uint64_t>(v), 4);
    }
    maybeFlush();
    return;
  }
  if (compress_ && s.size() > 20) {
    // Worth it only when at least a few bytes are saved.
    scratch_.resize(s.size());
    size_t n = LzfCompress(s.data(), s.size(), scratch_.data(), s.size() - 4);
    if (n != 0) {
      buf_.push_back(static_cast<char>(0xc3));
      length(n);
      length(s.size());
      buf_.append(scratch_.data(), n);
      maybeFlush();
      return;
    }
  }
  length(s.size());
  if (s.size() >= kChunk) {
    flush();
    crc_ = Crc64(crc_, s.data(), s.size());
    if (status_) status_ = sink_(s);
    written_ += s.size();
    return;
  }
  buf_.append(s);
  maybeFlush();
}

void RdbWriter::binaryDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  PutLe(buf_, bits, 8);
  maybeFlush();
}

void RdbWriter::aux(std::string_view key, std::string_view value) {
  byte(rdb::kOpAux);
  string(key);
  string(value);
}

void RdbWriter::header(bool aof_base) {
  raw("REDIS0010");
  aux("redis-ver", kRedisVer);
  aux("redis-bits", std::to_string(sizeof(void*) * 8));
  aux("ctime", std::to_string(::time(nullptr)));
  aux("used-mem", std::to_string(HeapInUse()));
  aux("aof-base", aof_base ? "1" : "0");
}

void RdbWriter::selectDb(uint64_t db) {
  byte(rdb::kOpSelectDb);
  length(db);
}

void RdbWriter::resizeDb(uint64_t keys, uint64_t expires) {
  byte(rdb::kOpResizeDb);
  length(keys);
  length(expires);
}

void RdbWriter::list(const List& l) {
  // Quicklist nodes of at most 8 KiB each (one element may exceed it alone).
  std::string lp;
  size_t count = 0;
  std::vector<std::string> nodes;
  ListpackOpen(lp);
  for (const std::string& item : l) {
    if (count > 0 && lp.size() + item.size() + 11 > kListNodeBytes) {
      ListpackClose(lp, count);
      nodes.push_back(std::move(lp));
      ListpackOpen(lp);
      count = 0;
    }
    ListpackAppend(lp, item);
    count++;
  }
  if (count > 0) {
    ListpackClose(lp, count);
    nodes.push_back(std::move(lp));
  }
  length(nodes.size());
  for (const std::string& node : nodes) {
    length(kQuicklistNodePacked);
    string(node);
  }
}

namespace {
bool HashFitsListpack(const Hash& h) {
  if (h.size() > kHashListpackEntries) return false;
  for (const auto& [f, v] : h)
    if (f.size() > kHashListpackValue || v.size() > kHashListpackValue) return false;
  return true;
}
}  // namespace

void RdbWriter::hash(const Hash& h) {
  if (HashFitsListpack(h)) {
    std::string lp;
    ListpackOpen(lp);
    for (const auto& [f, v] : h) {
      ListpackAppend(lp, f);
      ListpackAppend(lp, v);
    }
    ListpackClose(lp, h.size() * 2);
    string(lp);
    return;
  }
  length(h.size());
  for (const auto& [f, v] : h) {
    string(f);
    string(v);
  }
}

namespace {
// A score as text that reads back to the same double: an integer when it is
// one, else the shortest of %.15g, %.16g and %.17g that round-trips.
std::string ScoreText(double d) {
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  char buf[64];
  for (int prec : {15, 16, 17}) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

bool SetFitsIntset(const Set& s) {
  if (s.size() > kSetIntsetEntries) return false;
  bool ints = true;
  s.forEach([&](std::string_view m) {
    int64_t v;
    if (ints && !ParseRedisInt(m, &v)) ints = false;
  });
  return ints;
}

bool ZsetFitsListpack(const ZSet& z) {
  if (z.size() > kZsetListpackEntries) return false;
  bool fits = true;
  z.forEach([&](std::string_view m, double) {
    if (m.size() > kZsetListpackValue) fits = false;
  });
  return fits;
}
}  // namespace

void RdbWriter::set(const Set& s) {
  if (SetFitsIntset(s)) {
    std::vector<int64_t> v;
    s.forEach([&](std::string_view m) {
      int64_t x = 0;
      ParseRedisInt(m, &x);
      v.push_back(x);
    });
    std::sort(v.begin(), v.end());
    int width = 2;
    for (int64_t x : v) {
      if (x < INT32_MIN || x > INT32_MAX) width = 8;
      else if ((x < INT16_MIN || x > INT16_MAX) && width < 4) width = 4;
    }
    std::string blob;
    PutLe(blob, static_cast<uint64_t>(width), 4);
    PutLe(blob, v.size(), 4);
    for (int64_t x : v) PutLe(blob, static_cast<uint64_t>(x), width);
    string(blob);
    return;
  }
  length(s.size());
  s.forEach([&](std::string_view m) { string(m); });
}

void RdbWriter::zset(const ZSet& z) {
  if (ZsetFitsListpack(z)) {
    std::string lp;
    ListpackOpen(lp);
    z.forEach([&](std::string_view m, double score) {
      ListpackAppend(lp, m);
      ListpackAppend(lp, ScoreText(score));
    });
    ListpackClose(lp, z.size() * 2);
    string(lp);
    return;
  }
  // Highest score first, as redis-server writes them (it then inserts each
  // at the head of its skiplist).
  length(z.size());
  std::vector<std::pair<std::string_view, double>> all;
  z.forEach([&](std::string_view m, double score) { all.emplace_back(m, score); });
  for (size_t i = all.size(); i-- > 0;) {
    string(all[i].first);
    binaryDouble(all[i].second);
  }
}

// The stream as type 19 (redis-server 7.0's): its entries in listpack
// nodes keyed by their first id, the length, the last, first and largest
// deleted ids and the count of entries ever added; then each group with
// its last delivered id, entries read, pending entries (id, delivery time,
// delivery count) and consumers (name, last seen, the ids they hold).
void RdbWriter::stream(const Stream& s) {
  std::vector<std::pair<StreamID, std::string>> nodes;
  auto it = s.entries.begin();
  while (it != s.entries.end()) {
    auto from = it;
    size_t count = 0, bytes = 0;
    for (; it != s.entries.end() && count < kStreamNodeEntries; ++it) {
      size_t size = 16;
      for (const auto& f : it->second) size += f.size() + 2;
      if (count > 0 && bytes + size > kStreamNodeBytes) break;
      bytes += size;
      count++;
    }
    nodes.emplace_back(from->first, StreamNode(from, it, count));
  }
  length(nodes.size());
  for (const auto& [first, lp] : nodes) {
    string(StreamIdKey(first));
    string(lp);
  }
  length(s.entries.size());
  length(s.last_id.ms);
  length(s.last_id.seq);
  StreamID first = s.firstId();
  length(first.ms);
  length(first.seq);
  length(s.max_deleted.ms);
  length(s.max_deleted.seq);
  length(s.entries_added);
  length(s.groups.size());
  for (const auto& [name, g] : s.groups) {
    string(name);
    length(g.last_delivered.ms);
    length(g.last_delivered.seq);
    length(static_cast<uint64_t>(g.entries_read));  // -1 (not known) as all ones
    length(g.pel.size());
    for (const auto& [id, p] : g.pel) {
      raw(StreamIdKey(id));
      PutLe(buf_, static_cast<uint64_t>(p.delivered_ms), 8);
      length(p.deliveries);
      maybeFlush();
    }
    length(g.consumers.size());
    for (const auto& [cname, c] : g.consumers) {
      string(cname);
      PutLe(buf_, static_cast<uint64_t>(c.seen_ms), 8);
      length(c.pending.size());
      for (const StreamID& id : c.pending) raw(StreamIdKey(id));
    }
    maybeFlush();
  }
}

uint8_t RdbWriter::typeOf(const Entry& e) const {
  switch (e.kind()) {
    case Kind::kString: return rdb::kTypeString;
    case Kind::kList: return rdb::kTypeListQuicklist2;
    case Kind::kHash: return HashFitsListpack(e.hash()) ? rdb::kTypeHashListpack : rdb::kTypeHash;
    case Kind::kSet: return SetFitsIntset(e.set()) ? rdb::kTypeSetIntset : rdb::kTypeSet;
    case Kind::kZSet: return ZsetFitsListpack(e.zset()) ? rdb::kTypeZsetListpack : rdb::kTypeZset2;
    case Kind::kStream: return rdb::kTypeStreamListpacks2;
  }
  return rdb::kTypeString;
}

void RdbWriter::body(const Entry& e) {
  switch (e.kind()) {
    case Kind::kString: string(e.str()); break;
    case Kind::kList: list(e.list()); break;
    case Kind::kHash: hash(e.hash()); break;
    case Kind::kSet: set(e.set()); break;
    case Kind::kZSet: zset(e.zset()); break;
    case Kind::kStream: stream(e.stream()); break;
  }
}

void RdbWriter::entry(const Entry& e, int64_t expire_ms) {
  if (expire_ms != 0) {
    byte(rdb::kOpExpireMs);
    PutLe(buf_, static_cast<uint64_t>(expire_ms), 8);
  }
  byte(typeOf(e));
  string(e.key());
  body(e);
}

void RdbWriter::object(const Entry& e) {
  byte(typeOf(e));
  body(e);
}

Status RdbWriter::drain() {
  flush();
  return status_;
}

Status RdbWriter::finish() {
  byte(rdb::kOpEof);
  flush();
  std::string sum;
  PutLe(sum, crc_, 8);
  if (status_) status_ = sink_(sum);
  written_ += sum.size();
  return status_;
}

// Wall-clock milliseconds of a steady-clock expiration, given one reading
// of both clocks.
int64_t WallExpireMs(int64_t expire_at, int64_t mono_now, int64_t wall_now_ms) {
  __int128 t = static_cast<__int128>(wall_now_ms) + (static_cast<__int128>(expire_at) - mono_now) / 1000000;
  if (t < 1) t = 1;
  if (t > INT64_MAX) t = INT64_MAX;
  return static_cast<int64_t>(t);
}

Status WriteRdb(const Server& server, RdbWriter& w, bool aof_base,
                const std::vector<std::string>& libraries) {
  int64_t mono = MonotonicNow();
  int64_t wall = WallMillis();
  w.header(aof_base);
  for (const std::string& code : libraries) {
    w.byte(rdb::kOpFunction2);
    w.string(code);
  }
  for (int db = 0; db < Server::kDatabases; db++) {
    size_t base = static_cast<size_t>(db) * Server::kShardCount;
    size_t keys = 0, expires = 0;
    for (size_t i = 0; i < Server::kShardCount; i++) {
      const Shard& sh = server.shard(base + i);
      keys += sh.data.size();
      expires += sh.expiring.size();
    }
    if (keys == 0) continue;
    w.selectDb(static_cast<uint64_t>(db));
    w.resizeDb(keys, expires);
    for (size_t i = 0; i < Server::kShardCount; i++) {
      for (const Entry* e : server.shard(base + i).data) {
        if (e->Expired(mono)) continue;
        w.entry(*e, e->expire_at() ? WallExpireMs(e->expire_at(), mono, wall) : 0);
      }
    }
  }
  return w.finish();
}

}  // namespace vorn::redisserver
