// Every route of the console, in the order they are registered.
#include "pkg/servers/ui/routes/routes.h"

#include <memory>

#include "pkg/common/log.h"
#include "pkg/servers/ui/controllers/auth_controller.h"
#include "pkg/servers/ui/controllers/dashboard_controller.h"
#include "pkg/servers/ui/controllers/debug_view.h"
#include "pkg/servers/ui/controllers/job_controller.h"
#include "pkg/servers/ui/controllers/process_controller.h"
#include "pkg/servers/ui/models/job_manager.h"
#include "pkg/servers/ui/models/process_manager.h"

#if VORN_UI_HAS_OPENRPC
#include "pkg/servers/ui/controllers/openrpc_controller.h"
#include "pkg/servers/ui/models/openrpc_manager.h"
#endif

namespace vorn::ui::routes {

void SetupRoutes(App& app, const AppConfig& config) {
#if VORN_UI_HAS_OPENRPC
  auto openrpcManager = models::NewOpenRPCManager();
#endif
  auto processController =
      controllers::NewProcessController(std::make_shared<models::MockProcessManager>());
  auto jobController = controllers::NewJobController(std::make_shared<models::MockJobManager>());
#if VORN_UI_HAS_OPENRPC
  std::shared_ptr<controllers::OpenRPCController> openrpcController =
      controllers::NewOpenRPCController(openrpcManager);
#endif
  auto auth = std::make_shared<controllers::AuthController>(controllers::CredentialsFromEnvironment());
  auto dashboard = std::make_shared<controllers::DashboardController>(config.Services);

  if (!auth->LoginRequired())
    Logf("WARNING: the web console has no login; set UI_USERNAME and UI_PASSWORD to require one");
  else if (!controllers::CredentialsFromEnvironment().Complete())
    Logf("WARNING: only one of UI_USERNAME and UI_PASSWORD is set; no console login can succeed");

  app.Use([auth](Context& c) { return auth->RequireLogin(c); });

  app.Get("/login", [auth](Context& c) { return auth->ShowLoginPage(c); });
  app.Post("/login", [auth](Context& c) { return auth->HandleLogin(c); });
  app.Get("/logout", [auth](Context& c) { return auth->HandleLogout(c); });
  app.Get("/", [dashboard](Context& c) { return dashboard->ShowDashboard(c); });
  app.Get("/processes", [processController](Context& c) { return processController->ShowProcessManager(c); });
  app.Post("/processes/kill/:pid", [processController](Context& c) { return processController->HandleKillProcess(c); });
  app.Get("/jobs", [jobController](Context& c) { return jobController->ShowJobsPage(c); });
  app.Get("/jobs/:id", [jobController](Context& c) { return jobController->ShowJobDetails(c); });
#if VORN_UI_HAS_OPENRPC
  app.Get("/rpcui", [openrpcController](Context& c) { return openrpcController->ShowOpenRPCUI(c); });
  app.Post("/api/rpcui/execute", [openrpcController](Context& c) { return openrpcController->ExecuteRPC(c); });
#else
  // TODO(openrpc): the OpenRPC console is not built into this tree yet; these
  // two routes fail until pkg/servers/ui/openrpc.cmake defines ui_openrpc.
  app.Get("/rpcui", [](Context&) -> vorn::Status { return Fail("TODO: the OpenRPC console is not built yet"); });
  app.Post("/api/rpcui/execute", [](Context&) -> vorn::Status { return Fail("TODO: the OpenRPC console is not built yet"); });
#endif
  app.Get("/debug", controllers::ShowDebugView);
}

}  // namespace vorn::ui::routes
