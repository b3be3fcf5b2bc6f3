// redis-server's glob patterns, byte by byte: "*" matches any run of bytes,
// "?" any one byte, "[...]" one byte of a class (ranges "a-z", either way
// round, "^" first to negate, a backslash making the next byte literal; a
// class left open ends at the pattern's end), a backslash the byte after
// it. Used by PSUBSCRIBE and the MATCH option of SSCAN and ZSCAN.
#pragma once

#include <string_view>

namespace vorn::redisserver {

bool GlobMatch(std::string_view pattern, std::string_view s, bool nocase = false);

}  // namespace vorn::redisserver
