/*
 * Wraps std::regex so that callers pass text and pattern and get plain strings back. Each call
 * compiles its pattern, and an invalid one throws std::regex_error. Search serves both search
 * functions, and Groups copies submatches out for all callers that want them.
 */
#include "pkg/testing/regex.h"

#include <regex>

namespace vorn::testing {

namespace {

using Iter = std::string_view::const_iterator;

void Groups(const std::match_results<Iter>& m, std::vector<std::string>* groups) {
  // Callers that only need the yes or no pass null. On a failed match Groups is not reached, so
  // the caller's vector keeps its old content.
  if (!groups) return;
  groups->clear();
  for (const auto& g : m) groups->push_back(g.str());
}

bool Search(std::string_view text, const std::regex& re, std::vector<std::string>* groups) {
  std::match_results<Iter> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return false;
  Groups(m, groups);
  return true;
}

}  // namespace

bool RegexSearch(std::string_view text, std::string_view pattern, std::vector<std::string>* groups) {
  return Search(text, std::regex(pattern.begin(), pattern.end()), groups);
}

bool RegexSearchIgnoringCase(std::string_view text, std::string_view pattern) {
  return Search(text, std::regex(pattern.begin(), pattern.end(), std::regex::ECMAScript | std::regex::icase),
                nullptr);
}

bool RegexMatch(std::string_view text, std::string_view pattern, std::vector<std::string>* groups) {
  std::match_results<Iter> m;
  if (!std::regex_match(text.begin(), text.end(), m, std::regex(pattern.begin(), pattern.end())))
    return false;
  Groups(m, groups);
  return true;
}

std::string RegexReplace(std::string_view text, std::string_view pattern, std::string_view format) {
  std::string out;
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(),
                     std::regex(pattern.begin(), pattern.end()), std::string(format));
  return out;
}

std::vector<std::vector<std::string>> RegexAll(std::string_view text, std::string_view pattern) {
  // Must be a named object that outlives the loop, because the iterator keeps a pointer to it.
  std::regex re(pattern.begin(), pattern.end());
  std::vector<std::vector<std::string>> out;
  // The default-constructed end marks the point where no further match exists.
  for (std::regex_iterator<Iter> it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.emplace_back();
    Groups(*it, &out.back());
  }
  return out;
}

}  // namespace vorn::testing
