// The job model shared by everything that handles jobs (the agent's job
// manager, the console): the job record, its statuses, its JSON form, and
// the Redis key layout producers and workers agree on.
//
// Redis keys (topic and identifier inserted as they are, the identifier in
// decimal without leading zeros):
//   "vornjobs:" + topic + ":" + id     the job record, a JSON string
//   "vornqueue:" + topic               list of identifiers, next at the left
//   "vornfailed:" + topic              identifiers of jobs that failed for good
//   "vornagent:" + agent + ":alive"    the agent's heartbeat (expires unless renewed)
//   "vornprocessing:" + agent + ":" + worker + ":" + topic
//                                      the identifier an agent has taken off
//                                      the topic's queue and not finished
//                                      (agent: letters, digits, '-', '_';
//                                      worker: the list's slot number)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/common/error.h"

namespace vorn::vornjobs {

// The kind of a job's parameters: "vornscript", "openrpc", "rhaiscript", "ai".
using ParamsType = std::string;
// A job's state: one of the four statuses below.
using JobStatus = std::string;

inline constexpr std::string_view kParamsVornScript = "vornscript";
inline constexpr std::string_view kParamsOpenRPC = "openrpc";
inline constexpr std::string_view kParamsRhaiScript = "rhaiscript";
inline constexpr std::string_view kParamsAI = "ai";

inline constexpr std::string_view kStatusNew = "new";        // as producers store it
inline constexpr std::string_view kStatusActive = "active";  // a worker has it
inline constexpr std::string_view kStatusDone = "done";      // finished
inline constexpr std::string_view kStatusError = "error";    // finished without success

// ---- the record -----------------------------------------------------------

struct Job {
  uint32_t JobID = 0;          // "jobid"
  std::string Topic;           // "topic"
  std::string Params;          // "params": a string's text, or another value's JSON
  JobStatus Status;            // "status"
  int64_t TimeScheduled = 0;   // "time_scheduled", set by the producer
  int64_t TimeStart = 0;       // "time_start", seconds since the epoch
  int64_t TimeEnd = 0;         // "time_end", seconds since the epoch
  std::string Error;           // "error"
  std::string Result;          // "result"
  int64_t Attempts = 0;        // "attempts": runs of a handler so far (written when not 0)
  bool ParamsJSON = false;     // "params" was no string: Params is its compact JSON

  bool operator==(const Job&) const = default;
};

// One compact object with the nine keys in field order, every key always
// written ("params" as the value it was read as), then "attempts" when not
// 0; '<', '>', '&', U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
std::string MarshalJob(const Job& job);

// Reads any JSON object: keys match without regard to letter case, unknown
// keys are ignored, null or absent leaves a field zero; a wrong JSON type, a
// fraction or exponent, or an out-of-range number fails the whole read.
// Inside strings, invalid UTF-8 bytes and escapes of lone UTF-16 surrogates
// ("\ud800") read as U+FFFD, as the writer would write them.
Result<Job> UnmarshalJob(std::string_view text);

// ---- keys -----------------------------------------------------------------

inline constexpr std::string_view kJobKeyPrefix = "vornjobs:";
inline constexpr std::string_view kQueuePrefix = "vornqueue:";
inline constexpr std::string_view kQueuePattern = "vornqueue:*";
inline constexpr std::string_view kProcessingPrefix = "vornprocessing:";

// "vornjobs:%s:%d"
std::string StorageKey(uint32_t job_id, std::string_view topic);
// "vornqueue:%s"
std::string QueueKey(std::string_view topic);
// "vornfailed:%s": the identifiers of the topic's jobs that failed their
// last attempt (their records stay, with status "error").
std::string FailedKey(std::string_view topic);
// "vornprocessing:%s:%d:%s" (agent, worker, topic)
std::string ProcessingKey(std::string_view agent, int worker, std::string_view topic);
// "vornagent:%s:alive": an agent's heartbeat, a key with a short TTL the
// agent keeps setting while it runs.
std::string HeartbeatKey(std::string_view agent);
// The agent, slot and topic of any agent's processing list; nullopt for
// any other key.
struct ProcessingOwner {
  std::string agent;
  int slot = 0;
  std::string topic;
};
std::optional<ProcessingOwner> ParseAnyProcessingKey(std::string_view key);
// "vornprocessing:%s:*", matching every processing list of one agent.
std::string ProcessingPattern(std::string_view agent);

// The topic and identifier of a record key; the identifier follows the
// last colon (topics may hold colons). nullopt for any other key.
std::optional<std::pair<std::string, uint32_t>> ParseStorageKey(std::string_view key);
// The topic of a queue key ("vornqueue:a:b" gives "a:b"); nullopt for any
// other key.
std::optional<std::string> QueueTopic(std::string_view key);
// The worker and topic of one of agent's processing lists; nullopt for any
// other key.
std::optional<std::pair<int, std::string>> ParseProcessingKey(std::string_view agent,
                                                              std::string_view key);

// The key of a job's history in kestdb: topic + ":" + id (the identifier
// follows the last colon, as in StorageKey). Each (topic, id) has one chain
// of versions.
std::string HistoryKey(std::string_view topic, uint32_t job_id);
// The history key of a stored job record (its "topic" and "jobid"); nullopt
// for data that is no job.
std::optional<std::string> HistoryKeyOfRecord(std::string_view data);

// A queue element as a job identifier: decimal digits only (leading zeros
// allowed, no sign, no blanks), at most 32 bits. "invalid job ID: %s".
Result<uint32_t> ParseJobID(std::string_view element);

}  // namespace vorn::vornjobs
