/*
 * Turns a job row into a JSON object whose keys come out in the order they are inserted, so moving
 * a line below changes the output; Params and Result are left out.
 */
#include "pkg/servers/ui/models/job_info.h"

#include "pkg/common/json.h"

namespace vorn::ui::models {

OrderedJson ToJSON(const JobInfo& job) {
  OrderedJson j = OrderedJson::object();
  j["jobid"] = job.JobID;
  j["sessionkey"] = job.SessionKey;
  j["circleid"] = job.CircleID;
  j["topic"] = job.Topic;
  j["params_type"] = job.ParamsType;
  j["status"] = job.Status;
  j["time_scheduled"] = FormatRFC3339(job.TimeScheduled);
  j["time_start"] = FormatRFC3339(job.TimeStart);
  j["time_end"] = FormatRFC3339(job.TimeEnd);
  j["duration"] = job.Duration;
  j["error"] = job.Error;
  j["has_error"] = job.HasError;
  return j;
}

}  // namespace vorn::ui::models
