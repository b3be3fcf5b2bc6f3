// RDB, redis-server's snapshot format (version 10, as redis-server 7.0
// writes it): "REDIS0010", auxiliary fields, per database a SELECTDB and a
// RESIZEDB, then each key as [expiry] type key value, then EOF and a CRC-64
// of everything before it, little-endian.
//
// The writer (rdb.cpp) encodes what the keyspace holds the way redis-server
// would with its default thresholds; the loader (rdb_load.cpp) reads every
// type and encoding redis-server 7.0 and its predecessors write into plain
// values, which the server then turns into entries (RdbLoadInto).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/servers/redisserver/entry.h"

namespace vorn::redisserver {

class Server;
class Set;
class ZSet;

inline constexpr int kRdbVersion = 10;

// Opcodes and value types of the format.
namespace rdb {
enum : uint8_t {
  kTypeString = 0,
  kTypeList = 1,
  kTypeSet = 2,
  kTypeZset = 3,
  kTypeHash = 4,
  kTypeZset2 = 5,
  kTypeModule = 6,
  kTypeModule2 = 7,
  kTypeHashZipmap = 9,
  kTypeListZiplist = 10,
  kTypeSetIntset = 11,
  kTypeZsetZiplist = 12,
  kTypeHashZiplist = 13,
  kTypeListQuicklist = 14,
  kTypeStreamListpacks = 15,
  kTypeHashListpack = 16,
  kTypeZsetListpack = 17,
  kTypeListQuicklist2 = 18,
  kTypeStreamListpacks2 = 19,
  kTypeSetListpack = 20,
  kTypeStreamListpacks3 = 21,

  kOpFunction2 = 245,
  kOpFunction = 246,
  kOpModuleAux = 247,
  kOpIdle = 248,
  kOpFreq = 249,
  kOpAux = 250,
  kOpResizeDb = 251,
  kOpExpireMs = 252,
  kOpExpireSec = 253,
  kOpSelectDb = 254,
  kOpEof = 255,
};
}  // namespace rdb

// Encodes an RDB stream into a sink in pieces of about 64 KiB, keeping the
// checksum as it goes. After the sink fails once, nothing more is written
// and finish() returns that failure.
class RdbWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  RdbWriter(Sink sink, bool compress) : sink_(std::move(sink)), compress_(compress) {}

  // "REDIS0010" and the auxiliary fields redis-server writes (redis-ver,
  // redis-bits, ctime, used-mem, aof-base).
  void header(bool aof_base);
  void aux(std::string_view key, std::string_view value);
  void selectDb(uint64_t db);
  void resizeDb(uint64_t keys, uint64_t expires);
  // One key; expire_ms is a wall-clock instant in milliseconds, 0 none.
  void entry(const Entry& e, int64_t expire_ms);
  // The value of e alone: its type byte and its encoding (DUMP).
  void object(const Entry& e);
  // Everything written so far handed to the sink; the sink's failure, if any.
  Status drain();
  // EOF, the checksum, and the last flush.
  Status finish();

  uint64_t bytesWritten() const { return written_ + buf_.size(); }

  // Pieces, for types whose encoders live with them.
  void byte(uint8_t b) { buf_.push_back(static_cast<char>(b)); maybeFlush(); }
  void length(uint64_t n);
  void string(std::string_view s);
  void binaryDouble(double d);
  void raw(std::string_view s);

 private:
  void maybeFlush() {
    if (buf_.size() >= kChunk) flush();
  }
  void flush();
  void list(const List& l);
  void hash(const Hash& h);
  void set(const Set& s);
  void zset(const ZSet& z);
  void stream(const Stream& s);
  uint8_t typeOf(const Entry& e) const;
  void body(const Entry& e);

  static constexpr size_t kChunk = 64 * 1024;
  Sink sink_;
  bool compress_;
  std::string buf_;
  std::string scratch_;
  uint64_t crc_ = 0;
  uint64_t written_ = 0;
  Status status_;
};

// Writes the whole keyspace of server (every database) as one RDB stream,
// the function libraries whose codes are given first (a child cannot ask
// the script engine, whose lock another thread may have held at the fork).
// The caller holds every shard (lockDatabases of all) or is a child forked
// with them held.
Status WriteRdb(const Server& server, RdbWriter& w, bool aof_base,
                const std::vector<std::string>& libraries = {});

// A value read from an RDB file, whatever its encoding was.
struct RdbValue {
  enum class Type : uint8_t { kString, kList, kSet, kZset, kHash, kStream };
  Type type = Type::kString;
  std::string str;                                           // kString
  std::vector<std::string> items;                            // kList, kSet
  std::vector<std::pair<std::string, std::string>> pairs;    // kHash
  std::vector<std::pair<std::string, double>> scored;        // kZset
  Stream stream;                                             // kStream
};

// What the loader reports, in file order.
struct RdbCallbacks {
  std::function<void(std::string_view key, std::string_view value)> aux;
  // db is the last SELECTDB's; expire_ms a wall-clock instant, 0 none.
  std::function<Status(uint64_t db, std::string&& key, RdbValue&& value, int64_t expire_ms)> key;
  // The code of a function library; absent: libraries are skipped.
  std::function<Status(std::string&& code)> library;
  // RESIZEDB: how many keys database db holds.
  std::function<void(uint64_t db, uint64_t keys)> resize;
};

// Reads one RDB stream from the start of data and returns the number of
// bytes it took, EOF and checksum included (an AOF base file goes on
// after it). A failure names the offset it was found at; a checksum of 0
// (written with checksums off) is not checked.
Result<size_t> LoadRdb(std::string_view data, const RdbCallbacks& cb);

// Loads an RDB stream into the server's keyspace, replacing keys of the
// same names; keys already expired are skipped. Values of a type the
// server does not hold fail the load with the key's name.
Result<size_t> LoadRdbInto(Server& server, std::string_view data, size_t* keys_loaded);

// One value as DUMP encodes it: its type byte, then its encoding. Empty
// collections are refused, as redis-server refuses them.
Result<RdbValue> LoadRdbObject(std::string_view data);

// The library codes of a FUNCTION DUMP payload's body (each a function
// opcode and the code), or an error for anything else.
Result<std::vector<std::string>> LoadRdbFunctions(std::string_view data);

// A new entry holding v, or an error for a value the keyspace cannot hold
// (a NaN score). expire_at is a steady-clock instant, 0 none.
Result<Entry*> EntryFromRdbValue(std::string_view key, RdbValue&& v, int64_t expire_at);

// Encodings shared with the tests: a listpack of the given strings (each
// that is a canonical integer stored as one), and its reading.
std::string EncodeListpack(const std::vector<std::string_view>& items);

}  // namespace vorn::redisserver
