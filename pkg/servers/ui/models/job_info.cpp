#include "pkg/servers/ui/models/job_info.h"

#include <ctime>

#include <fmt/core.h>

namespace vorn::ui::models {

std::string FormatRFC3339(const TimePoint& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto since = t->time_since_epoch();
  auto secs = floor<seconds>(since);
  int64_t nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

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

tmpl::Value ToValue(const JobInfo& job) {
  tmpl::Record r;
  r.Set("JobID", job.JobID)
      .Set("SessionKey", job.SessionKey)
      .Set("CircleID", job.CircleID)
      .Set("Topic", job.Topic)
      .Set("ParamsType", job.ParamsType)
      .Set("Status", job.Status)
      .Set("TimeScheduled", FormatRFC3339(job.TimeScheduled))
      .Set("TimeStart", FormatRFC3339(job.TimeStart))
      .Set("TimeEnd", FormatRFC3339(job.TimeEnd))
      .Set("Duration", job.Duration)
      .Set("Error", job.Error)
      .Set("HasError", job.HasError);
  return r;
}

OrderedJson ToJSON(const Process& p) {
  OrderedJson j = OrderedJson::object();
  j["pid"] = p.PID;
  j["name"] = p.Name;
  j["cpu"] = p.CPU;
  j["memory"] = p.Memory;
  return j;
}

tmpl::Value ToValue(const Process& p) {
  tmpl::Record r;
  r.Set("PID", p.PID).Set("Name", p.Name).Set("CPU", p.CPU).Set("Memory", p.Memory);
  return r;
}

}  // namespace vorn::ui::models
