// Test support: a whole file read or written in one call, bytes as they are.
#pragma once

#include <string>
#include <string_view>

namespace vorn::testing {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content (creating it).
void WriteFile(const std::string& path, std::string_view bytes);
// Adds bytes at the end of the file (creating it).
void AppendFile(const std::string& path, std::string_view bytes);

}  // namespace vorn::testing
