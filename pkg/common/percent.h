// Hex digits and percent-encoding (%XX), shared by the HTTP layer, the WebDAV
// paths and the Redis inline parser.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vorn {

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every %XX escape of s (either letter case); with plus_is_space a
// '+' becomes a blank, as in a query or form. A decoded "%2F" stays a '/':
// callers that give '/' a meaning split before decoding. On a '%' that is not
// followed by two hex digits the error is the offset of that '%' in s, so the
// caller can name it in its own message.
std::expected<std::string, size_t> PercentDecode(std::string_view s, bool plus_is_space = false);

// Appends s to out with every byte percent-encoded (upper-case hex) except
// the unreserved ones (A-Z a-z 0-9 - . _ ~) and, with keep_slash, '/': a path
// keeps its slashes, a query value or a single path segment does not.
void AppendPercentEncoded(std::string& out, std::string_view s, bool keep_slash = true);

}  // namespace vorn
