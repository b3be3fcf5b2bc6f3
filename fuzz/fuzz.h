// What every harness shares. A harness is one function,
//
//   VORN_FUZZ_TARGET(data, size) { ...; return 0; }
//
// that feeds the input to the entry point the servers call and fails (with
// Fail, or by crashing) only on a fault. It is built twice: with libFuzzer's
// runtime in a fuzz build (make fuzz), and with the plain replay driver
// (replay_main.cpp) in every build, where ctest runs the stored corpus and
// regressions through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define VORN_FUZZ_TARGET(data, size) \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)

namespace vorn::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reports a fault found by a harness's own check and aborts, which both the
// fuzzer and the replay driver count as a crash.
[[noreturn]] void Fail(std::string_view what);

// Offsets at which to cut data into pieces, ascending, strictly inside it:
// a fixed function of the bytes, so that a crash replays the same way.
std::vector<size_t> SplitPoints(std::string_view data, size_t max_points);

// The first byte picks one of n cases (0 for an empty input); rest is what
// follows it.
size_t Pick(std::string_view data, size_t n, std::string_view* rest);

// A private scratch directory for this process, made once, on /dev/shm
// when there is one (so that fsync costs nothing); removed at exit.
const std::string& ScratchDir();
// Writes (replacing) a file below ScratchDir(); returns its path.
std::string WriteScratchFile(const std::string& name, std::string_view content);
// Removes everything below ScratchDir().
void ClearScratchDir();

}  // namespace vorn::fuzz
