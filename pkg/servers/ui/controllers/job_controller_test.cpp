#include "pkg/servers/ui/controllers/job_controller.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "pkg/common/json.h"
#include "pkg/servers/ui/app.h"
#include "pkg/testing/files.h"
#include "pkg/testing/process.h"
#include "pkg/testing/zone.h"
#include "pkg/web/web_testing.h"

namespace vorn::ui::controllers {
namespace {

// Keeps the order of the options. With selected_only an empty result means that the drop-down has
// nothing preselected.
std::vector<std::string> Values(const std::vector<OptionData>& o, bool selected_only = false) {
  std::vector<std::string> out;
  for (const auto& x : o)
    if (!selected_only || x.Selected) out.push_back(x.Value);
  return out;
}

std::vector<uint32_t> IDs(const std::vector<models::JobInfo>& jobs) {
  std::vector<uint32_t> out;
  for (const auto& j : jobs) out.push_back(j.JobID);
  return out;
}

// The jobs page as ShowJobsPage builds it: the fetch rule, then the page.
JobPageData Page(const std::string& circle, const std::string& topic, const std::string& status) {
  // Only the first filter that applies reaches the source; the others are merely passed on to
  // buildJobPage. Page("", "email", "error") therefore fetches by topic alone, and a status
  // outside the four literals, such as "Done", falls through to every job.
  models::MockJobManager m;
  Result<std::vector<models::JobInfo>> jobs;
  if (!circle.empty()) jobs = m.GetJobsByCircle(circle);
  else if (!topic.empty()) jobs = m.GetJobsByTopic(topic);
  else if (status == "new" || status == "active" || status == "done" || status == "error")
    jobs = m.GetJobsByStatus(status);
  else jobs = m.GetAllJobs();
  return buildJobPage(std::move(*jobs), circle, topic, status);
}

using Strings = std::vector<std::string>;
using IDList = std::vector<uint32_t>;

TEST(JobPageTest, FiltersOptionsAndCounts) {
  JobPageData all = Page("", "", "");
  EXPECT_EQ(IDs(all.Jobs), (IDList{1, 2, 3, 4, 5}));
  EXPECT_EQ(all.TotalJobs, 5);
  EXPECT_EQ(all.ActiveJobs, 1);
  EXPECT_EQ(all.CompletedJobs, 2);
  EXPECT_EQ(all.ErrorJobs, 1);
  EXPECT_EQ(all.NewJobs, 1);
  EXPECT_EQ(Values(all.CircleOptions), (Strings{"circle1", "circle2", "circle3"}));
  // Topics come in order of first appearance, not sorted, and without repeats: jobs 1 and 4 are
  // both email, yet it is listed once.
  EXPECT_EQ(Values(all.TopicOptions), (Strings{"email", "backup", "sync", "ai"}));
  EXPECT_TRUE(Values(all.CircleOptions, true).empty());
  EXPECT_TRUE(Values(all.StatusOptions, true).empty());
  ASSERT_EQ(all.StatusOptions.size(), 4u);
  EXPECT_EQ(all.StatusOptions[0].Value, "new");
  EXPECT_EQ(all.StatusOptions[0].Text, "New");
  EXPECT_EQ(all.StatusOptions[3].Text, "Error");
  EXPECT_EQ(all.Title, "Job Management");

  JobPageData c2 = Page("circle2", "", "");
  EXPECT_EQ(IDs(c2.Jobs), (IDList{3, 4}));
  // The options are drawn from the fetched jobs, not from every job of the source, so filtering by
  // circle2 leaves circle2 as the only choice.
  EXPECT_EQ(Values(c2.CircleOptions), (Strings{"circle2"}));
  EXPECT_EQ(Values(c2.CircleOptions, true), (Strings{"circle2"}));
  EXPECT_EQ(Values(c2.TopicOptions), (Strings{"sync", "email"}));
  EXPECT_EQ(c2.FilterCircle, "circle2");

  // The circle wins over the topic; the topic parameter is still reported.
  JobPageData both = Page("circle1", "sync", "");
  EXPECT_EQ(IDs(both.Jobs), (IDList{1, 2}));
  EXPECT_EQ(both.FilterTopic, "sync");
  // circle1 holds only email and backup, so there is no sync option that could be marked selected.
  EXPECT_TRUE(Values(both.TopicOptions, true).empty());

  // Status matching is case-sensitive: "Done" filters nothing and selects no option, but is still
  // reported back as given.
  JobPageData capital = Page("", "", "Done");
  EXPECT_EQ(capital.TotalJobs, 5);
  EXPECT_EQ(capital.FilterStatus, "Done");
  EXPECT_TRUE(Values(capital.StatusOptions, true).empty());

  JobPageData done = Page("", "", "done");
  EXPECT_EQ(IDs(done.Jobs), (IDList{1, 5}));
  EXPECT_EQ(Values(done.StatusOptions, true), (Strings{"done"}));

  // The topic wins over the status: job 1 is done and job 4 is new, yet both come back under
  // status "error".
  JobPageData email = Page("", "email", "error");
  EXPECT_EQ(IDs(email.Jobs), (IDList{1, 4}));
  EXPECT_EQ(Values(email.TopicOptions, true), (Strings{"email"}));

  JobPageData none = Page("nowhere", "", "");
  EXPECT_TRUE(none.Jobs.empty());
  // Counts don't go below zero, so a sum of 0 means that each of the five is 0.
  EXPECT_EQ(none.TotalJobs + none.ActiveJobs + none.CompletedJobs + none.ErrorJobs + none.NewJobs, 0);
  EXPECT_TRUE(none.CircleOptions.empty());
  EXPECT_TRUE(none.TopicOptions.empty());
  EXPECT_TRUE(none.JobTree.empty());
}

TEST(JobPageTest, TreeHoldsEveryJobOnce) {
  auto tree = buildJobTree(models::generateMockJobs());
  ASSERT_EQ(tree.size(), 3u);
  // The circles with their topics in the order the maps yield them. That order is sorted, so
  // circle1 gives backup before email although its email job comes first in the list, unlike the
  // order of the drop-downs.
  std::map<std::string, Strings> shape;
  size_t count = 0;
  for (const auto& [id, circle] : tree) {
    EXPECT_EQ(circle.CircleID, id);
    EXPECT_EQ(circle.Name, id);
    for (const auto& [t, topic] : circle.Topics) {
      EXPECT_EQ(topic.Topic, t);
      EXPECT_EQ(topic.Name, t);
      // No two mock jobs share both circle and topic, so five jobs make five leaves. The email
      // jobs of circle1 and circle2 stay in separate nodes.
      EXPECT_EQ(topic.Jobs.size(), 1u);
      count += topic.Jobs.size();
      shape[id].push_back(t);
    }
  }
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(shape["circle1"], (Strings{"backup", "email"}));
  EXPECT_EQ(shape["circle2"], (Strings{"email", "sync"}));
  EXPECT_EQ(shape["circle3"], (Strings{"ai"}));
  EXPECT_EQ(tree["circle2"].Topics["sync"].Jobs[0].JobID, 3u);
}

TEST(JobPageTest, MockJobs) {
  models::MockJobManager m;
  auto job = m.GetJob(3);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Error, "Failed to connect to remote server");
  EXPECT_TRUE(job->HasError);
  // The mock IDs run from 1 to 5, so 9 takes the not-found path, whose message carries the ID
  // asked for.
  auto missing = m.GetJob(9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "job not found: 9");
  EXPECT_TRUE(missing.error().IsNotFound());
  // IDs start at 1 and indexes at 0, so jobs[3] below is job 4.
  auto jobs = models::generateMockJobs();
  using std::chrono::minutes;
  // Times relative to one "now": job 5 was scheduled 60 minutes before it,
  // job 4 5 minutes before; unset times stay unset.
  EXPECT_EQ(*jobs[3].TimeScheduled - *jobs[4].TimeScheduled, minutes(55));
  EXPECT_EQ(*jobs[4].TimeEnd - *jobs[4].TimeStart, minutes(19));
  // Job 2 is still running and has no end; job 4 has not begun and has no start.
  EXPECT_FALSE(jobs[1].TimeEnd.has_value());
  EXPECT_FALSE(jobs[3].TimeStart.has_value());
  EXPECT_EQ(jobs[3].Duration, "Not started");
  EXPECT_EQ(jobs[1].ParamsType, "openrpc");
}

// What the job pages read of a job: every field by the name the templates
// use, times as RFC 3339 text (the unset time as the zero time).
TEST(JobViewTest, EveryFieldByNameWithTimesAsText) {
  vorn::testing::ScopedZone zone("UTC0");
  models::JobInfo j;
  j.JobID = 7;
  j.SessionKey = "s";
  j.CircleID = "c";
  j.Topic = "email";
  j.ParamsType = "vornscript";
  j.Status = "done";
  j.TimeScheduled = std::chrono::system_clock::time_point(std::chrono::seconds(1741948264));
  j.TimeStart = *j.TimeScheduled + std::chrono::milliseconds(500);
  j.Duration = "1m0s";
  j.Error = "<e>";
  j.HasError = true;
  j.Params = "{}";
  j.Result = "ok";
  tmpl::Value v = ToValue(j);
  ASSERT_EQ(v.kind(), tmpl::Value::Kind::Record);
  Strings names;
  for (const auto& [name, value] : v.AsRecord().fields()) names.push_back(name);
  EXPECT_EQ(names, (Strings{"JobID", "SessionKey", "CircleID", "Topic", "ParamsType", "Status",
                            "TimeScheduled", "TimeStart", "TimeEnd", "Duration", "Error", "HasError",
                            "Failed", "Params", "Result"}));
  EXPECT_EQ(EncodeJSON(v.ToJSON()),
            R"({"CircleID":"c","Duration":"1m0s","Error":"\u003ce\u003e","Failed":false,"HasError":true,"JobID":7,)"
            R"("Params":"{}","ParamsType":"vornscript","Result":"ok","SessionKey":"s","Status":"done",)"
            R"("TimeEnd":"0001-01-01T00:00:00Z","TimeScheduled":"2025-03-14T10:31:04Z",)"
            R"("TimeStart":"2025-03-14T10:31:04.5Z","Topic":"email"})");
}

// The job page tells one status: only a job whose status is "error" is
// shown as failed; an error text beside another status is a note. A step
// without a time is "not yet" only while no later step has one.
TEST(JobViewTest, DetailsPageShowsOneStatus) {
  vorn::testing::ScopedZone zone("UTC0");
  tmpl::Engine views(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", ".html", true);
  auto at = [](int s) { return std::chrono::system_clock::time_point(std::chrono::seconds(1741948264 + s)); };
  struct Case {
    const char* status;
    const char* error;
    bool scheduled;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {"done", "disk almost full", true,
       {"id=\"job-error-note\"", "disk almost full", ">Ended<", "badge-done"},
       {"This job failed", ">Failed<", " failed\"", "not yet"}},
      {"error", "exit status 3", true,
       {"This job failed:</strong> exit status 3", ">Failed<", "done failed\""},
       {"job-error-note", ">Ended<"}},
      {"done", "", false, {">not recorded<", ">Ended<"}, {"This job failed", "job-error-note", "not yet"}},
  };
  for (const auto& c : cases) {
    models::JobInfo j;
    j.JobID = 9;
    j.Topic = "email";
    j.Status = c.status;
    if (c.scheduled) j.TimeScheduled = at(0);
    j.TimeStart = at(1);
    j.TimeEnd = at(2);
    j.Error = c.error;
    j.HasError = !j.Error.empty() || j.Status == "error";
    auto html = views.Render("pages/job_details", tmpl::Map{{"Title", "Job Details"}, {"Job", ToValue(j)}});
    ASSERT_TRUE(html) << html.error().text();
    for (const auto& s : c.shown) EXPECT_NE(html->find(s), std::string::npos) << c.status << ": " << s;
    for (const auto& s : c.hidden) EXPECT_EQ(html->find(s), std::string::npos) << c.status << ": " << s;
    // No empty type pill for a job without a params type.
    EXPECT_EQ(html->find("<span class=\"tag\"></span>"), std::string::npos);
  }
}

// Kept values are the same as made afresh, and a job whose record changed,
// or a change of zone, gets a value made afresh.
TEST(JobViewTest, KeptValuesFollowTheRecords) {
  vorn::testing::ScopedZone zone("UTC0");
  auto json = [](const std::vector<tmpl::Value>& values) {
    std::string out;
    for (const auto& v : values) out += EncodeJSON(v.ToJSON()) + "\n";
    return out;
  };
  // The reference result: each value made by plain ToValue under the zone in force at the call, so
  // it follows zone.Set.
  auto fresh = [&](const std::vector<models::JobInfo>& jobs) {
    std::vector<tmpl::Value> out;
    for (const auto& j : jobs) out.push_back(ToValue(j));
    return json(out);
  };
  std::vector<models::JobInfo> jobs = models::generateMockJobs();
  JobValueCache cache;
  std::vector<tmpl::Value> first = cache.Get(jobs);
  EXPECT_EQ(json(first), fresh(jobs));
  std::vector<tmpl::Value> again = cache.Get(jobs);
  ASSERT_EQ(again.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); i++)  // the same shared values
    EXPECT_EQ(&again[i].AsRecord(), &first[i].AsRecord()) << i;
  jobs[1].Status = "done";
  jobs[1].TimeEnd = *jobs[1].TimeStart + std::chrono::seconds(5);
  jobs[1].Duration = "5s";
  std::vector<tmpl::Value> changed = cache.Get(jobs);
  EXPECT_EQ(json(changed), fresh(jobs));
  // Comparing addresses tells a reused record from an equal one made again. The vector first is
  // still alive here and holds the old record, so a new one can't land on the same address.
  EXPECT_NE(&changed[1].AsRecord(), &first[1].AsRecord());
  EXPECT_EQ(&changed[0].AsRecord(), &first[0].AsRecord());
  zone.Set("PST8");
  std::vector<tmpl::Value> shifted = cache.Get(jobs);
  EXPECT_EQ(json(shifted), fresh(jobs));
  // Without this, the comparison with fresh values would also pass if the zone had no effect on
  // the text.
  EXPECT_NE(json(shifted), json(changed));
}

// The page put together from kept rows and chips is byte for byte the
// page whose rows the page view renders itself (by including the same
// views), for every filter, and whatever the cache kept before.
TEST(JobViewTest, KeptRowsMakeTheSamePage) {
  vorn::testing::ScopedZone zone("UTC0");
  tmpl::Engine views(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", ".html", true);
  // One cache serves all the cases, so later filters are answered partly from entries that earlier
  // ones left behind.
  JobValueCache cache;
  struct Case {
    const char* circle;
    const char* topic;
    const char* status;
  };
  // The unfiltered page comes twice, the second time after narrower and empty results, to show
  // that those did not disturb what was kept.
  const Case cases[] = {{"", "", ""},         {"circle2", "", ""}, {"", "email", ""}, {"", "", "error"},
                        {"nowhere", "", ""}, {"", "", ""},        {"", "sync", ""}};
  for (const auto& c : cases) {
    JobPageData page = Page(c.circle, c.topic, c.status);
    // This record has no "Rows", so the page view renders each row itself; the output is the
    // reference for the kept one.
    auto direct = views.Render("pages/jobs", ToValue(page));
    ASSERT_TRUE(direct) << direct.error().text();
    auto data = ToValue(page, cache, views);
    ASSERT_TRUE(data) << data.error().text();
    // "Rows" must be there even for a page without jobs. If it were missing, the view would render
    // the rows itself and the comparison below would compare that path with itself.
    ASSERT_NE(data->Find("Rows"), nullptr);
    auto kept = views.Render("pages/jobs", *data);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, *direct) << c.circle << c.topic << c.status;
    // Ties the presence of job links to the presence of jobs, so that two pages both lacking their
    // rows don't count as a match.
    EXPECT_EQ(direct->find("href=\"/jobs/") != std::string::npos, !page.Jobs.empty()) << c.circle;
  }
}

// Kept rows follow the records (a job that changed), the zone (times), and
// the row's and chip's views (edited in a copy of the shipped views).
TEST(JobViewTest, KeptRowsFollowRecordsZoneAndViews) {
  namespace fs = std::filesystem;
  vorn::testing::ScopedZone zone("UTC0");
  const std::string dir = ::vorn::testing::TempDir("job-views");
  fs::copy(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", dir, fs::copy_options::recursive);
  tmpl::Engine views(dir, ".html", true);
  // The views were copied a moment ago. With a longer settle time they could still count as
  // unsettled, nothing would be kept, and the test would not reach the kept rows.
  JobValueCache cache(std::chrono::nanoseconds(0));  // kept as soon as a file is seen
  std::vector<models::JobInfo> jobs = models::generateMockJobs();
  JobPageData page = buildJobPage(jobs, "", "", "");
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failure is
  // reported and yields an empty string.
  auto render = [&] {
    auto data = ToValue(page, cache, views);
    EXPECT_TRUE(data) << data.error().text();
    auto out = data ? views.Render("pages/jobs", *data) : Result<std::string>(std::string());
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    return out ? *out : std::string();
  };
  auto has = [](const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; };
  const std::string first = render();
  EXPECT_EQ(render(), first);
  // A job's record changes: its row and chip change, the others stay.
  ASSERT_NE(page.Jobs[0].Status, "error");
  // The start of a chip's link up to its title, which holds the status: for job 1 the page must
  // contain href="/jobs/1" title="done".
  const std::string chip = "href=\"/jobs/" + std::to_string(page.Jobs[0].JobID) + "\" title=\"";
  EXPECT_TRUE(has(first, chip + page.Jobs[0].Status + "\""));
  // Changing page.Jobs is enough for the chip as well, since the cached ToValue builds the tree
  // from these jobs and does not read page.JobTree.
  page.Jobs[0].Status = "error";
  page.Jobs[0].HasError = true;
  const std::string changed = render();
  EXPECT_TRUE(has(changed, chip + "error\""));
  EXPECT_TRUE(has(changed, "<tr class=\"row-error\">"));
  EXPECT_EQ(changed, *views.Render("pages/jobs", ToValue(page)));
  // Another zone: the times shown move.
  zone.Set("EST5");
  const std::string shifted = render();
  EXPECT_NE(shifted, changed);
  EXPECT_EQ(shifted, *views.Render("pages/jobs", ToValue(page)));
  // Going back to UTC must bring back the earlier page exactly, which is checked below before any
  // view is edited.
  zone.Set("UTC0");
  // The views change, replaced or written over in place.
  auto replace = [](const std::string& path, const std::string& text) {
    ::vorn::testing::WriteFile(path + ".new", text);
    // Renaming puts a different file in the view's place, while the plain WriteFile used for the
    // chip rewrites the same file. Both kinds of edit must be noticed.
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  const std::string row = dir + "/components/job_row.html", chip_view = dir + "/components/job_chip.html";
  const std::string row_text = ::vorn::testing::ReadFile(row), chip_text = ::vorn::testing::ReadFile(chip_view);
  // The edits below search for these exact texts; with either one gone, find would return npos and
  // replace would throw.
  ASSERT_TRUE(has(row_text, "<span class=\"tag\">"));
  ASSERT_TRUE(has(chip_text, ">#{{ job.JobID }}</a>"));
  EXPECT_EQ(render(), changed);
  std::string edited = row_text;
  // 18 is the length of the tag being searched for, so the tag is replaced by itself followed by
  // "type:".
  replace(row, edited.replace(edited.find("<span class=\"tag\">"), 18, "<span class=\"tag\">type:"));
  EXPECT_TRUE(has(render(), "<span class=\"tag\">type:"));
  edited = chip_text;
  ::vorn::testing::WriteFile(chip_view, edited.replace(edited.find(">#{{ job.JobID }}</a>"), 21, ">job {{ job.JobID }}</a>"));
  const std::string chips = render();
  EXPECT_TRUE(has(chips, ">job " + std::to_string(page.Jobs[0].JobID) + "</a>"));
  // The earlier edit of the row view must still show after the chip view alone has changed.
  EXPECT_TRUE(has(chips, "<span class=\"tag\">type:"));
  EXPECT_EQ(chips, *views.Render("pages/jobs", ToValue(page)));
  // A broken row view is an error, not a page without rows.
  replace(row, "{{ job.Nope }}");
  // The rows are rendered while the page's record is made, so the unknown field fails ToValue
  // itself, before the page view is rendered.
  EXPECT_FALSE(ToValue(page, cache, views));
}

// A source that answers from a state of the test's own (JobQueryResult::state).
class StatefulJobs : public models::MockJobManager {
 public:
  // Answers as the mock does, then stamps type on each job and attaches the current state. The two
  // members are set separately, so a test can change the answer while claiming that the state is
  // the same.
  Result<models::JobQueryResult> Find(const models::JobQuery& q) const override {
    auto r = models::MockJobManager::Find(q);
    if (!r) return r;
    for (auto& j : r->jobs) j.ParamsType = type;
    r->state = state;
    return r;
  }
  std::string type = "first";
  // This member keeps the state alive, as the controller holds it only weakly. Behind const void
  // the number can't be read, so a new state means a new object.
  std::shared_ptr<const void> state = std::make_shared<int>(1);
};

// The live page keeps its record per query while the source answers from
// the same state; a new state, another query, another zone or an edited
// row view each make it afresh.
TEST(JobPageTest, KeptPagesFollowStateQueryZoneAndViews) {
  namespace fs = std::filesystem;
  vorn::testing::ScopedZone zone("UTC0");
  const std::string dir = ::vorn::testing::TempDir("job-pages");
  fs::copy(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", dir, fs::copy_options::recursive);
  web::AppOptions o;
  o.views = std::make_shared<tmpl::Engine>(dir, ".html", true);
  web::App app(std::move(o));
  // Shared with the controller, so that the test can alter the source between requests.
  auto source = std::make_shared<StatefulJobs>();
  auto jc = NewJobController(source, {.Live = true, .ViewSettle = {}});
  app.Get("/jobs", [jc](web::Context& c) { return jc->ShowJobsPage(c); });
  auto page = [&](const std::string& target) {
    web::Response r = web::Serve(app, "GET", target);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  auto has = [](const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; };
  const std::string tag = "<span class=\"tag\">";
  // Both queries are asked before either is repeated, so the repeats below show that each has its
  // own kept page and neither replaced the other.
  const std::string all = page("/jobs"), email = page("/jobs?topic=email");
  EXPECT_TRUE(has(all, tag + "first<"));
  EXPECT_NE(all, email);
  EXPECT_EQ(page("/jobs"), all);
  EXPECT_EQ(page("/jobs?topic=email"), email);
  // The same state stands for the same answers: the kept page is shown.
  source->type = "unseen";
  // A page made afresh would show "unseen" in its tags, so equality proves that the kept one was
  // served.
  EXPECT_EQ(page("/jobs"), all);
  const std::string row = dir + "/components/job_row.html";
  const std::string row_text = ::vorn::testing::ReadFile(row);
  ASSERT_TRUE(has(row_text, tag));
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string shows;  // in the page after the change
  };
  // The changes add up in this order: the edited view must show "type:" in front of the "second"
  // set by the case before it, and the zone case expects both still.
  const Case cases[] = {
      {"the source's state", [&] {
         source->type = "second";
         // Type changes together with the state; as shown above, a new type alone would not reach
         // the page.
         source->state = std::make_shared<int>(2);
       }, tag + "second<"},
      {"the row view", [&] {
         std::string t = row_text;
         ::vorn::testing::WriteFile(row, t.replace(t.find(tag), tag.size(), tag + "type:"));
       }, tag + "type:second<"},
      {"the zone", [&] { zone.Set("EST5"); }, tag + "type:second<"},
  };
  std::string before = all;
  for (const auto& c : cases) {
    c.change();
    const std::string after = page("/jobs");
    // For the zone case this is the check that counts, since the text it looks for was already on
    // the page before the change.
    EXPECT_NE(after, before) << c.what;
    EXPECT_TRUE(has(after, c.shows)) << c.what;
    EXPECT_EQ(page("/jobs"), after) << c.what;
    before = after;
  }
  // The other query's page follows the new state too.
  const std::string email_now = page("/jobs?topic=email");
  EXPECT_TRUE(has(email_now, tag + "type:second<"));
  EXPECT_FALSE(has(email_now, tag + "first<"));
}

}  // namespace
}  // namespace vorn::ui::controllers
