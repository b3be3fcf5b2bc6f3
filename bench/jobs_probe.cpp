// jobs_probe: the producer side of bench/jobs_bench.sh.
//
//   jobs_probe latency PORT SAMPLES TOPIC  time from RPUSH of a job to its
//                                          "active" record: median, p90, max
//   jobs_probe rate PORT JOBS TOPIC        jobs finished per second (all
//                                          records gone)
//   jobs_probe done PORT SAMPLES TOPIC     time from RPUSH of a job to its record
//                                          gone (done): median, p90, max
//   jobs_probe spread PORT SAMPLES TOPICS  time from RPUSH to the id leaving its
//                                          queue, each job on one of TOPICS
//                                          topics (t0 ... tN-1) in turn, after a
//                                          first job on each: median, p99, max
//   jobs_probe commands PORT               total commands the server processed
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/probe.h"

using vorn::bench::Clock;
using vorn::bench::Connect;
using vorn::bench::Ms;

namespace {

std::string Record(unsigned id, const std::string& topic) {
  return "{\"jobid\":" + std::to_string(id) + ",\"topic\":\"" + topic + "\",\"status\":\"new\"}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: jobs_probe latency|rate PORT N TOPIC | commands PORT\n");
    return 2;
  }
  const std::string mode = argv[1];
  redisContext* c = Connect(std::atoi(argv[2]));
  if (mode == "commands") {
    auto* r = static_cast<redisReply*>(redisCommand(c, "INFO stats"));
    std::string info = r && r->str ? std::string(r->str, r->len) : "";
    freeReplyObject(r);
    auto at = info.find("total_commands_processed:");
    std::printf("%s\n", at == std::string::npos ? "0" : info.substr(at + 25, info.find('\r', at) - at - 25).c_str());
    return 0;
  }
  if (argc < 5) return 2;
  const int n = std::atoi(argv[3]);
  const std::string topic = argv[4];
  if (mode == "latency") {
    // Two times per job: until its identifier has left the queue (taken
    // by a worker), and until its record says "active" (which includes
    // the worker's kestdb write and its fdatasync).
    std::vector<double> taken_ms, active_ms;
    const std::string queue = "vornqueue:" + topic;
    for (int i = 0; i < n; i++) {
      const unsigned id = 900000 + static_cast<unsigned>(i);
      const std::string key = "vornjobs:" + topic + ":" + std::to_string(id);
      freeReplyObject(redisCommand(c, "SET %s %s", key.c_str(), Record(id, topic).c_str()));
      auto t0 = Clock::now();
      freeReplyObject(redisCommand(c, "RPUSH %s %u", queue.c_str(), id));
      double taken = -1;
      for (;;) {
        redisAppendCommand(c, "LLEN %s", queue.c_str());
        redisAppendCommand(c, "GET %s", key.c_str());
        redisReply *len = nullptr, *rec = nullptr;
        redisGetReply(c, reinterpret_cast<void**>(&len));
        redisGetReply(c, reinterpret_cast<void**>(&rec));
        const auto now = Clock::now();
        if (taken < 0 && len && len->type == REDIS_REPLY_INTEGER && len->integer == 0)
          taken = Ms(now - t0);
        bool active = rec && rec->type == REDIS_REPLY_STRING &&
                      std::string(rec->str, rec->len).find("\"active\"") != std::string::npos;
        bool gone = rec && rec->type == REDIS_REPLY_NIL;
        freeReplyObject(len);
        freeReplyObject(rec);
        if (active || gone) {
          active_ms.push_back(Ms(now - t0));
          taken_ms.push_back(taken < 0 ? Ms(now - t0) : taken);
          break;
        }
      }
      // With five workers a job every 300 ms or so always finds one idle;
      // the varying pause samples every phase of a polling tick.
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + (i * 37) % 100));
    }
    std::sort(taken_ms.begin(), taken_ms.end());
    std::sort(active_ms.begin(), active_ms.end());
    auto at = [](const std::vector<double>& v, double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
    // active: median p90 max, then taken: median p90 max
    std::printf("%.2f %.2f %.2f %.2f %.2f %.2f\n", at(active_ms, 0.5), at(active_ms, 0.9),
                active_ms.back(), at(taken_ms, 0.5), at(taken_ms, 0.9), taken_ms.back());
  } else if (mode == "done" || mode == "spread") {
    const int topics = mode == "spread" ? std::max(1, std::atoi(topic.c_str())) : 1;
    auto name = [&](int i) { return mode == "spread" ? "t" + std::to_string(i % topics) : topic; };
    auto one = [&](unsigned id, const std::string& t, bool until_gone) {
      const std::string key = "vornjobs:" + t + ":" + std::to_string(id);
      const std::string queue = "vornqueue:" + t;
      freeReplyObject(redisCommand(c, "SET %s %s", key.c_str(), Record(id, t).c_str()));
      auto t0 = Clock::now();
      freeReplyObject(redisCommand(c, "RPUSH %s %u", queue.c_str(), id));
      for (;;) {
        auto* r = static_cast<redisReply*>(
            until_gone ? redisCommand(c, "EXISTS %s", key.c_str()) : redisCommand(c, "LLEN %s", queue.c_str()));
        const bool over = r && r->type == REDIS_REPLY_INTEGER && r->integer == 0;
        freeReplyObject(r);
        if (over) return Ms(Clock::now() - t0);
      }
    };
    if (mode == "spread") {
      // A first job on every topic, so that each has been found.
      for (int i = 0; i < topics; i++) one(800000 + static_cast<unsigned>(i), name(i), true);
    }
    std::vector<double> ms;
    for (int i = 0; i < n; i++) {
      ms.push_back(one(900000 + static_cast<unsigned>(i), name(i * 7919), mode == "done"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 37) % 30));
    }
    if (mode == "spread") {
      // Let the last ones finish before the caller moves on.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
    std::printf("%.2f %.2f %.2f\n", at(0.5), mode == "spread" ? at(0.99) : at(0.9), ms.back());
  } else if (mode == "rate") {
    for (int i = 1; i <= n; i++) {
      const std::string key = "vornjobs:" + topic + ":" + std::to_string(i);
      redisAppendCommand(c, "SET %s %s", key.c_str(), Record(i, topic).c_str());
    }
    for (int i = 0; i < n; i++) {
      void* r = nullptr;
      redisGetReply(c, &r);
      freeReplyObject(r);
    }
    auto t0 = Clock::now();
    for (int i = 1; i <= n; i++) redisAppendCommand(c, "RPUSH vornqueue:%s %d", topic.c_str(), i);
    for (int i = 0; i < n; i++) {
      void* r = nullptr;
      redisGetReply(c, &r);
      freeReplyObject(r);
    }
    // Done once no record is left (the agents' heartbeat keys stay).
    std::vector<std::string> exists{"EXISTS"};
    for (int i = 1; i <= n; i++) exists.push_back("vornjobs:" + topic + ":" + std::to_string(i));
    std::vector<const char*> argv_c;
    std::vector<size_t> lens;
    for (const auto& a : exists) {
      argv_c.push_back(a.data());
      lens.push_back(a.size());
    }
    for (;;) {
      auto* r = static_cast<redisReply*>(
          redisCommandArgv(c, static_cast<int>(argv_c.size()), argv_c.data(), lens.data()));
      long long left = r ? r->integer : 0;
      freeReplyObject(r);
      if (left == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double s = Ms(Clock::now() - t0) / 1000;
    std::printf("%.3f\n", n / s);
  }
  redisFree(c);
  return 0;
}
