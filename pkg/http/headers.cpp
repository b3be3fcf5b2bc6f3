/*
 * Keeps header fields in a plain list in the order added and finds them by a linear scan. Names
 * pass through CanonicalHeaderKey when they are stored, while lookups compare without regard to
 * case, so callers may spell a name as they like. The token table built here serves both the
 * validity check and the canonical spelling.
 */
#include <algorithm>
#include <array>

#include "pkg/common/strconv.h"
#include "pkg/http/http.h"

namespace vorn::http {

namespace {

// The characters of an RFC 7230 token.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // unsigned char keeps bytes above 127 from becoming negative indexes.
  for (unsigned char c : s)
    if (!kTokenChars[c]) return false;
  return true;
}

// A name with anything but token characters is left as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // True at the start and after each hyphen: "x-dav-server" becomes "X-Dav-Server".
  bool upper = true;
  for (char& c : out) {
    // Returns the untouched name, not out, whose earlier letters may have changed already.
    if (!kTokenChars[static_cast<unsigned char>(c)]) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {
// Room for the fields of a typical message at the first one, so the list
// is not grown field by field.
constexpr size_t kTypicalFields = 16;
}  // namespace

std::string Headers::Get(std::string_view name) const {
  // An absent field and one with an empty value both give ""; Has tells them apart.
  for (const auto& [k, v] : entries_)
    if (EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_)
    if (EqualFold(e.first, name)) return true;
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return EqualFold(e.first, name); });
  if (it == entries_.end()) {
    if (entries_.empty()) entries_.reserve(kTypicalFields);
    entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
    return;
  }
  // Keep the first field's place, drop the others.
  it->second = std::move(value);
  // With X-One, Accept, X-One stored, setting X-One overwrites entry 0 and erases entry 2;
  // remove_if keeps the order of the rest.
  auto first = it - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + first + 1, entries_.end(),
                                [&](const auto& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

void Headers::Add(std::string_view name, std::string value) {
  if (entries_.empty()) entries_.reserve(kTypicalFields);
  // A field of the same name stays, so Values can return several.
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const auto& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

}  // namespace vorn::http
