#include "pkg/servers/ui/models/job_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "pkg/common/json.h"

namespace vorn::ui::models {
namespace {

using namespace std::chrono;

// Sets the local zone for the test's duration.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  void SetUp() override {
    if (const char* t = std::getenv("TZ")) old_ = t;
  }
  std::optional<std::string> old_;
};

TEST_F(ZoneTest, RFC3339) {
  // 2025-03-14T10:31:04Z
  const system_clock::time_point t = system_clock::time_point(seconds(1741948264));
  const system_clock::time_point dst = system_clock::time_point(seconds(1743296400));  // 2025-03-30T01:00:00Z
  struct Case {
    const char* tz;
    TimePoint when;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", t, "2025-03-14T10:31:04Z"},
      {"UTC0", t + milliseconds(500), "2025-03-14T10:31:04.5Z"},
      {"UTC0", t + nanoseconds(123456789), "2025-03-14T10:31:04.123456789Z"},
      {"UTC0", t + microseconds(10), "2025-03-14T10:31:04.00001Z"},
      {"IST-5:30", t, "2025-03-14T16:01:04+05:30"},
      {"PST8", t, "2025-03-14T02:31:04-08:00"},
      // Across the start of summer time: the offset changes at 01:00 UTC.
      {"CET-1CEST,M3.5.0,M10.5.0/3", dst - seconds(1), "2025-03-30T01:59:59+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", dst, "2025-03-30T03:00:00+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", dst - seconds(1) + milliseconds(250), "2025-03-30T01:59:59.25+01:00"},
      {"UTC0", system_clock::time_point(seconds(-1)), "1969-12-31T23:59:59Z"},
      {"UTC0", std::nullopt, "0001-01-01T00:00:00Z"},
      {"PST8", std::nullopt, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatRFC3339(c.when), c.want) << c.tz;
  }
}

TEST_F(ZoneTest, JobJSONHasEveryMemberInOrder) {
  SetZone("UTC0");
  JobInfo j;
  j.JobID = 4;
  j.CircleID = "circle2";
  j.Topic = "email";
  j.ParamsType = "vornscript";
  j.Status = "new";
  j.TimeScheduled = system_clock::time_point(seconds(1741948264));
  j.Duration = "Not started";
  j.Error = "<&>";
  EXPECT_EQ(EncodeJSON(ToJSON(j)),
            R"({"jobid":4,"sessionkey":"","circleid":"circle2","topic":"email","params_type":"vornscript",)"
            R"("status":"new","time_scheduled":"2025-03-14T10:31:04Z","time_start":"0001-01-01T00:00:00Z",)"
            R"("time_end":"0001-01-01T00:00:00Z","duration":"Not started","error":"\u003c\u0026\u003e","has_error":false})");
  Process p{.PID = 1004, .Name = "code.exe", .CPU = 5.1, .Memory = 350.0};
  EXPECT_EQ(EncodeJSON(ToJSON(p)), R"({"pid":1004,"name":"code.exe","cpu":5.1,"memory":350})");
}

}  // namespace
}  // namespace vorn::ui::models
