/*
 * Gives the harnesses a fault report that aborts the process, choices drawn from the input bytes
 * alone, so that a saved input replays the same way, and a scratch directory for the process. The
 * directory is made on first use and removed at normal exit; an abort skips that removal. Writing
 * and clearing both work inside it, so files stay from one input to the next until they are
 * overwritten or cleared.
 */
#include "fuzz/fuzz.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vorn::fuzz {

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz: fault: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

std::vector<size_t> SplitPoints(std::string_view data, size_t max_points) {
  std::vector<size_t> points;
  if (data.size() < 2) return points;
  // FNV-1a of the bytes seeds a small xorshift generator.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  size_t n = 1 + h % max_points;
  for (size_t i = 0; i < n; i++) {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    // The modulus keeps each cut within 1 to size - 1, so no piece is empty: for 10 bytes, h % 9
    // is 0 to 8 and the cut 1 to 9.
    points.push_back(1 + h % (data.size() - 1));
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

size_t Pick(std::string_view data, size_t n, std::string_view* rest) {
  if (data.empty()) {
    *rest = data;
    return 0;
  }
  *rest = data.substr(1);
  return static_cast<unsigned char>(data[0]) % n;
}

namespace {

std::string MakeScratchDir() {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/vorn-fuzz-XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) Fail("cannot create a scratch directory under " + base);
  return tmpl;
}

struct Scratch {
  std::string dir = MakeScratchDir();
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

const std::string& ScratchDir() {
  static Scratch scratch;
  return scratch.dir;
}

std::string WriteScratchFile(const std::string& name, std::string_view content) {
  std::filesystem::path path = std::filesystem::path(ScratchDir()) / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  // Closing first flushes the buffer, so a write that fails only then still shows here.
  if (!f) Fail("cannot write " + path.string());
  return path.string();
}

void ClearScratchDir() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ScratchDir(), ec))
    std::filesystem::remove_all(e.path(), ec);
}

}  // namespace vorn::fuzz
