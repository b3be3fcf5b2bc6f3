#include "pkg/servers/vornagent/job_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include <fmt/core.h>
#include <fmt/format.h>

#include "pkg/common/files.h"
#include "pkg/common/log.h"
#include "pkg/common/thread_name.h"
#include "pkg/data/kestdb/format.h"

namespace vorn::vornagent {

using vornjobs::Job;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBlockSeconds = 1;               // one BLMOVE wait
constexpr auto kScanPause = 20ms;              // between two SCAN pages
constexpr int kScanCount = 1000;               // keys a SCAN page looks at
constexpr auto kTopicLinger = 600s;            // a vanished queue stays a topic this long
constexpr auto kWrongTypeInterval = 60s;       // one line per wrong-type key this often
constexpr size_t kMaxWaiters = 1000;           // topics waited on at once
constexpr auto kHeartbeatEvery = 2s;           // the agent's heartbeat is set this often
constexpr int kHeartbeatTTL = 10;              // and lives this many seconds
constexpr auto kAliveCheck = 2s;               // another agent's heartbeat is looked at this often
constexpr auto kBackoffFirst = 100ms;
constexpr auto kRetryFirst = 500ms;            // before a job's second attempt; doubling
constexpr auto kRetryMax = 60s;
constexpr auto kBackoffMax = 5s;

// Recorded times need the system clock, which counts from the epoch; intervals in this code use
// the steady clock, which a change of the system time does not move.
int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Doubling waits between retries, from 100 ms up to 5 s.
class Backoff {
 public:
  std::chrono::nanoseconds Next() {
    auto d = next_;
    // The wait handed out is the one before doubling, so the sequence is 100, 200, 400, 800, 1600
    // and 3200 ms, then 5 s from there on, as 6400 ms is capped.
    next_ = std::min<std::chrono::nanoseconds>(next_ * 2, kBackoffMax);
    return d;
  }
  void Reset() { next_ = kBackoffFirst; }

 private:
  std::chrono::nanoseconds next_ = kBackoffFirst;
};

// A failure of reading a record (RedisJobManager::GetJob) that is the
// record's own: it is missing (NotFound), not a job or not a string
// (InvalidArgument). Anything else is the server's (Unavailable).
bool RecordProblem(const Error& e) { return e.IsNotFound() || e.IsInvalidArgument(); }

// The agent's identity: the text of "agent.id" in the store directory,
// made on first use, held under an flock while the manager lives. When
// another agent holds the lock (two agents on one store), this run gets an
// identity of its own that is not kept.
std::string RandomID() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

Result<std::string> AgentID(const std::string& dir, int* lock_fd) {
  const std::string path = (std::filesystem::path(dir) / "agent.id").string();
  // The descriptor carries the lock, so it stays open as long as the identity is in use; O_CLOEXEC
  // keeps a program started from this process from inheriting it and holding the lock on.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    // lock_fd is left untouched here, so the caller's -1 stays and there is no lock to release
    // later.
    std::string id = RandomID();
    Logf("Another agent holds {}; this run's processing lists are named {} and not taken up "
         "after a crash",
         path, id);
    return id;
  }
  // Twice the 32 characters allowed, so that an overlong text is seen as too long and refused, not
  // cut down to something that looks valid.
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  // A failed read and an empty file both give an empty identity, which is then replaced by a new
  // one.
  std::string id = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  // The identity becomes part of Redis key names, so only letters, digits, '-' and '_' pass; a
  // '*', for example, would act as a wildcard in a key pattern. A RandomID of 16 hex digits meets
  // the same rule on the next start.
  const bool valid = !id.empty() && id.size() <= 32 &&
                     std::all_of(id.begin(), id.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                     });
  if (!valid) {
    id = RandomID();
    std::string line = id + "\n";
    // Truncating first keeps the tail of a longer old text from surviving behind the new one, and
    // fsync puts the identity on disk before any processing list is named after it.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) < 0 ||
        ::fsync(fd) != 0) {
      // Saved before close, which may set errno itself.
      int err = errno;
      ::close(fd);
      return std::unexpected(Error::FromErrno("write " + path, err));
    }
  }
  *lock_fd = fd;
  return id;
}

}  // namespace

// ---- FailureLog -----------------------------------------------------------

void FailureLog::Failed(const std::string& line) {
  std::lock_guard lock(mu_);
  failures_++;
  const auto now = Clock::now();
  // With a 5 s interval and failures at 0, 1, 2 and 6 s, the first is logged plainly, the next two
  // are only counted, and the fourth is logged with "2 more". A success after that reports 4
  // failed attempts.
  if (now < next_) {
    unlogged_++;
    return;
  }
  if (unlogged_ > 0)
    Logf("{} ({} more like this since the last report)", line, unlogged_);
  else
    Logf("{}", line);
  unlogged_ = 0;
  next_ = now + interval_;
}

void FailureLog::Succeeded(std::string_view text) {
  std::lock_guard lock(mu_);
  // Callers report every success, so without a preceding failure this must stay silent.
  if (failures_ == 0) return;
  Logf("{} after {} failed attempt{}", text, failures_, failures_ == 1 ? "" : "s");
  failures_ = unlogged_ = 0;
  // Back to the clock's zero, so the first failure of the next run is logged at once even if it
  // comes within the old interval.
  next_ = {};
}

// ---- creation -------------------------------------------------------------

Result<std::unique_ptr<JobManager>> NewJobManager(JobsConfig config, RedisConnection conn) {
  if (config.WorkerCount < 0 || config.WorkerCount > 1000)
    return Failf("invalid number of job workers: {} (0 to 1000)", config.WorkerCount);
  auto handlers = ParseHandlers(config.Handlers);
  if (!handlers) return std::unexpected(handlers.error());
  if (auto st = MkdirAll(config.KestDBPath, 0755); !st)
    return Wrap("failed to create KestDB directory", st.error());
  kestdb::KestDBConfig kc;
  kc.RecordNrMax = 16777215;  // 0xFFFFFF
  kc.RecordSizeMax = 4096;
  kc.FileSize = 524288000;  // 500 MiB
  kc.Path = config.KestDBPath;
  kc.IncrementalMode = false;
  kc.Reset = false;
  // Histories are keyed by topic and identifier: the same identifier under
  // two topics is two jobs, and any identifier of 32 bits has a place.
  kc.Key = vornjobs::HistoryKeyOfRecord;
  auto db = kestdb::New(kc);
  if (!db) return Wrap("failed to create KestDB", db.error());
  // A store that cannot take records would see every job taken and none
  // recorded: refuse to start instead.
  if (auto st = (*db)->Verify(); !st) return Wrap("failed to check KestDB", st.error());

  const int pool = static_cast<int>(config.WorkerCount) + 4;
  auto redis = conn.URL.empty() ? NewRedisJobManager(conn.TCPPort, conn.UnixSocketPath, conn.Password, pool)
                                : NewRedisJobManagerFromURL(conn.URL, pool);
  auto fail = [&](const Error& e) -> std::unexpected<Error> {
    if (auto st = (*db)->Close(); !st) Logf("WARNING: failed to close KestDB: {}", st.error());
    return Wrap("failed to create Redis job manager", e);
  };
  if (!redis) return fail(redis.error());
  // The topics' waiters block one connection each.
  const int wait_pool = static_cast<int>(kMaxWaiters) + 2;
  auto wait_redis = conn.URL.empty()
                        ? NewRedisJobManager(conn.TCPPort, conn.UnixSocketPath, conn.Password, wait_pool)
                        : NewRedisJobManagerFromURL(conn.URL, wait_pool);
  if (!wait_redis) return fail(wait_redis.error());

  int lock_fd = -1;
  auto agent = AgentID(config.KestDBPath, &lock_fd);
  if (!agent) return fail(agent.error());
  auto has_move = (*redis)->HasMove(*agent);
  if (!has_move) {
    if (lock_fd >= 0) ::close(lock_fd);
    return fail(has_move.error());
  }

  std::unique_ptr<JobManager> m(
      new JobManager(std::move(config), std::move(*db), std::move(conn), std::move(*redis)));
  m->agentID_ = *agent;
  m->agentLock_ = lock_fd;
  m->waitRedis_ = std::move(*wait_redis);
  m->handlers_ = std::move(*handlers);
  m->reliable_ = *has_move;
  m->blocking_ = *has_move;
  if (m->reliable_) {
    Logf("Jobs are taken with LMOVE into the processing lists {}", vornjobs::ProcessingPattern(*agent));
    auto moved = m->redisMgr_->RecoverProcessing(*agent);
    if (!moved) return Wrap("failed to create Redis job manager", moved.error());
  } else {
    Logf("The Redis server has no LMOVE: jobs are taken with LPOP every {} ms, and a job in hand "
         "when the agent ends is not taken up again",
         std::chrono::duration_cast<std::chrono::milliseconds>(m->config_.QueuePollInterval).count());
  }
  return m;
}

JobManager::JobManager(JobsConfig config, std::unique_ptr<kestdb::KestDB> db,
                       RedisConnection conn, std::unique_ptr<RedisJobManager> redis)
    : config_(std::move(config)),
      kestDB_(std::move(db)),
      redisConn_(std::move(conn)),
      redisMgr_(std::move(redis)) {}

JobManager::~JobManager() {
  // Wait joins threads that end only after a stop request, so the order matters; the threads use
  // this object's members and must be gone before those are destroyed.
  Stop();
  (void)Wait();
}

// ---- lifecycle ------------------------------------------------------------

Status JobManager::Start() {
  if (!config_.Topics.empty())
    Logf("Job topics: {}", fmt::join(topics(), ", "));
  else
    Logf("Job topics: every list vornqueue:* found by SCAN");
  for (const auto& [topic, h] : handlers_)
    Logf("Jobs of topic {} run {}{}", topic, h.url.empty() ? "the command " : "POST to ", h.text);
  Logf("Topics without a handler simulate one second of work; a handler's run may take {} s, "
       "and a failed job {} more run(s)",
       std::chrono::duration_cast<std::chrono::seconds>(config_.HandlerTimeout).count(),
       config_.Retries);
  if (reliable_) {
    if (auto st = heartbeat(); !st)
      Logf("Error setting this agent's heartbeat {}: {}", vornjobs::HeartbeatKey(agentID_), st.error());
    else
      Logf("This agent's heartbeat is {} (renewed every {} s, lives {} s); the jobs of agents "
           "whose heartbeat is gone are moved back to their queues",
           vornjobs::HeartbeatKey(agentID_),
           std::chrono::duration_cast<std::chrono::seconds>(kHeartbeatEvery).count(), kHeartbeatTTL);
  }
  topicThread_ = std::jthread([this](std::stop_token st) {
    NameThisThread("job-topics");
    SetThreadLogService("jobs");
    watchTopics(st);
  });
  workers_.clear();
  for (int64_t i = 0; i < config_.WorkerCount; i++) {
    workers_.push_back(std::make_unique<JobWorker>(static_cast<int>(i), this));
    startWorker(*workers_.back());
  }
  Logf("Job manager started with {} workers", config_.WorkerCount);
  return Ok();
}

void JobManager::Stop() {
  ctx_.request_stop();
  if (topicThread_.joinable()) topicThread_.request_stop();
  std::lock_guard lock(topics_mu_);
  for (auto& [topic, waiter] : waiters_) waiter.request_stop();
}

Status JobManager::Wait() {
  std::lock_guard wait_lock(wait_mu_);
  if (closed_) return Ok();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (topicThread_.joinable()) topicThread_.join();
  std::map<std::string, std::jthread> waiters;
  {
    std::lock_guard lock(topics_mu_);
    waiters.swap(waiters_);
  }
  for (auto& [topic, waiter] : waiters) {
    waiter.request_stop();
    if (waiter.joinable()) waiter.join();
  }
  for (auto& waiter : retired_)
    if (waiter.joinable()) waiter.join();
  retired_.clear();
  // Jobs taken that no worker started go back to the front of their queues.
  {
    std::lock_guard lock(hand_mu_);
    for (const TakenJob& t : ready_)
      if (auto moved = redisMgr_->ReturnToQueue(t.processing, t.topic); !moved)
        Logf("Job {} stays in {} for the next start: {}", t.element, t.processing, moved.error());
    ready_.clear();
  }
  // A stop ends the heartbeat at once: what is left in this agent's
  // processing lists may be taken over now.
  if (reliable_) (void)redisMgr_->Delete(vornjobs::HeartbeatKey(agentID_));
  closed_ = true;
  if (agentLock_ >= 0) ::close(std::exchange(agentLock_, -1));
  // Saves the lookup table, so that the next start reads no record.
  return kestDB_->Close();
}

void JobManager::startWorker(JobWorker& worker) {
  threads_.emplace_back([&worker, token = ctx_.get_token()] {
    NameThisThread("job-worker-" + std::to_string(worker.id()));
    SetThreadLogService("jobs");
    worker.run(token);
  });
}

void JobManager::noBlocking(const Error& why) {
  // The exchange lets only the first worker to notice write the log line, though several may find
  // out at the same time.
  if (blocking_.exchange(false))
    Logf("The Redis server has no BLMOVE ({}): workers poll the queues every {} ms", why,
         std::chrono::duration_cast<std::chrono::milliseconds>(config_.QueuePollInterval).count());
}

std::vector<std::string> JobManager::topics() {
  std::vector<std::string> out;
  if (!config_.Topics.empty()) {
    std::string cur;
    for (char c : config_.Topics + ",") {
      if (c == ',' || c == ' ' || c == '\t') {
        if (!cur.empty() && std::find(out.begin(), out.end(), cur) == out.end()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
  std::lock_guard lock(topics_mu_);
  for (const auto& [topic, seen] : topicSeen_) out.push_back(topic);
  return out;
}

void JobManager::topicSeen(const std::string& topic) {
  std::lock_guard lock(topics_mu_);
  if (auto it = topicSeen_.find(topic); it != topicSeen_.end()) it->second = Clock::now();
}

Result<bool> JobManager::scanTopics() {
  auto page = redisMgr_->ScanQueues(scanCursor_, kScanCount);
  if (!page) return std::unexpected(page.error());
  const auto now = Clock::now();
  std::lock_guard lock(topics_mu_);
  for (const auto& topic : page->second) topicSeen_[topic] = now;
  scanCursor_ = page->first;
  return scanCursor_ == "0";
}

void JobManager::watchTopics(std::stop_token stop) {
  Backoff backoff;
  const bool fixed = !config_.Topics.empty();
  if (fixed) {
    const auto now = Clock::now();
    std::lock_guard lock(topics_mu_);
    for (const auto& t : topics()) topicSeen_[t] = now;
  }
  auto wait = [&](std::chrono::nanoseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  auto beat_at = Clock::now();
  for (;;) {
    if (stop.stop_requested()) return;
    if (reliable_) {
      if (Clock::now() >= beat_at) {
        if (auto st = heartbeat(); !st)
          redisLog_.Failed(fmt::format("Error renewing this agent's heartbeat {}: {}",
                                       vornjobs::HeartbeatKey(agentID_), st.error()));
        beat_at = Clock::now() + kHeartbeatEvery;
      }
      if (auto st = scanProcessing(); !st)
        redisLog_.Failed(fmt::format("Error looking for the processing lists of stopped agents: {}",
                                     st.error()));
    }
    if (!fixed) {
      auto round = scanTopics();
      if (!round) {
        redisLog_.Failed(fmt::format("Error listing the job queues: {}", round.error()));
        if (!wait(backoff.Next())) return;
        continue;
      }
      backoff.Reset();
    }
    if (reliable_) {
      // One waiter per topic; a topic gone for long loses its waiter.
      std::lock_guard lock(topics_mu_);
      const auto now = Clock::now();
      for (auto it = topicSeen_.begin(); it != topicSeen_.end();) {
        if (!fixed && now - it->second > kTopicLinger) {
          if (auto w = waiters_.find(it->first); w != waiters_.end()) {
            w->second.request_stop();
            retired_.push_back(std::move(w->second));
            waiters_.erase(w);
          }
          it = topicSeen_.erase(it);
          continue;
        }
        if (!waiters_.count(it->first) && !ctx_.stop_requested()) {
          if (waiters_.size() >= kMaxWaiters) {
            wrongType("", fmt::format("more than {} topics: topic {} is not served",
                                      kMaxWaiters, it->first));
          } else {
            const std::string topic = it->first;
            waiters_.emplace(topic, std::jthread([this, topic](std::stop_token st) {
                               NameThisThread("job-wait");
                               SetThreadLogService("jobs");
                               waitOn(topic, st);
                             }));
          }
        }
        ++it;
      }
    }
    if (!wait(fixed ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(kScanPause))) return;
  }
}

Status JobManager::heartbeat() {
  return redisMgr_->SetExpiring(vornjobs::HeartbeatKey(agentID_), std::to_string(UnixSeconds()),
                                kHeartbeatTTL);
}

Status JobManager::scanProcessing() {
  auto page = redisMgr_->ScanLists(procCursor_, std::string(vornjobs::kProcessingPrefix) + "*",
                                   kScanCount);
  if (!page) return std::unexpected(page.error());
  procCursor_ = page->first;
  const auto now = Clock::now();
  for (const auto& key : page->second) {
    auto owner = vornjobs::ParseAnyProcessingKey(key);
    if (!owner || owner->agent == agentID_) continue;
    auto& seen = alive_[owner->agent];
    if (now - seen.first > kAliveCheck) {
      auto alive = redisMgr_->Exists(vornjobs::HeartbeatKey(owner->agent));
      if (!alive) return std::unexpected(alive.error());
      seen = {now, *alive};
    }
    if (seen.second) continue;
    // Its owner sends no heartbeat: it was killed, or its machine is gone.
    // What it held goes back to the front of its queue (at least once).
    auto moved = redisMgr_->ReturnToQueue(key, owner->topic);
    if (!moved) {
      if (redisclient::ServerReplyCode(moved.error()) == "WRONGTYPE") {
        wrongType(key, "a processing list of a stopped agent that cannot be moved back: " +
                           moved.error().text());
        continue;
      }
      return std::unexpected(moved.error());
    }
    if (*moved > 0)
      Logf("Agent {} sends no heartbeat ({} is gone): moved {} job(s) of {} back to the front "
           "of {}",
           owner->agent, vornjobs::HeartbeatKey(owner->agent), *moved, key,
           vornjobs::QueueKey(owner->topic));
  }
  if (procCursor_ == "0" && alive_.size() > 10000) alive_.clear();
  return Ok();
}

void JobManager::wrongType(const std::string& key, const std::string& what) {
  std::lock_guard lock(wrong_mu_);
  const auto now = Clock::now();
  auto& next = wrongLogged_[key + "\n" + (key.empty() ? what : "")];
  if (now < next) return;
  next = now + kWrongTypeInterval;
  if (key.empty())
    Logf("WARNING: {}", what);
  else
    Logf("Skipping {}: {} (logged once a minute while it lasts)", key, what);
}

int JobManager::takeSlot() {
  std::lock_guard lock(hand_mu_);
  if (!freeSlots_.empty()) {
    int s = *freeSlots_.begin();
    freeSlots_.erase(freeSlots_.begin());
    return s;
  }
  return nextSlot_++;
}

void JobManager::releaseSlot(int slot) {
  std::lock_guard lock(hand_mu_);
  freeSlots_.insert(slot);
}

std::optional<TakenJob> JobManager::nextTaken(std::stop_token stop) {
  std::unique_lock lock(hand_mu_);
  idle_++;
  hand_cv_.notify_all();
  hand_cv_.wait(lock, stop, [&] { return !ready_.empty(); });
  idle_--;
  if (ready_.empty()) return std::nullopt;
  TakenJob t = std::move(ready_.front());
  ready_.pop_front();
  hand_cv_.notify_all();
  return t;
}

void JobManager::waitOn(const std::string& topic, std::stop_token stop) {
  Backoff backoff;
  int slot = -1;
  bool unsure = false;  // a move whose answer was lost: the list may hold it
  auto pause = [&](std::chrono::nanoseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  const std::string queue = vornjobs::QueueKey(topic);
  for (;;) {
    if (stop.stop_requested() || ctx_.stop_requested()) break;
    {
      // Wait only while a worker is idle that no taken job waits for.
      std::unique_lock lock(hand_mu_);
      hand_cv_.wait(lock, stop, [&] { return idle_ > ready_.size(); });
      if (stop.stop_requested()) break;
    }
    if (slot < 0) slot = takeSlot();
    const std::string processing = vornjobs::ProcessingKey(agentID_, slot, topic);
    if (unsure) {
      auto moved = waitRedis_->ReturnToQueue(processing, topic);
      if (!moved) {
        redisLog_.Failed(fmt::format("Error checking for jobs on {}: {}", queue, moved.error()));
        if (!pause(backoff.Next())) break;
        continue;
      }
      if (*moved > 0)
        Logf("Moved {} job(s) whose taking went unanswered back to queue {}", *moved, queue);
      unsure = false;
    }
    const bool block = blocking_.load();
    auto element = waitRedis_->MoveJobID(topic, processing, block ? kBlockSeconds : 0);
    if (!element) {
      const Error& e = element.error();
      if (redisclient::ServerReplyCode(e) == "WRONGTYPE") {
        // Which of the two keys is no list?
        auto qt = waitRedis_->KeyType(queue);
        if (qt && *qt != "list" && *qt != "none") {
          wrongType(queue, fmt::format("it holds a {}, not a list of job identifiers", *qt));
          releaseSlot(slot);
          slot = -1;
          if (!pause(5s)) break;
        } else {
          wrongType(processing, "this processing list holds no list; another one is used");
          slot = -1;  // that slot is never used again
        }
        continue;
      }
      if (block && IsUnknownCommand(e)) {
        noBlocking(e);
        continue;
      }
      unsure = !IsUnknownCommand(e);
      redisLog_.Failed(fmt::format("Error checking for jobs on {}: {}", queue, e));
      if (!pause(backoff.Next())) break;
      continue;
    }
    redisLog_.Succeeded("Redis server answers again");
    backoff.Reset();
    if (!*element) {
      if (!block) {
        auto period = config_.QueuePollInterval;
        if (period <= std::chrono::nanoseconds::zero()) period = 100ms;
        if (!pause(period)) break;
      }
      continue;
    }
    topicSeen(topic);
    {
      std::lock_guard lock(hand_mu_);
      ready_.push_back(TakenJob{topic, processing, std::move(**element), slot});
    }
    hand_cv_.notify_all();
    slot = -1;
  }
  if (slot >= 0) releaseSlot(slot);
}

// ---- kestdb ---------------------------------------------------------------

Status JobManager::setInKestDB(const std::string& topic, uint32_t id, std::string data) {
  // Concurrent calls are committed together, behind one fdatasync.
  auto loc = kestDB_->SetKeyed(vornjobs::HistoryKey(topic, id), std::move(data));
  if (!loc) return std::unexpected(loc.error());
  return Ok();
}

Status JobManager::verifyStore() { return kestDB_->Verify(); }

void JobManager::storeRecovered() {
  // Called after every successful store step, and the exchange makes just one worker report the
  // recovery.
  if (storeFailing_.exchange(false)) storeLog_.Succeeded("KestDB takes records again");
}

Status JobManager::updateJobInBothStores(const Job& job) {
  if (auto st = setInKestDB(job.Topic, job.JobID, vornjobs::MarshalJob(job)); !st)
    return Wrap("failed to update job in KestDB", st.error());
  if (auto st = redisMgr_->UpdateJobStatus(job); !st)
    return Wrap("failed to update job in Redis", st.error());
  return Ok();
}

void JobManager::Metrics::Observe(double seconds) {
  size_t i = 0;
  while (i < std::size(kBounds) && seconds > kBounds[i]) i++;
  buckets[i].fetch_add(1, std::memory_order_relaxed);
  sum_us.fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

Result<int64_t> JobManager::Queued() {
  int64_t n = 0;
  for (const std::string& topic : topics()) {
    auto len = redisMgr_->QueueLength(topic);
    if (!len) return std::unexpected(len.error());
    n += *len;
  }
  return n;
}

Status JobManager::completeJobProcessing(const Job& job) {
  if (auto st = setInKestDB(job.Topic, job.JobID, vornjobs::MarshalJob(job)); !st)
    return Wrap("failed to update job in KestDB", st.error());
  if (auto st = redisMgr_->DeleteJob(job.JobID, job.Topic); !st)
    return Wrap("failed to remove job from Redis", st.error());
  return Ok();
}

// ---- the worker's loop ----------------------------------------------------

bool JobWorker::pause(std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing ever notifies this local condition variable. The constant false predicate makes
  // spurious wakeups go on waiting, so only the elapsed time or a stop request ends the wait; a
  // zero or negative d returns at once.
  cv.wait_for(lock, stop_, d, [] { return false; });
  return !stop_.stop_requested();
}

std::string JobWorker::processingKey(const std::string& topic) const {
  if (!processing_.empty()) return processing_;
  return vornjobs::ProcessingKey(jobMgr_->agentID_, id_, topic);
}

void JobWorker::runTaken(const TakenJob& taken) {
  processing_ = taken.processing;
  Backoff backoff;
  for (;;) {
    auto job = readJob(taken.topic, taken.element);
    if (job) {
      if (*job) {
        Job j = std::move(**job);
        if (auto st = processJob(j); !st) {
          Logf("ERROR: processing job {}: {}", j.JobID, st.error());
          // A job stopped in the middle stays in the processing list for the
          // next start; one that failed for its own sake is done with.
          if (stop_.stop_requested()) {
            processing_.clear();
            return;
          }
          (void)releaseJob(j.Topic);
        }
      }
      break;
    }
    jobMgr_->redisJobLog_.Failed(fmt::format(
        "Error processing job {}: cannot read its record (worker {}, queue {}): {} (retrying)",
        taken.element, id_, vornjobs::QueueKey(taken.topic), job.error()));
    if (!pause(backoff.Next())) {
      processing_.clear();
      return;  // it stays in its processing list
    }
  }
  processing_.clear();
  jobMgr_->releaseSlot(taken.slot);
}

void JobWorker::run(std::stop_token stop) {
  stop_ = stop;
  Logf("Worker {} started", id_);
  auto period = jobMgr_->config_.QueuePollInterval;
  if (period <= std::chrono::nanoseconds::zero()) period = 100ms;
  Backoff backoff;
  auto grid = Clock::now() + period;  // the polling ticker's next tick
  bool pending = false;               // a tick fell due during the last check
  for (;;) {
    if (stop.stop_requested()) break;
    if (jobMgr_->storeFailing_) {
      // Taking a job now would only see it fail: wait for the store.
      if (!pause(backoff.Next())) break;
      if (auto st = jobMgr_->verifyStore(); !st) {
        jobMgr_->storeLog_.Failed(
            fmt::format("Worker {}: KestDB takes no records, no jobs are taken: {}", id_, st.error()));
        continue;
      }
      jobMgr_->storeRecovered();
      backoff.Reset();
    }
    if (jobMgr_->reliable_) {
      // The topics' waiters take the jobs; this worker runs them.
      auto taken = jobMgr_->nextTaken(stop);
      if (!taken) break;
      runTaken(*taken);
      continue;
    }
    if (!pending) {
      if (!pause(grid - Clock::now())) break;
      grid += period;
    }
    pending = false;
    if (auto st = checkForJobs(); !st) {
      jobMgr_->redisLog_.Failed(fmt::format("Worker {} error checking for jobs: {}", id_, st.error()));
      if (!pause(backoff.Next())) break;
    } else {
      jobMgr_->redisLog_.Succeeded("Redis server answers again");
      backoff.Reset();
    }
    auto now = Clock::now();
    if (grid <= now) {
      pending = true;
      while (grid <= now) grid += period;
    }
  }
  Logf("Worker {} stopping", id_);
}

// Polling without processing lists (a server without LMOVE).
Status JobWorker::checkForJobs() {
  const auto topics = jobMgr_->topics();
  if (topics.empty()) return Ok();
  // Each check starts one topic further on: every topic gets its turn.
  const size_t start = static_cast<size_t>(round_++) % topics.size();
  for (size_t i = 0; i < topics.size(); i++) {
    const std::string& topic = topics[(start + i) % topics.size()];
    auto job = takeJob(topic, 0);
    if (!job) {
      if (redisclient::ServerReplyCode(job.error()) == "WRONGTYPE") {
        jobMgr_->wrongType(vornjobs::QueueKey(topic), "it holds no list of job identifiers");
        continue;
      }
      return std::unexpected(job.error());
    }
    if (*job) {
      Job j = std::move(**job);
      if (auto st = processJob(j); !st) Logf("ERROR: processing job {}: {}", j.JobID, st.error());
      return Ok();
    }
  }
  return Ok();
}

Result<std::optional<Job>> JobWorker::takeJob(const std::string& topic, int) {
  auto element = jobMgr_->redisMgr_->PopJobID(topic);
  if (!element) return std::unexpected(element.error());
  if (!*element) return std::optional<Job>();
  return readJob(topic, **element);
}

Result<std::optional<Job>> JobWorker::readJob(const std::string& topic,
                                              const std::string& element) {
  auto id = vornjobs::ParseJobID(element);
  if (!id) {
    skip(element, topic, id.error());
    return std::optional<Job>();
  }
  auto job = jobMgr_->redisMgr_->GetJob(*id, topic);
  if (!job) {
    if (RecordProblem(job.error()) || !jobMgr_->reliable_) {
      // Without a processing list the identifier is gone either way.
      skip(element, topic, job.error());
      if (RecordProblem(job.error())) return std::optional<Job>();
      return std::unexpected(job.error());
    }
    // It stays in the processing list; the caller reads it again.
    return std::unexpected(job.error());
  }
  if (job->JobID != *id || job->Topic != topic) {
    // The key names the record: updates go there, and nothing is left
    // behind under it.
    Logf("Job {} on queue {}: its record says jobid {} and topic {}; processing it as job {} "
         "of topic {}",
         *id, vornjobs::QueueKey(topic), job->JobID, job->Topic, *id, topic);
    job->JobID = *id;
    job->Topic = topic;
  }
  return std::optional<Job>(std::move(*job));
}

void JobWorker::skip(const std::string& element, const std::string& topic, const Error& why) {
  Logf("Skipping job {} on queue {}: {}", element, vornjobs::QueueKey(topic), why);
  if (auto st = releaseJob(topic); !st) Logf("Worker {}: {}", id_, st.error());
}

Status JobWorker::releaseJob(const std::string& topic) {
  if (!jobMgr_->reliable_) return Ok();
  // Clears the list as a whole, which is right only while a worker has a single job in hand and
  // unsure_ has been drained first.
  return jobMgr_->redisMgr_->ClearProcessing(processingKey(topic));
}

// ---- processing -----------------------------------------------------------

Status JobWorker::storeVersion(const std::string& topic, uint32_t job_id,
                               const std::string& json, std::string_view outer) {
  return persist(Step::kStore, job_id, [&]() -> Status {
    auto st = jobMgr_->setInKestDB(topic, job_id, json);
    if (st) return Ok();
    auto err = Error::Wrap("failed to update job in KestDB", st.error());
    if (outer.empty()) return std::unexpected(std::move(err));
    return Wrap(outer, std::move(err));
  });
}

Status JobWorker::persist(Step kind, uint32_t job_id, const std::function<Status()>& step) {
  Backoff backoff;
  for (;;) {
    Status st = step();
    if (st) {
      if (kind == Step::kStore)
        jobMgr_->storeRecovered();
      else
        jobMgr_->redisJobLog_.Succeeded("Redis server takes job updates again");
      return Ok();
    }
    if (kind == Step::kStore && st.error().sys_errno() == 0) return st;
    FailureLog& log = kind == Step::kStore ? jobMgr_->storeLog_ : jobMgr_->redisJobLog_;
    if (kind == Step::kStore) jobMgr_->storeFailing_ = true;
    log.Failed(fmt::format("ERROR: processing job {}: {} (retrying)", job_id, st.error()));
    if (!pause(backoff.Next())) return st;
  }
}

Status JobWorker::processJob(Job job) {
  // Active while here; the run's time counts once it ended, either way.
  struct Running {
    JobManager::Metrics& m;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    explicit Running(JobManager::Metrics& metrics) : m(metrics) { m.active.fetch_add(1); }
    ~Running() {
      m.active.fetch_sub(1);
      m.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  } running(jobMgr_->metrics_);
  Logf("Worker {} processing job {}", id_, job.JobID);
  job.Status = std::string(vornjobs::kStatusActive);
  job.TimeStart = UnixSeconds();
  std::string json = vornjobs::MarshalJob(job);
  if (json.size() > kestdb::kMaxDataLength)
    return finishAsError(std::move(job), "active", json.size(), true);
  // updateJobInBothStores, one step at a time so that a retry repeats only
  // the step that failed.
  if (auto st = storeVersion(job.Topic, job.JobID, json, "failed to update job status"); !st) return st;
  if (auto st = persist(Step::kRedis, job.JobID,
                        [&]() -> Status {
                          if (auto s = jobMgr_->redisMgr_->UpdateJobStatus(job); !s)
                            return Wrap("failed to update job status",
                                        Error::Wrap("failed to update job in Redis", s.error()));
                          return Ok();
                        });
      !st)
    return st;

  bool failed = false;
  auto found = jobMgr_->handlers_.find(job.Topic);
  if (found == jobMgr_->handlers_.end()) {
    // A topic without a handler: one second of simulated work.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    job.Result = fmt::format("Job {} processed successfully", job.JobID);
  } else {
    const JobHandler& handler = found->second;
    auto delay = std::chrono::nanoseconds(kRetryFirst);
    for (;;) {
      const int attempt = static_cast<int>(++job.Attempts);
      HandlerOutcome out =
          RunHandler(handler, job, attempt, jobMgr_->config_.HandlerTimeout, stop_);
      if (out.interrupted)
        return Fail("the agent stopped during the job; it stays in its processing list");
      if (out.done) {
        job.Result = std::move(out.result);
        job.Error.clear();
        break;
      }
      job.Error = std::move(out.error);
      if (attempt > jobMgr_->config_.Retries) {
        failed = true;
        break;
      }
      Logf("Job {} of topic {}: attempt {} failed: {}; attempt {} in {} ms", job.JobID, job.Topic,
           attempt, job.Error, attempt + 1,
           std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      // The failed attempt, in both stores.
      json = vornjobs::MarshalJob(job);
      if (json.size() <= kestdb::kMaxDataLength) {
        if (auto st = storeVersion(job.Topic, job.JobID, json, "failed to record an attempt"); !st)
          return st;
        if (auto st = persist(Step::kRedis, job.JobID,
                              [&] { return jobMgr_->redisMgr_->UpdateJobStatus(job); });
            !st)
          return st;
      }
      if (!pause(delay)) return Fail("the agent stopped between two attempts of the job");
      delay = std::min<std::chrono::nanoseconds>(delay * 2, kRetryMax);
    }
  }

  job.Status = std::string(failed ? vornjobs::kStatusError : vornjobs::kStatusDone);
  job.TimeEnd = UnixSeconds();
  json = vornjobs::MarshalJob(job);
  // A result that does not fit one record is cut to fit, and says so.
  constexpr std::string_view kCut = " [cut to fit the store]";
  while (json.size() > kestdb::kMaxDataLength && found != jobMgr_->handlers_.end()) {
    // Escaping may make a byte of the result take up to six in the record.
    const size_t over = json.size() - kestdb::kMaxDataLength + kCut.size() + 8;
    if (job.Result.size() <= over + kCut.size()) break;
    job.Result.resize(job.Result.size() - over - kCut.size());
    job.Result += kCut;
    json = vornjobs::MarshalJob(job);
  }
  if (json.size() > kestdb::kMaxDataLength)
    return finishAsError(std::move(job), failed ? "error" : "done", json.size(), false);
  // completeJobProcessing, likewise.
  if (auto st = storeVersion(job.Topic, job.JobID, json, "failed to complete job"); !st) return st;
  if (failed) {
    // The record stays, now saying why, and the job goes to the failed list.
    if (auto st = persist(Step::kRedis, job.JobID,
                          [&]() -> Status {
                            if (auto s = jobMgr_->redisMgr_->UpdateJobStatus(job); !s) return s;
                            return jobMgr_->redisMgr_->PushFailed(job.Topic, job.JobID);
                          });
        !st)
      return st;
  } else if (auto st = persist(Step::kRedis, job.JobID,
                               [&]() -> Status {
                                 if (auto s = jobMgr_->redisMgr_->DeleteJob(job.JobID, job.Topic); !s)
                                   return Wrap("failed to complete job",
                                               Error::Wrap("failed to remove job from Redis", s.error()));
                                 return Ok();
                               });
             !st) {
    return st;
  }
  if (auto st = persist(Step::kRedis, job.JobID, [&] { return releaseJob(job.Topic); }); !st)
    return st;
  (failed ? jobMgr_->metrics_.errors : jobMgr_->metrics_.done).fetch_add(1, std::memory_order_relaxed);
  if (failed)
    Logf("Worker {} finished job {} with status error after {} attempt(s): {}; it is on {}", id_,
         job.JobID, job.Attempts, job.Error, vornjobs::FailedKey(job.Topic));
  else
    Logf("Worker {} completed job {}", id_, job.JobID);
  return Ok();
}

// A version of the job that one kestdb record cannot hold (65,535 bytes)
// is replaced by an "error" version without the params (which the Redis
// record, or the "active" version, still has), saying why.
Status JobWorker::finishAsError(Job job, std::string_view version, size_t size,
                                bool keep_record) {
  Job e = job;
  e.Status = std::string(vornjobs::kStatusError);
  e.TimeEnd = UnixSeconds();
  e.Params.clear();
  e.Error = "job record too large";
  e.Result = fmt::format(
      "Job {} not finished: its \"{}\" record of {} bytes exceeds the {} bytes a KestDB record "
      "holds; this record leaves out the params",
      job.JobID, version, size, kestdb::kMaxDataLength);
  std::string json = vornjobs::MarshalJob(e);
  if (json.size() > kestdb::kMaxDataLength)
    return Failf("job record too large: {} bytes even without its params", json.size());
  if (auto st = storeVersion(e.Topic, e.JobID, json, {}); !st) return st;
  if (keep_record) {
    // Its Redis record keeps the params, now with the error.
    Job record = e;
    record.Params = job.Params;
    if (auto st = persist(Step::kRedis, e.JobID,
                          [&] { return jobMgr_->redisMgr_->UpdateJobStatus(record); });
        !st)
      return st;
  } else if (auto st = persist(Step::kRedis, e.JobID,
                               [&] { return jobMgr_->redisMgr_->DeleteJob(e.JobID, e.Topic); });
             !st) {
    return st;
  }
  if (auto st = persist(Step::kRedis, e.JobID, [&] { return releaseJob(e.Topic); }); !st)
    return st;
  jobMgr_->metrics_.errors.fetch_add(1, std::memory_order_relaxed);
  Logf("Worker {} finished job {} with status error: {}", id_, e.JobID, e.Result);
  return Ok();
}

}  // namespace vorn::vornagent
