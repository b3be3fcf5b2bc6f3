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
// written compactly ("params" left out when there are none, or [] for a
// by-position method; "id" left out for a notification, a method the
// document gives no result), then one JSON value back. Parameters and
// answers are kept as their JSON text from the page to the service and
// back, so numbers travel exactly as written (12345678901234567890, 1e400,
// -0); the answer is held as its bytes (at most CallOptions::max_answer
// bytes) and looked at in place, never decoded into a tree.
//
// Over a Unix socket the request is followed by a newline, and the answer
// is read until one complete JSON value has arrived (or the service closes
// the connection), then the connection is closed. Over HTTP the request is
// a POST; connections are kept alive and reused (http::Client). The whole
// exchange has CallOptions::limit (10 seconds).
//
// What came back is an RPCOutcome: the result, the error object as the
// service sent it, a batch (one outcome per element), a notification sent,
// or a failure of the transport (no answer, not JSON, not a JSON-RPC
// response, an HTTP error) with the transport's real status beside it.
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

namespace vorn::http { class Client; }

namespace vorn::ui::models {

// One call as the page asks for it.
struct RPCCall {
  std::string spec;    // the document; it says how parameters go and where calls may go
  std::string method;
  std::string target;  // a Unix socket path (beginning with "/") or an http(s) URL
  // The parameters as JSON text (rawjson::Validate accepted it); nullopt
  // or "null": none.
  std::optional<std::string> params;
};

// What became of a call that was sent.
struct RPCOutcome {
  enum class Kind {
    kResult,        // value(): the "result" member
    kError,         // value(): the "error" member, as sent
    kBatch,         // value(): the list the service answered
    kNotification,  // sent without an id; nothing (or nothing to show) came back
    kFailed,        // failure: what went wrong with the transport or the answer
  };
  Kind kind = Kind::kFailed;
  std::string failure;
  std::string via;           // "unix" or "http"
  int http_status = 0;       // over HTTP, once a status came back
  std::string http_status_text;  // "200 OK"
  std::string answer;        // the service's answer, its bytes (valid JSON when a value is shown)
  size_t value_at = 0, value_size = 0;  // the shown value inside answer
  std::string_view value() const { return std::string_view(answer).substr(value_at, value_size); }
};

// How calls are made and where they may go.
struct CallOptions {
  // Largest answer kept; a longer one fails the call.
  size_t max_answer = 64 << 20;
  std::chrono::milliseconds limit = std::chrono::seconds(10);
  // Targets allowed besides each document's own "servers": URL prefixes
  // ("http://127.0.0.1:6800/") and socket paths ("/run/svc.sock"; a path
  // ending in "/" allows the sockets below it); "*" allows any target.
  std::vector<std::string> allow;
  // The agent's own sockets and addresses ("/tmp/redis.sock",
  // "127.0.0.1:6378"): never a target unless given in allow exactly.
  std::vector<std::string> own;
};

// Whether target may be called for the document spec (null: none) under
// options; the refusal's text says why.
Status CheckTarget(std::string_view target, const openrpc::models::OpenRPCSpec* spec,
                   const CallOptions& options);

// What the OpenRPC controller needs. Implementations are read-only after
// construction and safe to share between request threads.
class OpenRPCUIManager {
 public:
  virtual ~OpenRPCUIManager() = default;
  // Makes the call. A failure is a call refused before anything was sent
  // (bad parameters, a target that is not allowed), its code() the HTTP
  // status the console answers with (400, 403); what happened after sending
  // is the outcome, failures of the transport included.
  virtual Result<RPCOutcome> ExecuteRPC(const RPCCall& call) const = 0;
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
  explicit OpenRPCManager(openrpc::ORPCManager manager, CallOptions options = {});
  OpenRPCManager(const OpenRPCManager&) = delete;
  OpenRPCManager& operator=(const OpenRPCManager&) = delete;

  Result<RPCOutcome> ExecuteRPC(const RPCCall& call) const override;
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
  CallOptions options_;
  std::shared_ptr<http::Client> http_;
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
std::shared_ptr<OpenRPCUIManager> NewOpenRPCManagerFrom(const std::vector<std::string>& dirs,
                                                       CallOptions options = {});
// NewOpenRPCManagerFrom(OpenRPCSpecDirs(), then the installed documents, or an
// explicit data directory's: datadir.h); called once when the routes are set up.
std::shared_ptr<OpenRPCUIManager> NewOpenRPCManager(CallOptions options = {});

// The request bytes of one call (see above). params is JSON text
// (validated); nullopt or null leaves the member out, or sends [] when
// byPosition; notification leaves the id out. A scalar fails: JSON-RPC 2.0
// params are a list or an object.
Result<std::string> MarshalRPCRequest(std::string_view methodName,
                                      const std::optional<std::string>& params,
                                      bool byPosition = false, bool notification = false);
// The params text for a by-position method, checked: an object becomes
// the list of its values in the method's parameter order, a list is taken
// as it is. A name that is not a parameter, a required parameter missing
// or a gap before a later parameter that is given fails (code 400).
Result<std::string> PositionalParams(const openrpc::models::Method& m,
                                     const std::optional<std::string>& params);

// What an answer text says (the transport's part already done: via and
// status are the caller's). notification: the request had no id.
RPCOutcome InterpretAnswer(std::string answer, bool notification);

// The exchanges, with the answer cap and the time limit of options.
RPCOutcome executeUnixSocketRPC(const std::string& socketPath, std::string_view requestJSON,
                                bool notification, const CallOptions& options = {});
RPCOutcome executeHTTPRPC(http::Client& client, const std::string& endpoint,
                          std::string_view requestJSON, bool notification,
                          const CallOptions& options = {});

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
// The same as the editor's text, indented by two spaces: members in the
// method's parameter order, the document's values as it writes them.
std::optional<std::string> ExampleParamsText(const openrpc::models::OpenRPCSpec* spec,
                                             const openrpc::models::Method& m);

}  // namespace vorn::ui::models
