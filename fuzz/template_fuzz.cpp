// Templates as the console renders them: the input is a page in a
// directory beside a fixed layout and component, parsed and rendered with
// a fixed data set by the engine the console uses.
#include <memory>

#include "fuzz/fuzz.h"
#include "pkg/template/template.h"

namespace {

using vorn::tmpl::List;
using vorn::tmpl::Map;
using vorn::tmpl::Record;
using vorn::tmpl::Value;

const Value& Data() {
  static const Value data = [] {
    Record job;
    job.Add("JobID", 7).Add("Topic", "email").Add("Status", "done");
    job.Add("TimeStart", "2026-12-22T09:00:00Z").Add("Error", "").Add("Ratio", 0.25);
    List jobs = {Value(job), Value(Record().Add("JobID", 8).Add("Topic", "<b>&\"'"))};
    Map m;
    m["title"] = "Jobs";
    m["count"] = 3;
    m["empty"] = List{};
    m["none"] = nullptr;
    m["flag"] = true;
    m["jobs"] = jobs;
    m["job"] = job;
    m["nested"] = Map{{"a", Map{{"b", List{1, 2, 3}}}}, {"k", "v"}};
    m["html"] = "<script>alert(1)</script>";
    return Value(std::move(m));
  }();
  return data;
}

}  // namespace

VORN_FUZZ_TARGET(data, size) {
  static bool once = [] {
    vorn::fuzz::WriteScratchFile("views/layouts/base.html",
                                 "<html>{% block title %}T{% endblock %}|{% block content %}{% endblock %}</html>");
    vorn::fuzz::WriteScratchFile("views/components/row.html", "<tr>{{ job.JobID }} {{ title }}</tr>");
    return true;
  }();
  (void)once;
  vorn::fuzz::WriteScratchFile("views/pages/page.html", vorn::fuzz::Text(data, size));
  vorn::tmpl::Engine engine(vorn::fuzz::ScratchDir() + "/views", ".html", /*reload=*/false);
  (void)engine.Render("pages/page", Data());
  return 0;
}
