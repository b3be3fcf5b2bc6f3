// Bitmap commands on string values: SETBIT GETBIT BITCOUNT BITPOS BITOP,
// BITFIELD and BITFIELD_RO.
// Bit 0 is the most significant bit of the first byte, as in
// redis-server; a key of another kind is WRONGTYPE.
#include <algorithm>

#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/value_access.h"

namespace vorn::redisserver {

namespace {

// Implements the bit-level commands on string keys, from argument parsing to reply. Each handler
// checks its arguments, looks the key up in the locked keyspace and answers a key of another kind
// with an error. Readers work on a view of the stored bytes, and bits past the end read as 0.
// SETBIT and BITFIELD edit a private copy and store it only if something changed, in place when
// the entry allows it and otherwise as a new entry with the same expiration. BITFIELD parses all
// its operations first, then runs them in order on one copy.
constexpr std::string_view kBadOffset = "ERR bit offset is not an integer or out of range";

// Accepts 0 to 2^32 - 1, the bits of a 512 MB string. The range is checked while the number is
// still signed, so a negative offset is refused and cannot turn into a huge unsigned one. On
// failure *out is left alone.
bool ParseBitOffset(std::string_view s, uint64_t* out) {
  int64_t v;
  if (!ParseRedisInt(s, &v) || v < 0 || v >= (int64_t{1} << 32)) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

// The string of key for a reader ("" when missing); false with WRONGTYPE
// replied.
bool ReadBits(Call& c, std::string_view key, std::string_view* s) {
  bool wrong;
  // A missing key gives a null entry with wrong unset, which is why the two outcomes are tested
  // separately. The view handed back borrows the entry's bytes, so a caller must finish with it
  // before replacing or removing that entry.
  Entry* e = LiveOf(c.l(), key, Kind::kString, &wrong);
  if (wrong) {
    AppendError(c.out, kWrongType);
    return false;
  }
  *s = e ? e->str() : std::string_view();
  return true;
}

// SETBIT key offset 0|1: the bit's old value; the string grows with zero
// bytes as needed.
void SetbitCommand(Call& c) {
  uint64_t offset;
  if (!ParseBitOffset(c.args[2], &offset)) return AppendError(c.out, kBadOffset);
  if (c.args[3] != "0" && c.args[3] != "1")
    return AppendError(c.out, "ERR bit is not an integer or out of range");
  bool on = c.args[3] == "1";
  bool wrong;
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kString, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  std::string s(e ? e->str() : std::string_view());
  // The upper bits of the offset pick the byte and the low three the bit within it: offset 10 is
  // byte 1, mask 0x80 >> 2 = 0x20.
  size_t byte = static_cast<size_t>(offset >> 3);
  if (s.size() <= byte) s.resize(byte + 1, '\0');
  unsigned char mask = static_cast<unsigned char>(0x80 >> (offset & 7));
  bool old = (static_cast<unsigned char>(s[byte]) & mask) != 0;
  if (on) s[byte] = static_cast<char>(static_cast<unsigned char>(s[byte]) | mask);
  else s[byte] = static_cast<char>(static_cast<unsigned char>(s[byte]) & ~mask);
  // An unchanged bit is no change of the key for WATCH.
  bool changed = !e || old != on || s.size() != e->str().size();
  // Writing a 0 to a missing key or past the end does not stop here: the key is created or the
  // string grows, and that counts as a change although the old bit was 0 too.
  if (!changed) return AppendInteger(c.out, old ? 1 : 0);
  // When the bytes cannot be assigned in place, a new entry takes over. It is given the old
  // expiration, because otherwise setting a bit would make an expiring key permanent; 0 stands for
  // no expiration.
  if (e && e->AssignInPlace(s)) c.l().touched(c.args[1]);
  else c.l().replace(Entry::NewString(c.args[1], s, e ? e->expire_at() : 0));
  AppendInteger(c.out, old ? 1 : 0);
}

void GetbitCommand(Call& c) {
  uint64_t offset;
  if (!ParseBitOffset(c.args[2], &offset)) return AppendError(c.out, kBadOffset);
  std::string_view s;
  if (!ReadBits(c, c.args[1], &s)) return;
  size_t byte = static_cast<size_t>(offset >> 3);
  // The length test must come first: an offset past the end, or a missing key with its empty view,
  // answers 0 without indexing the string.
  bool bit = byte < s.size() &&
             (static_cast<unsigned char>(s[byte]) & (0x80 >> (offset & 7))) != 0;
  AppendInteger(c.out, bit ? 1 : 0);
}

// A start..end range (negative from the end) in bytes or bits, clamped to
// a string of len bytes; false when it holds nothing.
bool ClampRange(int64_t start, int64_t end, bool bits, size_t len, int64_t* lo, int64_t* hi) {
  // The range is counted in the caller's unit, so a 3-byte string has positions 0..2 in bytes and
  // 0..23 in bits. With bytes, -2..-1 becomes 1..2.
  int64_t total = static_cast<int64_t>(len) * (bits ? 8 : 1);
  if (start < 0) start += total;
  if (end < 0) end += total;
  if (start < 0) start = 0;
  if (end < 0) end = 0;
  // An end beyond the string is cut to its last position. For an empty string this gives -1, so
  // the range is empty and callers never index into it.
  if (end >= total) end = total - 1;
  if (start > end || total == 0) return false;
  *lo = start;
  *hi = end;
  return true;
}

// Does no bounds check: i must lie within the string, which callers get from ClampRange.
bool BitAt(std::string_view s, int64_t i) {
  return (static_cast<unsigned char>(s[static_cast<size_t>(i >> 3)]) & (0x80 >> (i & 7))) != 0;
}

// Reads [start end [BYTE|BIT]] from args[at]; false with the error replied.
bool ParseRangeArgs(Call& c, size_t at, bool need_end, bool* have, int64_t* start, int64_t* end,
                    bool* bits) {
  const Args& a = c.args;
  *have = false;
  *bits = false;
  if (a.size() <= at) return true;
  // BITCOUNT sets need_end, so a start without an end is a syntax error there, while BITPOS
  // accepts it. Values not given keep the defaults the caller put in *start and *end.
  if (need_end && a.size() == at + 1) {
    AppendError(c.out, kSyntaxError);
    return false;
  }
  if (!ParseRedisInt(a[at], start)) {
    AppendError(c.out, kNotInteger);
    return false;
  }
  *have = true;
  if (a.size() > at + 1 && !ParseRedisInt(a[at + 1], end)) {
    AppendError(c.out, kNotInteger);
    return false;
  }
  if (a.size() > at + 2) {
    if (a.size() > at + 3 || (!Is(a[at + 2], "byte") && !Is(a[at + 2], "bit"))) {
      AppendError(c.out, kSyntaxError);
      return false;
    }
    *bits = Is(a[at + 2], "bit");
  }
  return true;
}

// BITCOUNT key [start end [BYTE|BIT]].
void BitcountCommand(Call& c) {
  bool have, bits;
  int64_t start = 0, end = -1;
  if (!ParseRangeArgs(c, 2, true, &have, &start, &end, &bits)) return;
  std::string_view s;
  if (!ReadBits(c, c.args[1], &s)) return;
  int64_t lo, hi;
  if (!have) {
    start = 0;
    end = -1;
  }
  if (!ClampRange(start, end, bits, s.size(), &lo, &hi)) return AppendInteger(c.out, 0);
  int64_t n = 0;
  if (bits) {
    // A bit range may begin and end in the middle of a byte, so it is counted bit by bit; a byte
    // range can use a popcount for each whole byte.
    for (int64_t i = lo; i <= hi; i++) n += BitAt(s, i) ? 1 : 0;
  } else {
    for (int64_t i = lo; i <= hi; i++)
      n += __builtin_popcount(static_cast<unsigned char>(s[static_cast<size_t>(i)]));
  }
  AppendInteger(c.out, n);
}

// BITPOS key 0|1 [start [end [BYTE|BIT]]]: the first bit of that value, or
// -1; looking for 0 without an end, the bit after the string counts.
void BitposCommand(Call& c) {
  const Args& a = c.args;
  // An integer other than 0 and 1 gets a different error from text that is no integer at all.
  if (a[2] != "0" && a[2] != "1") {
    int64_t v;
    if (!ParseRedisInt(a[2], &v)) return AppendError(c.out, kNotInteger);
    return AppendError(c.out, "ERR The bit argument must be 1 or 0.");
  }
  bool want = a[2] == "1";
  bool have, bits;
  int64_t start = 0, end = -1;
  if (!ParseRangeArgs(c, 3, false, &have, &start, &end, &bits)) return;
  bool end_given = a.size() > 4;
  std::string_view s;
  if (!ReadBits(c, a[1], &s)) return;
  // A missing or empty string counts as endless zeros: the first 0 is at position 0 and a 1 is
  // never found.
  if (s.empty()) return AppendInteger(c.out, want ? -1 : 0);
  int64_t lo, hi;
  if (!ClampRange(start, end_given ? end : -1, bits, s.size(), &lo, &hi))
    return AppendInteger(c.out, -1);
  // Brings both units to bit positions, with the last byte included whole: bytes 1..2 become bits
  // 8..23. The reply is therefore a bit position from the start of the string even for a byte
  // range.
  int64_t from = bits ? lo : lo * 8, to = bits ? hi : hi * 8 + 7;
  for (int64_t i = from; i <= to; i++)
    if (BitAt(s, i) == want) return AppendInteger(c.out, i);
  // Without an end the search ran to the last bit of the string, so to + 1 is the first bit after
  // it: two 0xff bytes give 16. With an explicit end the caller limited the search, and the answer
  // is -1.
  if (!want && !end_given) return AppendInteger(c.out, to + 1);
  AppendInteger(c.out, -1);
}

// BITOP AND|OR|XOR|NOT destkey key [key ...]: the result's length; an
// empty result removes destkey.
void BitopCommand(Call& c) {
  const Args& a = c.args;
  enum { kAnd, kOr, kXor, kNot } op;
  if (Is(a[1], "and")) op = kAnd;
  else if (Is(a[1], "or")) op = kOr;
  else if (Is(a[1], "xor")) op = kXor;
  else if (Is(a[1], "not")) op = kNot;
  else return AppendError(c.out, kSyntaxError);
  if (op == kNot && a.size() != 4)
    return AppendError(c.out, "ERR BITOP NOT must be called with a single source key.");
  // The views point into the stored entries, and destkey may itself be a source. The result is
  // therefore built completely in out before destkey is replaced or removed.
  std::vector<std::string_view> src;
  size_t len = 0;
  for (size_t i = 3; i < a.size(); i++) {
    std::string_view s;
    // A source of the wrong kind ends the command here, with destkey still untouched.
    if (!ReadBits(c, a[i], &s)) return;
    src.push_back(s);
    len = std::max(len, s.size());
  }
  std::string out(len, '\0');
  for (size_t j = 0; j < len; j++) {
    // Shorter sources are padded with zero bytes to the longest one, so AND of ff ff with ff gives
    // ff 00.
    auto byte = [&](size_t k) {
      return j < src[k].size() ? static_cast<unsigned char>(src[k][j]) : 0u;
    };
    unsigned v = byte(0);
    for (size_t k = 1; k < src.size(); k++) {
      if (op == kAnd) v &= byte(k);
      else if (op == kOr) v |= byte(k);
      else v ^= byte(k);
    }
    if (op == kNot) v = ~v;
    out[j] = static_cast<char>(v & 0xff);
  }
  // The result is empty only when every source is missing or empty. A stored result gets no
  // expiration, whatever destkey had before.
  if (out.empty()) c.l().remove(a[2]);
  else c.l().replace(Entry::NewString(a[2], out, 0));
  AppendInteger(c.out, static_cast<int64_t>(len));
}


// ------------------------------------------------------------ BITFIELD ---

enum class Overflow { kWrap, kSat, kFail };

// One parsed operation. It carries the overflow mode in force when it was parsed, so an OVERFLOW
// argument affects only the operations after it.
struct FieldOp {
  enum { kGet, kSet, kIncrby } op;
  bool sign;
  int bits;
  uint64_t offset;
  int64_t value;
  Overflow overflow;
};

// "i1".."i64" or "u1".."u63".
bool ParseFieldType(std::string_view s, bool* sign, int* bits) {
  if (s.size() < 2 || (s[0] != 'i' && s[0] != 'u')) return false;
  *sign = s[0] == 'i';
  int64_t n;
  if (!ParseRedisInt(s.substr(1), &n)) return false;
  // Unsigned fields stop at 63 bits, so each value fits the signed 64-bit integer used for
  // replies.
  if (n < 1 || (*sign && n > 64) || (!*sign && n > 63)) return false;
  *bits = static_cast<int>(n);
  return true;
}

// A field offset in bits, or "#n" for n fields of bits each; it must
// start within a 512 MB string.
bool ParseFieldOffset(std::string_view s, int bits, uint64_t* out) {
  bool hash = !s.empty() && s[0] == '#';
  int64_t v;
  if (!ParseRedisInt(hash ? s.substr(1) : s, &v) || v < 0) return false;
  constexpr int64_t kMaxBits = int64_t{1} << 32;
  if (hash) {
    // Tested before multiplying so that the product cannot overflow. For u8, "#3" becomes bit
    // offset 24.
    if (v > kMaxBits / bits) return false;
    v *= bits;
  }
  if (v >= kMaxBits) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

// Gathers the field most significant bit first, across byte borders if needed: 8 bits at offset 4
// of the bytes 12 34 (hex) give 0x23. Bits past the end read as 0, so GET needs no growth.
uint64_t ReadField(std::string_view s, uint64_t offset, int bits) {
  uint64_t v = 0;
  for (int i = 0; i < bits; i++) {
    uint64_t at = offset + static_cast<uint64_t>(i);
    size_t byte = static_cast<size_t>(at >> 3);
    bool bit = byte < s.size() && (static_cast<unsigned char>(s[byte]) & (0x80 >> (at & 7))) != 0;
    v = (v << 1) | (bit ? 1 : 0);
  }
  return v;
}

// The reverse of ReadField, taking the low bits of v. It does not check the length: s must already
// reach the field's last byte, which BitfieldOps ensures with grow_to.
void WriteField(std::string& s, uint64_t offset, int bits, uint64_t v) {
  for (int i = 0; i < bits; i++) {
    uint64_t at = offset + static_cast<uint64_t>(i);
    size_t byte = static_cast<size_t>(at >> 3);
    unsigned char mask = static_cast<unsigned char>(0x80 >> (at & 7));
    bool bit = (v >> (bits - 1 - i)) & 1;
    auto& b = reinterpret_cast<unsigned char&>(s[byte]);
    b = static_cast<unsigned char>(bit ? (b | mask) : (b & ~mask));
  }
}

// Copies the field's top bit into all higher bits: the 4-bit value 1101 becomes -3. The full width
// returns early because shifting by 64 is undefined.
int64_t SignExtend(uint64_t v, int bits) {
  if (bits == 64) return static_cast<int64_t>(v);
  uint64_t msb = uint64_t{1} << (bits - 1);
  if (v & msb) v |= ~uint64_t{0} << bits;
  return static_cast<int64_t>(v);
}

// value + incr for an unsigned field of bits: 0 when it fits, else +1 or
// -1 with *limit the wrapped or saturated result.
int UnsignedOverflow(uint64_t value, int64_t incr, int bits, Overflow ow, uint64_t* limit) {
  // For u8, 250 + 10 exceeds maxincr = 5 and gives 4 wrapped or 255 saturated; 5 - 10 falls below
  // minincr = -5 and gives 251 or 0.
  uint64_t max = (uint64_t{1} << bits) - 1;
  int64_t maxincr = static_cast<int64_t>(max - value);
  int64_t minincr = -static_cast<int64_t>(value);
  auto wrap = [&] { *limit = (value + static_cast<uint64_t>(incr)) & max; };
  if (value > max || (incr > 0 && incr > maxincr)) {
    if (ow == Overflow::kWrap) wrap();
    else *limit = max;
    return 1;
  }
  if (incr < 0 && incr < minincr) {
    if (ow == Overflow::kWrap) wrap();
    else *limit = 0;
    return -1;
  }
  return 0;
}

// The same for a signed field.
int SignedOverflow(int64_t value, int64_t incr, int bits, Overflow ow, int64_t* limit) {
  // For i8, 100 + 100 exceeds maxincr = 27 and gives -56 wrapped or 127 saturated. The 64-bit
  // maximum is set apart because the shift formula does not work at that width.
  int64_t max = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
  int64_t min = -max - 1;
  auto wrap = [&] {
    uint64_t sum = static_cast<uint64_t>(value) + static_cast<uint64_t>(incr);
    *limit = SignExtend(bits == 64 ? sum : sum & ((uint64_t{1} << bits) - 1), bits);
  };
  // The limits on incr wrap around for a value far outside the field, as
  // redis-server's do: SET i8 of INT64_MIN saturates to the maximum.
  auto wrapped = [](int64_t x, int64_t y) {
    return static_cast<int64_t>(static_cast<uint64_t>(x) - static_cast<uint64_t>(y));
  };
  int64_t maxincr = wrapped(max, value), minincr = wrapped(min, value);
  // At 64 bits max - value itself wraps when value is negative, so there maxincr is consulted only
  // for a value of at least 0 and a positive increment, the one case that can go over the top.
  bool up = value > max || (bits != 64 && incr > maxincr) ||
            (value >= 0 && incr > 0 && incr > maxincr);
  bool down = !up && (value < min || (bits != 64 && incr < minincr) ||
                      (value < 0 && incr < 0 && incr < minincr));
  if (up || down) {
    if (ow == Overflow::kWrap) wrap();
    else *limit = up ? max : min;
    return up ? 1 : -1;
  }
  return 0;
}

// BITFIELD key [GET type offset] [SET type offset value]
// [INCRBY type offset increment] [OVERFLOW WRAP|SAT|FAIL] ...: one reply
// per GET, SET and INCRBY; every argument is checked before any runs.
void BitfieldOps(Call& c, bool readonly) {
  const Args& a = c.args;
  std::vector<FieldOp> ops;
  Overflow ow = Overflow::kWrap;
  bool writes = false;
  uint64_t grow_to = 0;  // bytes the writes need
  for (size_t i = 2; i < a.size(); i++) {
    // Counts the arguments after the subcommand. One with too few falls through to the syntax
    // error, so the a[i + 1] to a[i + 3] reads below stay in range.
    size_t left = a.size() - i - 1;
    FieldOp op{};
    if (Is(a[i], "get") && left >= 2) {
      op.op = FieldOp::kGet;
    } else if (Is(a[i], "set") && left >= 3) {
      op.op = FieldOp::kSet;
    } else if (Is(a[i], "incrby") && left >= 3) {
      op.op = FieldOp::kIncrby;
    } else if (Is(a[i], "overflow") && left >= 1) {
      i++;
      if (Is(a[i], "wrap")) ow = Overflow::kWrap;
      else if (Is(a[i], "sat")) ow = Overflow::kSat;
      else if (Is(a[i], "fail")) ow = Overflow::kFail;
      else return AppendError(c.out, "ERR Invalid OVERFLOW type specified");
      continue;
    } else {
      return AppendError(c.out, kSyntaxError);
    }
    if (!ParseFieldType(a[i + 1], &op.sign, &op.bits))
      return AppendError(c.out,
                         "ERR Invalid bitfield type. Use something like i16 u8. Note that u64 is "
                         "not supported but i64 is.");
    if (!ParseFieldOffset(a[i + 2], op.bits, &op.offset)) return AppendError(c.out, kBadOffset);
    if (op.op != FieldOp::kGet) {
      if (!ParseRedisInt(a[i + 3], &op.value)) return AppendError(c.out, kNotInteger);
      writes = true;
      // Rounds up to whole bytes: a u8 at offset 4 ends at bit 12 and needs (4 + 8 + 7) / 8 = 2
      // bytes. GET does not count towards it.
      grow_to = std::max(grow_to, (op.offset + static_cast<uint64_t>(op.bits) + 7) / 8);
    }
    op.overflow = ow;
    ops.push_back(op);
    i += op.op == FieldOp::kGet ? 2 : 3;
  }
  if (readonly && writes)
    return AppendError(c.out, "ERR BITFIELD_RO only supports the GET subcommand");
  bool wrong;
  Entry* e = LiveOf(c.l(), a[1], Kind::kString, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  std::string s(e ? e->str() : std::string_view());
  size_t before = s.size();
  // Writes make the key and grow the string to their furthest field, even
  // when each of them fails on overflow.
  if (writes && s.size() < grow_to) s.resize(static_cast<size_t>(grow_to), '\0');
  bool changed = writes && (!e || s.size() != before);
  AppendArrayHeader(c.out, ops.size());
  // The operations share the working copy, so a later one sees what earlier ones wrote.
  for (const FieldOp& op : ops) {
    uint64_t raw = ReadField(s, op.offset, op.bits);
    if (op.op == FieldOp::kGet) {
      AppendInteger(c.out, op.sign ? SignExtend(raw, op.bits) : static_cast<int64_t>(raw));
      continue;
    }
    uint64_t next;
    int over;
    if (op.sign) {
      int64_t old = SignExtend(raw, op.bits), limit = 0;
      // SET is handled as an increment of 0 on the new value, so the same overflow check decides
      // whether that value fits the field.
      int64_t base = op.op == FieldOp::kSet ? op.value : old;
      int64_t incr = op.op == FieldOp::kSet ? 0 : op.value;
      over = SignedOverflow(base, incr, op.bits, op.overflow, &limit);
      int64_t v = over ? limit : static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(incr));
      next = static_cast<uint64_t>(v);
      // Under FAIL the reply is a null and the field keeps its bits, but the remaining operations
      // still run.
      if (over && op.overflow == Overflow::kFail) {
        AppendNull(c.out);
        continue;
      }
      // SET answers the field's previous value, INCRBY the new one after any wrapping or
      // saturation.
      AppendInteger(c.out, op.op == FieldOp::kSet ? old : v);
    } else {
      uint64_t limit = 0;
      uint64_t base = op.op == FieldOp::kSet ? static_cast<uint64_t>(op.value) : raw;
      int64_t incr = op.op == FieldOp::kSet ? 0 : op.value;
      over = UnsignedOverflow(base, incr, op.bits, op.overflow, &limit);
      next = over ? limit : base + static_cast<uint64_t>(incr);
      if (over && op.overflow == Overflow::kFail) {
        AppendNull(c.out);
        continue;
      }
      AppendInteger(c.out, static_cast<int64_t>(op.op == FieldOp::kSet ? raw : next));
    }
    // A negative result has sign bits above the field, which the mask drops. Width 64 is separate
    // because a shift by 64 is undefined.
    uint64_t mask = op.bits == 64 ? ~uint64_t{0} : (uint64_t{1} << op.bits) - 1;
    WriteField(s, op.offset, op.bits, next & mask);
    changed = true;
  }
  // Nothing is stored after GETs alone, or when every write failed and the string did not have to
  // grow.
  if (!changed) return;
  if (e && e->AssignInPlace(s)) c.l().touched(a[1]);
  else c.l().replace(Entry::NewString(a[1], s, e ? e->expire_at() : 0));
}

void BitfieldCommand(Call& c) { BitfieldOps(c, false); }
void BitfieldRoCommand(Call& c) { BitfieldOps(c, true); }

// The handlers index their fixed arguments without checking the count, relying on arity, which
// includes the command name and is a minimum when negative. BITOP's keys start at 2, after the
// operation name, and run to the last argument.
const Command kRows[] = {
    {.name = "setbit", .arity = 4, .handler = SetbitCommand, .flags = kWrite | kDenyOom,
     .acl = kAclBitmap, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "getbit", .arity = 3, .handler = GetbitCommand, .flags = kReadonly | kFast,
     .acl = kAclBitmap, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "bitcount", .arity = -2, .handler = BitcountCommand, .flags = kReadonly,
     .acl = kAclBitmap, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "bitpos", .arity = -3, .handler = BitposCommand, .flags = kReadonly,
     .acl = kAclBitmap, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "bitop", .arity = -4, .handler = BitopCommand, .flags = kWrite | kDenyOom,
     .acl = kAclBitmap, .first_key = 2, .last_key = -1, .key_step = 1},
    {.name = "bitfield", .arity = -2, .handler = BitfieldCommand, .flags = kWrite | kDenyOom,
     .acl = kAclBitmap, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "bitfield_ro", .arity = -2, .handler = BitfieldRoCommand,
     .flags = kReadonly | kFast, .acl = kAclBitmap, .first_key = 1, .last_key = 1, .key_step = 1},
};

}  // namespace

// The length is computed from the array, so a new row needs no count changed here.
const CommandFamily kBitmapCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
