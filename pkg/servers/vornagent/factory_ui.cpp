// The web console's start step.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "pkg/common/log.h"
#include "pkg/common/thread_name.h"
#include "pkg/http/hosts.h"
#include "pkg/http/http.h"
#include "pkg/servers/ui/controllers/auth_controller.h"
#include "pkg/servers/ui/controllers/openrpc_controller.h"
#include "pkg/servers/ui/app.h"
#include "pkg/servers/ui/metrics.h"
#include "pkg/servers/vornagent/job_manager.h"
#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/server.h"
#include "pkg/servers/vornagent/factory.h"
#include "pkg/servers/webdavserver/certificate.h"
#include "pkg/servers/webdavserver/server.h"
#include "pkg/servers/vornagent/redis_job_manager.h"

namespace vorn::vornagent {

namespace {

// What the dashboard shows of the agent's services.
std::vector<ui::ServiceInfo> ServiceList(const Config& c) {
  const auto& dav = c.WebDAV.Config;
  // An empty path means the server's default socket, so the dashboard shows a real path instead of
  // a blank.
  std::string socket = c.Redis.UnixSocketPath.empty() ? "/tmp/redis.sock" : c.Redis.UnixSocketPath;
  // Disabled services are listed too, with their switch in the second field.
  return {
      {"Redis-compatible server", c.EnableRedis,
       fmt::format("TCP port {}, Unix socket {}", c.Redis.TCPPort, socket), ""},
      {"WebDAV file server", c.EnableWebDAV,
       fmt::format("{} on port {}, serving {}", dav.UseHTTPS ? "HTTPS" : "HTTP", dav.TCPPort,
                   dav.FileSystem),
       ""},
      {"Web console", c.EnableUI,
       fmt::format("{} on port {}", c.UI.AppConfig.HTTPS ? "HTTPS" : "HTTP", c.UI.Port), "/"},
      {"Job manager", c.EnableJobs,
       fmt::format("{} workers, history in {}", c.Jobs.WorkerCount, c.Jobs.KestDBPath), "/jobs"},
  };
}

// The servers' figures of a /metrics scrape, read in this process.
void AddServerMetrics(ui::MetricsText& m, const std::weak_ptr<redisserver::Server>& redis,
                      const std::weak_ptr<webdavserver::Server>& dav, JobsSlot& jobs) {
  // The pointer stays empty when the Redis server was not started, and its whole group is then
  // left out rather than reported as zeros. Locking keeps the server alive for the length of the
  // block.
  if (auto r = redis.lock()) {
    // Relaxed loads are enough: each counter stands alone, and a scrape may mix values from
    // slightly different moments.
    m.Gauge("vorn_redis_connected_clients", "Clients connected to the Redis server.",
            static_cast<double>(r->stats().clients.load(std::memory_order_relaxed)));
    m.Counter("vorn_redis_commands_processed_total", "Commands the Redis server was sent.",
              static_cast<double>(r->stats().commands.load(std::memory_order_relaxed)));
    for (const auto& [name, calls] : r->commandCalls())
      m.Counter("vorn_redis_command_calls_total", "Calls of each command the Redis server knows.",
                static_cast<double>(calls), {{"command", name}});
    m.Gauge("vorn_redis_keys", "Keys held by the Redis server.", static_cast<double>(r->keyCount()));
    m.Gauge("vorn_redis_used_memory_bytes", "Heap memory in use (the Redis server's data and more).",
            static_cast<double>(redisserver::HeapInUse()));
    // Persistence, from INFO's fields of the same names.
    if (auto* p = r->persistence()) {
      std::map<std::string, std::string, std::less<>> info;
      std::string text = p->InfoSection();
      // Splits "name:value" lines. With "aof_enabled:1\r\naof_current_size:42\r\n" the first line
      // ends at 13, its colon is at 11, and the next line starts at 15. Lines without a colon,
      // such as headings, are skipped.
      for (size_t at = 0; at < text.size();) {
        size_t eol = text.find("\r\n", at);
        // A last line without a line end runs to the end of the text; the step of two past it then
        // ends the loop.
        if (eol == std::string::npos) eol = text.size();
        std::string_view line(text.data() + at, eol - at);
        if (auto colon = line.find(':'); colon != std::string_view::npos)
          info.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        at = eol + 2;
      }
      // A field missing from the text is read as an empty string, which becomes 0 here and "not
      // ok" in the helper below, so the gauge is still written.
      auto num = [&](std::string_view k) { return std::strtod(info[std::string(k)].c_str(), nullptr); };
      auto ok = [&](std::string_view k) { return info[std::string(k)] == "ok" ? 1.0 : 0.0; };
      m.Gauge("vorn_redis_rdb_changes_since_last_save", "Changes since the last snapshot.",
              num("rdb_changes_since_last_save"));
      m.Gauge("vorn_redis_rdb_last_save_timestamp_seconds", "When the last snapshot was written.",
              num("rdb_last_save_time"));
      m.Gauge("vorn_redis_rdb_bgsave_in_progress", "1 while a snapshot is being written.",
              num("rdb_bgsave_in_progress"));
      m.Gauge("vorn_redis_rdb_last_bgsave_ok", "1 when the last snapshot succeeded.", ok("rdb_last_bgsave_status"));
      m.Gauge("vorn_redis_aof_enabled", "1 when the append-only file is on.", num("aof_enabled"));
      m.Gauge("vorn_redis_aof_rewrite_in_progress", "1 while the append-only file is rewritten.",
              num("aof_rewrite_in_progress"));
      m.Gauge("vorn_redis_aof_last_write_ok", "1 when the last write to the append-only file succeeded.",
              ok("aof_last_write_status"));
      m.Gauge("vorn_redis_aof_current_size_bytes", "Bytes in the append-only file.", num("aof_current_size"));
    }
  }
  if (auto d = dav.lock()) {
    // One series for each pair of method and status that has been answered.
    for (const auto& [key, n] : d->stats().answers())
      m.Counter("vorn_webdav_requests_total", "WebDAV requests answered, by method and status.",
                static_cast<double>(n), {{"method", key.first}, {"status", std::to_string(key.second)}});
    m.Counter("vorn_webdav_sent_bytes_total", "Response body bytes the WebDAV server sent.",
              static_cast<double>(d->stats().bytes_out.load(std::memory_order_relaxed)));
    m.Counter("vorn_webdav_received_bytes_total", "Request body bytes announced to the WebDAV server.",
              static_cast<double>(d->stats().bytes_in.load(std::memory_order_relaxed)));
    m.Gauge("vorn_webdav_open_connections", "Connections the WebDAV server holds open.",
            static_cast<double>(d->openConnections()));
  }
  // Held to the end of the function. The destructor of JobsService needs the same mutex to clear
  // the pointer, so the manager cannot go away while its figures are read.
  std::lock_guard lock(jobs.mu);
  if (JobManager* j = jobs.manager) {
    const JobManager::Metrics& jm = j->metrics();
    // The count can fail; the series is then omitted, since a zero would read as an empty queue.
    if (auto queued = j->Queued())
      m.Gauge("vorn_jobs_queued", "Jobs waiting in the queues of the known topics.", static_cast<double>(*queued));
    m.Gauge("vorn_jobs_active", "Jobs the workers are running.", static_cast<double>(jm.active.load()));
    m.Counter("vorn_jobs_done_total", "Jobs finished with status done.", static_cast<double>(jm.done.load()));
    m.Counter("vorn_jobs_errors_total", "Jobs finished with status error.", static_cast<double>(jm.errors.load()));
    uint64_t counts[JobManager::Metrics::kBuckets];
    // The buckets are copied one at a time while workers may be adding to them, so the histogram
    // is close to, but not exactly, one moment's state.
    for (size_t i = 0; i < JobManager::Metrics::kBuckets; i++) counts[i] = jm.buckets[i].load();
    // The sum is kept in microseconds and reported in seconds: 2500000 becomes 2.5.
    m.Histogram("vorn_jobs_latency_seconds", "Time from a job's start to its end, in seconds.",
                JobManager::Metrics::kBounds, counts, static_cast<double>(jm.sum_us.load()) / 1e6);
  }
}

// The console's HTTP server is the factory's own, so that it can be
// stopped; it is set up as App::Listen sets up its own.
class UIService : public HTTPServerService {
 public:
  UIService(AppInstance instance, std::string bind, std::string cert_file, std::string key_file)
      : instance_(std::move(instance)),
        bind_(std::move(bind)),
        cert_file_(std::move(cert_file)),
        key_file_(std::move(key_file)) {}

  std::string_view Name() const override { return "UI server"; }

  // Binds on the caller's thread and serves on a new one. A port that is taken is therefore an
  // error of Start, and the factory does not keep the service.
  Status Start() override {
    http::ServerOptions opts;
    std::vector<std::string> addresses = http::ListenAddresses(bind_, instance_.Port);
    // The list must hold at least one address; those after the first become additional listeners.
    opts.address = addresses.front();
    opts.also_addresses.assign(addresses.begin() + 1, addresses.end());
    // A client gets a minute for each read or write; idle keep-alive
    // connections are closed by the server's own limit.
    opts.read_timeout = std::chrono::seconds(60);
    opts.write_timeout = std::chrono::seconds(60);
    // An OpenRPC call's thread steps out of the handler threads while it
    // waits on its service (another takes its place), as many at once as
    // calls may be under way (CallLimits), so that pages never wait
    // behind calls.
    opts.handler_threads = 24;
    opts.max_stepped_out = ui::controllers::CallLimits{}.total;
    opts.cert_file = cert_file_;
    opts.key_file = key_file_;
    server_ = std::make_unique<http::Server>(
        opts, [app = instance_.App](http::Request& req, http::ResponseWriter& w) {
          // Requests run on the server's own threads, so the log label is set for each request.
          // The handler holds its own reference to the app, which thus lives as long as the server
          // does.
          LogService logService("console");
          app->ServeHTTP(req, w);
        });
    if (auto st = server_->Listen(); !st) return st;
    Logf("UI server listening on {}{}", fmt::join(addresses, " and "), cert_file_.empty() ? "" : " (HTTPS)");
    // The thread works through this object, so the service must not be destroyed before Serve has
    // returned. Start is over by then, which leaves the log as the only place for a failure of
    // Serve.
    serving_ = std::thread([this] {
      NameThisThread("ui-serve");
      SetThreadLogService("console");
      if (auto st = server_->Serve(); !st) Logf("ERROR: UI server failed: {}", st.error());
    });
    return Ok();
  }

 protected:
  // Both hooks use server_ directly, so they may be called only after Start has created it.
  void Shutdown(std::chrono::milliseconds grace) override { server_->Shutdown(grace); }
  void StopNow() override { server_->Stop(); }

 private:
  AppInstance instance_;
  std::string bind_;
  std::string cert_file_, key_file_;  // both empty: plain HTTP
  // Null until Start.
  std::unique_ptr<http::Server> server_;
};

}  // namespace

// Completes a copy of the console's configuration, finds or makes a certificate, builds the app
// and only then starts the service, so a failure in the earlier steps leaves no port bound.
// config_ itself is not changed.
Status ServerFactory::startUIServer() {
  LogService logService("console");
  Logf("Starting UI server...");
  ui::AppConfig appConfig = config_.UI.AppConfig;
  appConfig.Services = ServiceList(config_);
  // The dashboard's figures: the servers' own counters, read in this
  // process (never over the network).
  appConfig.Figures = [redis = std::weak_ptr<redisserver::Server>(redisServer_),
                       dav = std::weak_ptr<webdavserver::Server>(webdavServer_)] {
    // The groups are filled in only for servers that are present, and the redis and webdav marks
    // tell the dashboard which ones are.
    ui::ServerFigures f;
    if (auto r = redis.lock()) {
      f.redis = true;
      f.redis_keys = static_cast<int64_t>(r->keyCount());
      f.redis_clients = r->stats().clients.load(std::memory_order_relaxed);
      f.redis_commands = r->stats().commands.load(std::memory_order_relaxed);
    }
    if (auto d = dav.lock()) {
      f.webdav = true;
      f.dav_requests = d->stats().requests.load(std::memory_order_relaxed);
      f.dav_bytes_in = d->stats().bytes_in.load(std::memory_order_relaxed);
      f.dav_bytes_out = d->stats().bytes_out.load(std::memory_order_relaxed);
      f.dav_dir = d->config().FileSystem;
    }
    return f;
  };
  // The server pointers are copied as they stand now, so Redis and WebDAV must have started before
  // the console. The job manager starts after it, which is why the shared slot is passed instead:
  // it is looked into at each scrape.
  appConfig.Metrics = [redis = std::weak_ptr<redisserver::Server>(redisServer_),
                       dav = std::weak_ptr<webdavserver::Server>(webdavServer_),
                       jobs = jobsSlot_](ui::MetricsText& m) { AddServerMetrics(m, redis, dav, *jobs); };
  // Live jobs: the job manager's own store and Redis server.
  appConfig.KestDBPath = config_.Jobs.KestDBPath;
  // A URL for the jobs' Redis takes precedence over the agent's own server. One that cannot be
  // parsed is logged and leaves JobsRedis as it was; the console still starts.
  if (!config_.Jobs.RedisURL.empty()) {
    if (auto o = ParseRedisURL(config_.Jobs.RedisURL)) appConfig.JobsRedis = *o;
    else Logf("ERROR: console: {}", o.error());
  } else {
    appConfig.JobsRedis.network = "tcp";
    // With the default flags this is "localhost:6378".
    appConfig.JobsRedis.address = fmt::format("localhost:{}", config_.Redis.TCPPort);
    appConfig.JobsRedis.password = config_.Redis.Password;
  }
  // Depends on whether the console's credentials are required. It is settled before the
  // certificate and the service are made, because both use the result.
  appConfig.Bind = EffectiveBind(config_.UI.Bind, ui::controllers::CredentialsFromEnvironment().Required());
  // The agent's own sockets, which the OpenRPC console does not call
  // unless told to.
  appConfig.OwnAddresses = {config_.Redis.UnixSocketPath.empty() ? "/tmp/redis.sock" : config_.Redis.UnixSocketPath,
                            fmt::format(":{}", config_.Redis.TCPPort),
                            fmt::format(":{}", config_.WebDAV.Config.TCPPort), ":" + config_.UI.Port};
  std::string cert = config_.UI.CertFile, key = config_.UI.KeyFile;
  // A certificate is of use only with its own key, so when just one of the two is configured, both
  // are replaced by the generated pair.
  if (appConfig.HTTPS && (cert.empty() || key.empty())) {
    // A self-signed certificate of the console's own, made once and kept
    // beside WebDAV's generated ones.
    const std::filesystem::path dir = webdavserver::CertificatesDir(config_.WebDAV.Config.FileSystem);
    cert = (dir / "console.crt").string();
    key = (dir / "console.key").string();
    // A complete pair from an earlier start is used again. If either file is missing both are made
    // anew, since the remaining one would not match.
    if (!webdavserver::fileExists(cert) || !webdavserver::fileExists(key)) {
      std::error_code ec;
      // The overload with an error code reports a failure through ec instead of throwing, so it
      // can be returned as a Status.
      std::filesystem::create_directories(dir, ec);
      if (ec) return Failf("console HTTPS: cannot create {}: {}", dir.string(), ec.message());
      // Named as the console answers: its host names and bind address.
      const auto names = webdavserver::CertificateNames(
          http::HostAllowList::FromText(appConfig.Hosts, appConfig.Bind).names(), "");
      if (auto st = webdavserver::generateCertificate(cert, key, "vornagent console", 365,
                                                      webdavserver::DebugLog(false), names);
          !st)
        return Wrap("console HTTPS: cannot make a certificate", st.error());
      Logf("Generated a self-signed certificate for the console: {}", cert);
    }
  }
  // Empty paths are how UIService knows to speak plain HTTP, so configured files must be dropped
  // when HTTPS is off.
  if (!appConfig.HTTPS) cert.clear(), key.clear();
  // The app is built from appConfig, so every field has to be set before this call.
  auto app = ui::NewApp(appConfig);
  if (!app) return std::unexpected(app.error());
  // The service gets the effective bind address, not the configured one, so the listener and the
  // certificate's names agree.
  return startService(
      std::make_unique<UIService>(AppInstance{*app, config_.UI.Port}, appConfig.Bind, cert, key));
}

}  // namespace vorn::vornagent
