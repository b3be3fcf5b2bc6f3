/*
 * Converts a Location to and from its packed entry forms. Both directions share one pair of
 * integer helpers, so byte order is settled in a single place. Encoding refuses a location that
 * the chosen width cannot hold, and decoding pads short input with zeros on the left before
 * reading it.
 */
#include "pkg/data/kestdb/location.h"

#include <cstring>

namespace vorn::kestdb {

// n must be at most 6, the size of bytes_; bytes beyond n keep their zero initial value.
LookupBytes::LookupBytes(const uint8_t* p, size_t n) : size_(n) {
  std::memcpy(bytes_.data(), p, n);
}

bool ValidKeySize(uint8_t keysize) {
  return keysize == 2 || keysize == 3 || keysize == 4 || keysize == 6;
}

namespace {

// Writes the low n bytes of v big-endian into out.
void PutBigEndian(uint8_t* out, uint64_t v, int n) {
  // Fills from the last byte backwards: 258 with n = 2 puts 0x02 in out[1], then 0x01 in out[0].
  // Higher bits are dropped silently, which is why ToLookupBytes checks the range first.
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
}

uint64_t GetBigEndian(const uint8_t* in, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

Result<LookupBytes> Location::ToLookupBytes(uint8_t keysize) const {
  uint8_t b[6];
  switch (keysize) {
    case 2:
      // The position check comes first: a location that breaks both rules
      // reports its position.
      if (Position > 0xffff)
        return Fail("position exceeds max value for keysize=2 (max 65535)");
      if (FileNr != 0) return Fail("file_nr must be 0 for keysize=2");
      PutBigEndian(b, Position, 2);
      return LookupBytes(b, 2);
    case 3:
      if (Position > 0xffffff)
        return Fail("position exceeds max value for keysize=3 (max 16777215)");
      if (FileNr != 0) return Fail("file_nr must be 0 for keysize=3");
      PutBigEndian(b, Position, 3);
      return LookupBytes(b, 3);
    case 4:
      // Position needs no check here, since 32 bits fill exactly 4 bytes.
      if (FileNr != 0) return Fail("file_nr must be 0 for keysize=4");
      PutBigEndian(b, Position, 4);
      return LookupBytes(b, 4);
    case 6: {
      auto full = ToBytes();
      return LookupBytes(full.data(), 6);
    }
    default:
      return Failf("invalid keysize: {}", keysize);
  }
}

std::array<uint8_t, 6> Location::ToBytes() const {
  std::array<uint8_t, 6> b;
  PutBigEndian(b.data(), FileNr, 2);
  PutBigEndian(b.data() + 2, Position, 4);
  return b;
}

Location LocationFromBytes(std::span<const uint8_t, 6> b) {
  return Location{static_cast<uint16_t>(GetBigEndian(b.data(), 2)),
                  static_cast<uint32_t>(GetBigEndian(b.data() + 2, 4))};
}

Result<Location> DecodeLookupBytes(uint8_t keysize, std::span<const uint8_t> bytes) {
  if (!ValidKeySize(keysize)) return Fail("keysize must be 2, 3, 4 or 6");
  if (bytes.size() > keysize) return Fail("input bytes exceed keysize");
  uint8_t buf[6] = {};
  // Input 01 02 with keysize 3 is copied to buf + 1, giving 00 01 02, which reads as 258. The size
  // check above keeps the subtraction from wrapping.
  std::memcpy(buf + (keysize - bytes.size()), bytes.data(), bytes.size());
  if (keysize == 6) return LocationFromBytes(std::span<const uint8_t, 6>(buf, 6));
  return Location{0, static_cast<uint32_t>(GetBigEndian(buf, keysize))};
}

}  // namespace vorn::kestdb
