// Matching entity tags against the lists of If-Match and If-None-Match, for
// every server that answers conditional requests (the web framework's
// static files, WebDAV).
#pragma once

#include <string_view>

namespace vorn {

// An entity tag without its weak marker: W/"x" -> "x".
constexpr std::string_view StripWeakETag(std::string_view tag) {
  return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
}

// Whether the header value list ("*", or entity tags separated by commas,
// each "x" or W/"x") holds etag. With weak, W/"x" and "x" are the same tag
// (the comparison of If-None-Match); without, a weak tag on either side
// never matches (If-Match). "*" matches only as the whole value; a list
// that is not well formed (an unquoted tag, a missing quote) matches
// nothing from its first bad entry on.
bool ETagListMatches(std::string_view list, std::string_view etag, bool weak);

}  // namespace vorn
