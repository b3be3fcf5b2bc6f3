// The job manager: a fixed pool of workers that take jobs off the job
// queues in a Redis server, one at a time each, mark them "active", run
// them (job_handler.h: a topic's command or URL, or, for a topic without a
// handler, one second of simulated work), mark them "done" or "error", and
// record every state in the manager's own kestdb store and in the Redis
// server. A done job's record leaves the Redis server; its history stays in
// kestdb only. (The console's ui::models::JobManager, ui/models/
// job_manager.h, is another class of the same name: the interface the
// console's job pages read.)
//
// Topics: the configured list (-jobs-topics), or else the queues found by
// an incremental SCAN (MATCH vornqueue:* TYPE list, a page every few
// milliseconds, never KEYS); a topic stays known for ten minutes after its
// queue was last seen or served.
//
// How jobs are taken depends on what the server knows:
//  - LMOVE and BLMOVE (Debian's redis-server, any Redis 6.2 or later): one
//    waiter per topic, on a connection of its own, waits with BLMOVE while
//    a worker is idle, moving the identifier it takes into a processing
//    list of this agent (vornjobs::ProcessingKey, keyed by the agent's
//    identity kept in the store directory's "agent.id" and a slot number),
//    and hands it to an idle worker, which clears the list once the job is
//    finished. A job pushed onto any topic's queue is taken as soon as the
//    server has it. At start, whatever a crashed run left in the agent's
//    processing lists goes back to the front of its queue (at least once).
//  - LMOVE without BLMOVE: as above, each waiter polling every
//    QueuePollInterval.
//  - Neither: workers LPOP every QueuePollInterval; a job in hand when the
//    agent dies is not taken up again. The mode is logged once.
// A queue or processing list of another type than a list is skipped, with
// one log line naming it per minute, and never stops other topics.
//
// Nothing is dropped without a log line: a queue element that is no job
// identifier, or whose record is missing or unreadable, is logged as
// "Skipping job %s on queue %s: %v" and its record left where it is. A
// record whose JSON names another identifier or topic than its key is
// processed under its key's, with a log line. A job whose record would
// exceed what one kestdb record holds is finished as "error".
//
// Failures of the store (kestdb I/O) or of the Redis server do not consume
// jobs: the worker keeps the job in hand and retries with back-off, no
// worker takes a new job while the store fails, and repeated failures are
// logged once per interval with a count.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/data/kestdb/kestdb.h"
#include "pkg/servers/vornagent/config.h"
#include "pkg/servers/vornagent/job_handler.h"
#include "pkg/servers/vornagent/redis_job_manager.h"
#include "pkg/vornjobs/vornjobs.h"

namespace vorn::vornagent {

struct RedisConnection {
  int64_t TCPPort = 0;
  std::string UnixSocketPath;
  std::string Password;  // sent with AUTH when not empty
  // When not empty, the only server tried: redis://[user:password@]host:port[/db]
  // or unix:///path (ParseRedisURL).
  std::string URL;
};

// Logs a run of failures of one kind: the first at once, then at most one
// line per interval, carrying the number not logged since the last line.
// Safe for concurrent use.
class FailureLog {
 public:
  explicit FailureLog(std::chrono::milliseconds interval) : interval_(interval) {}
  void Failed(const std::string& line);
  // After failures, logs "<text> after N failed attempts" once.
  void Succeeded(std::string_view text);

 private:
  std::mutex mu_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point next_{};
  uint64_t unlogged_ = 0;
  uint64_t failures_ = 0;
};

class JobManager;

// An identifier a waiter moved into a processing list, for a worker.
struct TakenJob {
  std::string topic;
  std::string processing;  // the processing list holding it
  std::string element;     // as queued
  int slot = -1;           // the processing list's slot number
};

class JobWorker {
 public:
  JobWorker(int id, JobManager* manager) : id_(id), jobMgr_(manager) {}
  int id() const { return id_; }

  // The worker's loop until the manager's scope is cancelled. Reliable
  // mode: runs what the topics' waiters hand over. Polling (no LMOVE): one
  // check per tick of QueuePollInterval (ticks that fall due while a check
  // runs are not queued up).
  void run(std::stop_token stop);
  // Polling: takes at most one job off the first queue that yields one,
  // starting one topic further on each time.
  Status checkForJobs();
  Status processJob(vornjobs::Job job);

 private:
  // The next job of a topic by LPOP (polling mode), or nullopt when there
  // is none to process (an empty queue, or an element skipped with a log
  // line).
  Result<std::optional<vornjobs::Job>> takeJob(const std::string& topic, int wait_seconds);
  Result<std::optional<vornjobs::Job>> readJob(const std::string& topic,
                                               const std::string& element);
  void skip(const std::string& element, const std::string& topic, const Error& why);
  // Runs a step of a job until it succeeds or the worker is stopped. A
  // kestdb failure without a system error is the job's own (an identifier
  // the table cannot hold) and returned at once; other failures are
  // logged through the manager's FailureLog and retried with back-off.
  enum class Step { kStore, kRedis };
  Status persist(Step kind, uint32_t job_id, const std::function<Status()>& step);
  // persist of one kestdb version of a job: "failed to update job in
  // KestDB: ...", wrapped in outer when it is not empty.
  Status storeVersion(const std::string& topic, uint32_t job_id, const std::string& json,
                      std::string_view outer);
  Status finishAsError(vornjobs::Job job, std::string_view version, size_t size,
                       bool keep_record);
  Status releaseJob(const std::string& topic);
  // Waits up to d; false when the worker is to stop.
  bool pause(std::chrono::nanoseconds d);
  std::string processingKey(const std::string& topic) const;
  // Reliable mode: runs the job a waiter handed over.
  void runTaken(const TakenJob& taken);

  int id_;
  JobManager* jobMgr_;
  std::stop_token stop_;
  uint64_t round_ = 0;  // which topic a poll starts with
  // The processing list of the job in hand (reliable mode), or empty.
  std::string processing_;
};

class JobManager {
 public:
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;
  ~JobManager();

  // Starts WorkerCount workers; never fails. Call it once.
  Status Start();
  // Asks every worker to stop and returns at once; a worker finishes the
  // job in hand first, unless it is waiting for a failing store or server,
  // in which case the job stays in its processing list for the next start.
  // Safe to call from any thread, more than once.
  void Stop();
  // Returns once every worker has returned (call Stop first, or from
  // another thread), then closes the store's data file; its result is the
  // failure of closing, if any. Later calls return at once with success.
  Status Wait();

  // Figures for the console's /metrics, counted as workers run jobs.
  struct Metrics {
    static constexpr double kBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
    static constexpr size_t kBuckets = std::size(kBounds) + 1;  // the last: above every bound
    std::atomic<int64_t> active{0};
    std::atomic<uint64_t> done{0}, errors{0};
    std::atomic<uint64_t> buckets[kBuckets] = {};
    std::atomic<uint64_t> sum_us{0};
    // A job's run, from taken to finished, in seconds.
    void Observe(double seconds);
  };
  const Metrics& metrics() const { return metrics_; }
  // Jobs waiting in the queues of the topics known now (LLEN of each).
  Result<int64_t> Queued();

  // How jobs are taken; for tests and the log.
  bool reliable() const { return reliable_; }
  bool blocking() const { return blocking_.load(); }
  const std::string& agent_id() const { return agentID_; }

 private:
  friend class JobWorker;
  friend Result<std::unique_ptr<JobManager>> NewJobManager(JobsConfig, RedisConnection);
  JobManager(JobsConfig config, std::unique_ptr<kestdb::KestDB> db, RedisConnection conn,
             std::unique_ptr<RedisJobManager> redis);

  void startWorker(JobWorker& worker);
  // Both write to kestdb first and touch Redis only after that succeeded.
  Status updateJobInBothStores(const vornjobs::Job& job);
  Status completeJobProcessing(const vornjobs::Job& job);
  // One version of the history of (topic, id).
  Status setInKestDB(const std::string& topic, uint32_t id, std::string data);
  Status verifyStore();
  void storeRecovered();
  // The topics known now (see above), in a stable order.
  std::vector<std::string> topics();
  // The topic thread: one SCAN page (or the configured list) at a time,
  // starting a waiter for each new topic and ending those of topics gone.
  void watchTopics(std::stop_token stop);
  // One SCAN page; true when the walk came round to its start.
  Result<bool> scanTopics();
  void topicSeen(const std::string& topic);
  // SET of this agent's heartbeat key with its TTL.
  Status heartbeat();
  // One SCAN page of the processing lists: those of agents whose heartbeat
  // is gone go back to the front of their queues.
  Status scanProcessing();
  // A topic's waiter (reliable mode).
  void waitOn(const std::string& topic, std::stop_token stop);
  // A worker waits here for a taken job; nullopt when stopping.
  std::optional<TakenJob> nextTaken(std::stop_token stop);
  int takeSlot();
  void releaseSlot(int slot);
  // Logs a key of the wrong type, at most once a minute per key.
  void wrongType(const std::string& key, const std::string& what);
  // BLMOVE turned out to be unknown to the server: poll from now on.
  void noBlocking(const Error& why);

  JobsConfig config_;
  std::unique_ptr<kestdb::KestDB> kestDB_;
  RedisConnection redisConn_;
  std::unique_ptr<RedisJobManager> redisMgr_;
  Metrics metrics_;
  std::vector<std::unique_ptr<JobWorker>> workers_;
  std::stop_source ctx_;  // cancelling it stops every worker
  std::mutex wait_mu_;    // one Wait joins; the others wait for it
  std::vector<std::jthread> threads_;
  bool closed_ = false;  // under wait_mu_

  std::string agentID_;
  int agentLock_ = -1;  // flock on "agent.id" while the manager lives
  bool reliable_ = false;
  std::atomic<bool> blocking_{false};
  std::atomic<bool> storeFailing_{false};
  FailureLog redisLog_{std::chrono::seconds(5)};     // checks for jobs
  FailureLog redisJobLog_{std::chrono::seconds(5)};  // Redis steps of a job in hand
  FailureLog storeLog_{std::chrono::seconds(5)};

  std::map<std::string, JobHandler> handlers_;  // by topic
  // Blocking waits hold a connection each: their own pool.
  std::unique_ptr<RedisJobManager> waitRedis_;

  std::mutex topics_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> topicSeen_;
  std::string scanCursor_ = "0";
  std::string procCursor_ = "0";  // of the processing lists' walk (topic thread only)
  // Other agents: when their heartbeat was last looked at, and whether it
  // was there (topic thread only).
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, bool>> alive_;
  std::jthread topicThread_;
  std::map<std::string, std::jthread> waiters_;  // under topics_mu_
  std::vector<std::jthread> retired_;            // waiters of topics gone, under topics_mu_

  std::mutex hand_mu_;
  std::condition_variable_any hand_cv_;
  std::deque<TakenJob> ready_;  // under hand_mu_
  size_t idle_ = 0;             // workers waiting in nextTaken, under hand_mu_
  std::set<int> freeSlots_;     // under hand_mu_
  int nextSlot_ = 0;            // under hand_mu_

  std::mutex wrong_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> wrongLogged_;
};

// Creates KestDBPath (0755, with parents), opens the store there and checks
// that it takes records (kestdb::KestDB::Verify), connects to the Redis
// server (conn.URL when set, else the agent's own server), and, when the
// server knows LMOVE, moves what an earlier run of this agent left in its
// processing lists back to the queues. Errors: "failed to create KestDB
// directory: %w", "failed to create KestDB: %w", "failed to check KestDB:
// %w", "failed to create Redis job manager: %w" (after closing the store).
Result<std::unique_ptr<JobManager>> NewJobManager(JobsConfig config, RedisConnection conn);

}  // namespace vorn::vornagent
