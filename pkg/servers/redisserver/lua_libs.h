// The binary-data libraries scripts find as globals beside cjson and bit:
// `struct` (C-struct style pack/unpack/size) and `cmsgpack` (MessagePack).
// Each registers one global table in the given state.
#pragma once

extern "C" {
#include <lua.h>
}

namespace vorn::redisserver {

void OpenStructLibrary(lua_State* L);
void OpenCmsgpackLibrary(lua_State* L);

}  // namespace vorn::redisserver
