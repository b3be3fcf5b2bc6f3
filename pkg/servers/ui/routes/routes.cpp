// Every route of the console, in the order they are registered.
#include "pkg/servers/ui/routes/routes.h"

#include <memory>

#include "pkg/common/log.h"
#include "pkg/http/hosts.h"
#include "pkg/servers/ui/controllers/auth_controller.h"
#include "pkg/servers/ui/controllers/dashboard_controller.h"
#include "pkg/servers/ui/controllers/debug_view.h"
#include "pkg/servers/ui/controllers/job_controller.h"
#include "pkg/servers/ui/controllers/openrpc_controller.h"
#include "pkg/servers/ui/controllers/process_controller.h"
#include "pkg/servers/ui/models/job_manager.h"
#include "pkg/servers/ui/models/openrpc_manager.h"
#include "pkg/servers/ui/models/live_job_manager.h"
#include "pkg/servers/ui/models/live_process_manager.h"
#include "pkg/servers/ui/models/process_manager.h"
#include "pkg/servers/ui/models/stats.h"
#include "pkg/servers/ui/metrics.h"
#include "pkg/servers/ui/security.h"

namespace vorn::ui::routes {

// Wires the console together: it picks live or sample data sources, builds the controllers on
// them, and then registers middleware followed by routes. A request passes the middleware in the
// order of registration: host name check, /healthz, /metrics, the SampleData flag, login, CSRF
// check, and last the route's handler. Moving one of these steps changes what can be reached
// without a login or token. The lambdas hold controllers and guard by shared pointer, which keeps
// them alive after this function returns. The only error returned is a CSRF guard that could not
// be made.
Status SetupRoutes(web::App& app, const AppConfig& config) {
  models::CallOptions calls;
  calls.allow = config.RPCAllow;
  calls.max_answer = config.RPCMaxAnswer;
  calls.own = config.OwnAddresses;
  auto openrpcManager = models::NewOpenRPCManager(std::move(calls));
  // Only the exact text "live" selects live data; any other value, an empty one included, gives
  // the sample sources.
  const bool live = config.Data == "live";
  // Fetched once, and copied into the login controller and the metrics handler, so both check
  // against the same name and password for the life of the app.
  const controllers::Credentials credentials = controllers::CredentialsFromEnvironment();
  std::shared_ptr<const models::ProcessManagerService> processes;
  // A root agent signals other users' processes only behind a login.
  if (live)
    processes = std::make_shared<models::LiveProcessManager>(
        "/proc", models::KillPolicy{.other_users = credentials.Required()});
  else processes = std::make_shared<models::MockProcessManager>();
  auto processController = controllers::NewProcessController(
      processes, controllers::ProcessPageOptions{live, credentials.Required()});
  std::shared_ptr<const models::JobManager> jobs;
  // Stays null in sample mode. The stats collector below is handed this pointer in both modes, so
  // it has to cope with null.
  std::shared_ptr<const models::LiveJobManager> live_jobs;
  if (live) {
    models::LiveJobOptions o;
    o.kestdb_path = config.KestDBPath;
    o.redis = config.JobsRedis;
    // A console page must not hang on a server that does not answer.
    o.redis.dial_timeout = o.redis.read_timeout = o.redis.write_timeout = std::chrono::seconds(2);
    // Set after the copy from config.JobsRedis, so this pool size and the timeouts above replace
    // whatever the configuration held.
    o.redis.pool_size = 4;
    live_jobs = std::make_shared<models::LiveJobManager>(std::move(o));
    // One object under two types: the job controller sees the general JobManager interface, the
    // stats collector the live class.
    jobs = live_jobs;
  } else {
    jobs = std::make_shared<models::MockJobManager>();
  }
  auto jobController = controllers::NewJobController(jobs, controllers::JobPageOptions{live});
  std::shared_ptr<controllers::OpenRPCController> openrpcController =
      controllers::NewOpenRPCController(openrpcManager, controllers::OpenRPCOptions{credentials.Required(), {}});
  auto auth = std::make_shared<controllers::AuthController>(credentials);
  auto stats = std::make_shared<models::StatsCollector>(config.Figures, live_jobs);
  stats->Start();
  auto dashboard = std::make_shared<controllers::DashboardController>(config.Services, stats);

  // Three cases: no credentials leave the console open, one of the two demands a login that cannot
  // succeed, and both give a working login. The half-set case thus shuts the console rather than
  // opening it.
  if (!credentials.Required())
    Logf("WARNING: the web console has no login; set UI_USERNAME and UI_PASSWORD to require one");
  else if (!credentials.Complete())
    Logf("WARNING: only one of UI_USERNAME and UI_PASSWORD is set; no console login can succeed");
  // A check of its own, because an open console matters more when other machines can reach it. An
  // empty bind address is reported as every interface, and in sample mode the text adds that
  // killing processes takes -ui-data=live.
  if (!credentials.Required() && !http::IsLoopbackBind(config.Bind))
    Logf("WARNING: the web console listens on {} without a login: anyone who can reach that "
         "address sees every process's command line, can kill processes{} and can use the "
         "OpenRPC page to call any address from this machine; set UI_USERNAME and UI_PASSWORD, "
         "or bind it to loopback (-ui-bind 127.0.0.1)",
         config.Bind.empty() ? std::string("every interface") : config.Bind,
         live ? "" : " (with -ui-data=live)");

  // The names the console answers to: a page of another site whose name
  // was made to resolve here (DNS rebinding) sends its own as Host and is
  // refused before anything else, and only pages of these names may post.
  const http::HostAllowList hosts = http::HostAllowList::FromText(config.Hosts, config.Bind);
  Logf("Web console answers the host names {}", hosts.Text());
  app.Use([hosts](web::Context& c) -> vorn::Status {
    const http::Request& r = c.request();
    // The request's own host field comes first and the Host header fills in when it is empty.
    // CsrfGuard::Check chooses the same way, so both judge the same name.
    const std::string host = r.host.empty() ? r.headers.Get("Host") : r.host;
    if (hosts.AllowsHost(host)) return c.Next();
    Logf("WARNING: console refused {} {} from {} for host {:?}: not one of this console's names",
         c.Method(), c.Path(), ClientAddress(r.remote_addr), host);
    // Returning without c.Next() ends the chain, so neither the login nor any handler sees the
    // request.
    return web::FailHTTP(421, std::string(http::kMisdirectedText));
  });

  // The guard gets the session cookie's name because its tokens depend on that cookie, and the
  // same host list as the check above.
  auto made = CsrfGuard::New(std::string(controllers::kSessionCookie), hosts);
  // Setup stops here, before any route is registered, so a console without CSRF protection never
  // serves its pages.
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<CsrfGuard> csrf = *made;
  if (live) Logf("Console data: live (this agent's jobs, this machine's processes)");
  else Logf("Console data: sample (generated jobs and processes; -ui-data=live shows this agent's)");

  // GET /healthz: 200 "ok" for a supervisor, answered ahead of the login.
  app.Use([](web::Context& c) {
    // Other methods on this path fall through to the login and the routes. The host check has
    // already run, so a supervisor must call with one of the console's names or it gets 421
    // instead of ok.
    if (c.request().path != "/healthz" || (c.Method() != "GET" && c.Method() != "HEAD"))
      return c.Next();
    c.Set("Cache-Control", "no-store");
    return c.SendString("ok");
  });
  // GET /metrics: the Prometheus exposition, open while the console has no
  // login, else behind HTTP Basic authentication with its credentials
  // (what scrapers can send).
  app.Use([credentials, metrics = config.Metrics](web::Context& c) -> vorn::Status {
    if (c.request().path != "/metrics" || (c.Method() != "GET" && c.Method() != "HEAD")) return c.Next();
    c.Set("Cache-Control", "no-store");
    // Scrapers send no session cookie, so this handler checks the credentials itself; it stands
    // ahead of RequireLogin and nothing later would.
    if (credentials.Required() &&
        !BasicAuthMatches(c.Get("Authorization"), credentials.Username, credentials.Password)) {
      // Answered here: the error handler's answer would drop the challenge.
      c.Set("WWW-Authenticate", "Basic realm=\"vorn metrics\", charset=\"UTF-8\"");
      c.SetStatus(401);
      return c.SendString("Unauthorized\n");
    }
    MetricsText m;
    // The callback from the configuration may be unset. The agent's own metrics are added either
    // way, after the callback's.
    if (metrics) metrics(m);
    AddAgentMetrics(m);
    c.Set("Content-Type", std::string(MetricsText::kContentType));
    return c.SendString(m.text());
  });
  // Set ahead of the login step, so that the login page can also tell sample data from live.
  app.Use([live](web::Context& c) {
    c.SetLocal("SampleData", !live);
    return c.Next();
  });
  app.Use([auth](web::Context& c) { return auth->RequireLogin(c); });
  // Registered ahead of the routes, so the three POST handlers, POST /login among them, run only
  // after the token check. It also puts CsrfToken into the locals that the pages read; a route
  // registered above this line would have neither.
  app.Use([csrf](web::Context& c) { return csrf->Check(c); });

  // Each lambda copies the shared pointer. Capturing by reference would leave it pointing at a
  // local variable of a function that has returned.
  app.Get("/login", [auth](web::Context& c) { return auth->ShowLoginPage(c); });
  app.Post("/login", [auth](web::Context& c) { return auth->HandleLogin(c); });
  app.Get("/logout", [auth](web::Context& c) { return auth->HandleLogout(c); });
  app.Get("/", [dashboard](web::Context& c) { return dashboard->ShowDashboard(c); });
  app.Get("/api/stats", [dashboard](web::Context& c) { return dashboard->ShowStats(c); });
  app.Get("/api/stats/stream", [dashboard](web::Context& c) { return dashboard->StreamStats(c); });
  app.Get("/processes", [processController](web::Context& c) { return processController->ShowProcessManager(c); });
  app.Post("/processes/kill/:pid", [processController](web::Context& c) { return processController->HandleKillProcess(c); });
  app.Get("/jobs", [jobController](web::Context& c) { return jobController->ShowJobsPage(c); });
  // The part after /jobs/ arrives as the parameter id; the list page above matches only the bare
  // path.
  app.Get("/jobs/:id", [jobController](web::Context& c) { return jobController->ShowJobDetails(c); });
  app.Get("/rpcui", [openrpcController](web::Context& c) { return openrpcController->ShowOpenRPCUI(c); });
  app.Get("/api/rpcui/methods", [openrpcController](web::Context& c) { return openrpcController->ListMethods(c); });
  app.Post("/api/rpcui/execute", [openrpcController](web::Context& c) { return openrpcController->ExecuteRPC(c); });
  // A free function with no controller behind it, so it is registered directly.
  app.Get("/debug", controllers::ShowDebugView);
  return Ok();
}

}  // namespace vorn::ui::routes
