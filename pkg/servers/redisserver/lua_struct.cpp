// The `struct` library: struct.pack(fmt, v...), struct.unpack(fmt, s [, i])
// and struct.size(fmt), converting Lua values to and from C-struct layouts.
//
// Format letters: ">" big endian, "<" little endian (the default is the
// machine's), "![n]" maximum alignment n (a power of 2, default the
// machine's widest), " " ignored, "x" a zero byte, "b"/"B" char, "h"/"H"
// short, "l"/"L" long, "T" size_t, "i[n]"/"I[n]" an integer of n bytes
// (default 4, at most 32), "c[n]" n chars (packing c0: the whole string;
// unpacking c0: as many as the number unpacked just before), "s" a
// zero-terminated string, "f" float, "d" double. Lower case is signed.
//
// These functions raise Lua errors, which long-jump: they hold no C++
// object with a destructor.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "pkg/servers/redisserver/lua_libs.h"

namespace vorn::redisserver {

namespace {

constexpr size_t kMaxIntSize = 32;
// The alignment of a double in a struct, the widest the machine asks for.
constexpr size_t kMaxAlign = alignof(double) > sizeof(int) ? alignof(double) : sizeof(int);
constexpr bool kNativeLittle = std::endian::native == std::endian::little;

struct Layout {
  bool little = kNativeLittle;
  size_t align = 1;
};

bool IsPowerOf2(size_t x) { return x > 0 && (x & (x - 1)) == 0; }

size_t ReadNumber(const char** fmt, size_t dflt) {
  if (**fmt < '0' || **fmt > '9') return dflt;
  size_t n = 0;
  while (**fmt >= '0' && **fmt <= '9') {
    if (n < (size_t{1} << 40)) n = n * 10 + static_cast<size_t>(**fmt - '0');
    (*fmt)++;
  }
  return n;
}

// The byte size of option opt, reading its count from *fmt. An unknown
// letter or digit is an error when strict, else of size 0 (struct.size
// lets them pass).
size_t OptionSize(lua_State* L, char opt, const char** fmt, bool strict = true) {
  switch (opt) {
    case 'B':
    case 'b':
    case 'x': return 1;
    case 'H':
    case 'h': return sizeof(short);
    case 'L':
    case 'l': return sizeof(long);
    case 'T': return sizeof(size_t);
    case 'f': return sizeof(float);
    case 'd': return sizeof(double);
    case 'c': return ReadNumber(fmt, 1);
    case 's': return 0;
    case 'i':
    case 'I': {
      size_t n = ReadNumber(fmt, sizeof(int));
      if (n > kMaxIntSize)
        luaL_error(L, "integral size %d is larger than limit of %d", static_cast<int>(n),
                   static_cast<int>(kMaxIntSize));
      return n;
    }
    default:
      if (!strict && ((opt >= '0' && opt <= '9') || (opt >= 'a' && opt <= 'z') ||
                      (opt >= 'A' && opt <= 'Z')))
        return 0;
      luaL_argerror(L, 1, lua_pushfstring(L, "invalid format option '%c'", opt));
      return 0;
  }
}

// The padding before an option of the given size at offset pos.
size_t Padding(size_t pos, size_t size, char opt, const Layout& h) {
  if (size <= 1 || opt == 'c' || opt == 's') return 0;
  size_t align = size > h.align ? h.align : size;
  return (align - (pos & (align - 1))) & (align - 1);
}

// Applies a layout directive; false when opt is a conversion.
bool Directive(lua_State* L, char opt, const char** fmt, Layout* h) {
  switch (opt) {
    case ' ': return true;
    case '>': h->little = false; return true;
    case '<': h->little = true; return true;
    case '!': {
      size_t a = ReadNumber(fmt, kMaxAlign);
      if (!IsPowerOf2(a)) luaL_error(L, "alignment %d is not a power of 2", static_cast<int>(a));
      h->align = a;
      return true;
    }
    default: return false;
  }
}

// A double as the C conversions to long and unsigned long give it on this
// machine: out of range (and NaN) is the sign bit alone.
uint64_t ToSigned(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return uint64_t{1} << 63;
  return static_cast<uint64_t>(static_cast<int64_t>(d));
}

uint64_t ToUnsigned(double d) {
  if (!(d >= 9223372036854775808.0)) return ToSigned(d);
  return ToSigned(d - 9223372036854775808.0) ^ (uint64_t{1} << 63);
}

void PutInteger(luaL_Buffer* b, uint64_t v, size_t size, bool little) {
  char bytes[kMaxIntSize];
  for (size_t i = 0; i < size; i++) {
    char c = i < 8 ? static_cast<char>((v >> (8 * i)) & 0xff) : 0;
    bytes[little ? i : size - 1 - i] = c;
  }
  luaL_addlstring(b, bytes, size);
}

void PutFloating(luaL_Buffer* b, const void* p, size_t size, bool little) {
  char bytes[sizeof(double)];
  std::memcpy(bytes, p, size);
  if (little != kNativeLittle)
    for (size_t i = 0; i < size / 2; i++) std::swap(bytes[i], bytes[size - 1 - i]);
  luaL_addlstring(b, bytes, size);
}

// A missing value reads as nil in the error, as it does for a nil given.
lua_Number CheckNumber(lua_State* L, int arg) {
  if (lua_isnone(L, arg)) luaL_argerror(L, arg, "number expected, got nil");
  return luaL_checknumber(L, arg);
}

const char* CheckString(lua_State* L, int arg, size_t* len) {
  if (lua_isnone(L, arg)) luaL_argerror(L, arg, "string expected, got nil");
  return luaL_checklstring(L, arg, len);
}

int Pack(lua_State* L) {
  const char* fmt = luaL_checkstring(L, 1);
  Layout h;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int arg = 2;
  size_t total = 0;
  while (*fmt) {
    char opt = *fmt++;
    if (Directive(L, opt, &fmt, &h)) continue;
    size_t size = OptionSize(L, opt, &fmt);
    for (size_t pad = Padding(total, size, opt, h); pad > 0; pad--) {
      luaL_addchar(&b, '\0');
      total++;
    }
    switch (opt) {
      case 'x': luaL_addchar(&b, '\0'); break;
      case 'b':
      case 'h':
      case 'l':
      case 'i': PutInteger(&b, ToSigned(CheckNumber(L, arg++)), size, h.little); break;
      case 'B':
      case 'H':
      case 'L':
      case 'T':
      case 'I': PutInteger(&b, ToUnsigned(CheckNumber(L, arg++)), size, h.little); break;
      case 'f': {
        float f = static_cast<float>(CheckNumber(L, arg++));
        PutFloating(&b, &f, sizeof f, h.little);
        break;
      }
      case 'd': {
        double d = CheckNumber(L, arg++);
        PutFloating(&b, &d, sizeof d, h.little);
        break;
      }
      case 'c':
      case 's': {
        size_t len;
        const char* s = CheckString(L, arg, &len);
        if (opt == 's') {
          luaL_addlstring(&b, s, len);
          luaL_addchar(&b, '\0');
          size = len + 1;
        } else {
          if (size == 0) size = len;
          luaL_argcheck(L, len >= size, arg + 1, "string too short");
          luaL_addlstring(&b, s, size);
        }
        arg++;
        break;
      }
    }
    total += size;
  }
  luaL_pushresult(&b);
  return 1;
}

uint64_t GetInteger(const char* p, size_t size, bool little, bool is_signed) {
  uint64_t v = 0;
  for (size_t i = 0; i < size && i < 8; i++) {
    auto c = static_cast<unsigned char>(p[little ? i : size - 1 - i]);
    v |= static_cast<uint64_t>(c) << (8 * i);
  }
  if (is_signed && size > 0 && size < 8) {
    uint64_t sign = uint64_t{1} << (size * 8 - 1);
    if (v & sign) v |= ~((sign << 1) - 1);
  }
  return v;
}

void GetFloating(const char* p, void* out, size_t size, bool little) {
  char bytes[sizeof(double)];
  std::memcpy(bytes, p, size);
  if (little != kNativeLittle)
    for (size_t i = 0; i < size / 2; i++) std::swap(bytes[i], bytes[size - 1 - i]);
  std::memcpy(out, bytes, size);
}

bool Fits(size_t pos, size_t size, size_t len) { return pos <= len && size <= len - pos; }

int Unpack(lua_State* L) {
  const char* fmt = luaL_checkstring(L, 1);
  size_t len;
  const char* data = luaL_checklstring(L, 2, &len);
  lua_Integer first = luaL_optinteger(L, 3, 1);
  luaL_argcheck(L, first != 0, 3, "offset must be 1 or greater");
  // A negative offset counts as one past any string.
  size_t pos = first < 0 ? static_cast<size_t>(-1) - 1 : static_cast<size_t>(first) - 1;
  Layout h;
  int pushed = 0;
  while (*fmt) {
    char opt = *fmt++;
    if (Directive(L, opt, &fmt, &h)) continue;
    size_t size = OptionSize(L, opt, &fmt);
    if (pos <= len) pos += Padding(pos, size, opt, h);
    luaL_argcheck(L, Fits(pos, size, len), 2, "data string too short");
    luaL_checkstack(L, 2, "too many results");
    switch (opt) {
      case 'x': break;
      case 'b':
      case 'h':
      case 'l':
      case 'i':
        lua_pushnumber(L, static_cast<lua_Number>(
                              static_cast<int64_t>(GetInteger(data + pos, size, h.little, true))));
        pushed++;
        break;
      case 'B':
      case 'H':
      case 'L':
      case 'T':
      case 'I':
        lua_pushnumber(L, static_cast<lua_Number>(GetInteger(data + pos, size, h.little, false)));
        pushed++;
        break;
      case 'f': {
        float f;
        GetFloating(data + pos, &f, sizeof f, h.little);
        lua_pushnumber(L, f);
        pushed++;
        break;
      }
      case 'd': {
        double d;
        GetFloating(data + pos, &d, sizeof d, h.little);
        lua_pushnumber(L, d);
        pushed++;
        break;
      }
      case 'c': {
        if (size == 0) {
          if (pushed == 0 || !lua_isnumber(L, -1)) luaL_error(L, "format 'c0' needs a previous size");
          lua_Number n = lua_tonumber(L, -1);
          size = n > 0 ? static_cast<size_t>(n) : 0;
          lua_pop(L, 1);
          pushed--;
          luaL_argcheck(L, Fits(pos, size, len), 2, "data string too short");
        }
        lua_pushlstring(L, data + pos, size);
        pushed++;
        break;
      }
      case 's': {
        const void* end = std::memchr(data + pos, '\0', len - pos);
        if (end == nullptr) luaL_error(L, "unfinished string in data");
        size = static_cast<size_t>(static_cast<const char*>(end) - (data + pos));
        lua_pushlstring(L, data + pos, size);
        pushed++;
        size++;
        break;
      }
    }
    pos += size;
  }
  lua_pushinteger(L, static_cast<lua_Integer>(pos + 1));
  return pushed + 1;
}

int Size(lua_State* L) {
  const char* fmt = luaL_checkstring(L, 1);
  Layout h;
  size_t pos = 0;
  while (*fmt) {
    char opt = *fmt++;
    if (Directive(L, opt, &fmt, &h)) continue;
    size_t size = OptionSize(L, opt, &fmt, false);
    pos += Padding(pos, size, opt, h);
    if (opt == 's') luaL_argerror(L, 1, "option 's' has no fixed size");
    if (opt == 'c' && size == 0) luaL_argerror(L, 1, "option 'c0' has no fixed size");
    pos += size;
  }
  lua_pushinteger(L, static_cast<lua_Integer>(pos));
  return 1;
}

}  // namespace

void OpenStructLibrary(lua_State* L) {
  const luaL_Reg funcs[] = {{"pack", Pack}, {"unpack", Unpack}, {"size", Size}, {nullptr, nullptr}};
  luaL_register(L, "struct", funcs);
  lua_pop(L, 1);
}

}  // namespace vorn::redisserver
