/*
 * Moves whole files between disk and strings, using a binary stream that lives for one call, so
 * written bytes are flushed before the function returns.
 */
#include "pkg/testing/files.h"

#include <fstream>
#include <iterator>

namespace vorn::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void AppendFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

}  // namespace vorn::testing
