#include "pkg/servers/ui/controllers/process_controller.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/core.h>

#include "pkg/common/json_fwd.h"
#include "pkg/common/log.h"
#include "pkg/common/strconv.h"
#include "pkg/servers/ui/security.h"
#include "pkg/template/template.h"

namespace vorn::ui::controllers {

// ps must not be null: the handlers call it without a check.
ProcessController::ProcessController(std::shared_ptr<const models::ProcessManagerService> ps,
                                     ProcessPageOptions options)
    : ProcessService_(std::move(ps)),
      options_(options),
      heads_(std::string(kProcessHeadView), "", 64, options.ViewSettle),
      row_versions_(options.ViewSettle) {}

std::shared_ptr<ProcessController> NewProcessController(
    std::shared_ptr<const models::ProcessManagerService> ps, ProcessPageOptions options) {
  return std::make_shared<ProcessController>(std::move(ps), options);
}

bool IsLoopback(std::string_view remote_addr) {
  std::string host = ClientAddress(remote_addr);
  if (host.starts_with("::ffff:")) host = host.substr(7);
  return host == "::1" || host.starts_with("127.");
}

namespace {

// The JSON answer {"error": message}.
vorn::Status SendJSONError(web::Context& c, std::string_view message) {
  // AppendJSONString does the quoting, so the message may hold any text. The status is not touched
  // here; callers set it first.
  std::string body = "{\"error\":";
  AppendJSONString(body, message);
  body += "}";
  c.Type("application/json");
  return c.SendString(std::move(body));
}

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF, which bytes above 0x7F are where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The page's message for a kill outcome in the query; "" for none.
struct OutcomeText {
  std::string text;
  std::string kind;  // "ok", "warn", "error"
  // Set when TERM was sent and the process still runs, so that KILL can be offered next.
  bool offer_kill = false;
};
// The arguments come from the query string, so pid must parse as a number and signal must be TERM
// or KILL before they enter the text. An unknown outcome also gives an empty result. For example
// 42, TERM, running gives "Sent SIGTERM to process 42, but it is still running." and offers KILL.
OutcomeText Outcome(std::string_view pid, std::string_view signal, std::string_view outcome) {
  if (!ParseInt64(pid) || (signal != "TERM" && signal != "KILL")) return {};
  std::string sent = fmt::format("Sent SIG{} to process {}", signal, pid);
  if (outcome == "ended") return {sent + ": it has ended.", "ok"};
  if (outcome == "running")
    return {sent + ", but it is still running.", "warn", signal == "TERM"};
  if (outcome == "gone") return {fmt::format("Process {} does not exist (any more).", pid), "warn"};
  if (outcome == "denied")
    return {fmt::format("Not permitted to signal process {}: it belongs to another user.", pid), "error"};
  if (outcome == "refused")
    return {fmt::format("Refused to signal {}: not a process the console may stop.", pid), "error"};
  return {};
}

// The refusals as the page's query names them.
constexpr std::pair<models::KillRefusal, std::string_view> kRefusalNames[] = {
    {models::KillRefusal::kInit, "init"},           {models::KillRefusal::kKernelThread, "kernel"},
    {models::KillRefusal::kAgent, "agent"},         {models::KillRefusal::kOtherUser, "user"},
    {models::KillRefusal::kRestarted, "restarted"},
};
std::string_view RefusalName(models::KillRefusal r) {
  for (const auto& [refusal, name] : kRefusalNames)
    if (refusal == r) return name;
  return "";
}
std::optional<models::KillRefusal> RefusalNamed(std::string_view name) {
  for (const auto& [refusal, n] : kRefusalNames)
    if (n == name) return refusal;
  return std::nullopt;
}

}  // namespace

tmpl::Value ToValue(const models::Process& p) {
  tmpl::Record r;
  r.Set("PID", p.PID).Set("Name", p.Name).Set("CPU", p.CPU).Set("Memory", p.Memory);
  r.Set("Command", p.Command).Set("User", p.User).Set("State", p.State);
  r.Set("StartTime", p.StartTime ? models::FormatRFC3339(p.StartTime) : std::string());
  r.Set("StartTicks", std::to_string(p.StartTicks)).Set("KernelThread", p.KernelThread);
  r.Set("KillRefusal", p.KillRefusal);
  return r;
}

// Fills parallel arrays in which index i means row i of rows_; the other methods pass such indices
// around instead of rows. Lower-case copies are made once here, so a search need not convert them
// again. rows must not be null.
ProcessTable::ProcessTable(std::shared_ptr<const std::vector<models::Process>> rows)
    : rows_(std::move(rows)) {
  const auto& r = *rows_;
  values_.reserve(r.size());
  for (const auto& p : r) {
    values_.push_back(ToValue(p));
    pid_.push_back(std::to_string(p.PID));
    name_.push_back(Lower(p.Name));
    command_.push_back(Lower(p.Command));
    user_.push_back(Lower(p.User));
  }
}

// q must already be lower case, as Select makes it. A PID must match in full: 12 does not find
// process 123 by its number, but does find a command containing 12.
bool ProcessTable::Matches(size_t i, const std::string& q) const {
  if (q.empty()) return true;
  if (pid_[i] == q) return true;
  for (const std::string* field : {&name_[i], &command_[i], &user_[i]})
    if (field->find(q) != std::string::npos) return true;
  return false;
}

// Sorts row indices and keeps each order under a name such as cpu:d. The lock is held while
// sorting, so the same order is not computed twice. An empty or unknown key leaves the rows in the
// service's order.
const std::vector<uint32_t>& ProcessTable::Order(std::string_view key, bool descending) const {
  std::string name = std::string(key) + (descending ? ":d" : ":a");
  std::lock_guard lock(mu_);
  auto found = orders_.find(name);
  if (found != orders_.end()) return found->second;
  const auto& r = *rows_;
  std::vector<uint32_t> order(r.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint32_t>(i);
  auto by = [&](auto proj) {
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      // Descending swaps the operands instead of reversing the result, so equal rows keep their
      // original order both ways.
      return descending ? proj(b) < proj(a) : proj(a) < proj(b);
    });
  };
  // name compares the lower-case copies, user and state the text as given. The explicit reference
  // return types avoid copying a string at each comparison. A process without a start time sorts
  // as the clock's epoch.
  if (key == "pid") by([&](uint32_t i) { return r[i].PID; });
  else if (key == "name") by([&](uint32_t i) -> const std::string& { return name_[i]; });
  else if (key == "user") by([&](uint32_t i) -> const std::string& { return r[i].User; });
  else if (key == "state") by([&](uint32_t i) -> const std::string& { return r[i].State; });
  else if (key == "cpu") by([&](uint32_t i) { return r[i].CPU; });
  else if (key == "memory") by([&](uint32_t i) { return r[i].Memory; });
  else if (key == "start") by([&](uint32_t i) { return r[i].StartTime.value_or(std::chrono::system_clock::time_point()); });
  // Entries of a std::map stay where they are: the reference outlives the lock.
  return orders_.emplace(std::move(name), std::move(order)).first->second;
}

std::vector<uint32_t> ProcessTable::Select(std::string_view q, std::string_view key, bool descending,
                                           bool kernel_threads) const {
  const std::string needle = Lower(q);
  std::vector<uint32_t> out;
  for (uint32_t i : Order(key, descending))
    if ((kernel_threads || !(*rows_)[i].KernelThread) && Matches(i, needle)) out.push_back(i);
  return out;
}

ProcessSelection ProcessTable::List(std::string_view q, std::string_view key, bool descending,
                                    size_t limit, bool kernel_threads) const {
  auto build = [&] {
    std::vector<uint32_t> rows = Select(q, key, descending, kernel_threads);
    ProcessSelection sel;
    sel.matching = rows.size();
    if (rows.size() > limit) rows.resize(limit);
    tmpl::List list;
    list.reserve(rows.size());
    for (uint32_t i : rows) list.push_back(values_[i]);
    sel.values = tmpl::Value(std::move(list));
    sel.rows = std::make_shared<const std::vector<uint32_t>>(std::move(rows));
    return sel;
  };
  if (!q.empty()) return build();
  std::string name = fmt::format("{}:{}:{}:{}", key, descending ? 'd' : 'a', limit, kernel_threads ? 'k' : '-');
  {
    std::lock_guard lock(mu_);
    auto found = lists_.find(name);
    if (found != lists_.end()) return found->second;
  }
  ProcessSelection sel = build();
  std::lock_guard lock(mu_);
  lists_.emplace(std::move(name), sel);
  return sel;
}

// Renders with marker_ where the CSRF token belongs and keeps the result as a Piece, so one
// rendering can serve requests with different tokens.
Result<Piece> ProcessTable::RenderRow(size_t i, const ProcessRowsView& view) const {
  tmpl::Record data;
  data.Add("p", values_[i]).Add("live", view.live).Add("KillAllowed", view.kill_allowed);
  data.Add("CsrfToken", marker_);
  return RenderPiece(*view.views, kProcessRowView, data, marker_);
}

// The entries of rows must be indices into this table. The result is the text of those rows in the
// order given, with the request's token filled in.
Result<std::string> ProcessTable::RowsHTML(const std::vector<uint32_t>& rows, const ProcessRowsView& view) const {
  if (!view.views || !view.versions) return Fail("no view engine");
  std::string out;
  const auto version = view.versions->Of(*view.views, kProcessRowView);
  if (!version) {
    // Changed just now: rendered afresh, nothing kept.
    for (uint32_t i : rows) {
      auto piece = RenderRow(i, view);
      if (!piece) return std::unexpected(piece.error());
      AppendPiece(out, *piece, view.csrf_token);
    }
    return out;
  }
  std::shared_ptr<const std::vector<Piece>> pieces;
  // Each value of kill_allowed has its own slot. live has none, so a table must be used with one
  // value of it, as ShowProcessManager does by passing options_.Live.
  const int slot = view.kill_allowed ? 1 : 0;
  {
    std::lock_guard lock(mu_);
    if (rendered_[slot] && rendered_[slot]->version == *version) pieces = rendered_[slot]->rows;
  }
  if (!pieces) {
    // One request renders the rows; the others at the same time wait for them.
    std::lock_guard rendering(render_mu_);
    {
      // Looked up again, because another request may have stored the rows while this one waited
      // for render_mu_.
      std::lock_guard lock(mu_);
      if (rendered_[slot] && rendered_[slot]->version == *version) pieces = rendered_[slot]->rows;
    }
    if (!pieces) {
      // Renders the whole table, not just the rows asked for, so later requests with another
      // search or order find theirs. An error returns before anything is stored, so no partial set
      // is kept.
      std::vector<Piece> all;
      all.reserve(values_.size());
      for (size_t i = 0; i < values_.size(); i++) {
        auto piece = RenderRow(i, view);
        if (!piece) return std::unexpected(piece.error());
        all.push_back(std::move(*piece));
      }
      pieces = std::make_shared<const std::vector<Piece>>(std::move(all));
      // Taken just for the store, so lookups do not wait for rendering. The order is render_mu_
      // first, then mu_; reversing it elsewhere could deadlock.
      std::lock_guard lock(mu_);
      rendered_[slot] = Rendered{*version, pieces};
    }
  }
  // Reserves the final size in one go: a row of 500 bytes with 1 cut and a 32-byte token counts
  // 532.
  size_t size = 0;
  for (uint32_t i : rows) size += (*pieces)[i].html.size() + (*pieces)[i].cuts.size() * view.csrf_token.size();
  out.reserve(size);
  for (uint32_t i : rows) AppendPiece(out, (*pieces)[i], view.csrf_token);
  return out;
}

// Uses a temporary table, so matching and order are the same as on the page. The rows are copied
// out because the table ends with the call.
std::vector<models::Process> FilterAndSort(std::vector<models::Process> rows, std::string_view q,
                                           std::string_view key, bool descending) {
  ProcessTable table(std::make_shared<const std::vector<models::Process>>(std::move(rows)));
  std::vector<models::Process> out;
  for (uint32_t i : table.Select(q, key, descending)) out.push_back((*table.rows())[i]);
  return out;
}

// Without Live there is no restriction; with it, a login must be configured or the client must be
// on loopback.
bool ProcessController::KillAllowed(web::Context& c) const {
  return !options_.Live || options_.LoginConfigured || IsLoopback(c.request().remote_addr);
}

Result<std::string> ProcessController::HeadHTML(web::Context& c, bool live, const std::string& sort,
                                                const std::string& order, const std::string& q,
                                                bool kernel) const {
  if (!c.app().views()) return Fail("no view engine");
  auto head = heads_.Get(*c.app().views(), fmt::format("{}|{}|{}|{}|{}", live, sort, order, kernel, q), [&] {
    tmpl::Record r;
    r.Add("live", live).Add("Sort", sort).Add("Order", order).Add("Query", q).Add("Kernel", kernel);
    return tmpl::Value(std::move(r));
  });
  if (!head) return std::unexpected(head.error());
  return (*head)->html;
}

vorn::Status ProcessController::ShowProcessManager(web::Context& c) {
  auto processes = ProcessService_->SharedProcesses();
  if (!processes) {
    WriteAll(STDOUT_FILENO, fmt::format("Error fetching processes: {}\n", processes.error()));
    auto head = HeadHTML(c, false, "", "asc", "", false);
    if (!head) return std::unexpected(head.error());
    c.SetStatus(500);
    return c.Render("pages/process_manager", tmpl::Map{{"Title", "Process Manager"},
                                                       {"Processes", tmpl::List{}},
                                                       {"Head", std::move(*head)},
                                                       {"Rows", ""},
                                                       {"Error", "Failed to retrieve process list."}});
  }
  std::shared_ptr<const ProcessTable> table;
  {
    std::lock_guard lock(table_mu_);
    if (table_ && table_->rows() == *processes) table = table_;
  }
  if (!table) {
    // One request builds the table of new rows; the others wait for it.
    std::lock_guard building(build_mu_);
    {
      std::lock_guard lock(table_mu_);
      if (table_ && table_->rows() == *processes) table = table_;
    }
    if (!table) {
      table = std::make_shared<const ProcessTable>(std::move(*processes));
      std::lock_guard lock(table_mu_);
      table_ = table;
    }
  }
  const size_t total = table->rows()->size();
  std::string q = c.Query("q");
  std::string sort = c.Query("sort");
  static constexpr std::string_view kKeys[] = {"pid", "name", "user", "state", "cpu", "memory", "start"};
  if (std::find(std::begin(kKeys), std::end(kKeys), sort) == std::end(kKeys)) sort.clear();
  std::string order = c.Query("order");
  if (order != "asc" && order != "desc") order.clear();
  std::string effective = sort;
  bool descending = order == "desc";
  if (effective.empty() && options_.Live) {
    effective = "cpu";
    descending = order != "asc";
  }
  // A machine runs hundreds of processes: the first kRowsShown, unless all
  // are asked for.
  const bool all = c.Query("all") == "1";
  // Kernel threads are hidden unless asked for: no signal stops them.
  const bool kernel = c.Query("kernel") == "1";
  ProcessSelection sel = table->List(q, effective, descending, all ? SIZE_MAX : kRowsShown, kernel);
  const size_t shown = sel.rows->size();
  const size_t matching = sel.matching;
  const bool kill_allowed = KillAllowed(c);
  const tmpl::Value* token = c.Local("CsrfToken");
  ProcessRowsView view{c.app().views(), options_.Live, kill_allowed,
                       token && token->kind() == tmpl::Value::Kind::String ? std::string_view(token->AsString())
                                                                          : std::string_view(),
                       &row_versions_};
  auto rows_html = table->RowsHTML(*sel.rows, view);
  if (!rows_html) return std::unexpected(rows_html.error());

  const std::string order_text = descending ? "desc" : "asc";
  auto head = HeadHTML(c, options_.Live, effective, order_text, q, kernel);
  if (!head) return std::unexpected(head.error());

  tmpl::Map data{{"Title", "Process Manager"}, {"Processes", std::move(sel.values)}};
  data["Head"] = std::move(*head);
  data["Rows"] = std::move(*rows_html);
  data["Live"] = options_.Live;
  data["KillAllowed"] = kill_allowed;
  data["Query"] = q;
  data["Kernel"] = kernel;
  data["Sort"] = effective;
  data["Order"] = order_text;
  data["TotalProcesses"] = static_cast<int64_t>(total);
  data["Matching"] = static_cast<int64_t>(matching);
  data["Truncated"] = matching > shown;
  OutcomeText outcome = Outcome(c.Query("pid"), c.Query("signal"), c.Query("outcome"));
  if (auto refusal = RefusalNamed(c.Query("reason")); c.Query("outcome") == "refused" && refusal &&
                                                       ParseInt64(c.Query("pid")))
    outcome = {fmt::format("Did not signal process {}: {}.", c.Query("pid"), models::KillRefusalText(*refusal)),
               "error"};
  if (!outcome.text.empty()) {
    data["Outcome"] = outcome.text;
    data["OutcomeKind"] = outcome.kind;
    if (outcome.offer_kill && KillAllowed(c)) {
      data["OfferKill"] = c.Query("pid");
      if (ParseInt64(c.Query("start"))) data["OfferKillStart"] = c.Query("start");
    }
  }
  return c.Render("pages/process_manager", tmpl::Value(std::move(data)));
}

vorn::Status ProcessController::HandleKillProcess(web::Context& c) {
  auto pid = ParseInt64(c.Params("pid"));
  if (!pid) {
    c.SetStatus(400);
    return SendJSONError(c, "Invalid PID format");
  }
  if (!options_.Live) {
    if (!ProcessService_->KillProcess(*pid)) {
      c.SetStatus(500);
      return SendJSONError(c, "Failed to kill process");
    }
    return c.Redirect("/processes");
  }

  if (!KillAllowed(c)) {
    Logf("ERROR: refused to kill {} for {}: no console login and not on loopback", *pid,
         ClientAddress(c.request().remote_addr));
    c.SetStatus(403);
    return SendJSONError(c, "Kill needs a console login (UI_USERNAME, UI_PASSWORD) or a client on this machine");
  }
  // The form names the process by its PID and its start: a PID whose
  // process has ended and been given to another is not signalled.
  std::optional<uint64_t> start;
  if (std::string text = c.FormValue("start"); !text.empty()) {
    auto ticks = ParseInt64(text);
    if (!ticks || *ticks < 0) {
      c.SetStatus(400);
      return SendJSONError(c, "Invalid start time");
    }
    start = static_cast<uint64_t>(*ticks);
  }
  const bool hard = c.FormValue("signal") == "KILL";
  const char* name = hard ? "KILL" : "TERM";
  auto r = ProcessService_->SendSignal(*pid, hard ? SIGKILL : SIGTERM, start);
  std::string outcome, reason;
  if (r && r->refused != models::KillRefusal::kNone) {
    outcome = "refused";
    reason = RefusalName(r->refused);
  } else if (r) {
    outcome = r->ended ? "ended" : "running";
  } else if (r.error().IsNotFound()) {
    outcome = "gone";
  } else if (r.error().sys_errno() == EPERM) {
    outcome = "denied";
  } else {
    outcome = "refused";
  }
  Logf("Console: SIG{} to process {} from {}: {}", name, *pid, ClientAddress(c.request().remote_addr),
       !r ? r.error().text() : reason.empty() ? outcome : std::string(models::KillRefusalText(r->refused)));
  return c.Redirect(fmt::format("/processes?pid={}&signal={}&outcome={}{}{}", *pid, name, outcome,
                                reason.empty() ? "" : "&reason=" + reason,
                                start ? fmt::format("&start={}", *start) : ""));
}

}  // namespace vorn::ui::controllers
