// The `cmsgpack` library: MessagePack for scripts.
//
//   cmsgpack.pack(v1, v2, ...)          the values' encodings, one after another
//   cmsgpack.unpack(s)                  every value in s
//   cmsgpack.unpack_one(s [, offset])   next offset (-1 at the end), one value
//   cmsgpack.unpack_limit(s, n [, offset])  next offset, up to n values
//
// Encoding takes the smallest form: integers (integral numbers within 64
// bits) as fixints or the narrowest int/uint, other numbers as float 32
// when that is exact, else float 64; strings as fixstr/str8/16/32; a table
// whose keys are exactly 1..n is an array (an empty table too), any other
// a map in traversal order; tables nested deeper than 16 levels, and values
// with no MessagePack form (functions, userdata), are nil.
//
// Decoding raises Lua errors, which long-jump: the decoding functions hold
// no C++ object with a destructor.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "pkg/servers/redisserver/lua_libs.h"

namespace vorn::redisserver {

namespace {

constexpr int kMaxNesting = 16;

// Most significant byte first, as MessagePack stores numbers: v = 0x0102 with bytes = 2 appends 01
// then 02. Bits of v above the requested width are dropped, which EncodeInteger relies on for
// negative numbers.
void PutBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutHeader(std::string& out, uint8_t op, uint64_t v, int bytes) {
  out.push_back(static_cast<char>(op));
  PutBigEndian(out, v, bytes);
}

// Negative numbers go through their two's complement bits, cut to the chosen width: -200 fails the
// -128 test, passes the -32768 one and is written as d1 ff 38. The tests must run from narrow to
// wide, since the first that passes decides the form.
void EncodeInteger(std::string& out, int64_t n) {
  auto u = static_cast<uint64_t>(n);
  if (n >= 0) {
    if (n < 128) out.push_back(static_cast<char>(n));
    else if (n < 256) PutHeader(out, 0xcc, u, 1);
    else if (n < 65536) PutHeader(out, 0xcd, u, 2);
    else if (n < 4294967296LL) PutHeader(out, 0xce, u, 4);
    else PutHeader(out, 0xcf, u, 8);
  } else {
    // The low byte of -32..-1 is 0xe0..0xff, which is already the negative fixint opcode.
    if (n >= -32) out.push_back(static_cast<char>(n));
    else if (n >= -128) PutHeader(out, 0xd0, u, 1);
    else if (n >= -32768) PutHeader(out, 0xd1, u, 2);
    else if (n >= -2147483648LL) PutHeader(out, 0xd2, u, 4);
    else PutHeader(out, 0xd3, u, 8);
  }
}

void EncodeNumber(std::string& out, double n) {
  // The range is tested before the cast because converting an out-of-range double to int64_t is
  // undefined. The upper bound is exclusive: 2^63 is a double but not an int64_t, so it goes on to
  // the float forms.
  if (std::isfinite(n) && n >= -9223372036854775808.0 && n < 9223372036854775808.0 &&
      std::trunc(n) == n) {
    EncodeInteger(out, static_cast<int64_t>(n));
    return;
  }
  // The FLT_MAX test keeps the narrowing cast in range. 0.5 survives the round trip and takes
  // float 32; 0.1 does not and takes float 64. Infinities are float 32, while NaN fails both
  // halves and falls through to float 64.
  if (std::isinf(n) || (std::isfinite(n) && std::fabs(n) <= FLT_MAX &&
                        static_cast<double>(static_cast<float>(n)) == n)) {
    float f = static_cast<float>(n);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    PutHeader(out, 0xca, bits, 4);
    return;
  }
  uint64_t bits;
  std::memcpy(&bits, &n, sizeof bits);
  PutHeader(out, 0xcb, bits, 8);
}

void EncodeString(std::string& out, const char* s, size_t len) {
  // The length shares the opcode byte while it fits in five bits: a 3-byte string starts with
  // 0xa3, a 32-byte one with d9 20.
  if (len < 32) out.push_back(static_cast<char>(0xa0 | len));
  else if (len < 256) PutHeader(out, 0xd9, len, 1);
  else if (len < 65536) PutHeader(out, 0xda, len, 2);
  else PutHeader(out, 0xdb, len, 4);
  out.append(s, len);
}

// Writes only the header; the caller must follow it with exactly n elements, or n key and value
// pairs for a map. Three array elements give 0x93, two map pairs 0x82.
void EncodeCount(std::string& out, size_t n, bool map) {
  if (n < 16) out.push_back(static_cast<char>((map ? 0x80 : 0x90) | n));
  else if (n < 65536) PutHeader(out, map ? 0xde : 0xdc, n, 2);
  else PutHeader(out, map ? 0xdf : 0xdd, n, 4);
}

// The number of entries of the table at idx when its keys are exactly
// 1..n; -1 otherwise.
int64_t ArrayLength(lua_State* L, int idx) {
  int64_t count = 0;
  double max = 0;
  bool array = true;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    // Dropping the value leaves the key on top, where the checks below read it and the next
    // lua_next expects it.
    lua_pop(L, 1);
    count++;
    if (array) {
      // Tests the real type, so a string key such as "1" makes the table a map.
      if (lua_type(L, -1) != LUA_TNUMBER) {
        array = false;
      } else {
        double k = lua_tonumber(L, -1);
        if (!(k >= 1) || std::trunc(k) != k) array = false;
        else if (k > max) max = k;
      }
    }
  }
  // Keys are distinct, so count whole numbers of at least 1 whose largest is count must be exactly
  // 1..count. Keys 1, 2, 4 give count 3 and max 4, hence -1; an empty table gives 0 and 0, hence
  // an array of length 0.
  return array && static_cast<double>(count) == max ? count : -1;
}

void EncodeValue(lua_State* L, int idx, std::string& out, int depth);

// idx must be an absolute stack index, because the pushes made here would shift what a negative
// one refers to. EncodeValue passes its own idx through, so the same holds there.
void EncodeTable(lua_State* L, int idx, std::string& out, int depth) {
  // Pack starts at depth 0, so tables at depths 0 to 15 are written out and one at depth 16
  // becomes nil. A Lua stack that cannot grow ends the same way instead of raising an error.
  if (depth >= kMaxNesting || !lua_checkstack(L, 4)) {
    out.push_back(static_cast<char>(0xc0));
    return;
  }
  int64_t n = ArrayLength(L, idx);
  if (n >= 0) {
    EncodeCount(out, static_cast<size_t>(n), false);
    for (int64_t i = 1; i <= n; i++) {
      lua_rawgeti(L, idx, static_cast<int>(i));
      EncodeValue(L, lua_gettop(L), out, depth + 1);
      lua_pop(L, 1);
    }
    return;
  }
  // The header precedes the entries, so they are counted in a pass of their own; ArrayLength
  // reports only -1 for a map.
  size_t count = 0;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    lua_pop(L, 1);
    count++;
  }
  EncodeCount(out, count, true);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    int top = lua_gettop(L);
    // The key sits just below its value. Encoding leaves both in place, so popping the value alone
    // hands the key back to lua_next.
    EncodeValue(L, top - 1, out, depth + 1);
    EncodeValue(L, top, out, depth + 1);
    lua_pop(L, 1);
  }
}

void EncodeValue(lua_State* L, int idx, std::string& out, int depth) {
  switch (lua_type(L, idx)) {
    case LUA_TNUMBER: EncodeNumber(out, lua_tonumber(L, idx)); return;
    case LUA_TSTRING: {
      size_t len;
      // Reached only for real strings. lua_tolstring turns a number into a string in place, which
      // would confuse lua_next if it happened to a key during a map traversal.
      const char* s = lua_tolstring(L, idx, &len);
      EncodeString(out, s, len);
      return;
    }
    case LUA_TBOOLEAN: out.push_back(static_cast<char>(lua_toboolean(L, idx) ? 0xc3 : 0xc2)); return;
    case LUA_TTABLE: EncodeTable(L, idx, out, depth); return;
    default: out.push_back(static_cast<char>(0xc0)); return;
  }
}

int Pack(lua_State* L) {
  int argc = lua_gettop(L);
  if (argc == 0) return luaL_argerror(L, 0, "MessagePack pack needs input.");
  {
    // The string lives in an inner block, so its destructor has run before the function returns;
    // lua_pushlstring has made Lua's own copy by then.
    std::string out;
    for (int i = 1; i <= argc; i++) EncodeValue(L, i, out, 0);
    lua_pushlstring(L, out.data(), out.size());
  }
  return 1;
}

// ------------------------------------------------------------ decoding ---

struct Input {
  const unsigned char* p;
  size_t len;
  size_t pos;
};

const unsigned char* Take(lua_State* L, Input* in, size_t n) {
  // pos never exceeds len, so the subtraction cannot wrap, whereas pos + n could. luaL_error does
  // not return, so callers get a pointer to n readable bytes.
  if (n > in->len - in->pos) luaL_error(L, "Missing bytes in input.");
  const unsigned char* p = in->p + in->pos;
  in->pos += n;
  return p;
}

uint64_t TakeBigEndian(lua_State* L, Input* in, int bytes) {
  const unsigned char* p = Take(L, in, static_cast<size_t>(bytes));
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | p[i];
  return v;
}

void DecodeValue(lua_State* L, Input* in);

void DecodeString(lua_State* L, Input* in, size_t n) {
  const unsigned char* p = Take(L, in, n);
  lua_pushlstring(L, reinterpret_cast<const char*>(p), n);
}

void DecodeArray(lua_State* L, Input* in, uint64_t n) {
  uint64_t room = in->len - in->pos;
  // The declared count is unverified, and each element needs at least one byte, so the remaining
  // input bounds the preallocation. A header claiming 4294967295 elements with 10 bytes left
  // reserves 10 slots, then fails in Take when the bytes run out.
  lua_createtable(L, static_cast<int>(n < room ? n : room < 1024 ? room : 1024), 0);
  for (uint64_t i = 1; i <= n; i++) {
    DecodeValue(L, in);
    lua_rawseti(L, -2, static_cast<int>(i));
  }
}

void DecodeMap(lua_State* L, Input* in, uint64_t n) {
  lua_newtable(L);
  for (uint64_t i = 0; i < n; i++) {
    // The key is decoded first and the value second, the order in which lua_rawset expects them
    // below the top. A repeated key keeps its last value.
    DecodeValue(L, in);
    DecodeValue(L, in);
    lua_rawset(L, -3);
  }
}

void DecodeValue(lua_State* L, Input* in) {
  // Every enclosing array or map keeps its table on the Lua stack during the recursion, a map
  // possibly a key too, so room is requested at each value.
  luaL_checkstack(L, 3, "too many nested values");
  unsigned char op = *Take(L, in, 1);
  if (op <= 0x7f) return lua_pushnumber(L, op);
  // Negative fixint: 0xff reads as -1 and 0xe0 as -32.
  if (op >= 0xe0) return lua_pushnumber(L, static_cast<int8_t>(op));
  if ((op & 0xf0) == 0x80) return DecodeMap(L, in, op & 0x0f);
  if ((op & 0xf0) == 0x90) return DecodeArray(L, in, op & 0x0f);
  if ((op & 0xe0) == 0xa0) return DecodeString(L, in, op & 0x1f);
  switch (op) {
    case 0xc0: return lua_pushnil(L);
    case 0xc2: return lua_pushboolean(L, 0);
    case 0xc3: return lua_pushboolean(L, 1);
    case 0xca: {
      auto bits = static_cast<uint32_t>(TakeBigEndian(L, in, 4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return lua_pushnumber(L, f);
    }
    case 0xcb: {
      uint64_t bits = TakeBigEndian(L, in, 8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return lua_pushnumber(L, d);
    }
    case 0xcc: return lua_pushnumber(L, static_cast<lua_Number>(TakeBigEndian(L, in, 1)));
    case 0xcd: return lua_pushnumber(L, static_cast<lua_Number>(TakeBigEndian(L, in, 2)));
    case 0xce: return lua_pushnumber(L, static_cast<lua_Number>(TakeBigEndian(L, in, 4)));
    // uint 64 reads as a signed 64-bit integer, as scripts have always seen it.
    case 0xcf:
      return lua_pushnumber(L, static_cast<lua_Number>(static_cast<int64_t>(TakeBigEndian(L, in, 8))));
    // The cast to the exact width restores the sign: the bytes ff 00 after 0xd1 give 0xff00, which
    // as int16_t is -256.
    case 0xd0: return lua_pushnumber(L, static_cast<int8_t>(TakeBigEndian(L, in, 1)));
    case 0xd1: return lua_pushnumber(L, static_cast<int16_t>(TakeBigEndian(L, in, 2)));
    case 0xd2: return lua_pushnumber(L, static_cast<int32_t>(TakeBigEndian(L, in, 4)));
    case 0xd3:
      return lua_pushnumber(L, static_cast<lua_Number>(static_cast<int64_t>(TakeBigEndian(L, in, 8))));
    case 0xd9: return DecodeString(L, in, TakeBigEndian(L, in, 1));
    case 0xda: return DecodeString(L, in, TakeBigEndian(L, in, 2));
    case 0xdb: return DecodeString(L, in, TakeBigEndian(L, in, 4));
    case 0xdc: return DecodeArray(L, in, TakeBigEndian(L, in, 2));
    case 0xdd: return DecodeArray(L, in, TakeBigEndian(L, in, 4));
    case 0xde: return DecodeMap(L, in, TakeBigEndian(L, in, 2));
    case 0xdf: return DecodeMap(L, in, TakeBigEndian(L, in, 4));
    default: luaL_error(L, "Bad data format in input.");
  }
}

// Decodes from offset: every value when both limit and offset are 0;
// otherwise the next offset (-1 at the end) and then up to limit values.
int Unpack(lua_State* L, lua_Integer limit, lua_Integer offset) {
  size_t len;
  const char* s = luaL_checklstring(L, 1, &len);
  if (offset < 0 || limit < 0)
    return luaL_error(L, "Invalid request to unpack with offset of %d and limit of %d.",
                      static_cast<int>(offset), static_cast<int>(len));
  // An offset equal to the length is allowed: the loop then decodes nothing and the next offset is
  // -1.
  if (static_cast<size_t>(offset) > len)
    return luaL_error(L, "Start offset %d greater than input length %d.", static_cast<int>(offset),
                      static_cast<int>(len));
  Input in{reinterpret_cast<const unsigned char*>(s), len, static_cast<size_t>(offset)};
  // A limit of 0 with a nonzero offset is not this case: it decodes nothing and returns just the
  // offset.
  bool all = limit == 0 && offset == 0;
  int base = lua_gettop(L) + 1;
  if (!all) lua_pushnil(L);  // the next offset goes here
  int count = 0;
  while (in.pos < in.len && (all || count < limit)) {
    DecodeValue(L, &in);
    count++;
  }
  if (all) return count;
  // Known only after decoding, yet returned first, hence the slot reserved at base. For the bytes
  // 01 02, unpack_one returns 1, 1; called again with offset 1 it returns -1, 2.
  lua_pushinteger(L, in.pos == in.len ? -1 : static_cast<lua_Integer>(in.pos));
  lua_replace(L, base);
  return count + 1;
}

int UnpackAll(lua_State* L) { return Unpack(L, 0, 0); }
int UnpackOne(lua_State* L) { return Unpack(L, 1, luaL_optinteger(L, 2, 0)); }
int UnpackLimit(lua_State* L) {
  lua_Integer limit = luaL_checkinteger(L, 2);
  return Unpack(L, limit, luaL_optinteger(L, 3, 0));
}

}  // namespace

void OpenCmsgpackLibrary(lua_State* L) {
  const luaL_Reg funcs[] = {{"pack", Pack},
                            {"unpack", UnpackAll},
                            {"unpack_one", UnpackOne},
                            {"unpack_limit", UnpackLimit},
                            {nullptr, nullptr}};
  luaL_register(L, "cmsgpack", funcs);
  // luaL_register leaves the library table on the stack; popping it keeps the caller's stack
  // balanced.
  lua_pop(L, 1);
}

}  // namespace vorn::redisserver
