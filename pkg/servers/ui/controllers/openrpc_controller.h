// The OpenRPC console: the page (GET /rpcui?spec=&method=&socketPath=) that
// offers the loaded documents, one document's methods and one method's
// description, parameters and example parameters; and the call
// (POST /api/rpcui/execute with the JSON body
//   {"spec": ..., "method": ..., "socketPath": ..., "params": any JSON}
// answered {"result": ...} with 200, or {"error": "..."} with 400 for a bad
// request and 500 for a failed call).
#pragma once

#include <memory>

#include "pkg/openrpc/models/models.h"
#include "pkg/servers/ui/models/openrpc_manager.h"
#include "pkg/web/web.h"

namespace vorn::ui::controllers {

class OpenRPCController {
 public:
  explicit OpenRPCController(std::shared_ptr<const models::OpenRPCUIManager> openrpcManager);
  OpenRPCController(const OpenRPCController&) = delete;
  OpenRPCController& operator=(const OpenRPCController&) = delete;

  // Renders pages/rpcui; fails only when the template does.
  vorn::Status ShowOpenRPCUI(web::Context& c);
  // Answers with JSON in every case (the returned status is success).
  vorn::Status ExecuteRPC(web::Context& c);

 private:
  std::shared_ptr<const models::OpenRPCUIManager> openrpcManager_;
};

std::shared_ptr<OpenRPCController> NewOpenRPCController(
    std::shared_ptr<const models::OpenRPCUIManager> openrpcManager);

// The page data of GET /rpcui for these query parameters: Title, SpecList,
// SelectedSpec, SocketPath; with a spec also Methods and SelectedMethod; for
// a method found also Method and ExampleParams (the first example's params,
// else generated from the parameters, as JSON indented by two spaces).
tmpl::Map BuildRPCUIPage(const models::OpenRPCUIManager& manager, const std::string& spec,
                         const std::string& method, const std::string& socketPath);

// A method record as the page template reads it (fields by their names).
tmpl::Value ToValue(const openrpc::models::Method& m);
// A JSON value for templates: objects as maps, numbers as numbers.
tmpl::Value JSONToValue(const Json& v);

}  // namespace vorn::ui::controllers
