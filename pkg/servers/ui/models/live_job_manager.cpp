/*
 * Answers queries about jobs from an immutable snapshot, merged from the job history on disk and,
 * if configured, the job store in Redis. Queries get it from Current, which reuses it while it is
 * younger than options_.refresh and otherwise lets one caller run RefreshLocked: history, store,
 * then Merged or WithQueues. refresh_mu_ is held through a whole refresh and guards history_,
 * last_stored_ and the reader; mu_ is held briefly for snapshot_, error_, at_ and valid_. Where
 * both are held, refresh_mu_ is taken first.
 */
#include "pkg/servers/ui/models/live_job_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>

#include <fmt/core.h>

#include "pkg/common/json.h"
#include "pkg/common/strconv.h"

namespace vorn::ui::models {

namespace {

using Clock = std::chrono::system_clock;

// Zero in a record stands for a time not set.
TimePoint FromSeconds(int64_t s) {
  if (s == 0) return std::nullopt;
  return Clock::time_point(std::chrono::seconds(s));
}

std::unexpected<Error> Unavailable(std::string text) {
  return std::unexpected(Error(ErrorKind::Unavailable, std::move(text)));
}

bool Finished(std::string_view status) {
  return status == vornjobs::kStatusDone || status == vornjobs::kStatusError;
}

}  // namespace

// Units below the largest one are kept even when zero: 3600 gives "1h0m0s", 60 gives "1m0s".
// Negative spans, as from clocks that disagree, become "0s".
std::string FormatSeconds(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h) return fmt::format("{}h{}m{}s", h, m, s);
  if (m) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// Makes the row a page shows from a stored record. now matters only for a job that has started and
// not ended, so rows of other jobs can be kept from one refresh to the next.
JobInfo JobInfoFromRecord(const vornjobs::Job& job, Clock::time_point now) {
  JobInfo j;
  j.JobID = job.JobID;
  j.CircleID = std::string(kAgentCircle);
  j.Topic = job.Topic;
  j.Status = job.Status.empty() ? std::string(vornjobs::kStatusNew) : job.Status;
  j.TimeScheduled = FromSeconds(job.TimeScheduled);
  j.TimeStart = FromSeconds(job.TimeStart);
  j.TimeEnd = FromSeconds(job.TimeEnd);
  j.Error = job.Error;
  // Either sign is enough: an error text under another status, or the error status without a text.
  j.HasError = !job.Error.empty() || j.Status == vornjobs::kStatusError;
  j.Params = job.Params;
  j.Result = job.Result;
  // The kind of parameters, when the parameters say so ({"type": "..."}).
  if (!job.Params.empty() && job.Params.front() == '{') {
    // params_type is tried before type, and a value that is not a string is passed over.
    // Parameters that do not parse leave the type unset.
    if (auto p = ParseJSON(job.Params); p && p->is_object())
      for (const char* k : {"params_type", "type"})
        if (auto it = p->find(k); it != p->end() && it->is_string()) {
          j.ParamsType = it->get<std::string>();
          break;
        }
  }
  if (job.TimeStart == 0) {
    j.Duration = "Not started";
  } else if (job.TimeEnd != 0) {
    j.Duration = FormatSeconds(job.TimeEnd - job.TimeStart);
  } else {
    // Still running: the time from its start until now.
    int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    j.Duration = FormatSeconds(now_s - job.TimeStart);
  }
  return j;
}

LiveJobManager::LiveJobManager(LiveJobOptions options)
    : options_(std::move(options)),
      reader_(options_.kestdb_path, [](std::string_view data) -> std::optional<std::string> {
        // One history per job: topic and identifier.
        return vornjobs::HistoryKeyOfRecord(data);
      }) {
  // Without Redis the pointer stays null, and RefreshLocked works from the history alone.
  if (options_.use_redis) redis_ = std::make_unique<redisclient::Client>(options_.redis);
}

// Gives the current snapshot or the error of the last refresh, reading the sources only when the
// last attempt is too old. A failed attempt counts as well: its error is the answer until the
// interval has passed, so a broken source is not tried again on every request.
Result<std::shared_ptr<const LiveJobManager::Snapshot>> LiveJobManager::Current() const {
  // Reads error_ and snapshot_, so it has to be called with mu_ held. An error goes before an
  // older snapshot that is still there.
  auto answer = [&]() -> Result<std::shared_ptr<const Snapshot>> {
    if (error_) return std::unexpected(*error_);
    return snapshot_;
  };
  {
    std::lock_guard lock(mu_);
    if (valid_ && std::chrono::steady_clock::now() - at_ < options_.refresh) return answer();
  }
  // Only one thread reads the sources; the others find out here without waiting.
  std::unique_lock refresh(refresh_mu_, std::try_to_lock);
  if (!refresh.owns_lock()) {
    // Another request is reading the sources: a good snapshot will do.
    {
      std::lock_guard lock(mu_);
      if (valid_ && !error_) return answer();
    }
    // Nothing good to hand out, so wait for the running refresh, then look again: it has probably
    // just brought a fresh answer. If not, this thread does the refresh itself.
    refresh.lock();
    std::lock_guard lock(mu_);
    if (valid_ && std::chrono::steady_clock::now() - at_ < options_.refresh) return answer();
  }
  // mu_ is not held during the reading, so other requests can still take the old snapshot.
  Status st = RefreshLocked();
  std::lock_guard lock(mu_);
  // Taken after the reading, so that a slow source does not use up the interval.
  at_ = std::chrono::steady_clock::now();
  valid_ = true;
  if (st) error_.reset();
  else error_ = st.error();
  return answer();
}

// A refresh reads the history, then the Redis job store and queues; when
// neither changed it keeps the rows and moves only the queue figures, else
// it merges the two into a new snapshot.
Status LiveJobManager::RefreshLocked() const {
  // The caller holds refresh_mu_ but not mu_, which is locked below just to copy or replace the
  // pointer.
  const auto now = Clock::now();
  bool any_active = false;
  if (auto st = ReadHistoryLocked(now, any_active); !st) return st;
  std::map<JobKey, vornjobs::Job> stored;
  JobFigures figures;
  if (redis_)
    if (auto st = ReadStoreLocked(stored, figures); !st) return st;

  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::shared_ptr<const Snapshot> previous;
  {
    std::lock_guard lock(mu_);
    previous = snapshot_;
  }
  std::shared_ptr<const Snapshot> next;
  // A merge is needed on the first run, after new history records, while a job in the history is
  // running, or when the store's records differ from those last merged.
  if (previous && !history_changed_ && !any_active && stored == last_stored_) {
    next = WithQueues(*previous, std::move(figures), now_s);
  } else {
    // Cleared only here: if the store cannot be read after new history came in, the flag stays set
    // and the next successful refresh still merges.
    history_changed_ = false;
    last_stored_ = stored;
    next = Merged(stored, std::move(figures), now);
  }
  std::lock_guard lock(mu_);
  // Requests that hold the previous snapshot keep it alive until they are done.
  snapshot_ = std::move(next);
  return Ok();
}

Status LiveJobManager::ReadHistoryLocked(Clock::time_point now, bool& any_active) const {
  // A store directory that does not exist (yet: the job manager makes it
  // when it starts) holds no records; one that cannot be read is a failure.
  struct stat dir_st {};
  // Other failures of stat do not count as a missing store; they go on to the reader, which can
  // report them.
  const bool no_store = ::stat(options_.kestdb_path.c_str(), &dir_st) != 0 && errno == ENOENT;
  if (!no_store)
    if (auto st = reader_.Refresh(); !st)
      return Unavailable(fmt::format("cannot read the job history in {}: {}", options_.kestdb_path,
                                     st.error().text()));
  // An unchanged number of records read means nothing new, and the walk over all jobs is skipped.
  if (reader_.records_read() != read_so_far_) {
    read_so_far_ = reader_.records_read();
    history_changed_ = true;
    for (const auto& [key, rec] : reader_.Latest()) {
      auto job = vornjobs::UnmarshalJob(rec.data);
      if (!job) continue;
      const JobKey id{job->JobID, job->Topic};
      auto it = history_.find(id);
      // The same file and offset mean the same record, so its row is kept.
      if (it != history_.end() && it->second.file_nr == rec.file_nr && it->second.offset == rec.offset) continue;
      // Built before the next line moves the job away.
      auto row = std::make_shared<const JobInfo>(JobInfoFromRecord(*job, now));
      history_[id] = HistoryEntry{rec.file_nr, rec.offset, std::move(*job), std::move(row)};
    }
  }
  // An active job's duration grows with the clock.
  any_active = false;
  for (auto& [id, e] : history_)
    if (e.job.Status == vornjobs::kStatusActive && e.job.TimeEnd == 0) {
      // A new row instead of a change to the old one, which earlier snapshots still share.
      e.row = std::make_shared<const JobInfo>(JobInfoFromRecord(e.job, now));
      any_active = true;
    }
  return Ok();
}

// Fills stored with the records of the job store and figures with the queue lengths. An error from
// a scan or an MGET ends it; single values that are no job are passed over.
Status LiveJobManager::ReadStoreLocked(std::map<JobKey, vornjobs::Job>& stored, JobFigures& figures) const {
  auto fail = [&](const Error& e) {
    return Unavailable(fmt::format("cannot read the job store at Redis {}: {}", options_.redis.address, e.text()));
  };
  // SCAN, not KEYS: a console open on a large server must not hold it.
  auto keys = redis_->ScanAll(std::string(vornjobs::kJobKeyPrefix) + "*");
  if (!keys) return fail(keys.error());
  // ids and names grow together, so the same index belongs to the same key in both.
  std::vector<std::pair<std::string, uint32_t>> ids;
  std::vector<std::string> names;
  for (const auto& k : *keys)
    if (auto parsed = vornjobs::ParseStorageKey(k)) {
      ids.push_back(*parsed);
      names.push_back(k);
    }
  // In batches, so that no single MGET gets too large: 1200 names go as 500, 500 and 200.
  for (size_t at = 0; at < names.size(); at += 500) {
    std::vector<std::string> args{"MGET"};
    size_t end = std::min(names.size(), at + 500);
    args.insert(args.end(), names.begin() + static_cast<ptrdiff_t>(at), names.begin() + static_cast<ptrdiff_t>(end));
    auto r = redis_->Command(args);
    if (!r) return fail(r.error());
    for (size_t i = 0; i < r->elements.size() && at + i < end; i++) {
      const auto& e = r->elements[i];
      // A key that went away between the scan and this read comes back as nil.
      if (e.kind != redisclient::Reply::Kind::kString) continue;
      auto job = vornjobs::UnmarshalJob(e.str);
      if (!job) continue;
      // The key names the job, whatever the record says.
      job->Topic = ids[at + i].first;
      job->JobID = ids[at + i].second;
      stored[JobKey{job->JobID, job->Topic}] = std::move(*job);
    }
  }
  auto queues = redis_->ScanAll(vornjobs::kQueuePattern, "list");
  if (!queues) return fail(queues.error());
  for (const auto& q : *queues) {
    auto topic = vornjobs::QueueTopic(q);
    if (!topic) continue;
    auto len = redis_->Command({"LLEN", q});
    if (!len) continue;  // not a list: not a queue
    figures.queues[*topic] = len->integer;
    figures.queued += len->integer;
  }
  return Ok();
}

// Makes a snapshot that shares the rows and indexes of the previous one, so its cost does not
// include building rows again.
std::shared_ptr<const LiveJobManager::Snapshot> LiveJobManager::WithQueues(const Snapshot& previous,
                                                                           JobFigures queues,
                                                                           int64_t now_s) const {
  // Nothing new: the same rows; only the queues and the last minute move.
  auto snap = std::make_shared<Snapshot>(previous);
  JobFigures f = previous.figures;
  f.queues = std::move(queues.queues);
  f.queued = queues.queued;
  // Counted again because it depends on the clock alone: a job that ended at second 100 counts at
  // 159 and no longer at 160.
  f.done_last_minute = 0;
  for (const Row& row : *snap->rows)
    if (row->TimeEnd && Finished(row->Status) &&
        now_s - std::chrono::duration_cast<std::chrono::seconds>(row->TimeEnd->time_since_epoch()).count() < 60)
      f.done_last_minute++;
  snap->figures = std::move(f);
  return snap;
}

// Walks both ordered maps from their largest key down, as in a merge sort, and fills the rows,
// both indexes and the figures in that one pass. History jobs 5 and 3 with store jobs 4 and 3 give
// the rows 5, 4, 3.
std::shared_ptr<const LiveJobManager::Snapshot> LiveJobManager::Merged(
    const std::map<JobKey, vornjobs::Job>& stored, JobFigures figures, Clock::time_point now) const {
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // ---- merged, newest identifier first
  auto snap = std::make_shared<Snapshot>();
  auto rows = std::make_shared<std::vector<Row>>();
  rows->reserve(history_.size() + stored.size());
  std::unordered_set<std::string> topics_seen;
  auto by_topic = std::make_shared<Snapshot::IndexMap>();
  auto by_status = std::make_shared<Snapshot::IndexMap>();
  std::map<std::string, std::unordered_set<std::string>> status_topics;
  auto count = [](Snapshot::Index& ix, const std::string& st) {
    if (st == vornjobs::kStatusActive) ix.active++;
    else if (st == vornjobs::kStatusDone) ix.done++;
    else if (st == vornjobs::kStatusError) ix.error++;
    else if (st == vornjobs::kStatusNew) ix.fresh++;
  };
  // Appends one job and counts it everywhere. A null row is built here; history rows come ready
  // made and are shared.
  auto add = [&](const vornjobs::Job& job, Row row) {
    if (!row) row = std::make_shared<const JobInfo>(JobInfoFromRecord(job, now));
    const std::string& st = row->Status;
    if (st == vornjobs::kStatusActive) figures.active++;
    else if (st == vornjobs::kStatusDone) figures.done++;
    else if (st == vornjobs::kStatusError) figures.errors++;
    else if (st == vornjobs::kStatusNew) figures.fresh++;
    if (Finished(st) && job.TimeEnd != 0 && now_s - job.TimeEnd < 60) figures.done_last_minute++;
    if (topics_seen.insert(row->Topic).second) snap->topics.push_back(row->Topic);
    // The position the row gets from the push_back at the end. That one comes last because it
    // moves row away, and the lines between still read through it.
    const auto pos = static_cast<uint32_t>(rows->size());
    Snapshot::Index& t = (*by_topic)[row->Topic];
    t.rows.push_back(pos);
    count(t, st);
    if (t.topics.empty()) t.topics.push_back(row->Topic);
    Snapshot::Index& s = (*by_status)[st];
    s.rows.push_back(pos);
    count(s, st);
    // The set is kept per status, so each index lists its topics once, in the order of the rows.
    if (status_topics[st].insert(row->Topic).second) s.topics.push_back(row->Topic);
    rows->push_back(std::move(row));
  };
  auto h = history_.rbegin();
  auto s = stored.rbegin();
  // The larger key goes first, and once one side has run out the other is emptied. On equal keys
  // both move on, so a job found in both gives one row.
  while (h != history_.rend() || s != stored.rend()) {
    if (s == stored.rend() || (h != history_.rend() && h->first > s->first)) {
      add(h->second.job, h->second.row);
      ++h;
    } else if (h == history_.rend() || s->first > h->first) {
      add(s->second, nullptr);
      ++s;
    } else {
      // Both: the worker writes the history first, then the store; a
      // finished history version beats a store record still active.
      const bool history_wins = Finished(h->second.job.Status) && s->second.Status == vornjobs::kStatusActive;
      // In every other case the store's version is taken, for example done in the store over
      // active in the history.
      if (history_wins) add(h->second.job, h->second.row);
      else add(s->second, nullptr);
      ++h;
      ++s;
    }
  }
  if (!rows->empty()) snap->circles.push_back(std::string(kAgentCircle));
  snap->rows = std::move(rows);
  snap->by_topic = std::move(by_topic);
  snap->by_status = std::move(by_status);
  snap->figures = std::move(figures);
  return snap;
}

// Applies one filter: the circle, else the topic, else a known status, else none. The counts cover
// all matching jobs, while only the rows of the page are copied.
Result<JobQueryResult> LiveJobManager::Find(const JobQuery& q) const {
  auto snap = Current();
  if (!snap) return std::unexpected(snap.error());
  const Snapshot& s = **snap;
  // An unknown status filters nothing: with no circle or topic either, the answer is every job.
  const bool known = q.status == vornjobs::kStatusNew || q.status == vornjobs::kStatusActive ||
                     q.status == vornjobs::kStatusDone || q.status == vornjobs::kStatusError;
  JobQueryResult r;
  r.state = *snap;  // every answer comes from the snapshot alone
  // The limit may be SIZE_MAX, so the number of rows caps the reservation.
  r.jobs.reserve(std::min(q.limit, s.rows->size()));
  auto page = [&](size_t index, const Row& row) {
    // Written as a subtraction because offset plus the default limit of SIZE_MAX would wrap
    // around. Offset 20 and limit 10 keep the indexes 20 to 29.
    if (index >= q.offset && index - q.offset < q.limit) r.jobs.push_back(*row);
  };
  const std::vector<Row>& rows = *s.rows;
  if ((q.circle.empty() || q.circle == kAgentCircle) && (!q.circle.empty() || (q.topic.empty() && !known))) {
    // Everything (every job is in the agent's circle): the snapshot's own
    // figures, and only the page copied.
    r.total = static_cast<int64_t>(rows.size());
    r.active = s.figures.active;
    r.done = s.figures.done;
    r.error = s.figures.errors;
    r.fresh = s.figures.fresh;
    r.circles = s.circles;
    r.topics = s.topics;
    // An offset past the end gives an empty page, with the totals still filled in.
    for (size_t i = std::min(q.offset, rows.size()); i < rows.size() && i - q.offset < q.limit; i++)
      r.jobs.push_back(*rows[i]);
    return r;
  }
  if (q.circle.empty() && (s.by_topic || s.by_status)) {
    // One topic or one status: its index.
    const Snapshot::IndexMap* map = !q.topic.empty() ? s.by_topic.get() : s.by_status.get();
    // A topic goes before a status given with it.
    const std::string& key = !q.topic.empty() ? q.topic : q.status;
    if (map) {
      auto it = map->find(key);
      // No job has this topic or status: all counts stay zero.
      if (it == map->end()) return r;
      const Snapshot::Index& ix = it->second;
      r.total = static_cast<int64_t>(ix.rows.size());
      r.active = ix.active;
      r.done = ix.done;
      r.error = ix.error;
      r.fresh = ix.fresh;
      r.circles = s.circles;
      r.topics = ix.topics;
      // The index holds positions in rows in ascending order, so the page keeps the order of the
      // full list.
      for (size_t i = std::min(q.offset, ix.rows.size()); i < ix.rows.size() && i - q.offset < q.limit; i++)
        r.jobs.push_back(*rows[ix.rows[i]]);
      return r;
    }
  }
  // Row by row, for a circle other than the agent's or when the index needed is not there.
  std::unordered_set<std::string_view> topics;
  size_t n = 0;
  for (const Row& row : rows) {
    bool keep = !q.circle.empty() ? row->CircleID == q.circle
                : !q.topic.empty() ? row->Topic == q.topic
                                   : row->Status == q.status;
    if (!keep) continue;
    // n counts matches and not rows, so the offset applies to the filtered list.
    page(n++, row);
    const std::string& st = row->Status;
    if (st == vornjobs::kStatusActive) r.active++;
    else if (st == vornjobs::kStatusDone) r.done++;
    else if (st == vornjobs::kStatusError) r.error++;
    else if (st == vornjobs::kStatusNew) r.fresh++;
    if (r.circles.empty()) r.circles.push_back(row->CircleID);
    // With a topic filter the topic is known; else collect them.
    if (!q.topic.empty() && q.circle.empty()) {
      if (r.topics.empty()) r.topics.push_back(row->Topic);
    } else if (topics.insert(row->Topic).second) {
      r.topics.push_back(row->Topic);
    }
  }
  r.total = static_cast<int64_t>(n);
  return r;
}

// Copies the matching rows out of one snapshot, in its order; an error from Current is passed on.
template <typename Pred>
Result<std::vector<JobInfo>> LiveJobManager::Filter(Pred keep) const {
  auto snap = Current();
  if (!snap) return std::unexpected(snap.error());
  std::vector<JobInfo> out;
  for (const Row& row : *(*snap)->rows)
    if (keep(*row)) out.push_back(*row);
  return out;
}

Result<std::vector<JobInfo>> LiveJobManager::GetAllJobs() const {
  return Filter([](const JobInfo&) { return true; });
}

Result<JobInfo> LiveJobManager::GetJob(uint32_t jobID) const {
  auto snap = Current();
  if (!snap) return std::unexpected(snap.error());
  // The rows are in descending identifier order.
  const auto& rows = *(*snap)->rows;
  // Finds the first row whose identifier is not above jobID. In 9, 7, 4 a search for 5 stops at 4,
  // which the check below turns into not found. If jobs of several topics share the identifier,
  // the first of them is returned.
  auto it = std::lower_bound(rows.begin(), rows.end(), jobID,
                             [](const Row& r, uint32_t id) { return r->JobID > id; });
  if (it == rows.end() || (*it)->JobID != jobID) return Failf(ErrorKind::NotFound, "job not found: {}", jobID);
  return **it;
}

Result<std::vector<JobInfo>> LiveJobManager::GetJobsByCircle(const std::string& circleID) const {
  return Filter([&](const JobInfo& j) { return j.CircleID == circleID; });
}

Result<std::vector<JobInfo>> LiveJobManager::GetJobsByStatus(const vornjobs::JobStatus& status) const {
  return Filter([&](const JobInfo& j) { return j.Status == status; });
}

Result<std::vector<JobInfo>> LiveJobManager::GetJobsByTopic(const std::string& topic) const {
  return Filter([&](const JobInfo& j) { return j.Topic == topic; });
}

// Taken from the same snapshot as the rows, so within one refresh the figures agree with what Find
// counts.
Result<JobFigures> LiveJobManager::Figures() const {
  auto snap = Current();
  if (!snap) return std::unexpected(snap.error());
  return (*snap)->figures;
}

}  // namespace vorn::ui::models
