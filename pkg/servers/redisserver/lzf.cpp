/*
 * Compresses bytes into LZF form and expands them again. The stream mixes literal runs of 1 to 32
 * bytes with back-references that copy 3 to 264 bytes from at most 8 KiB back. The compressor
 * finds repeats through a hash table of recent positions and returns 0 when the input is empty or
 * the output does not fit. The stream does not carry the original length, so the caller must keep
 * it and pass it to the decompressor.
 */
#include "pkg/servers/redisserver/lzf.h"

#include <cstring>
#include <vector>

namespace vorn::redisserver {

namespace {
constexpr size_t kHashBits = 14;
constexpr size_t kMaxOffset = 1 << 13;  // 8 KiB back
constexpr size_t kMaxLiteral = 32;
// The stored length is the match length minus 2: up to 7 in the control byte, plus 255 in an extra
// byte.
constexpr size_t kMaxMatch = 7 + 255 + 2;

inline uint32_t HashOf(const unsigned char* p) {
  uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  return (v * 2654435761u) >> (32 - kHashBits);
}
}  // namespace

size_t LzfCompress(const void* in_v, size_t n, void* out_v, size_t cap) {
  const auto* in = static_cast<const unsigned char*>(in_v);
  auto* out = static_cast<unsigned char*>(out_v);
  if (n == 0 || cap == 0) return 0;
  thread_local std::vector<uint32_t> table;
  // Refilled on each call, so positions from an earlier input are never followed.
  table.assign(size_t{1} << kHashBits, UINT32_MAX);
  size_t ip = 0, op = 1, lit = 0;  // out[op - lit - 1] is the open literal's control byte
  auto close_literal = [&] {
    if (lit) out[op - lit - 1] = static_cast<unsigned char>(lit - 1);
    else op--;  // drop the unused control byte
  };
  while (ip + 2 < n) {
    uint32_t h = HashOf(in + ip);
    uint32_t ref = table[h];
    table[h] = static_cast<uint32_t>(ip);
    // Different triples can share a slot, so the bytes themselves are compared.
    if (ref != UINT32_MAX && ip - ref - 1 < kMaxOffset && std::memcmp(in + ref, in + ip, 3) == 0) {
      size_t max = n - ip < kMaxMatch ? n - ip : kMaxMatch;
      size_t ml = 3;
      while (ml < max && in[ref + ml] == in[ip + ml]) ml++;
      if (op + 3 + 1 >= cap) return 0;
      close_literal();
      size_t off = ip - ref - 1;
      size_t len = ml - 2;
      if (len < 7) {
        out[op++] = static_cast<unsigned char>((off >> 8) + (len << 5));
      } else {
        // A 20-byte match has len 18: 7 goes here and 11 in the next byte.
        out[op++] = static_cast<unsigned char>((off >> 8) + (7 << 5));
        out[op++] = static_cast<unsigned char>(len - 7);
      }
      out[op++] = static_cast<unsigned char>(off & 0xff);
      op++;  // the next literal's control byte
      lit = 0;
      // Index the positions the match covered, so later data finds them.
      size_t end = ip + ml;
      for (ip++; ip < end && ip + 2 < n; ip++) table[HashOf(in + ip)] = static_cast<uint32_t>(ip);
      ip = end;
      continue;
    }
    if (op + 2 >= cap) return 0;
    out[op++] = in[ip++];
    if (++lit == kMaxLiteral) {
      out[op - lit - 1] = kMaxLiteral - 1;
      lit = 0;
      op++;
    }
  }
  // The last two bytes cannot start a three-byte match, so they go out as literals.
  while (ip < n) {
    if (op + 2 >= cap) return 0;
    out[op++] = in[ip++];
    if (++lit == kMaxLiteral) {
      out[op - lit - 1] = kMaxLiteral - 1;
      lit = 0;
      op++;
    }
  }
  close_literal();
  return op;
}

bool LzfDecompress(const void* in_v, size_t n, void* out_v, size_t out_len) {
  const auto* in = static_cast<const unsigned char*>(in_v);
  auto* out = static_cast<unsigned char*>(out_v);
  size_t ip = 0, op = 0;
  while (ip < n) {
    unsigned ctrl = in[ip++];
    if (ctrl < 32) {
      size_t run = ctrl + 1;
      if (ip + run > n || op + run > out_len) return false;
      std::memcpy(out + op, in + ip, run);
      ip += run;
      op += run;
      continue;
    }
    size_t len = ctrl >> 5;
    if (len == 7) {
      if (ip >= n) return false;
      len += in[ip++];
    }
    len += 2;
    if (ip >= n) return false;
    size_t back = ((ctrl & 0x1f) << 8) + in[ip++] + 1;
    if (back > op || op + len > out_len) return false;
    const unsigned char* ref = out + op - back;
    // Copies byte by byte because source and target may overlap: with back = 1 the last byte is
    // repeated len times.
    for (size_t i = 0; i < len; i++) out[op + i] = ref[i];  // may overlap forward
    op += len;
  }
  return op == out_len;
}

}  // namespace vorn::redisserver
