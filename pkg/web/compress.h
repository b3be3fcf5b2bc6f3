// gzip and brotli for the answers of the web framework: which requests
// accept which, which answers are worth it, and the compression itself
// (zlib, libbrotlienc).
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
// The content codings an answer may go in, the best first.
enum class Encoding { kIdentity, kGzip, kBrotli };
// The coding for a client's Accept-Encoding: br when it takes br (it is
// smaller at the same cost), else gzip when it takes gzip, else identity.
// "*" stands for any coding the field does not name.
Encoding PreferredEncoding(std::string_view accept_encoding);
// The Content-Encoding value: "gzip", "br"; "" for identity.
std::string_view EncodingName(Encoding e);
// Whether a Content-Type is text that compresses: text/*, JSON, JavaScript,
// SVG, XML.
bool Compressible(std::string_view content_type);
// The gzip member (RFC 1952) of data; nullopt if zlib fails.
std::optional<std::string> Gzip(std::string_view data, int level = 6);
// The brotli stream (RFC 7932) of data at quality 0 to 11; nullopt if the
// encoder fails.
std::optional<std::string> Brotli(std::string_view data, int quality = 5);
// data in the coding e, at the level for an answer made per request, or for
// one compressed once and kept (kept); nullopt for identity or a failure.
std::optional<std::string> Encode(Encoding e, std::string_view data, bool kept);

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
