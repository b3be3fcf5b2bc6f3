// The process manager page (GET /processes) and its kill action
// (POST /processes/kill/:pid).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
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

// One list of rows with what the page needs of it, built once: the
// template values of the rows, their texts in lower case for the search,
// and (on first use) their order by each sort key.
class ProcessTable {
 public:
  explicit ProcessTable(std::shared_ptr<const std::vector<models::Process>> rows);

  const std::shared_ptr<const std::vector<models::Process>>& rows() const { return rows_; }
  const tmpl::Value& value(size_t i) const { return values_[i]; }
  // Positions of the rows matching q, in the order of key ("" keeps the
  // rows' order); a stable order, so equal keys keep the rows' order.
  std::vector<uint32_t> Select(std::string_view q, std::string_view key, bool descending) const;
  // The rows matching q, sorted, as template values: the first limit of
  // them (the list is kept for an empty q) and how many matched.
  std::pair<tmpl::Value, size_t> List(std::string_view q, std::string_view key, bool descending,
                                      size_t limit) const;

 private:
  const std::vector<uint32_t>& Order(std::string_view key, bool descending) const;
  bool Matches(size_t i, const std::string& q_lower) const;

  std::shared_ptr<const std::vector<models::Process>> rows_;
  std::vector<tmpl::Value> values_;
  std::vector<std::string> pid_, name_, command_, user_;  // lower case
  mutable std::mutex mu_;
  // By "key:a" or "key:d"; the lists also by their limit ("key:d:100").
  mutable std::map<std::string, std::vector<uint32_t>, std::less<>> orders_;
  mutable std::map<std::string, std::pair<tmpl::Value, size_t>, std::less<>> lists_;
};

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
  // What the page builds from the source's current rows, kept while the
  // source hands out the same rows.
  mutable std::mutex table_mu_;
  std::shared_ptr<const ProcessTable> table_;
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
