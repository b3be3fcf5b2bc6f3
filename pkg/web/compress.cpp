/*
 * Works out which compression a client takes and which content types are worth it, and compresses
 * with zlib or brotli. AcceptsGzip and PreferredEncoding share one parser for the header field and
 * one rule for "*", and Encode turns the chosen coding into a call to Gzip or Brotli at a suitable
 * level. GzipStream instead keeps one deflate state across calls, so its pieces must reach the
 * reader in the order they were added. Compression failures come back as nullopt.
 */
#include "pkg/web/compress.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>

namespace vorn::web {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because tolower is undefined for negative values other than EOF, which a
  // plain char above 0x7F may be.
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The q-value of one list element's parameters ("q=0.5"); 1 without one.
double QValue(std::string_view params) {
  // Goes through the parameters until the first q, passing over others: "level=1; q=0.5" gives
  // 0.5.
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      // strtod needs a terminated string, which a view does not promise, hence the copy.
      std::string v(Trim(p.substr(2)));
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      // An empty value or trailing text counts as 0, a refusal: "q=" and "q=0.5x" both give 0.
      return end && *end == '\0' && !v.empty() ? q : 0;
    }
  }
  return 1;
}

}  // namespace

namespace {

// The q-values an Accept-Encoding field gives gzip, br and "*" (none when
// it does not list one).
struct Accepted {
  // An empty optional means the coding was not named, which differs from a named q of 0.
  std::optional<double> gzip, br, any;
  bool Takes(const std::optional<double>& named) const {
    // A named coding is settled by its own q-value, and "*" is asked only when there is none. For
    // "*, gzip;q=0" gzip is refused, although any is 1.
    if (named) return *named > 0;
    return any && *any > 0;
  }
};

Accepted ParseAcceptEncoding(std::string_view field) {
  Accepted a;
  while (!field.empty()) {
    size_t comma = field.find(',');
    std::string_view item = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : QValue(item.substr(semi + 1));
    // Names that match none of these are skipped. When a coding is listed twice the last one wins,
    // and "x-gzip" shares its slot with "gzip".
    if (EqualsIgnoringCase(coding, "gzip") || EqualsIgnoringCase(coding, "x-gzip")) a.gzip = q;
    else if (EqualsIgnoringCase(coding, "br")) a.br = q;
    else if (coding == "*") a.any = q;
  }
  return a;
}

}  // namespace

bool AcceptsGzip(std::string_view field) {
  Accepted a = ParseAcceptEncoding(field);
  return a.Takes(a.gzip);
}

Encoding PreferredEncoding(std::string_view field) {
  Accepted a = ParseAcceptEncoding(field);
  // The q-values only switch a coding on or off and do not rank them: "br;q=0.1, gzip;q=1" still
  // gives brotli.
  if (a.Takes(a.br)) return Encoding::kBrotli;
  if (a.Takes(a.gzip)) return Encoding::kGzip;
  return Encoding::kIdentity;
}

std::string_view EncodingName(Encoding e) {
  switch (e) {
    case Encoding::kGzip: return "gzip";
    case Encoding::kBrotli: return "br";
    case Encoding::kIdentity: break;
  }
  return "";
}

bool Compressible(std::string_view type) {
  // Parameters are cut off before trimming, so "text/html ; charset=utf-8" is compared as
  // "text/html".
  type = type.substr(0, type.find(';'));
  type = Trim(type);
  return type.starts_with("text/") || type == "application/json" || type == "application/javascript" ||
         type == "image/svg+xml" || type == "application/xml" || type.ends_with("+json") ||
         type.ends_with("+xml");
}

std::optional<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 window bits, +16 for the gzip wrapper; memory level 8 as zlib's default.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the member.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // The length is read and the zlib state freed before rc is checked, so a failed run releases its
  // memory too.
  size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<std::string> Brotli(std::string_view data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) return std::nullopt;  // too large for the encoder
  // n goes in as the room in out and comes back as the number of bytes written.
  size_t n = out.size();
  // A window of 4 MiB (22 bits, the encoder's default) and text mode.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<std::string> Encode(Encoding e, std::string_view data, bool kept) {
  // What is kept pays the best compression once; an answer made for one
  // request takes a level whose cost is small beside the rendering.
  switch (e) {
    case Encoding::kGzip: return Gzip(data, kept ? 9 : 5);
    case Encoding::kBrotli: return Brotli(data, kept ? 11 : 4);
    case Encoding::kIdentity: break;
  }
  return std::nullopt;
}

struct GzipStream::State {
  z_stream z{};
  // Set when deflateInit2 succeeded; Add and the destructor use z only then.
  bool ok = false;
};

GzipStream::GzipStream(int level) : state_(new State) {
  state_->ok = deflateInit2(&state_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipStream::~GzipStream() {
  if (state_->ok) deflateEnd(&state_->z);
  delete state_;
}

std::optional<std::string> GzipStream::Add(std::string_view data) {
  if (!state_->ok) return std::nullopt;
  z_stream& z = state_->z;
  // Only a first guess at the size, since a flush adds bytes of its own; the loop grows the buffer
  // when it fills.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  size_t used = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    // A sync flush brings the output to a byte boundary with all input so far decodable. On a
    // repeat round the input may be used up, and Z_BUF_ERROR then only says that there was nothing
    // left to do.
    int rc = deflate(&z, Z_SYNC_FLUSH);
    used = out.size() - z.avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
    // Done once zlib left output room: everything up to the flush is out.
    if (z.avail_out != 0) break;
    // Resizing may move the buffer, which is why next_out is set anew from out.data() + used at
    // the top of each round.
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

}  // namespace vorn::web
