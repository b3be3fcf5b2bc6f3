// LZF, the small LZ77 codec of compressed strings in RDB files. A stream is
// a run of chunks, each led by a control byte: below 32, a literal of
// control+1 bytes follows; otherwise the top three bits are a match length
// (7: one more byte adds to it) and the low five with the next byte an
// offset back into the output, copying length+2 bytes from there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::redisserver {

// Compresses n bytes into out (room for cap bytes); the compressed size,
// or 0 when it does not fit in cap.
size_t LzfCompress(const void* in, size_t n, void* out, size_t cap);

// Expands a compressed stream into out, which must take exactly out_len
// bytes; false when the stream is damaged or expands to another size.
bool LzfDecompress(const void* in, size_t n, void* out, size_t out_len);

}  // namespace vorn::redisserver
