// The job record as producers store it in Redis, and its JSON form.
//
// Keys: the record lives under "vornjobs:" + topic + ":" + identifier, and
// the identifier is queued on the list "vornqueue:" + topic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace vorn::vornagent {

using JobStatus = std::string;  // the job manager writes "active" and "done"

struct Job {
  uint32_t JobID = 0;          // "jobid"
  std::string Topic;           // "topic"
  std::string Params;          // "params", carried through unchanged
  JobStatus Status;            // "status"
  int64_t TimeScheduled = 0;   // "time_scheduled", set by the producer
  int64_t TimeStart = 0;       // "time_start", seconds since the epoch
  int64_t TimeEnd = 0;         // "time_end", seconds since the epoch
  std::string Error;           // "error"
  std::string Result;          // "result"

  bool operator==(const Job&) const = default;
};

// One compact object with the nine keys in field order, every key always
// written; '<', '>', '&', U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
std::string MarshalJob(const Job& job);

// Reads any JSON object: keys match without regard to letter case, unknown
// keys are ignored, null or absent leaves a field zero; a wrong JSON type, a
// fraction or exponent, or an out-of-range number fails the whole read.
Result<Job> UnmarshalJob(std::string_view text);

inline constexpr std::string_view kQueuePrefix = "vornqueue:";

// "vornjobs:%s:%d"
std::string StorageKey(uint32_t job_id, std::string_view topic);
// "vornqueue:%s"
std::string QueueKey(std::string_view topic);

}  // namespace vorn::vornagent
