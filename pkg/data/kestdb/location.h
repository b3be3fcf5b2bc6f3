// Location: where one record version begins, and its packed forms.
//
// A Location names a data file by number and the byte offset of a record's
// header in it. Position 0 means "no record": every data file starts with a
// zero byte, so no record begins at offset 0, and an all-zero entry of the
// lookup table reads as an empty slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/common/error.h"

namespace vorn::kestdb {

// The few bytes of one lookup-table entry (2, 3, 4 or 6 of them).
class LookupBytes {
 public:
  LookupBytes() = default;
  LookupBytes(const uint8_t* p, size_t n);
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {bytes_.data(), size_}; }
  operator std::span<const uint8_t>() const { return span(); }

 private:
  std::array<uint8_t, 6> bytes_{};
  size_t size_ = 0;
};

struct Location {
  uint16_t FileNr = 0;
  uint32_t Position = 0;

  bool empty() const { return Position == 0; }

  // Encodes the location as a lookup entry of the given key size (all
  // numbers big-endian): 2, 3 and 4 bytes hold the Position alone and need
  // FileNr 0; 6 bytes hold FileNr then Position.
  Result<LookupBytes> ToLookupBytes(uint8_t keysize) const;

  // The fixed 6-byte form written into record headers: FileNr big-endian in
  // bytes 0-1, Position big-endian in bytes 2-5.
  std::array<uint8_t, 6> ToBytes() const;

  friend bool operator==(const Location&, const Location&) = default;
  friend auto operator<=>(const Location&, const Location&) = default;
};

// Decodes the fixed 6-byte form.
Location LocationFromBytes(std::span<const uint8_t, 6> b);

// Decodes an entry of the given key size. Fewer bytes than the key size are
// right-aligned (leading zero bytes implied); more fail with "input bytes
// exceed keysize"; a key size other than 2, 3, 4 or 6 fails with
// "keysize must be 2, 3, 4 or 6".
Result<Location> DecodeLookupBytes(uint8_t keysize, std::span<const uint8_t> bytes);

bool ValidKeySize(uint8_t keysize);

}  // namespace vorn::kestdb
