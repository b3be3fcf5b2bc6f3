// The OpenRPC console's data source: the loaded OpenRPC documents and the
// JSON-RPC 2.0 call of a method on a live service, over a Unix stream
// socket (a path beginning with "/") or HTTP (anything else is a URL).
// Three names, three roles: OpenRPCUIManager is the interface the console's
// controller holds, OpenRPCManager its implementation here, and
// openrpc::ORPCManager (pkg/openrpc/orpc_manager.h) the document store that
// OpenRPCManager wraps and specscope uses directly.
//
// One call is one exchange: the request
//   {"id":1,"jsonrpc":"2.0","method":METHOD,"params":PARAMS}
// written compactly with nothing after it ("params" left out when there are
// none, or [] for a by-position method), then one JSON value back, the
// whole answer. A member "error" (even null) fails the call with "RPC
// error: " and its default textual form (FormatValue), which shows code,
// message and data; otherwise the answer's id must be 1 and its member
// "result" is the answer (null when absent). A list is a batch answer and is
// the result as it is. Over HTTP a JSON-RPC response counts whatever the
// status; another answer with a status other than 200 fails with the status
// and the first 4 KiB of its body; a redirect to the same scheme, host and
// port is followed once. Numbers travel as doubles both ways. Over the
// socket the service must close the connection after its answer; the whole
// exchange has 10 seconds, as has the whole HTTP exchange.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/json_fwd.h"
#include "pkg/openrpc/orpc_manager.h"
#include "pkg/openrpc/models/models.h"

namespace vorn::ui::models {

// What the OpenRPC controller needs. Implementations are read-only after
// construction and safe to share between request threads.
class OpenRPCUIManager {
 public:
  virtual ~OpenRPCUIManager() = default;
  // Calls methodName on the service at socketPath; params nullopt sends
  // null. specName plays no part in the call.
  virtual Result<Json> ExecuteRPC(std::string_view specName, std::string_view methodName,
                                  std::string_view socketPath,
                                  const std::optional<Json>& params) const = 0;
  virtual std::optional<openrpc::models::Method> GetMethod(std::string_view specName,
                                                           std::string_view methodName) const = 0;
  virtual const openrpc::models::OpenRPCSpec* GetSpec(std::string_view name) const = 0;
  virtual std::vector<std::string> ListMethods(std::string_view specName) const = 0;
  virtual std::vector<std::string> ListSpecs() const = 0;
  // The document files that did not load, to be shown on the page.
  virtual std::vector<openrpc::LoadFailure> LoadFailures() const { return {}; }
};

// The console's implementation over one ORPCManager; the lookups are the
// ORPCManager's own.
class OpenRPCManager : public OpenRPCUIManager {
 public:
  explicit OpenRPCManager(openrpc::ORPCManager manager) : manager_(std::move(manager)) {}
  OpenRPCManager(const OpenRPCManager&) = delete;
  OpenRPCManager& operator=(const OpenRPCManager&) = delete;

  Result<Json> ExecuteRPC(std::string_view specName, std::string_view methodName,
                          std::string_view socketPath,
                          const std::optional<Json>& params) const override;
  std::optional<openrpc::models::Method> GetMethod(std::string_view specName,
                                                   std::string_view methodName) const override {
    return manager_.GetMethod(specName, methodName);
  }
  const openrpc::models::OpenRPCSpec* GetSpec(std::string_view name) const override {
    return manager_.GetSpec(name);
  }
  std::vector<std::string> ListMethods(std::string_view specName) const override {
    return manager_.ListMethods(specName);
  }
  std::vector<std::string> ListSpecs() const override { return manager_.ListSpecs(); }
  std::vector<openrpc::LoadFailure> LoadFailures() const override { return manager_.Failures(); }

 private:
  openrpc::ORPCManager manager_;
};

// The document directories in the order NewOpenRPCManager tries them: the
// one place that says where the console's documents live (relative to the
// working directory).
std::vector<std::string> OpenRPCSpecDirs();

// Loads the documents of dirs in order, up to the first directory that
// loads completely. A directory that cannot be read is passed over
// silently; every file that does not load is logged once ("Could not load
// OpenRPC document NAME: ...") and kept for the page, and the next
// directory is tried. No directory loading leaves fewer or no documents.
std::shared_ptr<OpenRPCUIManager> NewOpenRPCManagerFrom(const std::vector<std::string>& dirs);
// NewOpenRPCManagerFrom(OpenRPCSpecDirs(), then the installed documents, or an
// explicit data directory's: datadir.h); called once when the routes are set up.
std::shared_ptr<OpenRPCUIManager> NewOpenRPCManager();

// The request bytes of one call (see above); no params (or null) leaves the
// member out, or sends [] when byPosition.
Result<std::string> MarshalRPCRequest(std::string_view methodName, const std::optional<Json>& params,
                                      bool byPosition = false);
// params for a by-position method: an object becomes the list of its
// values in the method's parameter order (null for a gap before a later
// parameter); a name that is not a parameter fails. Anything else as given.
Result<Json> PositionalParams(const openrpc::models::Method& m, const Json& params);

// The exchanges; each fails with the texts of the console's execute answer
// ("failed to connect to socket PATH: ...", "failed to read response: ...",
// "HTTP error: 500 Internal Server Error", "failed to parse response: ...",
// "RPC error: ..."). The time limit is a parameter for tests only.
Result<Json> executeUnixSocketRPC(const std::string& socketPath, std::string_view requestJSON,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
Result<Json> executeHTTPRPC(const std::string& endpoint, std::string_view requestJSON,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

// A value's default textual form: null "<nil>", numbers by FormatDefault,
// text as it is, lists "[a b]", objects "map[k:v ...]" in key order.
std::string FormatValue(const Json& v);

// An example value for a schema (openrpc::models::ExampleValue).
Json generateExampleValue(const openrpc::models::SchemaObject& schema);
// An object mapping each parameter name to its schema's example (a later
// parameter of the same name replaces an earlier one); parameters given by
// a reference that could not be followed have no name and are left out.
Json generateExampleParams(const std::vector<openrpc::models::Parameter>& params);

// The parameters the page starts a call of m with: from the method's first
// example pairing (each example object's value, keyed by the method's
// parameter name at the same position), else generated from the
// parameters. A list for by-position methods (openrpc::models::ByPosition),
// an object otherwise; nothing for a method without parameters that is not
// by-position.
std::optional<Json> ExampleParamsFor(const openrpc::models::OpenRPCSpec* spec,
                                     const openrpc::models::Method& m);

}  // namespace vorn::ui::models
