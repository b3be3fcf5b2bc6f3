// The job manager: a fixed pool of workers that poll the job queues in the
// Redis server, take one job at a time, mark it "active", simulate the work
// for one second, mark it "done", and record both states in the manager's
// own kestdb store and in the Redis server. A done job's record leaves the
// Redis server; its history stays in kestdb only.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/data/kestdb/kestdb.h"
#include "pkg/servers/vornagent/config.h"
#include "pkg/vornjobs/vornjobs.h"
#include "pkg/servers/vornagent/redis_job_manager.h"

namespace vorn::vornagent {

struct RedisConnection {
  int64_t TCPPort = 0;
  std::string UnixSocketPath;
  std::string Password;  // sent with AUTH when not empty
};

class JobManager;

class JobWorker {
 public:
  JobWorker(int id, JobManager* manager) : id_(id), jobMgr_(manager) {}

  // The worker's loop: one check per tick of QueuePollInterval until the
  // manager's scope is cancelled. Ticks that fall due while a check runs
  // are not queued up: at most one is pending when the check ends.
  void run(std::stop_token stop);
  // Takes at most one job off the first queue that yields one.
  Status checkForJobs();
  Status processJob(Job job);

 private:
  int id_;
  JobManager* jobMgr_;
};

class JobManager {
 public:
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;
  ~JobManager();

  // Starts WorkerCount workers; never fails. Call it once.
  Status Start();
  // Asks every worker to stop and returns at once; a worker finishes the
  // job in hand first. Safe to call from any thread, more than once.
  void Stop();
  // Returns once every worker has returned (call Stop first, or from
  // another thread), then closes the store's data file; its result is the
  // failure of closing, if any. Later calls return at once with success.
  Status Wait();

 private:
  friend class JobWorker;
  friend Result<std::unique_ptr<JobManager>> NewJobManager(JobsConfig, RedisConnection);
  JobManager(JobsConfig config, std::unique_ptr<kestdb::KestDB> db, RedisConnection conn,
             std::unique_ptr<RedisJobManager> redis);

  void startWorker(JobWorker& worker);
  // Both write to kestdb first and touch Redis only after that succeeded.
  Status updateJobInBothStores(const Job& job);
  Status completeJobProcessing(const Job& job);
  // kestdb is not safe for concurrent use: every Set goes through here.
  Result<uint32_t> setInKestDB(const Job& job);

  JobsConfig config_;
  std::unique_ptr<kestdb::KestDB> kestDB_;
  std::mutex kestdb_mu_;  // serialises the workers' kestdb writes
  RedisConnection redisConn_;
  std::unique_ptr<RedisJobManager> redisMgr_;
  std::vector<std::unique_ptr<JobWorker>> workers_;
  std::stop_source ctx_;  // cancelling it stops every worker
  std::mutex wait_mu_;    // one Wait joins; the others wait for it
  std::vector<std::jthread> threads_;
  bool closed_ = false;  // under wait_mu_
};

// Creates KestDBPath (0755, with parents), opens the store there, and
// connects to the Redis server. Errors: "failed to create KestDB
// directory: %w", "failed to create KestDB: %w", "failed to create Redis
// job manager: %w" (after closing the store).
Result<std::unique_ptr<JobManager>> NewJobManager(JobsConfig config, RedisConnection conn);

}  // namespace vorn::vornagent
