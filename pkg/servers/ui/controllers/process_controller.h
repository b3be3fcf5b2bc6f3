// The process manager page (GET /processes) and its kill action
// (POST /processes/kill/:pid).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/servers/ui/controllers/view_pieces.h"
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
  // How long after a change the row's view counts as settled (VersionOf).
  std::chrono::nanoseconds ViewSettle = kViewSettle;
};

// Rows the page shows unless ?all=1 asks for every matching one.
inline constexpr size_t kRowsShown = 100;

// The views of one row of the page and of its head row.
inline constexpr std::string_view kProcessRowView = "components/process_row";
inline constexpr std::string_view kProcessHeadView = "components/process_head";

// What the page is made of for one selection of rows.
struct ProcessSelection {
  std::shared_ptr<const std::vector<uint32_t>> rows;  // positions, in the page's order
  tmpl::Value values;                                 // their template values (a list)
  size_t matching = 0;                                // rows matching, beyond the limit too
};

// How a page of rows is rendered: the rows' view with "p" (the row),
// "live", "KillAllowed" and the session's CSRF token.
struct ProcessRowsView {
  const tmpl::Engine* views = nullptr;
  bool live = false;
  bool kill_allowed = false;
  std::string_view csrf_token;
  ViewVersions* versions = nullptr;  // of the rows' view
};

// One list of rows with what the page needs of it, built once: the
// template values of the rows, their texts in lower case for the search,
// (on first use) their order by each sort key, and the rows rendered by
// their view, kept while the view's file stays the same.
class ProcessTable {
 public:
  explicit ProcessTable(std::shared_ptr<const std::vector<models::Process>> rows);

  const std::shared_ptr<const std::vector<models::Process>>& rows() const { return rows_; }
  const tmpl::Value& value(size_t i) const { return values_[i]; }
  // Positions of the rows matching q, in the order of key ("" keeps the
  // rows' order); a stable order, so equal keys keep the rows' order.
  // Kernel threads only with kernel_threads.
  std::vector<uint32_t> Select(std::string_view q, std::string_view key, bool descending,
                               bool kernel_threads = true) const;
  // The rows matching q, sorted: the first limit of them (kept for an
  // empty q) and how many matched.
  ProcessSelection List(std::string_view q, std::string_view key, bool descending, size_t limit,
                        bool kernel_threads = true) const;
  // The HTML of the rows at these positions, one after the other.
  Result<std::string> RowsHTML(const std::vector<uint32_t>& rows, const ProcessRowsView& view) const;

 private:
  struct Rendered {
    ViewVersion version;
    std::shared_ptr<const std::vector<Piece>> rows;  // every row, by position
  };
  Result<Piece> RenderRow(size_t i, const ProcessRowsView& view) const;

  const std::vector<uint32_t>& Order(std::string_view key, bool descending) const;
  bool Matches(size_t i, const std::string& q_lower) const;

  std::shared_ptr<const std::vector<models::Process>> rows_;
  std::vector<tmpl::Value> values_;
  std::vector<std::string> pid_, name_, command_, user_;  // lower case
  mutable std::mutex mu_;
  // By "key:a" or "key:d"; the lists also by their limit ("key:d:100").
  mutable std::map<std::string, std::vector<uint32_t>, std::less<>> orders_;
  mutable std::map<std::string, ProcessSelection, std::less<>> lists_;
  // By KillAllowed.
  mutable std::optional<Rendered> rendered_[2];
  mutable std::mutex render_mu_;  // held while the rows are rendered
  const std::string marker_ = NewMarker();
};

// The page takes ?q= (search in pid, name, command and user), ?sort=
// (pid, name, user, state, cpu, memory, start), ?order= (asc, desc) and
// ?kernel=1 (kernel threads shown too); without sort the source's order
// (sample) or CPU descending (live).
class ProcessController {
 public:
  explicit ProcessController(std::shared_ptr<const models::ProcessManagerService> ps,
                             ProcessPageOptions options = {});

  vorn::Status ShowProcessManager(web::Context& c);
  vorn::Status HandleKillProcess(web::Context& c);

 private:
  bool KillAllowed(web::Context& c) const;
  // The table's head row (kept per sort, order, search and kernel filter).
  Result<std::string> HeadHTML(web::Context& c, bool live, const std::string& sort, const std::string& order,
                               const std::string& q, bool kernel) const;

  std::shared_ptr<const models::ProcessManagerService> ProcessService_;
  ProcessPageOptions options_;
  // What the page builds from the source's current rows, kept while the
  // source hands out the same rows.
  mutable std::mutex table_mu_;
  std::shared_ptr<const ProcessTable> table_;
  std::mutex build_mu_;  // held while a table is built
  // The head row by its sort, order and search.
  KeptPieces heads_;
  ViewVersions row_versions_;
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
