// Points in time as the console writes them: RFC 3339 text in local time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vorn::ui::models {

// A point in time; nullopt is the unset (zero) time.
using TimePoint = std::optional<std::chrono::system_clock::time_point>;

// RFC 3339 in local time with the zone offset ("Z" when it is zero) and the
// fractional seconds without trailing zeros when they are not zero:
// "2025-03-14T10:31:04.5+01:00". The unset time is "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const TimePoint& t);

}  // namespace vorn::ui::models
