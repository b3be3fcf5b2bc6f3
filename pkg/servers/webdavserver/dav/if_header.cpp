/*
 * Turns the text of an If header into lists of conditions in one left-to-right pass. ParseIfHeader
 * drives a Scanner over the value: its readers skip leading white space, then move the cursor past
 * what they accepted. At the first thing that does not fit, the parser gives up with EINVAL, so a
 * caller gets a complete result or none.
 */
#include "pkg/servers/webdavserver/dav/if_header.h"

#include <cerrno>

#include "pkg/common/strconv.h"

namespace vorn::webdavserver::dav {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      i_++;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ >= s_.size();
  }
  // Returns '\0' at the end of input. That matches none of the characters the parser looks for, so
  // an unclosed list ends in an error and not in an endless loop.
  char Peek() {
    SkipSpace();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool Consume(char c) {
    if (Peek() != c) return false;
    i_++;
    return true;
  }
  bool ConsumeWord(std::string_view w) {
    SkipSpace();
    // No word boundary is asked for, so "not<urn:y>" is read as a negated token.
    if (s_.size() - i_ < w.size() || !EqualFold(s_.substr(i_, w.size()), w)) return false;
    i_ += w.size();
    return true;
  }
  // Reads "<...>" and returns the inside; the scanner is on the '<'.
  bool CodedURL(std::string* out) {
    if (!Consume('<')) return false;
    size_t end = s_.find('>', i_);
    if (end == std::string_view::npos) return false;
    std::string_view inner = s_.substr(i_, end - i_);
    if (inner.empty() || inner.find_first_of(" \t<") != std::string_view::npos) return false;
    *out = std::string(inner);
    i_ = end + 1;
    return true;
  }
  // Reads "[entity-tag]".
  bool EntityTag(std::string* out) {
    if (!Consume('[')) return false;
    SkipSpace();
    size_t start = i_;
    if (s_.substr(i_, 2) == "W/") i_ += 2;
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    size_t close = s_.find('"', i_ + 1);
    if (close == std::string_view::npos) return false;
    *out = std::string(s_.substr(start, close + 1 - start));
    i_ = close + 1;
    return Consume(']');
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::unexpected<Error> Bad() { return std::unexpected(Error("malformed If header", EINVAL)); }

}  // namespace

Result<IfHeader> ParseIfHeader(std::string_view value) {
  Scanner sc(value);
  IfHeader h;
  if (sc.AtEnd()) return Bad();
  bool tagged = sc.Peek() == '<';
  std::string resource;
  while (!sc.AtEnd()) {
    if (sc.Peek() == '<') {
      if (!tagged || !sc.CodedURL(&resource)) return Bad();
      if (sc.Peek() != '(') return Bad();  // a tag needs at least one list
      continue;
    }
    if (!sc.Consume('(')) return Bad();
    IfList list;
    // Copied, not moved, because further lists up to the next tag take the same resource.
    list.resource = resource;
    while (!sc.Consume(')')) {
      IfCondition c;
      if (sc.ConsumeWord("Not")) c.negated = true;
      char p = sc.Peek();
      if (p == '<') {
        if (!sc.CodedURL(&c.token)) return Bad();
      } else if (p == '[') {
        if (!sc.EntityTag(&c.etag)) return Bad();
      } else {
        return Bad();
      }
      list.conditions.push_back(std::move(c));
    }
    if (list.conditions.empty()) return Bad();
    h.lists.push_back(std::move(list));
  }
  return h;
}

}  // namespace vorn::webdavserver::dav
