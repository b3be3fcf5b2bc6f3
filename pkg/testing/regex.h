// Regular expressions for tests: std::regex (ECMAScript grammar) behind
// plain functions, compiled once in the test library instead of in every
// test file that checks a log line or a page against a pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

// Whether pattern matches somewhere in text. groups, when given, receives
// the first match and its submatches ([0] is the match, "" for a submatch
// that took no part).
bool RegexSearch(std::string_view text, std::string_view pattern,
                 std::vector<std::string>* groups = nullptr);
// RegexSearch without regard to letter case.
bool RegexSearchIgnoringCase(std::string_view text, std::string_view pattern);
// Whether pattern matches the whole of text; groups as for RegexSearch.
bool RegexMatch(std::string_view text, std::string_view pattern,
                std::vector<std::string>* groups = nullptr);
// text with every match of pattern replaced by format ("$&", "$1", ... as
// std::regex_replace reads them).
std::string RegexReplace(std::string_view text, std::string_view pattern, std::string_view format);
// Every match of pattern in text, in order, each as its submatches ([0] is
// the match).
std::vector<std::vector<std::string>> RegexAll(std::string_view text, std::string_view pattern);

}  // namespace vorn::testing
