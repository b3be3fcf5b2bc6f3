#include "pkg/servers/ui/controllers/debug_view.h"

#include "pkg/common/json.h"
#include "pkg/servers/ui/models/job_manager.h"

namespace vorn::ui::controllers {

vorn::Status ShowDebugView(web::Context& c) {
  auto jobs = models::generateMockJobs();
  OrderedJson list = OrderedJson::array();
  for (const auto& j : jobs) list.push_back(models::ToJSON(j));
  // Members in ascending key order, as every JSON map the console writes.
  OrderedJson out = OrderedJson::object();
  out["Jobs"] = std::move(list);
  out["TemplateData"] = OrderedJson{{"ActiveJobs", 0},
                                    {"CompletedJobs", 0},
                                    {"ErrorJobs", 0},
                                    {"TotalJobs", static_cast<int64_t>(jobs.size())}};
  out["Title"] = "Debug Page";
  // A browser gets the same data laid out on a page of the console.
  if (c.request().headers.Get("Accept").find("text/html") != std::string::npos)
    return c.Render("pages/debug",
                    tmpl::Map{{"Title", "Debug"},
                              {"Json", EncodeJSON(out, "  ")}});
  return c.JSON(out);
}

}  // namespace vorn::ui::controllers
