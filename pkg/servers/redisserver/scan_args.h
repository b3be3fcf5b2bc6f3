// The arguments and reply of the scans of one key's members (SSCAN, ZSCAN)
// as redis-server reads and writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/servers/redisserver/commands.h"

namespace vorn::redisserver {

struct ScanArgs {
  uint64_t cursor = 0;
  std::optional<std::string> pattern;  // MATCH; none when absent or "*"
  size_t count = 10;
};

// Reads the cursor at args[at] and the options after it; false, with the
// error replied, when they are malformed.
bool ParseKeyScanArgs(const Args& args, size_t at, ScanArgs* sa, std::string& out);

// [cursor, [items...]].
void ReplyScan(std::string& out, uint64_t next, const std::vector<std::string>& items);

}  // namespace vorn::redisserver
