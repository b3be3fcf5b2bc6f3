// A fresh directory for a unit test, under the build tree.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vorn::webdavserver::dav::testing {

// Returns the path of a new directory, or an empty string when mkdtemp fails. Each call gets its
// own directory, because mkdtemp replaces the six X characters in place, which is why it needs a
// writable buffer.
inline std::string MakeTestDir(const std::string& tag) {
  std::string base = std::string(VORN_BINARY_DIR) + "/testtmp";
  std::filesystem::create_directories(base);
  std::string tmpl = base + "/" + tag + "-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vorn::webdavserver::dav::testing
