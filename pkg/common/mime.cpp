/*
 * Maps a file name to a media type by lower-casing what follows its last dot and looking that up
 * in a table fixed at compile time. Two extensions, ico and xml, are answered before the table
 * because their type depends on the caller's style. A lookup allocates nothing and shares no
 * mutable state, and the views it returns point at string literals, so they stay valid for the
 * program's life.
 */
#include "pkg/common/mime.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vorn {

namespace {

// Sorted by extension for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 53> kTypes = {{
    {"7z", "application/x-7z-compressed"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/plain; charset=utf-8"},
    {"cpp", "text/plain; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/plain; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ics", "text/calendar; charset=utf-8"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"log", "text/plain; charset=utf-8"},
    {"m4a", "audio/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"vcf", "text/vcard; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"zip", "application/zip"},
}};

// An entry put out of order stops the build here; otherwise the binary search could miss entries
// that are present.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end()));

// The longest extension in the table ("woff2").
constexpr size_t kMaxExtension = 5;

}  // namespace

std::string_view ContentTypeFor(std::string_view name, MimeStyle style) {
  constexpr std::string_view kUnknown = "application/octet-stream";
  size_t dot = name.rfind('.');
  // The npos test has to come first, since npos + 1 wraps to 0. The length bound keeps the loop
  // below inside buf, so kMaxExtension must grow with any longer table entry.
  if (dot == std::string_view::npos || dot + 1 >= name.size() ||
      name.size() - dot - 1 > kMaxExtension)
    return kUnknown;
  char buf[kMaxExtension];
  size_t n = 0;
  for (char c : name.substr(dot + 1)) {
    if (c == '/') return kUnknown;  // the dot was in a directory's name
    buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view ext(buf, n);
  // These two are not in kTypes; an entry added there would never be reached.
  if (ext == "ico") return style == MimeStyle::kWeb ? "image/x-icon" : "image/vnd.microsoft.icon";
  if (ext == "xml") return style == MimeStyle::kWeb ? "application/xml" : "text/xml; charset=utf-8";
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  // lower_bound gives the first entry not less than ext, which may be a different one: "bin" lands
  // on "bmp", so equality is still checked.
  if (it != kTypes.end() && it->first == ext) return it->second;
  return kUnknown;
}

}  // namespace vorn
