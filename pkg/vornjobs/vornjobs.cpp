/*
 * Converts job records to and from JSON, and builds and parses the Redis and history keys that
 * carry a job's topic, identifier or owner. Reading runs in a fixed order: UnmarshalJob checks the
 * nesting depth, has ReplaceInvalidText repair strings, then decodes the fields from the repaired
 * copy or, if nothing changed, from the text as given. Key builders and parsers must agree on one
 * layout. Topics may hold colons, so a trailing identifier is split off at the last colon, while a
 * trailing topic starts after the first colon that follows the slot.
 */
#include "pkg/vornjobs/vornjobs.h"

#include <fmt/core.h>

#include "pkg/common/json.h"
#include "pkg/common/strconv.h"

namespace vorn::vornjobs {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The value of the four hex digits of a \u escape at s[i] ('\\'), or -1.
int HexEscape(std::string_view s, size_t i) {
  // An escape takes six characters, so i + 6 may equal s.size(). An i at or past the end, possible
  // when the caller looks for the second half of a pair, returns here before s[i] is read.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    const char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The JSON parser refuses what the writer never produces but other writers
// do: invalid UTF-8 and escapes of lone surrogates inside strings. This
// rewrites both as U+FFFD and leaves everything else, including text the
// parser will refuse for other reasons, as it is. Returns nullopt when
// nothing needed rewriting.
std::optional<std::string> ReplaceInvalidText(std::string_view s) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;  // s[copied, i) still has to go to out
  // Copies the untouched bytes before from, then writes one U+FFFD for [from, to). Ranges must
  // come in ascending order, and the caller advances i itself. With a bad byte at 2 in a five-byte
  // text, s[0, 2) and the replacement go out and copied becomes 3.
  auto replace = [&](size_t from, size_t to) {
    out.append(s.substr(copied, from - copied));
    out.append(kReplacement);
    copied = to;
    changed = true;
  };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      i++;
      continue;
    }
    if (c == '"') {
      in_string = false;
      i++;
    } else if (c == '\\') {
      const int v = HexEscape(s, i);
      if (v >= 0xD800 && v <= 0xDBFF) {
        const int low = HexEscape(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, i + 6);
          i += 6;
        }
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        // A low surrogate that is reached here has no partner, because a valid pair was skipped
        // whole above.
        replace(i, i + 6);
        i += 6;
      } else {
        i += i + 1 < s.size() ? 2 : 1;  // any other escape; the parser judges it
      }
    } else {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        // One byte is replaced at a time, so scanning resumes at the very next byte, which may
        // start a valid sequence.
        replace(i, i + 1);
        i++;
      } else {
        i += n;
      }
    }
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

}  // namespace

std::string MarshalJob(const Job& j) {
  std::string out = "{\"jobid\":" + std::to_string(j.JobID) + ",\"topic\":";
  AppendJSONString(out, j.Topic);
  out += ",\"params\":";
  // With ParamsJSON set, Params goes in unquoted and must already be valid JSON: {"a":1} stays an
  // object. Without the flag the same text is written as a quoted string.
  if (j.ParamsJSON)
    out += j.Params;
  else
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
  if (j.Attempts != 0) out += ",\"attempts\":" + std::to_string(j.Attempts);
  out += "}";
  return out;
}

Result<Job> UnmarshalJob(std::string_view text) {
  if (auto st = CheckJSONDepth(text); !st) return std::unexpected(st.error());
  std::optional<std::string> fixed = ReplaceInvalidText(text);
  Job j;
  // The handlers write into j through captured references, so j has to outlive the decoding below.
  FieldDecoder d;
  d.Field("jobid", [&](const OrderedJson& v) { return DecodeUint32(v, "jobid", &j.JobID); })
      .Field("topic", [&](const OrderedJson& v) { return DecodeString(v, "topic", &j.Topic); })
      .Field("params",
             [&](const OrderedJson& v) -> Status {
               if (v.is_null() || v.is_string()) return DecodeString(v, "params", &j.Params);
               // Any other value is kept as its compact JSON.
               j.Params = EncodeJSON(v);
               // The flag lets MarshalJob restore the original type: a params value of 5 is kept
               // as the text 5 and written back as a number, not as "5".
               j.ParamsJSON = true;
               return Ok();
             })
      .Field("status", [&](const OrderedJson& v) { return DecodeString(v, "status", &j.Status); })
      .Field("time_scheduled",
             [&](const OrderedJson& v) { return DecodeInt64(v, "time_scheduled", &j.TimeScheduled); })
      .Field("time_start",
             [&](const OrderedJson& v) { return DecodeInt64(v, "time_start", &j.TimeStart); })
      .Field("time_end", [&](const OrderedJson& v) { return DecodeInt64(v, "time_end", &j.TimeEnd); })
      .Field("error", [&](const OrderedJson& v) { return DecodeString(v, "error", &j.Error); })
      .Field("result", [&](const OrderedJson& v) { return DecodeString(v, "result", &j.Result); })
      .Field("attempts",
             [&](const OrderedJson& v) { return DecodeInt64(v, "attempts", &j.Attempts); });
  // The view may point into fixed, which therefore has to live until decoding ends.
  if (auto st = d.DecodeText(fixed ? std::string_view(*fixed) : text, "Job"); !st)
    return std::unexpected(st.error());
  return j;
}

// The identifier is the first argument but the last part of the key: (7, "a:b") gives
// "vornjobs:a:b:7". HistoryKey takes its arguments the other way round.
std::string StorageKey(uint32_t job_id, std::string_view topic) {
  return fmt::format("vornjobs:{}:{}", topic, job_id);
}

std::string HistoryKey(std::string_view topic, uint32_t job_id) {
  return fmt::format("{}:{}", topic, job_id);
}

std::optional<std::string> HistoryKeyOfRecord(std::string_view data) {
  auto job = UnmarshalJob(data);
  if (!job) return std::nullopt;
  return HistoryKey(job->Topic, job->JobID);
}

std::string FailedKey(std::string_view topic) { return fmt::format("vornfailed:{}", topic); }

std::string QueueKey(std::string_view topic) { return fmt::format("vornqueue:{}", topic); }

std::string ProcessingKey(std::string_view agent, int worker, std::string_view topic) {
  return fmt::format("vornprocessing:{}:{}:{}", agent, worker, topic);
}

std::string HeartbeatKey(std::string_view agent) {
  return fmt::format("vornagent:{}:alive", agent);
}

// Takes the agent up to the first colon and leaves the rest to ParseProcessingKey, so both accept
// the same slots: "vornprocessing:a1:2:x:y" gives a1, 2 and "x:y".
std::optional<ProcessingOwner> ParseAnyProcessingKey(std::string_view key) {
  if (!key.starts_with(kProcessingPrefix)) return std::nullopt;
  std::string_view rest = key.substr(kProcessingPrefix.size());
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view agent = rest.substr(0, colon);
  auto owned = ParseProcessingKey(agent, key);
  if (!owned) return std::nullopt;
  return ProcessingOwner{std::string(agent), owned->first, owned->second};
}

// The agent goes into the glob unescaped; letters, digits, '-' and '_' match only themselves
// there.
std::string ProcessingPattern(std::string_view agent) {
  return fmt::format("vornprocessing:{}:*", agent);
}

std::optional<std::pair<std::string, uint32_t>> ParseStorageKey(std::string_view key) {
  if (!key.starts_with(kJobKeyPrefix)) return std::nullopt;
  key.remove_prefix(kJobKeyPrefix.size());
  const size_t colon = key.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = key.substr(colon + 1);
  // ParseJobID lets leading zeros through, so the check below refuses them: "0" passes and "07"
  // does not.
  auto id = ParseJobID(digits);
  // The writer puts no leading zeros in keys.
  if (!id || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  return std::make_pair(std::string(key.substr(0, colon)), *id);
}

std::optional<std::string> QueueTopic(std::string_view key) {
  if (!key.starts_with(kQueuePrefix)) return std::nullopt;
  return std::string(key.substr(kQueuePrefix.size()));
}

std::optional<std::pair<int, std::string>> ParseProcessingKey(std::string_view agent,
                                                              std::string_view key) {
  if (!key.starts_with(kProcessingPrefix)) return std::nullopt;
  key.remove_prefix(kProcessingPrefix.size());
  // Requiring a colon right after the name keeps agent "a1" from claiming the lists of "a10".
  if (!key.starts_with(agent) || key.size() <= agent.size() || key[agent.size()] != ':')
    return std::nullopt;
  key.remove_prefix(agent.size() + 1);
  const size_t colon = key.find(':');
  // At most nine digits are taken, so worker reaches 999999999 at most and cannot overflow a
  // 32-bit int.
  if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
  int worker = 0;
  for (char c : key.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    worker = worker * 10 + (c - '0');
  }
  return std::make_pair(worker, std::string(key.substr(colon + 1)));
}

Result<uint32_t> ParseJobID(std::string_view element) {
  auto id = ParseUint32(element);
  if (!id) return Failf("invalid job ID: {}", element);
  return *id;
}

}  // namespace vorn::vornjobs
