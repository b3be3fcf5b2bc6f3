// The Redis job store: how the job manager reaches the Redis server and
// stores, reads, deletes and dequeues jobs there. One instance is shared by
// all workers; its client is a connection pool safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/redisclient/client.h"
#include "pkg/vornjobs/vornjobs.h"

namespace vorn::vornagent {

using vornjobs::Job;

class RedisJobManager {
 public:
  explicit RedisJobManager(std::unique_ptr<redisclient::Client> client)
      : client_(std::move(client)) {}
  RedisJobManager(const RedisJobManager&) = delete;
  RedisJobManager& operator=(const RedisJobManager&) = delete;

  // SET StorageKey to the job's JSON, without expiry.
  Status StoreJob(const Job& job);
  // Does exactly what StoreJob does.
  Status UpdateJobStatus(const Job& job) { return StoreJob(job); }
  // "job not found: %d" when there is no record.
  Result<Job> GetJob(uint32_t job_id, const std::string& topic);
  // Also logs "Job %d deleted from Redis" when no record existed.
  Status DeleteJob(uint32_t job_id, const std::string& topic);
  // Pops the next identifier off the topic's queue and reads its record;
  // "queue is empty" when there is none. The popped identifier has left the
  // queue whatever happens next.
  Result<Job> FetchNextJob(const std::string& topic);
  // The topics of all queues, in the order the server lists them.
  Result<std::vector<std::string>> ListQueues();

 private:
  std::unique_ptr<redisclient::Client> client_;
};

// Connects over the Unix socket first when a path is given (2 s to dial,
// falling back to TCP when PING fails there), else over TCP at
// "localhost:<port>"; PINGs the kept connection. Error:
// "failed to connect to Redis: %w".
Result<std::unique_ptr<RedisJobManager>> NewRedisJobManager(int64_t tcp_port,
                                                            const std::string& unix_socket_path,
                                                            const std::string& password = "");

}  // namespace vorn::vornagent
