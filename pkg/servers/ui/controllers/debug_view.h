// GET /debug: the mock jobs and the counts as JSON, to see what the job
// pages receive.
#pragma once

#include "pkg/web/web.h"

namespace vorn::ui::controllers {

// {"Jobs":[...],"TemplateData":{"ActiveJobs":0,"CompletedJobs":0,
//  "ErrorJobs":0,"TotalJobs":5},"Title":"Debug Page"}
vorn::Status ShowDebugView(web::Context& c);

}  // namespace vorn::ui::controllers
