/*
 * Pins the exact JSON text of job and process rows, so a renamed, missing or reordered member
 * fails the comparison.
 */
#include "pkg/servers/ui/models/job_info.h"

#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "pkg/servers/ui/models/process.h"
#include "pkg/testing/zone.h"

namespace vorn::ui::models {
namespace {

using namespace std::chrono;

TEST(RowJSON, JobAndProcessHaveEveryMemberInOrder) {
  // The expected times end in Z, so the local zone is fixed to UTC before anything is formatted.
  vorn::testing::ScopedZone zone("UTC0");
  JobInfo j;
  j.JobID = 4;
  j.CircleID = "circle2";
  j.Topic = "email";
  j.ParamsType = "vornscript";
  j.Status = "new";
  // 1741948264 seconds after the epoch is 2025-03-14 10:31:04 UTC. The start and end stay unset
  // and appear as year 1.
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
