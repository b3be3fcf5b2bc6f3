#include "pkg/servers/vornagent/redis_job_manager.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/common/percent.h"
#include "pkg/common/strconv.h"

namespace vorn::vornagent {

namespace {

// The caller chooses endpoint, credentials and database; the timeouts and pool size set here
// replace whatever the options held.
std::unique_ptr<redisclient::Client> MakeClient(redisclient::Options o,
                                                std::chrono::seconds dial_timeout,
                                                int pool_size) {
  o.dial_timeout = dial_timeout;
  // Longer than any BLMOVE wait of the workers.
  o.read_timeout = std::chrono::seconds(5);
  o.write_timeout = std::chrono::seconds(5);
  // Zero and negative sizes become 1, so the pool has room for a connection.
  o.pool_size = std::max(pool_size, 1);
  return std::make_unique<redisclient::Client>(std::move(o));
}

redisclient::Options Endpoint(std::string network, std::string address) {
  redisclient::Options o;
  o.network = std::move(network);
  o.address = std::move(address);
  o.db = 0;
  return o;
}

// Sorts the reply of a list move into three outcomes: an error, an empty optional for nil (nothing
// to move), or the element. Any other kind of reply becomes an error, so an integer, say, is not
// mistaken for an identifier.
Result<std::optional<std::string>> ElementReply(Result<redisclient::Reply> r,
                                                std::string_view command) {
  if (!r) return std::unexpected(r.error());
  if (r->is_nil()) return std::optional<std::string>();
  if (r->kind != redisclient::Reply::Kind::kString)
    return Failf("redis: unexpected {} reply to {}", redisclient::KindName(r->kind), command);
  return std::optional<std::string>(std::move(r->str));
}

}  // namespace

bool IsUnknownCommand(const Error& e) {
  // The server's error reply says so only in its words after the code.
  if (redisclient::ServerReplyCode(e) != "ERR") return false;
  std::string t = e.text();
  // Lowercasing makes the match independent of the server's capitals. The lambda takes unsigned
  // char because tolower is undefined for negative char values.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t.find("unknown command") != std::string::npos;
}

// ---- connecting -----------------------------------------------------------

std::string RedactRedisURL(const std::string& url) {
  // The user information ends at the last '@', as ParseRedisURL reads it;
  // a lone field there is the password.
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  const size_t keep = colon != std::string::npos && colon < at ? colon + 1 : start;
  return url.substr(0, keep) + "xxxxx" + url.substr(at);
}

// Cuts the URL in a fixed order: scheme, user information up to the last '@', database after the
// first '/', then host and port. Removing the user information first keeps a '/' or ':' inside a
// password from being read as the start of the database or port.
Result<redisclient::Options> ParseRedisURL(const std::string& url) {
  auto bad = [&](std::string_view why) {
    return Failf("invalid Redis URL {}: {}", RedactRedisURL(url), why);
  };
  std::string_view u(url);
  if (u.starts_with("unix://")) {
    std::string_view path = u.substr(7);
    if (path.empty() || path[0] != '/') return bad("want unix:///path/to/socket");
    return Endpoint("unix", std::string(path));
  }
  if (!u.starts_with("redis://")) return bad("want redis://host:port or unix:///path");
  std::string_view rest = u.substr(8);
  redisclient::Options o = Endpoint("tcp", "");
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = info.find(':');
    // Decoding comes after the split, so an escaped separator is plain data: jobs:p%40ss%3Aword
    // gives user jobs and password p@ss:word. Without a colon, substr(0, npos) takes the whole
    // field.
    auto user = PercentDecode(info.substr(0, colon));
    auto pass = colon == std::string_view::npos ? std::expected<std::string, size_t>("")
                                                : PercentDecode(info.substr(colon + 1));
    if (!user || !pass) return bad("broken percent escape");
    if (colon == std::string_view::npos) {
      // redis://secret@host: the one field is the password, as redis-cli reads it.
      o.password = *user;
    } else {
      o.username = *user;
      o.password = *pass;
    }
  }
  std::string_view hostport = rest, db;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    db = rest.substr(slash + 1);
  }
  std::string_view host = hostport, port = "6379";
  // An IPv6 host contains colons itself, so its end is found by the bracket and not by a colon:
  // [::1]:6390 gives host ::1 and port 6390, and a bare [::1] keeps port 6379.
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in host");
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("text after the host");
      port = after.substr(1);
    }
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) return bad("no host");
  auto p = ParseInt64(port);
  if (!p || *p < 1 || *p > 65535) return bad("invalid port");
  if (!db.empty()) {
    auto n = ParseInt64(db);
    if (!n || *n < 0) return bad("invalid database number");
    o.db = *n;
  }
  // The brackets were stripped above and go back on when the host has a colon, so ::1 and 6390
  // become [::1]:6390 and the port stays distinguishable.
  o.address = (host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]"
                                                        : std::string(host)) +
              ":" + std::string(port);
  return o;
}

Result<std::unique_ptr<RedisJobManager>> NewRedisJobManager(int64_t tcp_port,
                                                            const std::string& unix_socket_path,
                                                            const std::string& password,
                                                            int pool_size) {
  auto endpoint = [&](std::string network, std::string address) {
    redisclient::Options o = Endpoint(std::move(network), std::move(address));
    o.password = password;
    return o;
  };
  std::unique_ptr<redisclient::Client> client;
  if (!unix_socket_path.empty()) {
    Logf("Attempting to connect to Redis via Unix socket: {}", unix_socket_path);
    client = MakeClient(endpoint("unix", unix_socket_path), std::chrono::seconds(2), pool_size);
    if (auto st = client->Ping(); !st) {
      Logf("WARNING: Failed to connect to Redis via Unix socket: {}, falling back to TCP", st.error());
      client->Close();
      client.reset();
    }
  }
  if (!client) {
    std::string addr = fmt::format("localhost:{}", tcp_port);
    Logf("Connecting to Redis via TCP: {}", addr);
    client = MakeClient(endpoint("tcp", addr), std::chrono::seconds(5), pool_size);
  }
  if (auto st = client->Ping(); !st) return Wrap("failed to connect to Redis", st.error());
  return std::make_unique<RedisJobManager>(std::move(client));
}

Result<std::unique_ptr<RedisJobManager>> NewRedisJobManagerFromURL(const std::string& url,
                                                                   int pool_size) {
  auto options = ParseRedisURL(url);
  // Returned without a further prefix, since the parser's message already names the redacted URL.
  if (!options) return std::unexpected(options.error());
  Logf("Connecting to Redis: {}", RedactRedisURL(url));
  auto client = MakeClient(std::move(*options), std::chrono::seconds(5), pool_size);
  if (auto st = client->Ping(); !st) return Wrap("failed to connect to Redis", st.error());
  return std::make_unique<RedisJobManager>(std::move(client));
}

// ---- records --------------------------------------------------------------

Status RedisJobManager::StoreJob(const Job& job) {
  // SET replaces the whole record, so a caller that changes one field must start from the complete
  // job or the other fields are lost. The key holds both identifier and topic: job 7 of two topics
  // is two records.
  std::string json = vornjobs::MarshalJob(job);
  if (auto st = client_->Set(vornjobs::StorageKey(job.JobID, job.Topic), json); !st)
    return Wrap("failed to store job in Redis", st.error());
  return Ok();
}

// The error kind tells the caller where the trouble lies: NotFound for a missing record,
// InvalidArgument for one that cannot be read as a job, Unavailable for other failures of the GET.
Result<Job> RedisJobManager::GetJob(uint32_t job_id, const std::string& topic) {
  auto v = client_->Get(vornjobs::StorageKey(job_id, topic));
  // A key of another type is the record's problem; any other failure is
  // the server's.
  if (!v)
    return Wrap(redisclient::ServerReplyCode(v.error()) == "WRONGTYPE" ? ErrorKind::InvalidArgument
                                                                       : ErrorKind::Unavailable,
                "failed to get job from Redis", v.error());
  // Two layers are unwrapped: the Result says whether the GET worked, the optional inside it
  // whether the key exists.
  if (!*v) return Failf(ErrorKind::NotFound, "job not found: {}", job_id);
  auto job = vornjobs::UnmarshalJob(**v);
  if (!job) return Wrap(ErrorKind::InvalidArgument, "failed to unmarshal job", job.error());
  return *job;
}

Status RedisJobManager::PushFailed(const std::string& topic, uint32_t job_id) {
  auto r = client_->Command({"RPUSH", vornjobs::FailedKey(topic), std::to_string(job_id)});
  if (!r) return Wrap("failed to put job on the failed list", r.error());
  return Ok();
}

Status RedisJobManager::DeleteJob(uint32_t job_id, const std::string& topic) {
  // Deleting a missing key counts as success, since the number of deleted keys is not looked at.
  // Just the record goes: an identifier still in a queue stays there, and fetching it later ends
  // in "job not found".
  if (auto n = client_->Del(vornjobs::StorageKey(job_id, topic)); !n)
    return Wrap("failed to delete job from Redis", n.error());
  Logf("Job {} deleted from Redis", job_id);
  return Ok();
}

// ---- queues ---------------------------------------------------------------

Result<std::optional<std::string>> RedisJobManager::PopJobID(const std::string& topic) {
  auto popped = client_->LPop(vornjobs::QueueKey(topic));
  if (!popped) return Wrap("failed to fetch job ID from queue", popped.error());
  return *popped;
}

Result<Job> RedisJobManager::FetchNextJob(const std::string& topic) {
  auto popped = PopJobID(topic);
  if (!popped) return std::unexpected(popped.error());
  // An empty queue is an error here, while PopJobID and MoveJobID report it as a successful empty
  // optional.
  if (!*popped) return Fail("queue is empty");
  auto id = vornjobs::ParseJobID(**popped);
  if (!id) return std::unexpected(id.error());
  return GetJob(*id, topic);
}

Result<std::optional<std::string>> RedisJobManager::MoveJobID(const std::string& topic,
                                                              const std::string& processing_key,
                                                              int wait_seconds) {
  // The server moves the element in one atomic step, so an identifier is in the queue or in the
  // processing list even if the caller dies right after the command. It leaves at the left end of
  // the queue and joins the right end of the processing list.
  const std::string queue = vornjobs::QueueKey(topic);
  Result<std::optional<std::string>> moved;
  // Redis takes a BLMOVE timeout of 0 as wait forever, so zero and negative waits use the plain
  // LMOVE, which answers at once.
  if (wait_seconds > 0) {
    // Keep the wait below the 5 s read timeout set in MakeClient, or the client can give up before
    // the server answers.
    const std::string wait = std::to_string(wait_seconds);
    moved = ElementReply(client_->Command({"BLMOVE", queue, processing_key, "LEFT", "RIGHT", wait}),
                         "BLMOVE");
  } else {
    moved = ElementReply(client_->Command({"LMOVE", queue, processing_key, "LEFT", "RIGHT"}),
                         "LMOVE");
  }
  if (!moved) return Wrap("failed to fetch job ID from queue", moved.error());
  return moved;
}

Status RedisJobManager::ClearProcessing(const std::string& processing_key) {
  if (auto n = client_->Del(processing_key); !n)
    return Wrap("failed to clear processing list", n.error());
  return Ok();
}

Result<int64_t> RedisJobManager::RecoverProcessing(const std::string& agent) {
  auto keys = ScanAll(vornjobs::ProcessingPattern(agent));
  if (!keys) return Wrap("failed to recover processing lists", keys.error());
  int64_t moved = 0;
  for (const auto& key : *keys) {
    auto owner = vornjobs::ParseProcessingKey(agent, key);
    if (!owner) continue;
    auto here = ReturnToQueue(key, owner->second);
    if (!here && redisclient::ServerReplyCode(here.error()) == "WRONGTYPE") {
      // A key of another type under the name, or a queue that is none: the
      // other lists are recovered all the same.
      Logf("Skipping {}: {}", key, here.error());
      continue;
    }
    if (!here) return Wrap("failed to recover processing lists", here.error());
    if (*here > 0)
      Logf("Moved {} unfinished job(s) of an earlier run back to queue {}", *here,
           vornjobs::QueueKey(owner->second));
    moved += *here;
  }
  return moved;
}

Result<int64_t> RedisJobManager::ReturnToQueue(const std::string& processing_key,
                                               const std::string& topic) {
  const std::string queue = vornjobs::QueueKey(topic);
  int64_t moved = 0;
  // With 1, 2, 3 in the processing list and 4, 5 in the queue, the moves are 3, then 2, then 1,
  // and the queue ends as 1, 2, 3, 4, 5. The nil reply of an emptied list ends the loop. An error
  // midway loses nothing, as each identifier moves atomically.
  for (;;) {
    // The newest first, each to the front: the oldest ends up next.
    auto r = ElementReply(client_->Command({"LMOVE", processing_key, queue, "RIGHT", "LEFT"}),
                          "LMOVE");
    if (!r) return Wrap("failed to return jobs to their queue", r.error());
    if (!*r) return moved;
    moved++;
  }
}

Result<bool> RedisJobManager::HasMove(const std::string& agent) {
  const std::string probe = "vornprobe:" + agent;
  // Source and destination are the same key, so even a probe list that did exist would keep its
  // elements and merely rotate.
  auto r = client_->Command({"LMOVE", probe, probe, "LEFT", "RIGHT"});
  if (r) return true;
  // Other errors, such as a lost connection, say nothing about the command and go back to the
  // caller instead of counting as a no.
  if (IsUnknownCommand(r.error())) return false;
  return std::unexpected(r.error());
}

Result<int64_t> RedisJobManager::QueueLength(const std::string& topic) {
  const std::string key = vornjobs::QueueKey(topic);
  auto r = client_->Command({"LLEN", key});
  if (!r) return std::unexpected(r.error());
  if (r->kind != redisclient::Reply::Kind::kInteger) return Failf("redis: unexpected reply to LLEN {}", key);
  return r->integer;
}

Result<std::vector<std::string>> RedisJobManager::ListQueues() {
  std::vector<std::string> topics;
  std::string cursor = "0";
  do {
    auto page = ScanQueues(cursor, 1000);
    if (!page) return Wrap("failed to list queues", page.error());
    cursor = page->first;
    topics.insert(topics.end(), page->second.begin(), page->second.end());
  } while (cursor != "0");
  return topics;
}

namespace {
// The cursor and keys of a SCAN reply.
Result<std::pair<std::string, std::vector<std::string>>> ScanReply(const redisclient::Reply& r) {
  using Kind = redisclient::Reply::Kind;
  if (r.kind != Kind::kArray || r.elements.size() != 2 || r.elements[0].kind != Kind::kString ||
      r.elements[1].kind != Kind::kArray)
    return Fail("redis: unexpected reply to SCAN");
  std::vector<std::string> keys;
  for (const auto& e : r.elements[1].elements)
    if (e.kind == Kind::kString) keys.push_back(e.str);
  return std::make_pair(r.elements[0].str, std::move(keys));
}
}  // namespace

Result<std::vector<std::string>> RedisJobManager::ScanAll(const std::string& pattern,
                                                          const char* type) {
  std::vector<std::string> out;
  std::string cursor = "0";
  do {
    std::vector<std::string> args{"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"};
    if (type && scanType_) args.insert(args.end(), {"TYPE", type});
    auto r = client_->Command(args);
    if (!r && type && scanType_ && redisclient::ServerReplyCode(r.error()) == "ERR") {
      scanType_ = false;
      continue;
    }
    if (!r) return std::unexpected(r.error());
    auto page = ScanReply(*r);
    if (!page) return std::unexpected(page.error());
    cursor = page->first;
    out.insert(out.end(), page->second.begin(), page->second.end());
  } while (cursor != "0");
  return out;
}

Result<std::pair<std::string, std::vector<std::string>>> RedisJobManager::ScanLists(
    const std::string& cursor, const std::string& pattern, int count) {
  std::vector<std::string> args{"SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(count)};
  if (scanType_) args.insert(args.end(), {"TYPE", "list"});
  auto r = client_->Command(args);
  if (!r && scanType_ && redisclient::ServerReplyCode(r.error()) == "ERR") {
    scanType_ = false;
    args.resize(args.size() - 2);
    r = client_->Command(args);
  }
  if (!r) return std::unexpected(r.error());
  return ScanReply(*r);
}

Result<std::pair<std::string, std::vector<std::string>>> RedisJobManager::ScanQueues(
    const std::string& cursor, int count) {
  auto page = ScanLists(cursor, std::string(vornjobs::kQueuePattern), count);
  if (!page) return Wrap("failed to list queues", page.error());
  std::vector<std::string> topics;
  for (const auto& k : page->second)
    if (auto t = vornjobs::QueueTopic(k)) topics.push_back(*t);
  return std::make_pair(page->first, std::move(topics));
}

Status RedisJobManager::SetExpiring(const std::string& key, const std::string& value, int seconds) {
  auto r = client_->Command({"SET", key, value, "EX", std::to_string(seconds)});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<bool> RedisJobManager::Exists(const std::string& key) {
  auto n = client_->Exists(key);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Status RedisJobManager::Delete(const std::string& key) {
  auto n = client_->Del(key);
  if (!n) return std::unexpected(n.error());
  return Ok();
}

Result<std::string> RedisJobManager::KeyType(const std::string& key) {
  auto r = client_->Command({"TYPE", key});
  if (!r) return std::unexpected(r.error());
  return r->str;
}

}  // namespace vorn::vornagent
