// The console's route table.
//
// SetupRoutes builds the data sources and controllers (the OpenRPC manager
// first, which loads the OpenRPC documents), then registers every route of
// the console on app. It calls the OpenRPC console's parts as
//   auto manager = models::NewOpenRPCManager();
//   std::shared_ptr<controllers::OpenRPCController> rpc =
//       controllers::NewOpenRPCController(manager);
//   rpc->ShowOpenRPCUI(ctx), rpc->ExecuteRPC(ctx)  (each returning Status)
// from pkg/servers/ui/models/openrpc_manager.h and
// pkg/servers/ui/controllers/openrpc_controller.h.
#pragma once

#include "pkg/servers/ui/app_config.h"
#include "pkg/web/web.h"

namespace vorn::ui::routes {

// config gives the dashboard its list of the agent's services. Fails when
// the console cannot be made safe (no random key for its CSRF tokens).
Status SetupRoutes(web::App& app, const AppConfig& config = {});

}  // namespace vorn::ui::routes
