// The Range request header (RFC 9110 section 14.2) for byte ranges.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::webdavserver::dav {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

struct RangeRequest {
  enum class Kind {
    kWhole,          // no usable Range: send the whole representation
    kPartial,        // send ranges (one: 206 with Content-Range; more: multipart)
    kUnsatisfiable,  // 416 with "Content-Range: bytes */size"
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;  // clipped to the size, in the order asked
};

// Interprets a Range header value for a representation of size bytes. An
// absent header, another unit than "bytes" or an empty content gives
// kWhole; a malformed bytes range set, or one none of whose ranges
// overlaps the content, gives kUnsatisfiable. When the ranges together ask
// for more bytes than the content has (many overlapping ranges), the whole
// content is sent instead.
RangeRequest ParseRange(std::string_view header, int64_t size);

}  // namespace vorn::webdavserver::dav
