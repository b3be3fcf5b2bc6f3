// The console application's settings record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/redisclient/client.h"

namespace vorn::ui {

class MetricsText;  // metrics.h

// One service of the agent as the dashboard shows it.
struct ServiceInfo {
  std::string Name;    // "Redis server"
  bool Enabled = false;
  std::string Detail;  // "port 6378", "socket /tmp/redis.sock", ...
  std::string Link;    // a console page about it, or ""
};

// What the servers started before the console count (their atomics), read
// by the dashboard every few seconds. A server that is off leaves its part
// unset.
struct ServerFigures {
  bool redis = false;
  int64_t redis_keys = 0;
  int64_t redis_clients = 0;
  uint64_t redis_commands = 0;  // since start
  bool webdav = false;
  uint64_t dav_requests = 0;  // since start
  uint64_t dav_bytes_in = 0;
  uint64_t dav_bytes_out = 0;
  std::string dav_dir;  // the served directory
};

struct AppConfig {
  // What the dashboard lists; the agent fills it in when it starts the
  // console. Nothing else reads it.
  std::vector<ServiceInfo> Services;

  // Where the pages' rows come from (-ui-data, UI_DATA): "sample", the
  // generated jobs and fixed processes, said so on every page; or "live",
  // this agent's jobs and this machine's processes.
  std::string Data = "sample";

  // For live jobs: the job manager's kestdb store (read, never written) and
  // the Redis server holding new and active jobs and the queues.
  std::string KestDBPath;
  redisclient::Options JobsRedis;

  // The OpenRPC console's calls: targets allowed besides the documents'
  // servers (-rpc-allow, RPC_ALLOW; "*" for any), the largest answer kept,
  // and the agent's own sockets (paths, ":port" for TCP ports on this
  // machine), which are never called unless listed in RPCAllow.
  std::vector<std::string> RPCAllow;
  size_t RPCMaxAnswer = 64 << 20;
  std::vector<std::string> OwnAddresses;

  // The servers' figures for the dashboard; empty: none.
  std::function<ServerFigures()> Figures;
  // Adds the servers' figures to a /metrics scrape (vorn_redis_*,
  // vorn_webdav_*, vorn_jobs_*); empty: none.
  std::function<void(MetricsText&)> Metrics;

  // What the console's listener binds (http/hosts.h: "localhost" for the
  // loopback pair, "" for every interface), and the Host names it answers,
  // comma-separated (empty: http::HostAllowList::Defaults of Bind).
  std::string Bind;
  std::string Hosts;

  // Served over HTTPS (-ui-https): the console's cookies carry Secure.
  bool HTTPS = false;

  // For tests: every page is rendered from its compiled form and by
  // walking its templates, and a difference fails the request
  // (tmpl::Engine::Run::Compared).
  bool CompareViewRenders = false;
};

}  // namespace vorn::ui
