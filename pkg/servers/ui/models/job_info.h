// The console's job row record (JobInfo) and its JSON form. A plain record:
// what a page shows of it is the controllers' business (controllers::ToValue).
// The process row is Process (process.h).
#pragma once

#include <cstdint>
#include <string>

#include "pkg/common/json_fwd.h"
#include "pkg/servers/ui/models/rfc3339.h"
#include "pkg/vornjobs/vornjobs.h"

namespace vorn::ui::models {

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

  bool operator==(const JobInfo&) const = default;
};

// {"jobid":..,"sessionkey":..,"circleid":..,"topic":..,"params_type":..,
//  "status":..,"time_scheduled":..,"time_start":..,"time_end":..,
//  "duration":..,"error":..,"has_error":..}: every member, in this order.
OrderedJson ToJSON(const JobInfo& job);

}  // namespace vorn::ui::models
