#include "pkg/servers/ui/controllers/process_controller.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/core.h>

#include "pkg/common/json.h"
#include "pkg/common/log.h"
#include "pkg/common/strconv.h"
#include "pkg/servers/ui/security.h"

namespace vorn::ui::controllers {

ProcessController::ProcessController(std::shared_ptr<const models::ProcessManagerService> ps,
                                     ProcessPageOptions options)
    : ProcessService_(std::move(ps)), options_(options) {}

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

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Matches(const models::Process& p, const std::string& q) {
  if (q.empty()) return true;
  if (std::to_string(p.PID) == q) return true;
  for (const std::string* field : {&p.Name, &p.Command, &p.User})
    if (Lower(*field).find(q) != std::string::npos) return true;
  return false;
}

// The page's message for a kill outcome in the query; "" for none.
struct OutcomeText {
  std::string text;
  std::string kind;  // "ok", "warn", "error"
  bool offer_kill = false;
};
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

}  // namespace

tmpl::Value ToValue(const models::Process& p) {
  tmpl::Record r;
  r.Set("PID", p.PID).Set("Name", p.Name).Set("CPU", p.CPU).Set("Memory", p.Memory);
  r.Set("Command", p.Command).Set("User", p.User).Set("State", p.State);
  r.Set("StartTime", p.StartTime ? models::FormatRFC3339(p.StartTime) : std::string());
  return r;
}

std::vector<models::Process> FilterAndSort(std::vector<models::Process> rows, std::string_view q,
                                           std::string_view key, bool descending) {
  const std::string needle = Lower(q);
  std::erase_if(rows, [&](const models::Process& p) { return !Matches(p, needle); });
  auto by = [&](auto proj) {
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      return descending ? proj(b) < proj(a) : proj(a) < proj(b);
    });
  };
  if (key == "pid") by([](const models::Process& p) { return p.PID; });
  else if (key == "name") by([](const models::Process& p) { return Lower(p.Name); });
  else if (key == "user") by([](const models::Process& p) { return p.User; });
  else if (key == "state") by([](const models::Process& p) { return p.State; });
  else if (key == "cpu") by([](const models::Process& p) { return p.CPU; });
  else if (key == "memory") by([](const models::Process& p) { return p.Memory; });
  else if (key == "start") by([](const models::Process& p) { return p.StartTime.value_or(std::chrono::system_clock::time_point()); });
  return rows;
}

bool ProcessController::KillAllowed(web::Context& c) const {
  return !options_.Live || options_.LoginConfigured || IsLoopback(c.request().remote_addr);
}

vorn::Status ProcessController::ShowProcessManager(web::Context& c) {
  auto processes = ProcessService_->GetProcesses();
  if (!processes) {
    WriteAll(STDOUT_FILENO, fmt::format("Error fetching processes: {}\n", processes.error()));
    c.SetStatus(500);
    return c.Render("pages/process_manager", tmpl::Map{{"Title", "Process Manager"},
                                                       {"Processes", tmpl::List{}},
                                                       {"Error", "Failed to retrieve process list."}});
  }
  const size_t total = processes->size();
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
  auto rows_in = FilterAndSort(std::move(*processes), q, effective, descending);
  const size_t matching = rows_in.size();
  // A machine runs hundreds of processes: the first kRowsShown, unless all
  // are asked for.
  const bool all = c.Query("all") == "1";
  if (!all && rows_in.size() > kRowsShown) rows_in.resize(kRowsShown);
  tmpl::List rows;
  rows.reserve(rows_in.size());
  for (const auto& p : rows_in) rows.push_back(ToValue(p));

  tmpl::Map data{{"Title", "Process Manager"}, {"Processes", std::move(rows)}};
  data["Live"] = options_.Live;
  data["KillAllowed"] = KillAllowed(c);
  data["Query"] = q;
  data["Sort"] = effective;
  data["Order"] = descending ? "desc" : "asc";
  data["TotalProcesses"] = static_cast<int64_t>(total);
  data["Matching"] = static_cast<int64_t>(matching);
  data["Truncated"] = matching > rows_in.size();
  OutcomeText outcome = Outcome(c.Query("pid"), c.Query("signal"), c.Query("outcome"));
  if (!outcome.text.empty()) {
    data["Outcome"] = outcome.text;
    data["OutcomeKind"] = outcome.kind;
    if (outcome.offer_kill && KillAllowed(c)) data["OfferKill"] = c.Query("pid");
  }
  return c.Render("pages/process_manager", data);
}

vorn::Status ProcessController::HandleKillProcess(web::Context& c) {
  auto pid = ParseInt64(c.Params("pid"));
  if (!pid) {
    c.SetStatus(400);
    return c.JSON(Json{{"error", "Invalid PID format"}});
  }
  if (!options_.Live) {
    if (!ProcessService_->KillProcess(*pid)) {
      c.SetStatus(500);
      return c.JSON(Json{{"error", "Failed to kill process"}});
    }
    return c.Redirect("/processes");
  }

  if (!KillAllowed(c)) {
    Logf("ERROR: refused to kill {} for {}: no console login and not on loopback", *pid,
         ClientAddress(c.request().remote_addr));
    c.SetStatus(403);
    return c.JSON(Json{{"error", "Kill needs a console login (UI_USERNAME, UI_PASSWORD) or a client on this machine"}});
  }
  const bool hard = c.FormValue("signal") == "KILL";
  const char* name = hard ? "KILL" : "TERM";
  auto r = ProcessService_->SendSignal(*pid, hard ? SIGKILL : SIGTERM);
  std::string outcome;
  if (r) {
    outcome = r->ended ? "ended" : "running";
  } else if (r.error().IsNotFound()) {
    outcome = "gone";
  } else if (r.error().sys_errno() == EPERM) {
    outcome = "denied";
  } else {
    outcome = "refused";
  }
  Logf("Console: SIG{} to process {} from {}: {}", name, *pid, ClientAddress(c.request().remote_addr),
       r ? outcome : r.error().text());
  return c.Redirect(fmt::format("/processes?pid={}&signal={}&outcome={}", *pid, name, outcome));
}

}  // namespace vorn::ui::controllers
