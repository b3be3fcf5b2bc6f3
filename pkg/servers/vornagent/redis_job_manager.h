// The Redis job store: how the job manager reaches the Redis server and
// stores, reads, deletes and dequeues jobs there. One instance is shared by
// all workers; its client is a connection pool safe for concurrent use.
//
// Two ways of taking a job off a queue:
//  - FetchNextJob / PopJobID: LPOP. The identifier has left the queue
//    whatever happens next.
//  - MoveJobID: LMOVE (or BLMOVE, waiting) from the queue into a
//    processing list of the caller ("vornprocessing:<agent>:<worker>:<topic>",
//    at most one element: the job in hand), cleared with ClearProcessing
//    when the job is finished. What a crashed run leaves there goes back to
//    the queues with RecoverProcessing.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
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
  // RPUSH of the identifier onto vornfailed:<topic>.
  Status PushFailed(const std::string& topic, uint32_t job_id);
  // Also logs "Job %d deleted from Redis" when no record existed.
  Status DeleteJob(uint32_t job_id, const std::string& topic);
  // Pops the next identifier off the topic's queue and reads its record;
  // "queue is empty" when there is none. The popped identifier has left the
  // queue whatever happens next.
  Result<Job> FetchNextJob(const std::string& topic);
  // The topics of all queues (lists vornqueue:*), by a whole SCAN walk.
  Result<std::vector<std::string>> ListQueues();
  // LLEN of the topic's queue.
  Result<int64_t> QueueLength(const std::string& topic);
  // One page of SCAN cursor MATCH vornqueue:* TYPE list COUNT count: the
  // next cursor ("0" once the walk is round) and the topics of the page. A
  // server that refuses TYPE is asked without it from then on (its keys of
  // other types are then found as topics, and skipped when served).
  Result<std::pair<std::string, std::vector<std::string>>> ScanQueues(const std::string& cursor,
                                                                      int count);
  // One page of SCAN cursor MATCH pattern TYPE list COUNT count: the next
  // cursor and the keys (TYPE dropped as for ScanQueues).
  Result<std::pair<std::string, std::vector<std::string>>> ScanLists(const std::string& cursor,
                                                                     const std::string& pattern,
                                                                     int count);
  // SET key value EX seconds.
  Status SetExpiring(const std::string& key, const std::string& value, int seconds);
  // EXISTS key.
  Result<bool> Exists(const std::string& key);
  // DEL key.
  Status Delete(const std::string& key);
  // Every key matching pattern, by a whole SCAN walk (never KEYS).
  Result<std::vector<std::string>> ScanAll(const std::string& pattern, const char* type = nullptr);
  // TYPE of a key: "string", "list", ..., "none".
  Result<std::string> KeyType(const std::string& key);

  // LPOP of the topic's queue: the element as stored, nullopt when the
  // queue is empty or absent. "failed to fetch job ID from queue: %w".
  Result<std::optional<std::string>> PopJobID(const std::string& topic);
  // LMOVE queue processing LEFT RIGHT, or with wait_seconds > 0 BLMOVE,
  // waiting that long for an element. nullopt: nothing to take.
  // "failed to fetch job ID from queue: %w".
  Result<std::optional<std::string>> MoveJobID(const std::string& topic,
                                               const std::string& processing_key,
                                               int wait_seconds);
  // DEL of a processing list. "failed to clear processing list: %w".
  Status ClearProcessing(const std::string& processing_key);
  // Moves everything in one processing list back to the front of the
  // topic's queue, oldest first; returns how many moved.
  // "failed to return jobs to their queue: %w".
  Result<int64_t> ReturnToQueue(const std::string& processing_key, const std::string& topic);
  // Moves everything in the agent's processing lists back to the front of
  // their queues, oldest first; returns how many identifiers moved.
  // "failed to recover processing lists: %w".
  Result<int64_t> RecoverProcessing(const std::string& agent);
  // Whether the server knows LMOVE (found by an LMOVE between two keys of
  // the agent's that hold nothing).
  Result<bool> HasMove(const std::string& agent);

 private:
  std::unique_ptr<redisclient::Client> client_;
  std::atomic<bool> scanType_{true};  // the server takes SCAN ... TYPE
};

// True when a Redis error says the server does not know the command.
bool IsUnknownCommand(const Error& e);

// Connects over the Unix socket first when a path is given (2 s to dial,
// falling back to TCP when PING fails there), else over TCP at
// "localhost:<port>"; PINGs the kept connection. Error:
// "failed to connect to Redis: %w". A password is sent with AUTH when not
// empty; pool_size: connections at most.
Result<std::unique_ptr<RedisJobManager>> NewRedisJobManager(int64_t tcp_port,
                                                            const std::string& unix_socket_path,
                                                            const std::string& password = "",
                                                            int pool_size = 10);

// Connects to the server a URL names (ParseRedisURL), logging
// "Connecting to Redis: %s" with the password shown as xxxxx; PINGs it.
// Errors: the URL's, or "failed to connect to Redis: %w".
Result<std::unique_ptr<RedisJobManager>> NewRedisJobManagerFromURL(const std::string& url,
                                                                   int pool_size = 10);

// redis://[user:password@]host[:port][/db] (port 6379 when left out; user
// and password may be percent-encoded; an IPv6 host in brackets) or
// unix:///path/to/socket. Errors name the URL with its password as xxxxx:
// "invalid Redis URL redis://:xxxxx@h:x: invalid port".
Result<redisclient::Options> ParseRedisURL(const std::string& url);
// The URL with its password, if any, replaced by xxxxx.
std::string RedactRedisURL(const std::string& url);

}  // namespace vorn::vornagent
