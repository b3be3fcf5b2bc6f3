// Helpers of the job tests: a hiredis producer, waiting, counting, and
// reading a kestdb store back.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/testing/hiredis.h"
#include "pkg/testing/kestdb.h"
#include "pkg/vornjobs/vornjobs.h"

namespace vorn::testing {

using namespace std::chrono_literals;

inline void Produce(redisContext* c, uint32_t id, const std::string& topic) {
  vornjobs::Job j;
  j.JobID = id;
  j.Topic = topic;
  j.Params = "p" + std::to_string(id);
  j.Status = "new";
  j.TimeScheduled = 1700000000;
  Cmd(c, {"SET", vornjobs::StorageKey(id, topic), vornjobs::MarshalJob(j)});
  Cmd(c, {"RPUSH", vornjobs::QueueKey(topic), std::to_string(id)});
}

template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t i = 0; (i = text.find(needle, i)) != std::string::npos; i += needle.size()) n++;
  return n;
}

// Every record of the store's first data file, which must be whole.
inline std::vector<kestdb::Record> ReadStore(const std::string& dir) {
  std::optional<kestdb::Damage> damage;
  auto records = ReadRecords(dir + "/0.db", 0, &damage);
  EXPECT_FALSE(damage) << dir;
  return records;
}

}  // namespace vorn::testing
