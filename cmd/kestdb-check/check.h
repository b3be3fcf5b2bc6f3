// The walk of kestdb-check: reads every data file of a store directory in
// number order, verifies framing and CRC-32 of each record, follows the
// previous-version links and writes the report to out.
#pragma once

#include <string>

namespace vorn::kestdbcheck {

enum class Format { kText, kJSONLines };

// Returns the exit status: 0 clean, 1 damage found (or a file that could not
// be read), 2 when dir cannot be listed.
int Check(const std::string& dir, Format format, std::string* out, std::string* err);

}  // namespace vorn::kestdbcheck
