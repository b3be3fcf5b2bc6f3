/*
 * Walks the list of a conditional header from left to right, one tag at a time, until a tag
 * matches, an entry is malformed or the list ends. It works on views into the caller's strings and
 * copies nothing.
 */
#include "pkg/common/etag.h"

namespace vorn {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ETagListMatches(std::string_view list, std::string_view etag, bool weak) {
  list = Trim(list);
  if (list == "*") return true;
  const bool etag_weak = etag.substr(0, 2) == "W/";
  while (!list.empty()) {
    list = Trim(list);
    if (list.empty()) break;
    size_t start = list.substr(0, 2) == "W/" ? 2 : 0;
    if (start >= list.size() || list[start] != '"') return false;  // malformed list
    // The closing quote is looked for before any comma, so "a,b" stays one tag. For W/"a" start is
    // 2 and close is 4, and tag keeps its marker.
    size_t close = list.find('"', start + 1);
    if (close == std::string_view::npos) return false;
    std::string_view tag = list.substr(0, close + 1);
    bool tag_weak = start == 2;
    if (weak || (!tag_weak && !etag_weak)) {
      if (StripWeakETag(tag) == StripWeakETag(etag)) return true;
    }
    list = Trim(list.substr(close + 1));
    if (!list.empty() && list.front() == ',') list.remove_prefix(1);
  }
  return false;
}

}  // namespace vorn
