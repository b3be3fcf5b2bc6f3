/*
 * Turns a Job into JSON text and back, and forms the key strings for jobs and queues. The field
 * names are spelled out separately in MarshalJob and UnmarshalJob, so a new or renamed field has
 * to change in both.
 */
#include "pkg/servers/vornagent/job.h"

#include <fmt/core.h>

#include "pkg/common/json.h"

namespace vorn::vornagent {

std::string MarshalJob(const Job& j) {
  // Numbers are appended bare, while strings go through AppendJSONString, which supplies the
  // quotes. Empty and zero fields are written too.
  std::string out = "{\"jobid\":" + std::to_string(j.JobID) + ",\"topic\":";
  AppendJSONString(out, j.Topic);
  out += ",\"params\":";
  AppendJSONString(out, j.Params);
  out += ",\"status\":";
  AppendJSONString(out, j.Status);
  out += ",\"time_scheduled\":" + std::to_string(j.TimeScheduled);
  out += ",\"time_start\":" + std::to_string(j.TimeStart);
  out += ",\"time_end\":" + std::to_string(j.TimeEnd);
  out += ",\"error\":";
  AppendJSONString(out, j.Error);
  out += ",\"result\":";
  AppendJSONString(out, j.Result);
  out += "}";
  return out;
}

Result<Job> UnmarshalJob(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  Job j;
  FieldDecoder d;
  // These calls only register decoders; they capture j by reference and fill it when Decode runs
  // below.
  d.Field("jobid", [&](const OrderedJson& v) { return DecodeUint32(v, "jobid", &j.JobID); })
      .Field("topic", [&](const OrderedJson& v) { return DecodeString(v, "topic", &j.Topic); })
      .Field("params", [&](const OrderedJson& v) { return DecodeString(v, "params", &j.Params); })
      .Field("status", [&](const OrderedJson& v) { return DecodeString(v, "status", &j.Status); })
      .Field("time_scheduled",
             [&](const OrderedJson& v) { return DecodeInt64(v, "time_scheduled", &j.TimeScheduled); })
      .Field("time_start",
             [&](const OrderedJson& v) { return DecodeInt64(v, "time_start", &j.TimeStart); })
      .Field("time_end", [&](const OrderedJson& v) { return DecodeInt64(v, "time_end", &j.TimeEnd); })
      .Field("error", [&](const OrderedJson& v) { return DecodeString(v, "error", &j.Error); })
      .Field("result", [&](const OrderedJson& v) { return DecodeString(v, "result", &j.Result); });
  // A decoding error returns here, so a partly filled Job never reaches the caller.
  if (auto st = d.Decode(*doc, "Job"); !st) return std::unexpected(st.error());
  return j;
}

std::string StorageKey(uint32_t job_id, std::string_view topic) {
  // Topic "mail" and id 7 give "vornjobs:mail:7". The id comes last and has no colon, so the last
  // colon separates the two even when the topic contains one.
  return fmt::format("vornjobs:{}:{}", topic, job_id);
}

std::string QueueKey(std::string_view topic) { return fmt::format("vornqueue:{}", topic); }

}  // namespace vorn::vornagent
