// The OpenRPC console: the page (GET /rpcui?spec=&method=&socketPath=) that
// offers the loaded documents, one document's methods and one method's
// description, parameters and example parameters; and the call
// (POST /api/rpcui/execute with the JSON body
//   {"spec": ..., "method": ..., "socketPath": ..., "params": any JSON}
// ). The parameters go to the service as their text, and what the service
// sent comes back as its text, so numbers are never rounded. The answer
// says what happened in "outcome":
//   200 {"outcome":"result","result":R,"transport":T}
//   200 {"outcome":"error","error":E,"transport":T}      E: the error object as sent
//   200 {"outcome":"batch","batch":[{"outcome":"result","id":I,"result":R}
//                                   or {"outcome":"error","id":I,"error":E}...],"transport":T}
//   200 {"outcome":"notification","transport":T}         sent; no answer expected
//   502 {"outcome":"failed","failure":"text","transport":T}  the service or the way to it
//   4xx or 503 {"outcome":"refused","failure":"text"}     the console did not call
// where T is {"via":"unix"} or {"via":"http","status":200,"statusText":"200 OK"}.
// Refusals: 400 for a bad request or parameters the document rules out,
// 403 for a target that is not allowed or a caller off loopback when the
// console has no login, 503 with Retry-After when too many calls are under
// way (CallLimits).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/openrpc/models/models.h"
#include "pkg/servers/ui/models/openrpc_manager.h"
#include "pkg/web/web.h"

namespace vorn::ui::controllers {

// How many calls may be under way at once: in all, and from one browser
// session (its cookie; the client address without one). A call's thread
// steps out of the console's handler threads while it waits on the
// service (http::HandlerThreads), so that pages and /healthz never wait
// behind calls; the console's server lets `total` threads out at once.
struct CallLimits {
  size_t total = 8;
  size_t per_session = 4;
};

struct OpenRPCOptions {
  // A console login is configured; without one, calls are taken from
  // loopback clients only.
  bool LoginConfigured = false;
  CallLimits Limits;
};

// Counts the calls under way; Enter fails when a limit is reached.
class CallSlots {
 public:
  explicit CallSlots(CallLimits limits) : limits_(limits) {}
  // True when the call may go (then Leave must follow).
  bool Enter(const std::string& session);
  void Leave(const std::string& session);
  size_t busy() const;

 private:
  CallLimits limits_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::map<std::string, size_t> sessions_;
};

class OpenRPCController {
 public:
  explicit OpenRPCController(std::shared_ptr<const models::OpenRPCUIManager> openrpcManager,
                             OpenRPCOptions options = {});
  OpenRPCController(const OpenRPCController&) = delete;
  OpenRPCController& operator=(const OpenRPCController&) = delete;

  // Renders pages/rpcui; fails only when the template does.
  vorn::Status ShowOpenRPCUI(web::Context& c);
  // Answers with JSON in every case (the returned status is success).
  vorn::Status ExecuteRPC(web::Context& c);
  // GET /api/rpcui/methods?spec=: the document's method names as a JSON
  // list, in document order (404 for an unknown document).
  vorn::Status ListMethods(web::Context& c);

 private:
  std::shared_ptr<const models::OpenRPCUIManager> openrpcManager_;
  OpenRPCOptions options_;
  std::unique_ptr<CallSlots> slots_;
};

std::shared_ptr<OpenRPCController> NewOpenRPCController(
    std::shared_ptr<const models::OpenRPCUIManager> openrpcManager, OpenRPCOptions options = {});

// The body of the execute answer for an outcome (see above), and the
// status it goes with.
std::pair<int, std::string> OutcomeAnswer(const models::RPCOutcome& o);

// The page data of GET /rpcui for these query parameters: Title, SpecList,
// SelectedSpec, SocketPath (the document's first server when none is
// given); with a spec also Methods (the method alone, and MethodsURL for
// the rest, when one is shown), SelectedMethod, Servers, Problems (where
// the document breaks the meta-schema) and Unresolved (its references that
// cannot be followed); for a method found also Method and ExampleParams
// (the first example's params, else generated from the parameters, as JSON
// indented by two spaces).
tmpl::Map BuildRPCUIPage(const models::OpenRPCUIManager& manager, const std::string& spec,
                         const std::string& method, const std::string& socketPath);

// A method record as the page template reads it (fields by their names).
tmpl::Value ToValue(const openrpc::models::Method& m);
// A JSON value for templates: objects as maps, numbers as numbers.
tmpl::Value JSONToValue(const Json& v);

}  // namespace vorn::ui::controllers
