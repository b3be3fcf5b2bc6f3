// The process manager page (GET /processes) and its kill action
// (POST /processes/kill/:pid).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/servers/ui/models/process_manager.h"
#include "pkg/web/web.h"

namespace vorn::ui::controllers {

// How the page behaves beyond the sample rows.
struct ProcessPageOptions {
  // Live processes: Kill sends real signals, so it is allowed only with a
  // console login configured or from a client on loopback; it offers
  // SIGKILL when SIGTERM did not end the process, and reports the outcome.
  bool Live = false;
  bool LoginConfigured = false;
};

// Rows the page shows unless ?all=1 asks for every matching one.
inline constexpr size_t kRowsShown = 100;

// The page takes ?q= (search in pid, name, command and user), ?sort=
// (pid, name, user, state, cpu, memory, start) and ?order= (asc, desc);
// without sort the source's order (sample) or CPU descending (live).
class ProcessController {
 public:
  explicit ProcessController(std::shared_ptr<const models::ProcessManagerService> ps,
                             ProcessPageOptions options = {});

  vorn::Status ShowProcessManager(web::Context& c);
  vorn::Status HandleKillProcess(web::Context& c);

 private:
  bool KillAllowed(web::Context& c) const;

  std::shared_ptr<const models::ProcessManagerService> ProcessService_;
  ProcessPageOptions options_;
};

std::shared_ptr<ProcessController> NewProcessController(
    std::shared_ptr<const models::ProcessManagerService> ps, ProcessPageOptions options = {});

// Whether a remote address ("127.0.0.1:5000", "[::1]:5000") is on loopback.
bool IsLoopback(std::string_view remote_addr);

// What the page shows of one process: a record of its fields by name, the
// start time as RFC 3339 text ("" when unknown).
tmpl::Value ToValue(const models::Process& p);

// The rows matching q, sorted by key ("" keeps the order) and order.
std::vector<models::Process> FilterAndSort(std::vector<models::Process> rows, std::string_view q,
                                           std::string_view key, bool descending);

}  // namespace vorn::ui::controllers
