// What the benchmark probes share: a hiredis connection that ends the probe
// when it fails, and durations in milliseconds.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vorn::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A connection to 127.0.0.1:port; exits with status 1 when there is none.
inline redisContext* Connect(int port) {
  redisContext* c = redisConnect("127.0.0.1", port);
  if (!c || c->err) {
    std::fprintf(stderr, "connect: %s\n", c ? c->errstr : "out of memory");
    std::exit(1);
  }
  return c;
}

}  // namespace vorn::bench
