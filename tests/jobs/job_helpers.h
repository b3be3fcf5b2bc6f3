// Helpers of the job tests: a hiredis producer, waiting, counting, and
// reading a kestdb store back.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/data/kestdb/reader.h"
#include "pkg/vornjobs/vornjobs.h"

namespace vorn::testing {

using namespace std::chrono_literals;

inline std::string Cmd(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (!r) return "!conn";
  std::string s = r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                  : r->type == REDIS_REPLY_NIL   ? "nil"
                  : r->str                       ? std::string(r->str, r->len)
                                                 : "";
  freeReplyObject(r);
  return s;
}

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

// Every record of the store's first data file.
inline std::vector<kestdb::Record> ReadStore(const std::string& dir) {
  std::vector<kestdb::Record> out;
  auto r = kestdb::RecordReader::Open(dir + "/0.db", 0);
  EXPECT_TRUE(r) << dir;
  if (!r) return out;
  for (;;) {
    auto rec = (*r)->Next();
    if (!rec || !*rec) break;
    out.push_back(**rec);
  }
  EXPECT_FALSE((*r)->damage());
  return out;
}

}  // namespace vorn::testing
