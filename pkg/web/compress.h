// gzip for the answers of the web framework: which requests accept it,
// which answers are worth it, and the compression itself (zlib).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::web {

// Answers smaller than this go as they are: the gzip header and the work
// cost more than they save.
inline constexpr size_t kMinCompressBytes = 1024;

// Whether an Accept-Encoding field value takes gzip: "gzip" (or "x-gzip",
// or "*") listed with a q-value above 0.
bool AcceptsGzip(std::string_view accept_encoding);
// Whether a Content-Type is text that compresses: text/*, JSON, JavaScript,
// SVG, XML.
bool Compressible(std::string_view content_type);
// The gzip member (RFC 1952) of data; nullopt if zlib fails.
std::optional<std::string> Gzip(std::string_view data, int level = 6);

// One gzip member written piece by piece, each piece flushed so that the
// reader can decompress it at once (a stream of events): later pieces are
// compressed against the earlier ones. Not copyable.
class GzipStream {
 public:
  explicit GzipStream(int level = 6);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The compressed bytes of data, up to a flush point; nullopt if zlib fails.
  std::optional<std::string> Add(std::string_view data);

 private:
  struct State;
  State* state_;
};

}  // namespace vorn::web
