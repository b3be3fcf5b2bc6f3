#include "pkg/servers/vornagent/job_manager.h"

#include <chrono>
#include <filesystem>

#include <fmt/core.h>

#include "pkg/common/log.h"

namespace vorn::vornagent {

namespace {

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Failf("mkdir {}: {}", path, ec.message());
  return Ok();
}

}  // namespace

Result<std::unique_ptr<JobManager>> NewJobManager(JobsConfig config, RedisConnection conn) {
  if (auto st = MakeDirs(config.KestDBPath); !st)
    return Wrap("failed to create KestDB directory", st.error());
  kestdb::KestDBConfig kc;
  kc.RecordNrMax = 16777215;  // 0xFFFFFF
  kc.RecordSizeMax = 4096;
  kc.FileSize = 524288000;  // 500 MiB
  kc.Path = config.KestDBPath;
  kc.IncrementalMode = false;
  kc.Reset = false;
  auto db = kestdb::New(kc);
  if (!db) return Wrap("failed to create KestDB", db.error());
  auto redis = NewRedisJobManager(conn.TCPPort, conn.UnixSocketPath, conn.Password);
  if (!redis) {
    if (auto st = (*db)->Close(); !st) Logf("Warning: failed to close KestDB: {}", st.error());
    return Wrap("failed to create Redis job manager", redis.error());
  }
  return std::unique_ptr<JobManager>(
      new JobManager(std::move(config), std::move(*db), std::move(conn), std::move(*redis)));
}

JobManager::JobManager(JobsConfig config, std::unique_ptr<kestdb::KestDB> db,
                       RedisConnection conn, std::unique_ptr<RedisJobManager> redis)
    : config_(std::move(config)),
      kestDB_(std::move(db)),
      redisConn_(std::move(conn)),
      redisMgr_(std::move(redis)) {}

JobManager::~JobManager() {
  Stop();
  (void)Wait();
}

void JobManager::Stop() { ctx_.request_stop(); }

Status JobManager::Wait() {
  std::lock_guard wait_lock(wait_mu_);
  if (closed_) return Ok();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  closed_ = true;
  std::lock_guard lock(kestdb_mu_);
  return kestDB_->CloseDataFile();
}

Status JobManager::Start() {
  Logf("Starting job manager...");
  workers_.clear();
  for (int64_t i = 0; i < config_.WorkerCount; i++) {
    workers_.push_back(std::make_unique<JobWorker>(static_cast<int>(i), this));
    startWorker(*workers_.back());
  }
  Logf("Job manager started with {} workers", config_.WorkerCount);
  return Ok();
}

void JobManager::startWorker(JobWorker& worker) {
  threads_.emplace_back([&worker, token = ctx_.get_token()] { worker.run(token); });
}

void JobWorker::run(std::stop_token stop) {
  Logf("Worker {} started", id_);
  using Clock = std::chrono::steady_clock;
  auto period = jobMgr_->config_.QueuePollInterval;
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::milliseconds(100);
  std::mutex mu;
  std::condition_variable_any cv;
  auto grid = Clock::now() + period;  // the ticker's next tick
  bool pending = false;               // a tick fell due during the last check
  for (;;) {
    if (!pending) {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, grid, [] { return false; });
      if (stop.stop_requested()) {
        Logf("Worker {} stopping", id_);
        return;
      }
      grid += period;
    }
    pending = false;
    if (auto st = checkForJobs(); !st) Logf("Worker {} error checking for jobs: {}", id_, st.error());
    auto now = Clock::now();
    if (grid <= now) {
      pending = true;
      while (grid <= now) grid += period;
    }
  }
}

Status JobWorker::checkForJobs() {
  auto topics = jobMgr_->redisMgr_->ListQueues();
  if (!topics) return Wrap("failed to list queues", topics.error());
  for (const auto& topic : *topics) {
    auto job = jobMgr_->redisMgr_->FetchNextJob(topic);
    if (!job) continue;  // an empty queue or a bad element: try the next topic
    if (auto st = processJob(*job); !st)
      Logf("Error processing job {}: {}", job->JobID, st.error());
    return Ok();
  }
  return Ok();
}

Status JobWorker::processJob(Job job) {
  Logf("Worker {} processing job {}", id_, job.JobID);
  job.Status = "active";
  job.TimeStart = UnixSeconds();
  if (auto st = jobMgr_->updateJobInBothStores(job); !st)
    return Wrap("failed to update job status", st.error());

  std::this_thread::sleep_for(std::chrono::seconds(1));  // the job's work

  job.Status = "done";
  job.TimeEnd = UnixSeconds();
  job.Result = fmt::format("Job {} processed successfully", job.JobID);
  if (auto st = jobMgr_->completeJobProcessing(job); !st)
    return Wrap("failed to complete job", st.error());
  Logf("Worker {} completed job {}", id_, job.JobID);
  return Ok();
}

Result<uint32_t> JobManager::setInKestDB(const Job& job) {
  kestdb::KestDBSetArgs args;
  args.ID = job.JobID;
  args.Data = vornjobs::MarshalJob(job);
  std::lock_guard lock(kestdb_mu_);
  return kestDB_->Set(args);
}

Status JobManager::updateJobInBothStores(const Job& job) {
  if (auto id = setInKestDB(job); !id) return Wrap("failed to update job in KestDB", id.error());
  if (auto st = redisMgr_->UpdateJobStatus(job); !st)
    return Wrap("failed to update job in Redis", st.error());
  return Ok();
}

Status JobManager::completeJobProcessing(const Job& job) {
  if (auto id = setInKestDB(job); !id) return Wrap("failed to update job in KestDB", id.error());
  if (auto st = redisMgr_->DeleteJob(job.JobID, job.Topic); !st)
    return Wrap("failed to remove job from Redis", st.error());
  return Ok();
}

}  // namespace vorn::vornagent
