// The on-disk format of a kestdb store. Writer, reader, checker and tests all
// take their constants from here.
//
// Data file "N.db" (N the file number in decimal, no leading zeros):
//   offset 0   one zero byte, written when the file is created
//   offset 1   records, back to back, in the order written
//
// Record:
//   offset 0   2  data length             u16 little-endian
//   offset 2   4  CRC-32 (zlib) of data   u32 little-endian
//   offset 6   2  previous FileNr         u16 big-endian  } Location::ToBytes,
//   offset 8   4  previous Position       u32 big-endian  } zero: no previous
//   offset 12  data length bytes of data, unchanged
//
// Lookup directory: "data" (the table) and ".inc" (next ID, decimal digits).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/data/kestdb/location.h"

namespace vorn::kestdb {

inline constexpr uint8_t kFileLeadByte = 0;          // byte 0 of every data file
inline constexpr uint64_t kFirstRecordOffset = 1;    // where the first record begins
inline constexpr size_t kRecordHeaderSize = 12;
inline constexpr size_t kMaxDataLength = 0xffff;     // what the u16 length holds
inline constexpr const char* kDataFileSuffix = ".db";
inline constexpr const char* kLookupDumpName = "lookup_dump.db";
inline constexpr const char* kLookupDataName = "data";
inline constexpr const char* kLookupIncName = ".inc";

// "N.db" for file number N.
std::string DataFileName(uint16_t file_nr);

// The CRC-32 of the IEEE 802.3 polynomial, as zlib computes it.
uint32_t Crc32(std::string_view data);

struct RecordHeader {
  uint16_t length = 0;
  uint32_t crc = 0;
  Location previous;
};

std::array<uint8_t, kRecordHeaderSize> EncodeRecordHeader(const RecordHeader& h);
RecordHeader DecodeRecordHeader(std::span<const uint8_t, kRecordHeaderSize> b);

}  // namespace vorn::kestdb
