// CRC-64 with the Jones polynomial (0xad93d23594c935a9, bits reflected,
// initial value 0, no final xor): the checksum at the end of an RDB file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::redisserver {

// The checksum of n more bytes, continuing from crc (0 to start).
uint64_t Crc64(uint64_t crc, const void* data, size_t n);

}  // namespace vorn::redisserver
