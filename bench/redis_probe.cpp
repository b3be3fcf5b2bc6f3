// redis_probe: loads keys into a Redis server and times the operations that
// walk the keyspace. Run by bench/redis_bench.sh against the agent and
// against redis-server in the same run.
//
//   redis_probe load  PORT COUNT      SET key:<n> to a small value, pipelined
//   redis_probe keys  PORT PATTERN    time one KEYS call
//   redis_probe scan  PORT COUNT      time a full SCAN iteration with COUNT
//   redis_probe pause PORT SECONDS    longest GET round trip over a period
//   redis_probe bgsave PORT           BGSAVE, then PING round trips until
//                                     INFO shows it done: p50, p99, p99.9,
//                                     the longest and BGSAVE's own, in ms
//   redis_probe mem PORT PID PROBE    one memory probe against the server of
//                                     process PID: bigbulk, argheaders, trickle,
//                                     idle, flood (see redis_memory_probes.h)
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/probe.h"
#include "bench/redis_memory_probes.h"

using vorn::bench::Clock;
using vorn::bench::Connect;
using vorn::bench::Ms;

int main(int argc, char** argv) {
  if (argc < 3 || (argc < 4 && std::string(argv[1]) != "bgsave")) {
    std::fprintf(stderr, "usage: redis_probe load|keys|scan|pause PORT ARG, or bgsave PORT\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "mem" && argc >= 5) {
    namespace probe = vorn::redisprobe;
    int port = std::atoi(argv[2]), pid = std::atoi(argv[3]);
    std::string which = argv[4];
    probe::Figures f;
    if (which == "bigbulk") f = probe::BigBulk(port, pid, 8, 536870912, 65u << 20);
    else if (which == "argheaders") f = probe::ArgHeaders(port, pid, 200, 1048576);
    else if (which == "trickle") f = probe::Trickle(port, pid, 1048576, 1000);
    else if (which == "idle") f = probe::Idle(port, pid, 10000);
    else if (which == "flood") f = probe::ReplyFlood(port, pid, 4096, 170000);
    else return 2;
    // One line: the probe, MB while / after, and the extras.
    std::printf("%s while_mb %.1f after_mb %.1f virt_mb %.1f cpu_s %.2f p99_ms %.2f ok %d\n",
                which.c_str(), (f.peak_kib - f.base_kib) / 1024.0, (f.after_kib - f.base_kib) / 1024.0,
                f.virt_growth_kib / 1024.0, f.cpu_s, f.p99_ms, f.replies_ok ? 1 : 0);
    return 0;
  }
  redisContext* c = Connect(std::atoi(argv[2]));
  if (mode == "load") {
    long n = std::atol(argv[3]);
    const long batch = 1000;
    for (long i = 0; i < n; i += batch) {
      long end = std::min(n, i + batch);
      for (long k = i; k < end; k++) redisAppendCommand(c, "SET key:%012ld xxx", k);
      for (long k = i; k < end; k++) {
        void* r;
        if (redisGetReply(c, &r) != REDIS_OK) return 1;
        freeReplyObject(r);
      }
    }
    std::printf("loaded %ld\n", n);
  } else if (mode == "keys") {
    auto t0 = Clock::now();
    auto* r = static_cast<redisReply*>(redisCommand(c, "KEYS %s", argv[3]));
    std::printf("%.1f ms, %zu keys\n", Ms(Clock::now() - t0), r ? r->elements : 0);
  } else if (mode == "scan") {
    auto t0 = Clock::now();
    std::string cursor = "0";
    size_t total = 0, calls = 0;
    do {
      auto* r = static_cast<redisReply*>(
          redisCommand(c, "SCAN %s COUNT %s", cursor.c_str(), argv[3]));
      if (!r || r->type != REDIS_REPLY_ARRAY) return 1;
      cursor.assign(r->element[0]->str, r->element[0]->len);
      total += r->element[1]->elements;
      calls++;
      freeReplyObject(r);
    } while (cursor != "0");
    std::printf("%.1f ms, %zu keys in %zu calls\n", Ms(Clock::now() - t0), total, calls);
  } else if (mode == "pause") {
    auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    Clock::duration worst{};
    long n = 0;
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      freeReplyObject(redisCommand(c, "GET key:000000000001"));
      worst = std::max(worst, Clock::now() - t0);
      n++;
    }
    std::printf("longest GET %.2f ms over %ld GETs\n", Ms(worst), n);
  } else if (mode == "bgsave") {
    // A second connection watches INFO, so the PINGs are the only requests
    // on the first.
    redisContext* watch = Connect(std::atoi(argv[2]));
    auto in_progress = [&] {
      auto* r = static_cast<redisReply*>(redisCommand(watch, "INFO persistence"));
      bool on = r && r->str && std::string(r->str, r->len).find("rdb_bgsave_in_progress:1") != std::string::npos;
      freeReplyObject(r);
      return on;
    };
    auto t0 = Clock::now();
    auto* started = static_cast<redisReply*>(redisCommand(c, "BGSAVE"));
    double bgsave_ms = Ms(Clock::now() - t0);
    if (!started || started->type == REDIS_REPLY_ERROR) return 1;
    freeReplyObject(started);
    std::vector<double> ms;
    auto next_look = Clock::now();
    for (;;) {
      if (Clock::now() >= next_look) {
        if (!in_progress()) break;
        next_look = Clock::now() + std::chrono::milliseconds(50);
      }
      auto p0 = Clock::now();
      auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
      if (!r) return 1;
      freeReplyObject(r);
      ms.push_back(Ms(Clock::now() - p0));
    }
    double secs = Ms(Clock::now() - t0) / 1000;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    std::printf("p50 %.3f p99 %.3f p999 %.3f max %.3f n %zu bgsave_ms %.3f secs %.2f\n", at(0.5), at(0.99),
                at(0.999), ms.empty() ? 0.0 : ms.back(), ms.size(), bgsave_ms, secs);
    redisFree(watch);
  }
  redisFree(c);
  return 0;
}
