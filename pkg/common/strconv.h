// Strict number parsing and formatting shared by the programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace vorn {

// A signed 64-bit decimal: an optional '+' or '-', then one or more digits,
// nothing else. Errors read `parsing "<text>": invalid syntax` (kind
// InvalidArgument) or `parsing "<text>": value out of range` (TooLarge).
Result<int64_t> ParseInt64(std::string_view s);

// An unsigned decimal of at most 32 bits: digits only (leading zeros
// allowed), no sign. Same error texts as ParseInt64.
Result<uint32_t> ParseUint32(std::string_view s);

// A double in its shortest form that reads back to the same value, laid out
// as JSON numbers are: plain digits for 1e-6 <= |v| < 1e21, otherwise
// exponent form such as 1e+21 or 1e-7.
std::string FormatJSONNumber(double v);

// A double in its shortest form, as a value's default textual form: exponent
// form (at least two exponent digits) when the decimal exponent is below -4
// or at least 6, as in 7, -2.5, 0.0001, 1e+06, 1.5e-05.
std::string FormatDefault(double v);

// Case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);

// A boolean setting from the environment: "true", "1", "yes" and "on" in
// any letter case are true; "false", "0", "no", "off" and "" are false; any
// other value is none of them (the caller refuses it, so that a setting
// meant to be on is not silently off).
std::optional<bool> EnvBool(std::string_view value);

// The length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or 0
// when none does: a stray continuation byte, an overlong form, a surrogate,
// a code point past U+10FFFF, or a sequence cut off by the end of s.
size_t Utf8SequenceLength(std::string_view s, size_t i = 0);

}  // namespace vorn
