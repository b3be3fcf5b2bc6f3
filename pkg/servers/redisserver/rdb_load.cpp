// The RDB loader: every object type and encoding of versions 1 to 11
// (strings plain, as integers or LZF-compressed; lists plain, as ziplists
// or quicklists of ziplists or listpacks; sets plain, as intsets or
// listpacks; sorted sets plain, as ziplists or listpacks; hashes plain, as
// zipmaps, ziplists or listpacks; streams of listpack nodes with their
// groups), expirations in seconds or milliseconds and the checksum.
// Module values and functions are refused by name.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/crc64.h"
#include "pkg/servers/redisserver/lzf.h"
#include "pkg/servers/redisserver/rdb.h"
#include "pkg/servers/redisserver/script_lua.h"
#include "pkg/servers/redisserver/server.h"
#include "pkg/servers/redisserver/set.h"
#include "pkg/servers/redisserver/zset.h"

namespace vorn::redisserver {

// Turns the bytes of an RDB file, or of one serialized value, into keyspace entries. A
// bounds-checked cursor reads the primitives, the blob decoders unpack compact encodings into
// plain strings, and a value reader picks between them by type byte to fill an RdbValue. LoadRdb
// walks the opcodes and hands keys, libraries and hints to callbacks, and LoadRdbInto supplies
// callbacks that build entries under a lock on all databases and insert them once reading ends.
// Errors stick in the cursor, so most steps read on with zeros and the caller checks for failure
// afterwards.
int64_t WallMillis();                        // t_string.cpp
int64_t MonotonicAtWallMillis(int64_t wall_ms);  // t_string.cpp

namespace {
// The cores this process may run on.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the cores this process is allowed to use, which may be fewer
  // than the machine has. The max guards the thread count against zero, and in the fallback below
  // too, as hardware_concurrency may return 0 when it cannot tell.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

namespace {

constexpr int kMaxVersion = 11;

// Builds the number byte by byte, so neither alignment nor the host's byte order matters: 2c 01
// gives 0x2c + (0x01 << 8) = 300. The caller must have checked that the bytes are there, and bytes
// may be at most 8.
uint64_t GetLe(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// Flips the sign bit and subtracts it again: for 0xff in 8 bits, m is 0x80 and 0x7f - 0x80 gives
// -1, while 0x05 gives 0x85 - 0x80 = 5. The mask treats 64 bits apart because shifting a 64-bit
// value by 64 is undefined.
int64_t SignExtend(uint64_t v, int bits) {
  uint64_t m = uint64_t{1} << (bits - 1);
  v &= (bits == 64) ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
  return static_cast<int64_t>((v ^ m) - m);
}

// A score as redis-server prints one: the shortest text that reads back to
// the same double ("%.17g" tried shorter first).
double ParseScore(std::string_view s, bool* ok) {
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string t(s);
  char* end = nullptr;
  // The whole text must be consumed, so an empty string, trailing characters or an embedded NUL
  // clear *ok. Infinities pass, NaN does not.
  double d = std::strtod(t.c_str(), &end);
  *ok = end == t.c_str() + t.size() && !t.empty() && !std::isnan(d);
  return d;
}

// A forward cursor over the data with a sticky error: after the first failure take() returns null
// and the numeric reads return 0. Counts read after a failure are therefore 0 and loops over them
// do not run. It holds only a view, so the data must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}

  size_t pos() const { return pos_; }
  bool failed() const { return !err_.empty(); }
  const std::string& error() const { return err_; }
  std::string_view data() const { return d_; }

  // Only the first failure is kept, since later ones are usually its consequences.
  void fail(std::string why) {
    if (err_.empty()) err_ = fmt::format("{} at offset {}", why, fail_at_ ? fail_at_ : pos_);
  }
  // For damage noticed after the cursor has moved on: the caller passes the offset it saved before
  // reading the item.
  void failAt(size_t at, std::string why) {
    fail_at_ = at;
    fail(std::move(why));
  }

  bool need(size_t n) {
    if (failed()) return false;
    // Written as a subtraction because n may come straight from the file and pos_ + n could wrap
    // around. The subtraction cannot underflow, as pos_ advances only in take(), after this check.
    if (d_.size() - pos_ < n) {
      fail("unexpected end of file");
      return false;
    }
    return true;
  }
  // The pointer refers into the data itself, not to a copy, and is null on failure; callers must
  // test it or failed() before reading through it.
  const unsigned char* take(size_t n) {
    if (!need(n)) return nullptr;
    auto* p = reinterpret_cast<const unsigned char*>(d_.data() + pos_);
    pos_ += n;
    return p;
  }
  uint8_t byte() {
    auto* p = take(1);
    return p ? *p : 0;
  }
  uint64_t le(int bytes) {
    auto* p = take(static_cast<size_t>(bytes));
    return p ? GetLe(p, bytes) : 0;
  }

  // A length, or with *encoded set the special-encoding number of a string.
  uint64_t length(bool* encoded = nullptr) {
    if (encoded) *encoded = false;
    uint8_t b = byte();
    // The top two bits choose the form: a 6-bit value in the byte itself, a 14-bit value with the
    // next byte, a longer big-endian number, or a special string encoding. For example 0x41 0x2c
    // is (1 << 8) | 0x2c = 300.
    switch (b >> 6) {
      case 0: return b & 0x3f;
      case 1: return (uint64_t{b & 0x3fu} << 8) | byte();
      case 2: {
        // 0x80 is followed by 32 bits and 0x81 by 64, both most significant byte first, unlike the
        // little-endian numbers le() reads.
        if (b == 0x80) {
          auto* p = take(4);
          if (!p) return 0;
          return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
        }
        if (b == 0x81) {
          auto* p = take(8);
          if (!p) return 0;
          uint64_t v = 0;
          for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
          return v;
        }
        fail(fmt::format("unknown length encoding 0x{:02x}", b));
        return 0;
      }
      default:
        // A caller that passed no flag expects a plain count, so an encoded string here means the
        // data is out of step.
        if (!encoded) {
          fail(fmt::format("a string encoding 0x{:02x} where a length belongs", b));
          return 0;
        }
        *encoded = true;
        return b & 0x3f;
    }
  }

  std::string string() {
    std::string out;
    bool enc;
    // Kept so that a bad encoding is reported where the string starts rather than after its
    // header.
    size_t at = pos_;
    uint64_t n = length(&enc);
    if (failed()) return out;
    if (enc) {
      switch (n) {
        // Integers are stored in 1, 2 or 4 little-endian bytes and come back as decimal text:
        // encoding 0 with the byte 0xff yields "-1". On a short read the text is "0" and the error
        // is set, so callers must look at failed() before using it.
        case 0: return std::to_string(SignExtend(le(1), 8));
        case 1: return std::to_string(SignExtend(le(2), 16));
        case 2: return std::to_string(SignExtend(le(4), 32));
        case 3: {
          // The compressed size comes first, then the size after decompression; the order of these
          // two reads matters.
          uint64_t clen = length();
          uint64_t len = length();
          auto* p = take(clen);
          if (!p) return out;
          // The expanded size is only a claim of the file, so it is capped at 4 GiB before resize
          // allocates that much.
          if (len > (uint64_t{1} << 32)) {
            failAt(at, "compressed string too long");
            return out;
          }
          out.resize(len);
          if (!LzfDecompress(p, clen, out.data(), len)) failAt(at, "damaged compressed string");
          return out;
        }
        default:
          failAt(at, fmt::format("unknown string encoding {}", n));
          return out;
      }
    }
    auto* p = take(n);
    if (p) out.assign(reinterpret_cast<const char*>(p), n);
    return out;
  }

  double binaryDouble() {
    uint64_t bits = le(8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }

  // The text form of the first sorted sets: a length byte (253 NaN, 254
  // +inf, 255 -inf) and that many characters.
  double textDouble() {
    uint8_t n = byte();
    // NaN is let through here and refused later, when EntryFromRdbValue builds the sorted set.
    if (n == 253) return std::nan("");
    if (n == 254) return INFINITY;
    if (n == 255) return -INFINITY;
    auto* p = take(n);
    if (!p) return 0;
    bool ok;
    double d = ParseScore(std::string_view(reinterpret_cast<const char*>(p), n), &ok);
    if (!ok) fail("a score that is not a number");
    return d;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
  // While this is zero, fail() reports pos_ instead.
  size_t fail_at_ = 0;
  std::string err_;
};

// The compact encodings, each a blob inside a string. They report damage
// through the outer reader, at the blob's offset.
bool DecodeListpack(std::string_view blob, std::vector<std::string>* out) {
  auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  size_t n = blob.size();
  // Four bytes of total size, two of element count and the 0xff end byte make 7 the smallest
  // listpack. The stored size must equal the blob's; the count is not consulted, since the walk
  // finds the end itself.
  if (n < 7 || GetLe(p, 4) != n || p[n - 1] != 0xff) return false;
  size_t i = 6;
  while (i < n) {
    unsigned b = p[i];
    // The end mark counts only in the last byte; one met earlier means the blob is damaged.
    if (b == 0xff) return i == n - 1;
    size_t entry;
    std::string v;
    // str and num check the bounds, fill v and set entry to the size of header plus payload. They
    // leave i alone, because the trailing back-length still has to be skipped.
    auto str = [&](size_t hdr, size_t len) {
      if (i + hdr + len > n) return false;
      v.assign(reinterpret_cast<const char*>(p + i + hdr), len);
      entry = hdr + len;
      return true;
    };
    auto num = [&](size_t hdr, int bytes) {
      if (i + hdr + static_cast<size_t>(bytes) > n) return false;
      v = std::to_string(SignExtend(GetLe(p + i + hdr, bytes), 8 * bytes));
      entry = hdr + static_cast<size_t>(bytes);
      return true;
    };
    bool ok;
    // The prefix bits are tested from shortest to longest, so each branch may rely on the earlier
    // ones having failed. Here the byte itself is the number, 0 to 127.
    if ((b & 0x80) == 0) {
      v = std::to_string(b);
      entry = 1;
      ok = true;
    } else if ((b & 0xc0) == 0x80) {
      ok = str(1, b & 0x3f);
    } else if ((b & 0xe0) == 0xc0) {
      ok = i + 2 <= n;
      if (ok) {
        // A 13-bit signed integer, five bits here and eight in the next byte: 0xdf 0xff gives
        // 0x1fff, which sign-extends to -1.
        v = std::to_string(SignExtend((uint64_t{b & 0x1fu} << 8) | p[i + 1], 13));
        entry = 2;
      }
    } else if ((b & 0xf0) == 0xe0) {
      // The next byte must be checked before it is read for the 12-bit length; str then checks the
      // payload.
      ok = i + 2 <= n && str(2, (size_t{b & 0x0fu} << 8) | p[i + 1]);
    } else if (b == 0xf0) {
      ok = i + 5 <= n && str(5, GetLe(p + i + 1, 4));
    } else if (b == 0xf1) {
      ok = num(1, 2);
    } else if (b == 0xf2) {
      ok = num(1, 3);
    } else if (b == 0xf3) {
      ok = num(1, 4);
    } else if (b == 0xf4) {
      ok = num(1, 8);
    } else {
      return false;
    }
    if (!ok) return false;
    // Each entry is followed by its own length in 7-bit groups, there for walking backwards. Only
    // the width of that field is needed to step over it: an entry of 200 bytes has a 2-byte
    // back-length, so i moves by 202. The field's value is not compared.
    size_t back = entry <= 127 ? 1 : entry < 16383 ? 2 : entry < 2097151 ? 3 : entry < 268435455 ? 4 : 5;
    i += entry + back;
    if (i > n) return false;
    out->push_back(std::move(v));
  }
  // Reached when the entries used up the blob without landing on the end mark.
  return false;
}

bool DecodeZiplist(std::string_view blob, std::vector<std::string>* out) {
  auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  size_t n = blob.size();
  // The header is 10 bytes: total size, offset of the last entry and element count, of which only
  // the size is checked. With the end byte that makes 11 at least.
  if (n < 11 || GetLe(p, 4) != n || p[n - 1] != 0xff) return false;
  size_t i = 10;
  while (i < n) {
    if (p[i] == 0xff) return i == n - 1;
    // One byte holds a length below 254; the value 254 announces four more bytes. The length
    // itself is not needed going forwards.
    i += p[i] < 254 ? 1 : 5;  // the previous entry's length
    if (i >= n) return false;
    unsigned b = p[i];
    std::string v;
    // Unlike in the listpack decoder, these helpers advance i themselves, as nothing follows the
    // payload of a ziplist entry.
    auto str = [&](size_t hdr, size_t len) {
      if (i + hdr + len > n) return false;
      v.assign(reinterpret_cast<const char*>(p + i + hdr), len);
      i += hdr + len;
      return true;
    };
    auto num = [&](int bytes) {
      if (i + 1 + static_cast<size_t>(bytes) > n) return false;
      v = std::to_string(SignExtend(GetLe(p + i + 1, bytes), 8 * bytes));
      i += 1 + static_cast<size_t>(bytes);
      return true;
    };
    bool ok;
    switch (b >> 6) {
      case 0: ok = str(1, b & 0x3f); break;
      case 1: ok = i + 2 <= n && str(2, (size_t{b & 0x3fu} << 8) | p[i + 1]); break;
      case 2:
        // String lengths are big-endian here, although the integers that num reads are
        // little-endian.
        ok = i + 5 <= n &&
             str(5, (size_t{p[i + 1]} << 24) | (size_t{p[i + 2]} << 16) | (size_t{p[i + 3]} << 8) | p[i + 4]);
        break;
      default:
        if (b == 0xc0) ok = num(2);
        else if (b == 0xd0) ok = num(4);
        else if (b == 0xe0) ok = num(8);
        else if (b == 0xf0) ok = num(3);
        else if (b == 0xfe) ok = num(1);
        else if (b >= 0xf1 && b <= 0xfd) {
          // The value sits in the low four bits plus one: 0xf1 is 0 and 0xfd is 12.
          v = std::to_string(static_cast<int>(b & 0x0f) - 1);
          i += 1;
          ok = true;
        } else {
          ok = false;
        }
    }
    if (!ok) return false;
    out->push_back(std::move(v));
  }
  return false;
}

bool DecodeIntset(std::string_view blob, std::vector<std::string>* out) {
  auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  if (blob.size() < 8) return false;
  uint64_t width = GetLe(p, 4), count = GetLe(p + 4, 4);
  // The size must match exactly, so the loop needs no bounds checks: width 2 and count 3 require 8
  // + 6 = 14 bytes. Both factors come from 32-bit fields, so the 64-bit product cannot overflow.
  if ((width != 2 && width != 4 && width != 8) || blob.size() != 8 + width * count) return false;
  for (uint64_t k = 0; k < count; k++)
    out->push_back(std::to_string(SignExtend(GetLe(p + 8 + k * width, static_cast<int>(width)),
                                             static_cast<int>(8 * width))));
  return true;
}

bool DecodeZipmap(std::string_view blob, std::vector<std::pair<std::string, std::string>>* out) {
  auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  // Starts at 1 to skip the leading count byte, which is not used; the walk ends at the 255 mark
  // instead.
  size_t n = blob.size(), i = 1;
  // Reads a length and moves past it: one byte below 254, or 254 followed by four little-endian
  // bytes. 255 is the end mark, so it is refused where a length is due.
  auto len = [&](size_t* l) {
    if (i >= n || p[i] == 255) return false;
    if (p[i] < 254) {
      *l = p[i++];
      return true;
    }
    if (i + 5 > n) return false;
    *l = GetLe(p + i + 1, 4);
    i += 5;
    return true;
  };
  while (i < n) {
    if (p[i] == 255) return i == n - 1;
    size_t kl, vl;
    if (!len(&kl) || i + kl > n) return false;
    std::string k(reinterpret_cast<const char*>(p + i), kl);
    i += kl;
    // The extra 1 is the byte between the value's length and its text, which tells how many unused
    // bytes follow the value.
    if (!len(&vl) || i + 1 + vl > n) return false;
    size_t free = p[i++];
    std::string v(reinterpret_cast<const char*>(p + i), vl);
    // The unused bytes may carry i past the end; the loop then stops and the map is refused.
    i += vl + free;
    out->emplace_back(std::move(k), std::move(v));
  }
  return false;
}

// ------------------------------------------------------------ streams ---

// A stream id from the sixteen big-endian bytes of a node key or a
// pending entry.
StreamID IdFromKey(const unsigned char* p) {
  StreamID id;
  // Eight rounds shift in eight bytes each for ms and seq, most significant first.
  for (int i = 0; i < 8; i++) {
    id.ms = (id.ms << 8) | p[i];
    id.seq = (id.seq << 8) | p[8 + i];
  }
  return id;
}

// Marks an entry that was deleted but still occupies its place in the node.
constexpr int64_t kStreamItemDeleted = 1;
// Marks an entry that stores only values and takes its field names from the master entry.
constexpr int64_t kStreamItemSameFields = 2;

// The entries of one listpack node whose first (master) id is master:
// its master entry (valid count, deleted count, field names, 0), then the
// entries, deleted ones skipped. False when the node is not one.
bool DecodeStreamNode(const StreamID& master, std::string_view blob, Stream* s) {
  std::vector<std::string> el;
  if (!DecodeListpack(blob, &el)) return false;
  size_t i = 0;
  // Listpack elements arrive as text, so numbers are parsed back here. It fails at the end of the
  // list, which lets the callers go without bounds checks of their own.
  auto num = [&](int64_t* v) { return i < el.size() && ParseRedisInt(el[i++], v); };
  auto left = [&]() { return static_cast<uint64_t>(el.size() - i); };
  int64_t count, deleted, nfields, zero;
  // The extra element required is the 0 that closes the master entry.
  if (!num(&count) || !num(&deleted) || !num(&nfields) || nfields < 0 ||
      left() < static_cast<uint64_t>(nfields) + 1)
    return false;
  std::vector<std::string> master_fields(el.begin() + static_cast<long>(i),
                                         el.begin() + static_cast<long>(i + static_cast<size_t>(nfields)));
  i += static_cast<size_t>(nfields);
  if (!num(&zero) || zero != 0) return false;
  int64_t valid = 0;
  while (i < el.size()) {
    int64_t flags, ms_diff, seq_diff, lp_count;
    if (!num(&flags) || !num(&ms_diff) || !num(&seq_diff)) return false;
    // The differences may be negative, and unsigned wraparound gives the right sum: with master
    // 5-10, an entry 6-0 is stored as 1 and -10, and 10 + (2^64 - 10) wraps to 0.
    StreamID id{master.ms + static_cast<uint64_t>(ms_diff), master.seq + static_cast<uint64_t>(seq_diff)};
    std::vector<std::string> fields;
    if (flags & kStreamItemSameFields) {
      if (left() < static_cast<uint64_t>(nfields)) return false;
      for (int64_t k = 0; k < nfields; k++) {
        // The name is copied because later entries may need it again, while the value is moved out
        // of the list.
        fields.push_back(master_fields[static_cast<size_t>(k)]);
        fields.push_back(std::move(el[i++]));
      }
    } else {
      int64_t n;
      // Dividing what is left, rather than doubling n, keeps a huge n from overflowing; after this
      // check 2 * n is within the list.
      if (!num(&n) || n < 0 || left() / 2 < static_cast<uint64_t>(n)) return false;
      for (int64_t k = 0; k < 2 * n; k++) fields.push_back(std::move(el[i++]));
    }
    // The entry's trailing element count has to be consumed, or the next entry would start one
    // element off; its value is not compared.
    if (!num(&lp_count)) return false;
    // Skipped only now, after all its elements were read, so that i stands at the next entry.
    if (flags & kStreamItemDeleted) continue;
    // No entry may precede its node's master id, and since s gathers the entries of all nodes, an
    // id repeated in another node is caught as well.
    if (id < master || !s->entries.emplace(id, std::move(fields)).second) return false;
    valid++;
  }
  // Only entries that were kept count, so this holds the node to its own figure of valid entries.
  return valid == count;
}

// Types 15 (redis-server 5 and 6), 19 (7.0: first and largest deleted
// ids, entries added, each group's entries read) and 21 (7.2: each
// consumer's last active time too).
bool ReadStreamValue(Reader& r, uint8_t type, Stream* s) {
  size_t at = r.pos();
  auto damaged = [&](std::string_view what) {
    r.failAt(at, fmt::format("damaged stream: {}", what));
    return false;
  };
  uint64_t nodes = r.length();
  for (uint64_t n = 0; n < nodes && !r.failed(); n++) {
    std::string key = r.string();
    // Taken between the key and the listpack, so that a damaged blob is reported at its own
    // offset.
    size_t lp_at = r.pos();
    std::string lp = r.string();
    if (r.failed()) return false;
    if (key.size() != 16) return damaged("a node key that is not an id");
    if (!DecodeStreamNode(IdFromKey(reinterpret_cast<const unsigned char*>(key.data())), lp, s)) {
      r.failAt(lp_at, "damaged stream listpack");
      return false;
    }
  }
  uint64_t length = r.length();
  s->last_id.ms = r.length();
  s->last_id.seq = r.length();
  if (type != rdb::kTypeStreamListpacks) {
    r.length();  // the first id: the first entry's, or 0-0
    r.length();
    s->max_deleted.ms = r.length();
    s->max_deleted.seq = r.length();
    s->entries_added = r.length();
  } else {
    // The oldest type does not record how many entries were ever added, so the present length
    // stands in.
    s->entries_added = length;
  }
  if (r.failed()) return false;
  if (length != s->entries.size()) return damaged("its length is not its number of entries");
  // The last id may lie beyond the last entry, as when the newest ones were deleted, but never
  // before it.
  if (!s->entries.empty() && s->last_id < s->entries.rbegin()->first)
    return damaged("an entry after the last id");
  uint64_t groups = r.length();
  for (uint64_t gi = 0; gi < groups && !r.failed(); gi++) {
    std::string name = r.string();
    StreamGroup g;
    g.last_delivered.ms = r.length();
    g.last_delivered.seq = r.length();
    if (type != rdb::kTypeStreamListpacks) {
      // The cast keeps the bit pattern, so a stored 2^64 - 1 becomes -1.
      g.entries_read = static_cast<int64_t>(r.length());
    } else {
      // Not recorded: known only where the stream's figures give it.
      g.entries_read = s->entriesAddedUpTo(g.last_delivered);
    }
    uint64_t pending = r.length();
    for (uint64_t k = 0; k < pending && !r.failed(); k++) {
      // p is null after a short read; the failed() check below must stay ahead of IdFromKey.
      auto* p = r.take(16);
      int64_t delivered = static_cast<int64_t>(r.le(8));
      uint64_t deliveries = r.length();
      if (r.failed()) return false;
      // The owner is left empty at first. The consumers that follow list only ids, and each claims
      // its entries by filling in the name.
      if (!g.pel.emplace(IdFromKey(p), StreamPending{"", delivered, deliveries}).second)
        return damaged("a pending entry twice");
    }
    uint64_t consumers = r.length();
    for (uint64_t k = 0; k < consumers && !r.failed(); k++) {
      std::string cname = r.string();
      int64_t seen = static_cast<int64_t>(r.le(8));
      if (type == rdb::kTypeStreamListpacks3) r.le(8);  // last active: not kept
      uint64_t held = r.length();
      if (r.failed()) return false;
      StreamConsumer& c = g.consumers[cname];
      c.seen_ms = seen;
      for (uint64_t h = 0; h < held && !r.failed(); h++) {
        auto* p = r.take(16);
        if (!p) return false;
        StreamID id = IdFromKey(p);
        // The id must be known to the group and still unclaimed, so no pending entry ends up with
        // two consumers.
        auto pe = g.pel.find(id);
        if (pe == g.pel.end() || !pe->second.consumer.empty())
          return damaged("a consumer's pending entry not in its group's");
        pe->second.consumer = cname;
        c.pending.insert(id);
      }
    }
    if (r.failed()) return false;
    // By now each pending entry must have been claimed; one with an empty name was listed by the
    // group but by no consumer.
    for (const auto& [id, p] : g.pel)
      if (p.consumer.empty()) return damaged("a pending entry of no consumer");
    if (!s->groups.emplace(std::move(name), std::move(g)).second) return damaged("a group twice");
  }
  return !r.failed();
}

std::string TypeName(uint8_t t) {
  switch (t) {
    case rdb::kTypeModule:
    case rdb::kTypeModule2: return "module";
    default: return fmt::format("type {}", t);
  }
}

// One value of the given type.
bool ReadValue(Reader& r, uint8_t type, RdbValue* v) {
  using T = RdbValue::Type;
  size_t at = r.pos();
  // Reads one string and unpacks it with the given decoder, appending to items, so several
  // quicklist nodes can fill one list. False means the error is already recorded in the reader.
  auto blob_items = [&](bool (*decode)(std::string_view, std::vector<std::string>*), const char* what,
                        std::vector<std::string>* items) {
    size_t blob_at = r.pos();
    std::string blob = r.string();
    if (r.failed()) return false;
    if (!decode(blob, items)) {
      r.failAt(blob_at, fmt::format("damaged {}", what));
      return false;
    }
    return true;
  };
  // Compact hashes alternate field and value in one flat list, so an odd count means damage.
  // Errors go to the reader, and the return at the end of ReadValue picks them up.
  auto to_pairs = [&](std::vector<std::string>& flat) {
    if (flat.size() % 2 != 0) {
      r.failAt(at, "an odd number of hash elements");
      return;
    }
    for (size_t i = 0; i < flat.size(); i += 2) v->pairs.emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
  };
  auto to_scored = [&](std::vector<std::string>& flat) {
    if (flat.size() % 2 != 0) {
      r.failAt(at, "an odd number of sorted set elements");
      return;
    }
    for (size_t i = 0; i < flat.size(); i += 2) {
      bool ok;
      double d = ParseScore(flat[i + 1], &ok);
      // A bad score ends the conversion with part of the pairs already added; the caller sees the
      // failure and drops the value.
      if (!ok) return r.failAt(at, "a score that is not a number");
      v->scored.emplace_back(std::move(flat[i]), d);
    }
  };
  switch (type) {
    case rdb::kTypeString:
      v->type = T::kString;
      v->str = r.string();
      break;
    case rdb::kTypeList:
    case rdb::kTypeSet: {
      v->type = type == rdb::kTypeList ? T::kList : T::kSet;
      uint64_t n = r.length();
      // Nothing is reserved from n, which is unchecked, and the loop ends at the first failed
      // read, so a false count costs no more than the data present.
      for (uint64_t i = 0; i < n && !r.failed(); i++) v->items.push_back(r.string());
      break;
    }
    case rdb::kTypeZset:
    case rdb::kTypeZset2: {
      v->type = T::kZset;
      uint64_t n = r.length();
      for (uint64_t i = 0; i < n && !r.failed(); i++) {
        std::string m = r.string();
        double d = type == rdb::kTypeZset ? r.textDouble() : r.binaryDouble();
        v->scored.emplace_back(std::move(m), d);
      }
      break;
    }
    case rdb::kTypeHash: {
      v->type = T::kHash;
      uint64_t n = r.length();
      for (uint64_t i = 0; i < n && !r.failed(); i++) {
        // The field is read in its own statement because the order in which call arguments are
        // evaluated is not fixed, and it must come before the value.
        std::string f = r.string();
        v->pairs.emplace_back(std::move(f), r.string());
      }
      break;
    }
    case rdb::kTypeHashZipmap: {
      v->type = T::kHash;
      size_t blob_at = r.pos();
      std::string blob = r.string();
      if (!r.failed() && !DecodeZipmap(blob, &v->pairs)) r.failAt(blob_at, "damaged zipmap");
      break;
    }
    case rdb::kTypeListZiplist:
      v->type = T::kList;
      blob_items(DecodeZiplist, "ziplist", &v->items);
      break;
    case rdb::kTypeSetIntset:
      v->type = T::kSet;
      blob_items(DecodeIntset, "intset", &v->items);
      break;
    case rdb::kTypeSetListpack:
      v->type = T::kSet;
      blob_items(DecodeListpack, "listpack", &v->items);
      break;
    case rdb::kTypeZsetZiplist:
    case rdb::kTypeZsetListpack: {
      v->type = T::kZset;
      std::vector<std::string> flat;
      if (type == rdb::kTypeZsetZiplist ? blob_items(DecodeZiplist, "ziplist", &flat)
                                        : blob_items(DecodeListpack, "listpack", &flat))
        to_scored(flat);
      break;
    }
    case rdb::kTypeHashZiplist:
    case rdb::kTypeHashListpack: {
      v->type = T::kHash;
      std::vector<std::string> flat;
      if (type == rdb::kTypeHashZiplist ? blob_items(DecodeZiplist, "ziplist", &flat)
                                        : blob_items(DecodeListpack, "listpack", &flat))
        to_pairs(flat);
      break;
    }
    case rdb::kTypeListQuicklist:
    case rdb::kTypeListQuicklist2: {
      v->type = T::kList;
      uint64_t nodes = r.length();
      for (uint64_t i = 0; i < nodes && !r.failed(); i++) {
        // The older quicklist stores no container number, and its nodes are all packed, which is
        // what 2 stands for.
        uint64_t container = 2;
        if (type == rdb::kTypeListQuicklist2) container = r.length();
        if (container == 1) {  // a plain node: one element
          v->items.push_back(r.string());
        } else if (container == 2) {
          if (type == rdb::kTypeListQuicklist) blob_items(DecodeZiplist, "ziplist", &v->items);
          else blob_items(DecodeListpack, "listpack", &v->items);
        } else {
          r.fail(fmt::format("unknown quicklist container {}", container));
        }
      }
      break;
    }
    case rdb::kTypeStreamListpacks:
    case rdb::kTypeStreamListpacks2:
    case rdb::kTypeStreamListpacks3:
      v->type = T::kStream;
      ReadStreamValue(r, type, &v->stream);
      break;
    // LoadRdb passes on any byte it does not know as an opcode, so unknown opcodes end up here
    // too.
    default:
      r.failAt(at, fmt::format("{} values are not supported", TypeName(type)));
      return false;
  }
  return !r.failed();
}

}  // namespace

// Returns the number of bytes consumed, through the checksum where there is one. Callbacks run
// while reading, so those made before a failure have already taken effect when the error is
// returned.
Result<size_t> LoadRdb(std::string_view data, const RdbCallbacks& cb) {
  Reader r(data);
  auto bad = [&]() { return std::unexpected(Error(ErrorKind::InvalidArgument, "bad RDB file: " + r.error())); };
  auto* magic = r.take(9);
  if (!magic || std::memcmp(magic, "REDIS", 5) != 0) {
    r.failAt(0, "no RDB signature");
    return bad();
  }
  int version = 0;
  for (int i = 5; i < 9; i++) {
    if (magic[i] < '0' || magic[i] > '9') {
      r.failAt(0, "no RDB signature");
      return bad();
    }
    // The version is four ASCII digits: "0011" becomes 11.
    version = version * 10 + (magic[i] - '0');
  }
  if (version < 1 || version > kMaxVersion) {
    r.failAt(5, fmt::format("RDB version {} is not supported", version));
    return bad();
  }
  uint64_t db = 0;
  int64_t expire_ms = 0;
  while (!r.failed()) {
    size_t at = r.pos();
    uint8_t op = r.byte();
    if (r.failed()) break;
    // Opcodes and value types share this byte. Cases that continue are records of their own, while
    // the default falls out of the switch to read a key and its value.
    switch (op) {
      case rdb::kOpEof: {
        if (version >= 5) {
          size_t sum_at = r.pos();
          uint64_t want = r.le(8);
          if (r.failed()) return bad();
          // A stored checksum of zero means none was computed, so the comparison is skipped.
          if (want != 0) {
            // The sum covers the data from the signature through the end opcode, which is why
            // sum_at is taken before the checksum itself is read.
            uint64_t got = Crc64(0, data.data(), sum_at);
            if (got != want) {
              r.failAt(sum_at, "checksum mismatch");
              return bad();
            }
          }
        }
        return r.pos();
      }
      case rdb::kOpSelectDb: db = r.length(); continue;
      case rdb::kOpResizeDb: {
        uint64_t keys = r.length();
        // The second figure, the number of keys with an expiry, is consumed but not used.
        r.length();
        if (!r.failed() && cb.resize) cb.resize(db, keys);
        continue;
      }
      // An expiry precedes the key it belongs to, so it is held here until that key has been
      // delivered.
      case rdb::kOpExpireMs: expire_ms = static_cast<int64_t>(r.le(8)); continue;
      case rdb::kOpExpireSec: expire_ms = static_cast<int64_t>(r.le(4)) * 1000; continue;
      // Idle time and access frequency are not kept, but their bytes must be consumed to stay in
      // step.
      case rdb::kOpIdle: r.length(); continue;
      case rdb::kOpFreq: r.byte(); continue;
      case rdb::kOpAux: {
        std::string k = r.string();
        std::string v = r.string();
        if (!r.failed() && cb.aux) cb.aux(k, v);
        continue;
      }
      case rdb::kOpModuleAux:
        r.failAt(at, "module data is not supported");
        return bad();
      case rdb::kOpFunction2: {
        std::string code = r.string();
        if (r.failed()) return bad();
        if (cb.library) {
          auto st = cb.library(std::move(code));
          if (!st) return std::unexpected(Error::Wrap(fmt::format("bad RDB file at offset {}", at), st.error()));
        }
        continue;
      }
      case rdb::kOpFunction:
        r.failAt(at, "functions of this older format are not supported");
        return bad();
      default: break;
    }
    std::string key = r.string();
    RdbValue v;
    if (!ReadValue(r, op, &v)) break;
    if (cb.key) {
      auto st = cb.key(db, std::move(key), std::move(v), expire_ms);
      if (!st) return std::unexpected(Error::Wrap(fmt::format("bad RDB file at offset {}", at), st.error()));
    }
    // Cleared after each key, or the next one without an expiry would inherit this one.
    expire_ms = 0;
  }
  // Reached only after a failed read, since a complete file returns from the end opcode.
  return bad();
}

// Moves the value's contents into a new entry and returns a raw pointer, which the caller must
// place. expire_at is on the server's monotonic clock, with 0 for no expiry.
Result<Entry*> EntryFromRdbValue(std::string_view key, RdbValue&& v, int64_t expire_at) {
  Entry* e = nullptr;
  switch (v.type) {
    case RdbValue::Type::kString: e = Entry::NewString(key, v.str, expire_at); break;
    case RdbValue::Type::kList: {
      e = Entry::NewList(key, expire_at);
      List& list = e->list();
      for (auto& item : v.items) list.push_back(std::move(item));
      break;
    }
    case RdbValue::Type::kHash: {
      e = Entry::NewHash(key, expire_at);
      Hash& h = e->hash();
      h.reserve(v.pairs.size());
      // A field that occurs twice keeps its last value.
      for (auto& [f, val] : v.pairs) h.insert_or_assign(std::move(f), std::move(val));
      break;
    }
    case RdbValue::Type::kSet: {
      e = Entry::NewSet(key, expire_at);
      Set& s = e->set();
      for (auto& m : v.items) s.add(m);
      break;
    }
    case RdbValue::Type::kZset: {
      // All scores are checked before the entry is allocated, so returning an error here leaves
      // nothing to free.
      for (auto& [m, score] : v.scored)
        if (std::isnan(score))
          return std::unexpected(Error(ErrorKind::InvalidArgument,
                                       fmt::format("key '{}': a score that is not a number", key)));
      e = Entry::NewZSet(key, expire_at);
      ZSet& z = e->zset();
      for (auto& [m, score] : v.scored) {
        // A member that occurs twice is updated rather than inserted again, so its last score
        // counts.
        if (z.find(m)) z.update(m, score);
        else z.insert(m, score);
      }
      break;
    }
    case RdbValue::Type::kStream:
      e = Entry::NewOf(Kind::kStream, key, expire_at);
      e->stream() = std::move(v.stream);
      break;
  }
  return e;
}

// Expects nothing but function records, one after another, with no signature or checksum. Empty
// data gives an empty list, not an error.
Result<std::vector<std::string>> LoadRdbFunctions(std::string_view data) {
  Reader r(data);
  std::vector<std::string> codes;
  while (!r.failed() && r.pos() < data.size()) {
    if (r.byte() != rdb::kOpFunction2)
      return std::unexpected(Error(ErrorKind::InvalidArgument, "given type is not a function"));
    // If this read fails, the loop ends and the check below discards the list together with the
    // incomplete item.
    codes.push_back(r.string());
  }
  if (r.failed()) return std::unexpected(Error(ErrorKind::InvalidArgument, "bad functions: " + r.error()));
  return codes;
}

// Reads a bare type byte and value, without key or expiry.
Result<RdbValue> LoadRdbObject(std::string_view data) {
  Reader r(data);
  uint8_t type = r.byte();
  RdbValue v;
  if (r.failed() || !ReadValue(r, type, &v))
    return std::unexpected(Error(ErrorKind::InvalidArgument, "bad value: " + r.error()));
  // Collections without elements are refused, while an empty string or stream passes.
  bool empty = false;
  switch (v.type) {
    case RdbValue::Type::kList:
    case RdbValue::Type::kSet: empty = v.items.empty(); break;
    case RdbValue::Type::kHash: empty = v.pairs.empty(); break;
    case RdbValue::Type::kZset: empty = v.scored.empty(); break;
    default: break;
  }
  if (empty) return std::unexpected(Error(ErrorKind::InvalidArgument, "bad value: an empty collection"));
  return v;
}

Result<size_t> LoadRdbInto(Server& server, std::string_view data, size_t* keys_loaded) {
  // Held for writing from before the first byte is read until the entries are in place, so other
  // clients do not see a half-loaded state.
  auto l = server.lockDatabases(Access::kWrite, Server::kAllDatabases);
  // Read once, so that all keys are measured against the same moment however long the load takes.
  int64_t now_ms = WallMillis();
  size_t n = 0;
  // The entries are made as the file is read and put in place afterwards,
  // shard by shard on every core the process may use.
  std::vector<std::vector<Entry*>> by_shard(Server::kTotalShards);
  RdbCallbacks cb;
  cb.resize = [&](uint64_t db, uint64_t keys) {
    // The figures are only a hint, so a database out of range is ignored here; a key in it is what
    // causes an error.
    if (db >= static_cast<uint64_t>(Server::kDatabases)) return;
    // Keys do not spread evenly, so each shard gets its share plus an eighth plus 4: an average of
    // 100 reserves 100 + 12 + 4 = 116.
    size_t per_shard = keys / Server::kShardCount + keys / Server::kShardCount / 8 + 4;
    for (size_t i = 0; i < Server::kShardCount; i++) by_shard[db * Server::kShardCount + i].reserve(per_shard);
  };
  cb.key = [&](uint64_t db, std::string&& key, RdbValue&& v, int64_t expire_ms) -> Status {
    if (db >= static_cast<uint64_t>(Server::kDatabases))
      return std::unexpected(Error(ErrorKind::InvalidArgument,
                                   fmt::format("key in database {}: databases 0 to {} are served", db,
                                               Server::kDatabases - 1)));
    l.selectDb(static_cast<int>(db));
    // A key that has already expired is dropped without an error and is not counted.
    if (expire_ms != 0 && expire_ms <= now_ms) return {};
    // The file holds wall-clock times while entries use the monotonic clock. Zero must stay zero,
    // as it means no expiry.
    int64_t expire_at = expire_ms ? MonotonicAtWallMillis(expire_ms) : 0;
    auto e = EntryFromRdbValue(key, std::move(v), expire_at);
    if (!e) return std::unexpected(e.error());
    by_shard[Server::globalShard(static_cast<int>(db), (*e)->key())].push_back(*e);
    n++;
    return {};
  };
  // Libraries are loaded at once, as they are read, whereas entries wait until the end.
  cb.library = [&](std::string&& code) -> Status {
    std::string name, error;
    if (!server.scripts().LoadLibrary(code, true, &name, &error))
      return std::unexpected(Error(ErrorKind::InvalidArgument, "function library: " + error));
    return {};
  };
  auto r = LoadRdb(data, cb);
  // What was read before a failure is in place, as when it was read.
  l.insertLoaded(by_shard, UsableCores());
  // Set on failure too, to the number of entries built before it.
  if (keys_loaded) *keys_loaded = n;
  return r;
}

}  // namespace vorn::redisserver
