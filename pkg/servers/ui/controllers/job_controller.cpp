/*
 * Serves the job list and the job detail page, turning jobs from a JobManager into the records
 * that the views render. The list page checks its query, asks the source for one page of rows, and
 * builds a JobPageData, which ToValue makes into a record with the table, the tree of circles and
 * topics, the filters and the counts. Work is kept at two levels: JobValueCache holds each job's
 * record and rendered HTML, and the controller holds whole page records by query. What is kept is
 * used only while the data, the time zone and, for HTML, the view versions still match. Locks
 * cover lookups and stores, while records are built and views rendered outside them.
 */
#include "pkg/servers/ui/controllers/job_controller.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/common/strconv.h"

namespace vorn::ui::controllers {

namespace {

tmpl::Value ToValue(const OptionData& o) {
  tmpl::Record r;
  r.Add("Value", o.Value).Add("Text", o.Text).Add("Selected", o.Selected);
  return r;
}

tmpl::List JobList(const std::vector<models::JobInfo>& jobs) {
  tmpl::List l;
  l.reserve(jobs.size());
  // The qualifier is needed: the ToValue for options in this unnamed namespace hides the outer
  // overloads from a plain call.
  for (const auto& j : jobs) l.push_back(controllers::ToValue(j));
  return l;
}

tmpl::List OptionList(const std::vector<OptionData>& options) {
  tmpl::List l;
  l.reserve(options.size());
  for (const auto& o : options) l.push_back(ToValue(o));
  return l;
}

std::vector<OptionData> Options(const std::vector<std::string>& values, const std::string& selected) {
  std::vector<OptionData> out;
  // The value is also the text shown. If selected is not among the values, no option is marked.
  for (const auto& v : values) out.push_back({v, v, v == selected});
  return out;
}

template <typename Key>
std::vector<std::string> Unique(const std::vector<models::JobInfo>& jobs, Key key) {
  // Keeps the order of first appearance, so circles b, a, b give b, a. The linear search runs over
  // the distinct values found so far, not over all the jobs.
  std::vector<std::string> out;
  for (const auto& j : jobs)
    if (std::find(out.begin(), out.end(), key(j)) == out.end()) out.push_back(key(j));
  return out;
}

}  // namespace

tmpl::Value ToValue(const models::JobInfo& job) {
  tmpl::Record r;
  // One place for each of the 15 fields added below; keep the number in step with them.
  r.Reserve(15);
  r.Add("JobID", job.JobID)
      .Add("SessionKey", job.SessionKey)
      .Add("CircleID", job.CircleID)
      .Add("Topic", job.Topic)
      .Add("ParamsType", job.ParamsType)
      .Add("Status", job.Status)
      .Add("TimeScheduled", models::FormatRFC3339(job.TimeScheduled))
      .Add("TimeStart", models::FormatRFC3339(job.TimeStart))
      .Add("TimeEnd", models::FormatRFC3339(job.TimeEnd))
      .Add("Duration", job.Duration)
      .Add("Error", job.Error)
      .Add("HasError", job.HasError)
      // The job's one status: an error text beside a done job is a note
      // of its producer's, not a failure.
      .Add("Failed", job.Status == vornjobs::kStatusError)
      .Add("Params", job.Params)
      .Add("Result", job.Result);
  return r;
}

namespace {

std::string Zone() {
  const char* tz = std::getenv("TZ");
  // The "=" tells an empty TZ from one that is not set: unset gives "", empty gives "=", and UTC
  // gives "=UTC". Kept records contain formatted times, so the caches compare this text before
  // using them.
  return tz ? std::string("=") + tz : std::string();
}

}  // namespace

// Returns one value for each job, at the same index. Misses are collected under the lock, built
// without it and stored under it again, so a slow conversion does not hold up other requests.
std::vector<tmpl::Value> JobValueCache::Get(const std::vector<models::JobInfo>& jobs) {
  std::vector<tmpl::Value> out(jobs.size());
  std::vector<size_t> missing;
  const std::string zone = Zone();
  {
    std::unique_lock lock(mu_);
    if (zone != zone_) {
      // The records hold times as text, so after a change of zone none of them can be used.
      kept_.clear();
      zone_ = zone;
    }
    for (size_t i = 0; i < jobs.size(); i++) {
      auto it = kept_.find(jobs[i].JobID);
      // The ID alone is not enough: the whole job is compared, so a job that has changed since is
      // converted again.
      if (it != kept_.end() && it->second.job == jobs[i]) out[i] = it->second.value;
      else missing.push_back(i);
    }
  }
  if (missing.empty()) return out;
  for (size_t i : missing) out[i] = ToValue(jobs[i]);
  std::unique_lock lock(mu_);
  // Another request may have switched the cache to a new zone while the lock was free. These
  // values still answer this call but must not be stored among those of the other zone.
  if (zone != zone_) return out;
  // A full cache is emptied rather than trimmed. The sum also counts jobs that would only replace
  // their own entry, so it may clear a little early.
  if (kept_.size() + missing.size() > kMaxKept) kept_.clear();
  // There is no HTML yet; Render fills it in when it next meets this job.
  for (size_t i : missing) kept_.insert_or_assign(jobs[i].JobID, Kept{jobs[i], out[i], nullptr});
  return out;
}

Result<JobValueCache::Rendered> JobValueCache::Render(const tmpl::Engine& views,
                                                      const std::vector<models::JobInfo>& jobs) {
  // The two vectors run parallel to jobs: values[i] and html[i] belong to jobs[i]. If a view
  // fails, the error is returned before anything is stored.
  Rendered out;
  out.values.resize(jobs.size());
  out.html.resize(jobs.size());
  const std::string zone = Zone();
  const auto both = versions_.Of(views, {kJobRowView, kJobChipView});
  // Without versions for both views, the HTML is still rendered for this answer but neither taken
  // from the cache nor put into it.
  const bool keep = both.has_value();
  const std::optional<ViewVersion> row_version = both ? std::optional((*both)[0]) : std::nullopt;
  const std::optional<ViewVersion> chip_version = both ? std::optional((*both)[1]) : std::nullopt;
  std::vector<size_t> missing;  // without a kept value, or without its rows
  bool current = false;         // zone and views as when the kept rows were made
  {
    // This pass only reads, so requests can share the lock. A changed zone is noted here and acted
    // on below, under the exclusive lock.
    std::shared_lock lock(mu_);
    // keep must be tested before the versions are dereferenced, because both are empty when it is
    // false.
    current = zone == zone_ && keep && *row_version == row_version_ && *chip_version == chip_version_;
    for (size_t i = 0; i < jobs.size(); i++) {
      auto it = zone == zone_ ? kept_.find(jobs[i].JobID) : kept_.end();
      if (it == kept_.end() || !(it->second.job == jobs[i])) {
        missing.push_back(i);
        continue;
      }
      out.values[i] = it->second.value;
      // A job whose value is current but whose HTML is not still counts as missing. Its value is
      // already in out.values, so the loop below renders the views without converting the job
      // again.
      if (current && it->second.html) out.html[i] = it->second.html;
      else missing.push_back(i);
    }
  }
  if (missing.empty()) return out;
  for (size_t i : missing) {
    if (out.values[i].is_null()) out.values[i] = ToValue(jobs[i]);
    tmpl::Record data;
    data.Add("job", out.values[i]);
    tmpl::Value v(std::move(data));
    auto row = views.Render(kJobRowView, v);
    if (!row) return std::unexpected(row.error());
    auto chip = views.Render(kJobChipView, v);
    if (!chip) return std::unexpected(chip.error());
    out.html[i] = std::make_shared<const JobHTML>(JobHTML{std::move(*row), std::move(*chip)});
  }
  std::unique_lock lock(mu_);
  // Everything is compared again, because another request may have changed the zone or the
  // versions since the shared lock was released.
  if (zone != zone_) {
    kept_.clear();
    zone_ = zone;
  }
  if (keep && (*row_version != row_version_ || *chip_version != chip_version_)) {
    // New views make the HTML stale but not the values, so only the HTML is dropped. Answers still
    // using a row hold their own shared pointer to it.
    for (auto& [id, k] : kept_) k.html.reset();
    row_version_ = *row_version;
    chip_version_ = *chip_version;
  }
  if (kept_.size() + missing.size() > kMaxKept) kept_.clear();
  for (size_t i : missing) {
    // Rows are kept only when made from the views' settled files as they
    // are now.
    auto html = keep && *row_version == row_version_ && *chip_version == chip_version_ ? out.html[i] : nullptr;
    // Replaces the entry of an older state of the same job. A null html keeps the value alone.
    kept_.insert_or_assign(jobs[i].JobID, Kept{jobs[i], out.values[i], std::move(html)});
  }
  return out;
}

namespace {

// The page's record; with html, the rendered rows ("Rows") and each topic's
// chips ("Chips") too.
tmpl::Value PageValue(const JobPageData& page, tmpl::List jobs,
                      const std::vector<std::shared_ptr<const JobHTML>>* html) {
  tmpl::Map tree;
  auto topic_value = [](const std::string& topic, const std::string& name, tmpl::List list) {
    tmpl::Record t;
    t.Add("Topic", topic).Add("Name", name).Add("Jobs", std::move(list));
    return t;
  };
  auto circle_value = [](const std::string& id, const std::string& name, tmpl::Map topics) {
    tmpl::Record c;
    c.Add("CircleID", id).Add("Name", name).Add("Topics", std::move(topics));
    return c;
  };
  if (html) {
    // The rows grouped by circle, then topic (as buildJobTree), with the
    // rows' values and chips.
    std::map<std::string_view, std::map<std::string_view, std::vector<size_t>>> groups;
    // The keys are views into the strings of page.Jobs, which outlives the groups. Indexes are
    // stored instead of jobs, since they also find the value and the HTML of each row.
    for (size_t i = 0; i < page.Jobs.size(); i++) groups[page.Jobs[i].CircleID][page.Jobs[i].Topic].push_back(i);
    for (const auto& [id, topics] : groups) {
      tmpl::Map t;
      for (const auto& [name, rows] : topics) {
        tmpl::List list;
        list.reserve(rows.size());
        std::string chips;
        for (size_t i : rows) {
          // Copied, not moved: the same value is needed again for the table, and jobs is moved
          // into the record only after the tree is done.
          list.push_back(jobs[i]);
          chips += (*html)[i]->chip;
        }
        tmpl::Record topic = topic_value(std::string(name), std::string(name), std::move(list));
        topic.Add("Chips", std::move(chips));
        t.emplace(std::string(name), std::move(topic));
      }
      tree.emplace(std::string(id), circle_value(std::string(id), std::string(id), std::move(t)));
    }
  } else {
    // Each job once: the tree shares the table's values.
    std::unordered_map<uint32_t, size_t> by_id;
    by_id.reserve(jobs.size());
    // Relies on jobs[i] being the value of page.Jobs[i]. If an ID occurs twice, emplace keeps the
    // first index.
    for (size_t i = 0; i < jobs.size(); i++) by_id.emplace(page.Jobs[i].JobID, i);
    auto tree_jobs = [&](const std::vector<models::JobInfo>& list) {
      tmpl::List l;
      l.reserve(list.size());
      for (const auto& j : list) {
        auto it = by_id.find(j.JobID);
        // The ID alone could lead to another row that repeats it, so topic and circle must agree
        // too; otherwise the tree's job gets a value of its own.
        bool same = it != by_id.end() && page.Jobs[it->second].Topic == j.Topic &&
                    page.Jobs[it->second].CircleID == j.CircleID;
        l.push_back(same ? jobs[it->second] : controllers::ToValue(j));
      }
      return l;
    };
    for (const auto& [id, circle] : page.JobTree) {
      tmpl::Map topics;
      for (const auto& [name, topic] : circle.Topics)
        topics[name] = topic_value(topic.Topic, topic.Name, tree_jobs(topic.Jobs));
      tree[id] = circle_value(circle.CircleID, circle.Name, std::move(topics));
    }
  }
  tmpl::Record r;
  // Room for all 19 fields, counting Rows, which is added only when there is HTML.
  r.Reserve(19);
  r.Add("Title", page.Title);
  if (html) {
    std::string rows;
    for (const auto& h : *html) rows += h->row;
    r.Add("Rows", std::move(rows));
  }
  r.Add("Jobs", std::move(jobs))
      .Add("JobTree", std::move(tree))
      .Add("CircleOptions", OptionList(page.CircleOptions))
      .Add("TopicOptions", OptionList(page.TopicOptions))
      .Add("StatusOptions", OptionList(page.StatusOptions))
      .Add("FilterCircle", page.FilterCircle)
      .Add("FilterTopic", page.FilterTopic)
      .Add("FilterStatus", page.FilterStatus)
      .Add("TotalJobs", page.TotalJobs)
      .Add("ActiveJobs", page.ActiveJobs)
      .Add("CompletedJobs", page.CompletedJobs)
      .Add("ErrorJobs", page.ErrorJobs)
      .Add("NewJobs", page.NewJobs)
      .Add("Page", page.Page)
      .Add("Pages", page.Pages)
      .Add("FirstShown", page.FirstShown)
      .Add("LastShown", page.LastShown);
  return r;
}

}  // namespace

tmpl::Value ToValue(const JobPageData& page) { return ToValue(page, nullptr); }

tmpl::Value ToValue(const JobPageData& page, JobValueCache* cache) {
  // Without a cache every job is converted anew. The null HTML makes PageValue take the tree from
  // page.JobTree, so that must be filled in.
  return PageValue(page, cache ? cache->Get(page.Jobs) : JobList(page.Jobs), nullptr);
}

Result<tmpl::Value> ToValue(const JobPageData& page, JobValueCache& cache, const tmpl::Engine& views) {
  auto rendered = cache.Render(views, page.Jobs);
  if (!rendered) return std::unexpected(rendered.error());
  // The tree is grouped from page.Jobs here, so page.JobTree may be empty. The HTML is passed by
  // pointer and stays owned by rendered until the record is made.
  return PageValue(page, std::move(rendered->values), &rendered->html);
}

std::map<std::string, CircleNode> buildJobTree(const std::vector<models::JobInfo>& jobs) {
  std::map<std::string, CircleNode> tree;
  for (const auto& j : jobs) {
    // try_emplace reports whether the circle is new, so its names are set once. Circles and topics
    // come out sorted by the map, while jobs keep their input order within a topic: (b,x), (a,x),
    // (b,x) give a with one job and b with two.
    auto [cit, new_circle] = tree.try_emplace(j.CircleID);
    CircleNode& circle = cit->second;
    if (new_circle) circle.CircleID = circle.Name = j.CircleID;
    auto [tit, new_topic] = circle.Topics.try_emplace(j.Topic);
    TopicNode& topic = tit->second;
    if (new_topic) topic.Topic = topic.Name = j.Topic;
    topic.Jobs.push_back(j);
  }
  return tree;
}

std::vector<std::string> getUniqueCircles(const std::vector<models::JobInfo>& jobs) {
  return Unique(jobs, [](const models::JobInfo& j) { return j.CircleID; });
}

std::vector<std::string> getUniqueTopics(const std::vector<models::JobInfo>& jobs) {
  return Unique(jobs, [](const models::JobInfo& j) { return j.Topic; });
}

namespace {

// What both forms of the page share: the tree, the status options and the
// filters.
JobPageData PageOf(const std::vector<models::JobInfo>& jobs, const std::string& circle,
                   const std::string& topic, const std::string& status, bool with_tree = true) {
  JobPageData page;
  if (with_tree) page.JobTree = buildJobTree(jobs);
  // The four statuses are fixed, so one that no job has at the moment can still be chosen.
  page.StatusOptions = {{"new", "New", status == "new"},
                        {"active", "Active", status == "active"},
                        {"done", "Done", status == "done"},
                        {"error", "Error", status == "error"}};
  page.FilterCircle = circle;
  page.FilterTopic = topic;
  page.FilterStatus = status;
  return page;
}

}  // namespace

JobPageData buildJobPage(std::vector<models::JobInfo> jobs, const std::string& circle,
                         const std::string& topic, const std::string& status) {
  // The tree, the options and the counts all read jobs, so it is moved into the page only at the
  // end.
  JobPageData page = PageOf(jobs, circle, topic, status);
  page.CircleOptions = Options(getUniqueCircles(jobs), circle);
  page.TopicOptions = Options(getUniqueTopics(jobs), topic);
  page.TotalJobs = static_cast<int64_t>(jobs.size());
  for (const auto& j : jobs) {
    // A job with any other status is counted in TotalJobs alone.
    if (j.Status == vornjobs::kStatusActive) page.ActiveJobs++;
    else if (j.Status == vornjobs::kStatusDone) page.CompletedJobs++;
    else if (j.Status == vornjobs::kStatusError) page.ErrorJobs++;
    else if (j.Status == vornjobs::kStatusNew) page.NewJobs++;
  }
  page.Jobs = std::move(jobs);
  return page;
}

namespace {

// buildJobPage; with_tree false leaves JobTree empty (for ToValue with views).
JobPageData PageFromResult(models::JobQueryResult result, const std::string& circle, const std::string& topic,
                           const std::string& status, int64_t page_nr, bool with_tree) {
  // PageOf reads the rows for the tree before the next line moves them out of result.
  JobPageData page = PageOf(result.jobs, circle, topic, status, with_tree);
  page.Jobs = std::move(result.jobs);
  // The options and counts come from the query result, not from the rows, which are just one page
  // of it.
  page.CircleOptions = Options(result.circles, circle);
  page.TopicOptions = Options(result.topics, topic);
  page.TotalJobs = result.total;
  page.ActiveJobs = result.active;
  page.CompletedJobs = result.done;
  page.ErrorJobs = result.error;
  page.NewJobs = result.fresh;
  const int64_t per = static_cast<int64_t>(kJobsPerPage);
  // Rounds up, and gives one page even for no jobs. If a page held 50, 101 jobs would make (101 +
  // 49) / 50 = 3 pages, and page 3 with its single row would show 101 to 101.
  page.Pages = std::max<int64_t>(1, (result.total + per - 1) / per);
  page.Page = page_nr;
  // 0 marks an empty page, and LastShown follows it, so the range never starts after its end.
  page.FirstShown = page.Jobs.empty() ? 0 : (page_nr - 1) * per + 1;
  page.LastShown = page.FirstShown == 0 ? 0 : page.FirstShown + static_cast<int64_t>(page.Jobs.size()) - 1;
  return page;
}

}  // namespace

JobPageData buildJobPage(models::JobQueryResult result, const std::string& circle,
                         const std::string& topic, const std::string& status, int64_t page_nr) {
  return PageFromResult(std::move(result), circle, topic, status, page_nr, true);
}

namespace {

// A job source that cannot be read now (a store or Redis that fails) is
// 503; any other failure of the source is the page's own, 500.
int SourceFailureStatus(const Error& e) { return e.IsUnavailable() || e.IsIo() ? 503 : 500; }

}  // namespace

vorn::Status RenderErrorPage(web::Context& c, int status, std::string message) {
  // The status is set on the response and the result is that of the rendering, so a page that
  // renders counts as handled and does not reach the app's error handler. The view escapes the
  // message, so callers pass it as plain text.
  c.SetStatus(status);
  return c.Render("pages/error", tmpl::Map{{"Title", "Error"}, {"Message", std::move(message)}});
}

// Whether values_ is set is also the switch between the two ways of keeping pages in ShowJobsPage.
JobController::JobController(std::shared_ptr<const models::JobManager> jobManager,
                             JobPageOptions options)
    : jobManager_(std::move(jobManager)) {
  // The sample jobs' times follow the clock: a new record every request,
  // nothing worth keeping.
  if (options.Live) values_ = std::make_unique<JobValueCache>(options.ViewSettle);
}

std::shared_ptr<JobController> NewJobController(std::shared_ptr<const models::JobManager> jobManager,
                                                JobPageOptions options) {
  return std::make_shared<JobController>(std::move(jobManager), options);
}

vorn::Status JobController::ShowJobsPage(web::Context& c) {
  std::string circle = c.Query("circle");
  std::string topic = c.Query("topic");
  std::string status = c.Query("status");
  // "Go to job": ?id=N opens that job's page.
  if (std::string id = c.Query("id"); !id.empty() || c.request().raw_query.starts_with("id=")) {
    // An id that is present but empty, as in "?id=", also gets here and is answered with 400
    // instead of the list.
    auto number = ParseUint32(id);
    if (!number) return RenderErrorPage(c, 400, "Invalid job ID: " + id);
    // The address is built from the parsed number, not from the text that was sent.
    return c.Redirect(fmt::format("/jobs/{}", *number));
  }
  if (!status.empty() && status != vornjobs::kStatusNew && status != vornjobs::kStatusActive &&
      status != vornjobs::kStatusDone && status != vornjobs::kStatusError)
    return RenderErrorPage(c, 400, "Unknown status: " + status + " (new, active, done or error)");
  int64_t page = 1;
  if (std::string text = c.Query("page"); !text.empty()) {
    auto p = ParseInt64(text);
    // The upper bound also limits the offset that is computed from the page further down.
    if (!p || *p < 1 || *p > 1000000000) return RenderErrorPage(c, 400, "Invalid page: " + text);
    page = *p;
  }

  // Uses the page as asked for, before it is lowered to the last one, so a request past the end
  // has its own entry.
  const std::string key = fmt::format("{}\n{}\n{}\n{}", circle, topic, status, page);
  const std::string zone = Zone();
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!values_) {
    // Taken out of the map, rendered outside its lock.
    tmpl::Value kept;
    std::string note;
    {
      std::lock_guard lock(samples_mu_);
      // A sample page holds only within the clock second it was made in, because the times of its
      // jobs move with the clock.
      if (auto it = samples_.find(key); it != samples_.end() && it->second.second == second && it->second.zone == zone) {
        kept = it->second.data;
        note = it->second.note;
      }
    }
    if (!kept.is_null()) {
      // The note is not part of the kept record, so it has to be set again for each request that
      // uses the record.
      if (!note.empty()) c.SetLocal("PageNote", std::move(note));
      return c.RenderKept("pages/jobs", kept);
    }
  }

  // One filter only: the circle wins over the topic, the topic over the
  // status (JobManager::Find).
  models::JobQuery q{circle, topic, status, static_cast<size_t>(page - 1) * kJobsPerPage, kJobsPerPage};
  auto jobs = jobManager_->Find(q);
  if (!jobs) {
    Logf("ERROR: fetching jobs: {}", jobs.error());
    return RenderErrorPage(c, SourceFailureStatus(jobs.error()), "Failed to fetch jobs: " + jobs.error().text());
  }
  // Past the last page: the last one, and a word about it.
  const int64_t per = static_cast<int64_t>(kJobsPerPage);
  // The same rounding as in PageFromResult, needed here already to see whether the requested page
  // exists.
  const int64_t pages = std::max<int64_t>(1, (jobs->total + per - 1) / per);
  std::string note;
  if (page > pages) {
    note = fmt::format("There is no page {}: this is the last one, page {}.", page, pages);
    c.SetLocal("PageNote", note);
    page = pages;
    // The first answer was for an offset past the end, so the rows of the last page have to be
    // fetched by a second query.
    q.offset = static_cast<size_t>(page - 1) * kJobsPerPage;
    jobs = jobManager_->Find(q);
    if (!jobs) {
      Logf("Error fetching jobs: {}", jobs.error());
      return RenderErrorPage(c, SourceFailureStatus(jobs.error()), "Failed to fetch jobs: " + jobs.error().text());
    }
  }
  if (!values_) {
    tmpl::Value data = ToValue(buildJobPage(std::move(*jobs), circle, topic, status, page));
    {
      std::lock_guard lock(samples_mu_);
      // Clears only when a new key would go over the limit; replacing an entry does not make the
      // map grow.
      if (samples_.size() >= kPagesKept && !samples_.contains(key)) samples_.clear();
      samples_.insert_or_assign(key, SamplePage{second, zone, note, data});
    }
    return c.RenderKept("pages/jobs", data);
  }
  const tmpl::Engine* views = c.app().views();
  if (!views) return Fail("no view engine");
  // The same query answered from the same state: the page record made for it.
  const auto row_views = values_->Views(*views);
  // Copied now because jobs is moved from when the page is built, and the state is needed after
  // that to store the page.
  const std::shared_ptr<const void> state = jobs->state;
  auto same_state = [&](const std::weak_ptr<const void>& kept) {
    // Two pointers with neither ordered before the other share one control block. Comparing
    // addresses would not do, since an address can be used again after the old state is gone. An
    // empty state matches nothing.
    return state && !kept.owner_before(state) && !state.owner_before(kept);
  };
  if (state && row_views) {
    tmpl::Value kept;
    {
      std::shared_lock lock(pages_mu_);
      auto it = pages_.find(key);
      // State, zone and view versions must all agree, as the record holds rows, formatted times
      // and rendered HTML. The source is still asked on each request; a hit saves building the
      // page.
      if (it != pages_.end() && same_state(it->second.state) && it->second.zone == zone &&
          it->second.views == *row_views)
        kept = it->second.data;
    }
    if (!kept.is_null()) return c.RenderKept("pages/jobs", kept);
  }
  // The tree comes from the rows themselves (ToValue with views).
  auto data = ToValue(PageFromResult(std::move(*jobs), circle, topic, status, page, false), *values_, *views);
  if (!data) return std::unexpected(data.error());
  // Without a state or view versions there is nothing to check a kept page against later, so the
  // page is rendered once and not stored.
  if (state && row_views) {
    {
      std::unique_lock lock(pages_mu_);
      if (pages_.size() >= kPagesKept && !pages_.contains(key)) pages_.clear();
      pages_.insert_or_assign(key, KeptPage{state, zone, *row_views, *data});
    }
    return c.RenderKept("pages/jobs", *data);
  }
  return c.Render("pages/jobs", *data);
}

vorn::Status JobController::ShowJobDetails(web::Context& c) {
  std::string id = c.Params("id");
  auto number = ParseUint32(id);
  if (!number) return RenderErrorPage(c, 400, "Invalid job ID: " + id);
  auto job = jobManager_->GetJob(*number);
  // A missing job is told apart first, because SourceFailureStatus would make it a 500. It is an
  // ordinary answer and is not logged, unlike the failures below.
  if (!job && job.error().IsNotFound()) return RenderErrorPage(c, 404, "Job not found: " + id);
  if (!job) {
    Logf("ERROR: fetching job {}: {}", id, job.error());
    return RenderErrorPage(c, SourceFailureStatus(job.error()),
                           "Failed to fetch job " + id + ": " + job.error().text());
  }
  // The job is converted afresh and not through values_, so this page neither uses nor fills the
  // cache.
  return c.Render("pages/job_details",
                  tmpl::Map{{"Title", "Job Details"}, {"Job", ToValue(*job)}});
}

}  // namespace vorn::ui::controllers
