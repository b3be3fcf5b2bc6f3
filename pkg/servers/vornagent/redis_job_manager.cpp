#include "pkg/servers/vornagent/redis_job_manager.h"

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/common/strconv.h"

namespace vorn::vornagent {

namespace {

std::unique_ptr<redisclient::Client> MakeClient(std::string network, std::string address,
                                                std::chrono::seconds dial_timeout,
                                                const std::string& password) {
  redisclient::Options o;
  o.password = password;
  o.network = std::move(network);
  o.address = std::move(address);
  o.db = 0;
  o.dial_timeout = dial_timeout;
  o.read_timeout = std::chrono::seconds(5);
  o.write_timeout = std::chrono::seconds(5);
  return std::make_unique<redisclient::Client>(o);
}

}  // namespace

Result<std::unique_ptr<RedisJobManager>> NewRedisJobManager(int64_t tcp_port,
                                                            const std::string& unix_socket_path,
                                                            const std::string& password) {
  std::unique_ptr<redisclient::Client> client;
  if (!unix_socket_path.empty()) {
    Logf("Attempting to connect to Redis via Unix socket: {}", unix_socket_path);
    client = MakeClient("unix", unix_socket_path, std::chrono::seconds(2), password);
    if (auto st = client->Ping(); !st) {
      Logf("Failed to connect to Redis via Unix socket: {}, falling back to TCP", st.error());
      client->Close();
      client.reset();
    }
  }
  if (!client) {
    std::string addr = fmt::format("localhost:{}", tcp_port);
    Logf("Connecting to Redis via TCP: {}", addr);
    client = MakeClient("tcp", addr, std::chrono::seconds(5), password);
  }
  if (auto st = client->Ping(); !st) return Wrap("failed to connect to Redis", st.error());
  return std::make_unique<RedisJobManager>(std::move(client));
}

Status RedisJobManager::StoreJob(const Job& job) {
  std::string json = vornjobs::MarshalJob(job);
  if (auto st = client_->Set(vornjobs::StorageKey(job.JobID, job.Topic), json); !st)
    return Wrap("failed to store job in Redis", st.error());
  return Ok();
}

Result<Job> RedisJobManager::GetJob(uint32_t job_id, const std::string& topic) {
  auto v = client_->Get(vornjobs::StorageKey(job_id, topic));
  if (!v) return Wrap("failed to get job from Redis", v.error());
  if (!*v) return Failf("job not found: {}", job_id);
  auto job = vornjobs::UnmarshalJob(**v);
  if (!job) return Wrap("failed to unmarshal job", job.error());
  return *job;
}

Status RedisJobManager::DeleteJob(uint32_t job_id, const std::string& topic) {
  if (auto n = client_->Del(vornjobs::StorageKey(job_id, topic)); !n)
    return Wrap("failed to delete job from Redis", n.error());
  Logf("Job {} deleted from Redis", job_id);
  return Ok();
}

Result<Job> RedisJobManager::FetchNextJob(const std::string& topic) {
  auto popped = client_->LPop(vornjobs::QueueKey(topic));
  if (!popped) return Wrap("failed to fetch job ID from queue", popped.error());
  if (!*popped) return Fail("queue is empty");
  auto id = ParseUint32(**popped);
  if (!id) return Failf("invalid job ID: {}", **popped);
  return GetJob(*id, topic);
}

Result<std::vector<std::string>> RedisJobManager::ListQueues() {
  auto keys = client_->Keys(std::string(vornjobs::kQueuePattern));
  if (!keys) return Wrap("failed to list queues", keys.error());
  std::vector<std::string> topics;
  topics.reserve(keys->size());
  for (const auto& k : *keys) topics.push_back(k.substr(std::min(k.size(), vornjobs::kQueuePrefix.size())));
  return topics;
}

}  // namespace vorn::vornagent
