/*
 * Turns a record header into its 12 bytes and back by shifts, so the result does not depend on the
 * host's byte order, and computes the checksum that goes into it.
 */
#include "pkg/data/kestdb/format.h"

#include <zlib.h>

#include <fmt/core.h>

namespace vorn::kestdb {

std::string DataFileName(uint16_t file_nr) {
  return fmt::format("{}{}", file_nr, kDataFileSuffix);
}

uint32_t Crc32(std::string_view data) {
  // zlib takes lengths as uInt; feed large inputs in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t n = data.size();
  while (n > 0) {
    // At most 2^30 bytes a piece: 3 GiB takes three rounds, and the running crc joins them into
    // one value.
    uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

std::array<uint8_t, kRecordHeaderSize> EncodeRecordHeader(const RecordHeader& h) {
  std::array<uint8_t, kRecordHeaderSize> b{};
  b[0] = static_cast<uint8_t>(h.length & 0xff);
  b[1] = static_cast<uint8_t>(h.length >> 8);
  // For crc 0x352441c2 this stores c2 41 24 35 at offsets 2 to 5.
  for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<uint8_t>(h.crc >> (8 * i));
  auto prev = h.previous.ToBytes();
  for (int i = 0; i < 6; ++i) b[6 + i] = prev[i];
  return b;
}

RecordHeader DecodeRecordHeader(std::span<const uint8_t, kRecordHeaderSize> b) {
  RecordHeader h;
  h.length = static_cast<uint16_t>(b[0] | (b[1] << 8));
  h.crc = uint32_t{b[2]} | (uint32_t{b[3]} << 8) | (uint32_t{b[4]} << 16) |
          (uint32_t{b[5]} << 24);
  h.previous = LocationFromBytes(b.subspan<6, 6>());
  return h;
}

}  // namespace vorn::kestdb
