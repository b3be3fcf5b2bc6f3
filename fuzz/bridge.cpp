// Coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc() at the start of every basic block
// but has no inline 8-bit counters, and libFuzzer 14 refuses trace-pc (its
// own __sanitizer_cov_trace_pc exits). The harnesses are linked with
// --wrap=__sanitizer_cov_trace_pc, so each call lands here instead: the
// block's address, hashed with the previous block's, picks one of 64 Ki
// counters in the __libfuzzer_extra_counters section, which libFuzzer reads
// as coverage after every input (an edge, as AFL counts them). trace-cmp
// calls go to libFuzzer's own handlers, except the float and double
// comparisons that only g++ emits.
#include <cstddef>
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
uint8_t vorn_fuzz_edges[1 << 16];

static thread_local uintptr_t prev_block;

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined")))
void __wrap___sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t cur = ((pc ^ (pc >> 16)) * 0x9E3779B1u >> 8) & 0xffff;
  vorn_fuzz_edges[cur ^ prev_block]++;
  prev_block = cur >> 1;
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
