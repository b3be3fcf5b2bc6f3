// The console's row records: one job (JobInfo) and one process (Process),
// with their JSON forms. Plain records: what a page shows of them is the
// controllers' business (controllers::ToValue).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/common/json_fwd.h"
#include "pkg/vornjobs/vornjobs.h"

namespace vorn::ui::models {

// A point in time; nullopt is the unset (zero) time.
using TimePoint = std::optional<std::chrono::system_clock::time_point>;

// RFC 3339 in local time with the zone offset ("Z" when it is zero) and the
// fractional seconds without trailing zeros when they are not zero:
// "2025-03-14T10:31:04.5+01:00". The unset time is "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const TimePoint& t);

struct JobInfo {
  uint32_t JobID = 0;
  std::string SessionKey;
  std::string CircleID;
  std::string Topic;
  vornjobs::ParamsType ParamsType;
  vornjobs::JobStatus Status;
  TimePoint TimeScheduled;
  TimePoint TimeStart;
  TimePoint TimeEnd;
  std::string Duration;  // for display, e.g. "1m0s"
  std::string Error;
  bool HasError = false;
  // Known for live jobs only; not part of the JSON form.
  std::string Params;
  std::string Result;
};

// {"jobid":..,"sessionkey":..,"circleid":..,"topic":..,"params_type":..,
//  "status":..,"time_scheduled":..,"time_start":..,"time_end":..,
//  "duration":..,"error":..,"has_error":..}: every member, in this order.
OrderedJson ToJSON(const JobInfo& job);

struct Process {
  int64_t PID = 0;
  std::string Name;
  double CPU = 0;     // per cent of one processor
  double Memory = 0;  // MiB (resident)
  // Known for live processes only ("" / unset for the sample rows).
  std::string Command;  // the command line, arguments joined by blanks
  std::string User;     // the real user's name, or the uid in decimal
  std::string State;    // "running", "sleeping", ...
  TimePoint StartTime;
};

// {"pid":..,"name":..,"cpu":..,"memory":..}
OrderedJson ToJSON(const Process& p);

}  // namespace vorn::ui::models
