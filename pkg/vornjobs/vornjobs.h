// Text types of job records shared by the console's job rows.
#pragma once

#include <string>
#include <string_view>

namespace vorn::vornjobs {

// The kind of a job's parameters: "vornscript", "openrpc", "rhaiscript", "ai".
using ParamsType = std::string;
// A job's state: one of the four statuses below.
using JobStatus = std::string;

inline constexpr std::string_view kParamsVornScript = "vornscript";
inline constexpr std::string_view kParamsOpenRPC = "openrpc";
inline constexpr std::string_view kParamsRhaiScript = "rhaiscript";
inline constexpr std::string_view kParamsAI = "ai";

inline constexpr std::string_view kStatusNew = "new";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusError = "error";

}  // namespace vorn::vornjobs
