// The process page's search, sorting and kill outcomes, over the shipped
// views with a process source of the test's own.
#include "pkg/servers/ui/controllers/process_controller.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "pkg/servers/ui/app.h"
#include "pkg/testing/files.h"
#include "pkg/testing/process.h"
#include "pkg/web/web_testing.h"

namespace vorn::ui::controllers {
namespace {

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Pid, name, CPU and start time each sort these rows into an order other than the source's 10, 2,
// 33, so a sort that did nothing would be noticed for those keys. Other tests in this file rely on
// the exact CPU values 80, 5 and 0 and on pid 2 standing second.
std::vector<models::Process> Rows() {
  auto at = [](int s) { return std::chrono::system_clock::time_point(std::chrono::seconds(1766390400 + s)); };
  return {
      {10, "sleep", 0.0, 1.5, "sleep 300", "alice", "sleeping", at(30)},
      {2, "Python3", 80.0, 20.0, "python3 busy.py", "bob", "running", at(10)},
      {33, "redis", 5.0, 300.0, "redis-server --port 7000", "root", "sleeping", at(20)},
  };
}

TEST(ProcessPageTest, FilterAndSort) {
  // Cases are compared by pid alone, since the pids are unique in Rows() and so name both the rows
  // kept and their order.
  auto pids = [](const std::vector<models::Process>& rows) {
    std::vector<int64_t> out;
    for (const auto& p : rows) out.push_back(p.PID);
    return out;
  };
  struct Case {
    const char* q;
    const char* key;
    bool desc;
    std::vector<int64_t> want;
  };
  // An empty key keeps the source's order. "PYTHON" finds "Python3" whatever the case, while
  // "busy", "root" and "33" are found only in the command, the user and the pid. For "e" sorted by
  // CPU, rows 10 and 33 match through "sleep" and "redis", the Python row has no "e" in a searched
  // field, and 0.0 comes before 5.0.
  const Case cases[] = {
      {"", "", false, {10, 2, 33}},        {"", "pid", false, {2, 10, 33}},
      {"", "pid", true, {33, 10, 2}},      {"", "name", false, {2, 33, 10}},
      {"", "cpu", true, {2, 33, 10}},      {"", "memory", false, {10, 2, 33}},
      {"", "user", false, {10, 2, 33}},    {"", "start", false, {2, 33, 10}},
      {"PYTHON", "", false, {2}},          {"busy", "", false, {2}},
      {"root", "", false, {33}},           {"33", "", false, {33}},
      {"3", "", false, {10, 2}},           {"e", "cpu", false, {10, 33}},
      {"nothing", "", false, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pids(FilterAndSort(Rows(), c.q, c.key, c.desc)), c.want) << c.q << " " << c.key;
}

// What the process page reads of a row: every field by the name the
// template uses; a start time only when it is known.
TEST(ProcessPageTest, ViewHasEveryFieldByName) {
  models::Process p;
  p.PID = 42;
  p.Name = "vornagent";
  p.CPU = 1.5;
  p.Memory = 20.25;
  tmpl::Value v = ToValue(p);
  ASSERT_EQ(v.kind(), tmpl::Value::Kind::Record);
  std::vector<std::string> names;
  for (const auto& [name, value] : v.AsRecord().fields()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"PID", "Name", "CPU", "Memory", "Command", "User",
                                             "State", "StartTime", "StartTicks", "KernelThread",
                                             "KillRefusal"}));
  EXPECT_EQ(v.Find("PID")->AsInt(), 42);
  EXPECT_EQ(v.Find("Name")->AsString(), "vornagent");
  EXPECT_EQ(v.Find("CPU")->AsDouble(), 1.5);
  EXPECT_EQ(v.Find("Memory")->AsDouble(), 20.25);
  EXPECT_EQ(v.Find("StartTime")->AsString(), "");
  p.StartTime = std::chrono::system_clock::time_point(std::chrono::seconds(0));
  p.User = "root";
  v = ToValue(p);
  EXPECT_EQ(v.Find("User")->AsString(), "root");
  EXPECT_NE(v.Find("StartTime")->AsString(), "");
  EXPECT_NE(v.Find("StartTime")->AsString(), "0001-01-01T00:00:00Z");
}

TEST(ProcessPageTest, IsLoopback) {
  for (const char* a : {"127.0.0.1:5", "127.1.2.3:80", "[::1]:9002", "[::ffff:127.0.0.1]:1"})
    EXPECT_TRUE(IsLoopback(a)) << a;
  for (const char* a : {"10.0.0.1:5", "[::2]:1", "192.168.0.127:1", "", "1270.0.0.1:3"})
    EXPECT_FALSE(IsLoopback(a)) << a;
}

// A source that remembers the signals it was asked to send.
class FakeProcesses : public models::ProcessManagerService {
 public:
  Result<std::vector<models::Process>> GetProcesses() const override { return Rows(); }
  Status KillProcess(int64_t) const override { return Ok(); }
  // Process 2 started at tick 500.
  Result<models::KillOutcome> SendSignal(int64_t pid, int sig,
                                         std::optional<uint64_t> start) const override {
    sent.push_back({pid, sig});
    starts.push_back(start);
    if (pid == 404) return std::unexpected(Error("no such process", ESRCH));
    if (pid == 403) return std::unexpected(Error("not permitted", EPERM));
    if (pid == 1) return models::KillOutcome{.refused = models::KillRefusal::kInit};
    if (pid == 2 && start && *start != 500)
      return models::KillOutcome{.refused = models::KillRefusal::kRestarted};
    return models::KillOutcome{.ended = pid == 10 || sig == SIGKILL};
  }
  mutable std::vector<std::pair<int64_t, int>> sent;
  mutable std::vector<std::optional<uint64_t>> starts;
};

// An app together with the source its controller uses, so a test can send requests and then look
// at the signals they caused.
struct Page {
  std::unique_ptr<web::App> app;
  std::shared_ptr<FakeProcesses> source = std::make_shared<FakeProcesses>();
  // Builds the request by hand so that a test can choose the client's address, on which the
  // permission to kill depends. The default is a loopback client.
  web::Response Send(const std::string& method, const std::string& target, const std::string& form = "",
                const std::string& remote = "127.0.0.1:5000") {
    http::Request req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    // Without a "?" q is npos and substr takes the whole target. With "/processes?pid=10" the path
    // is "/processes" and the query "pid=10". Nothing is percent-decoded here, so raw_path and
    // path are the same.
    req.raw_path = req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.remote_addr = remote;
    if (!form.empty()) req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    // The request only points to the body, so the body has to stay alive until ServeHTTP returns.
    web::StringBody b(form);
    req.body = &b;
    web::FakeWriter w;
    app->ServeHTTP(req, w);
    return {w.status(), w.headers, w.body};
  }
};

Page MakePage(ProcessPageOptions options) {
  Page p;
  web::AppOptions o;
  o.views = std::make_shared<tmpl::Engine>(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", ".html", true);
  o.error_handler = ConsoleErrorHandler;
  p.app = std::make_unique<web::App>(std::move(o));
  // Both handlers capture this shared pointer by value, which keeps the controller alive after
  // MakePage returns.
  auto pc = NewProcessController(p.source, options);
  p.app->Get("/processes", [pc](web::Context& c) { return pc->ShowProcessManager(c); });
  p.app->Post("/processes/kill/:pid", [pc](web::Context& c) { return pc->HandleKillProcess(c); });
  return p;
}

TEST(ProcessPageTest, LiveKillOutcomes) {
  Page page = MakePage({.Live = true, .LoginConfigured = false});
  struct Case {
    const char* pid;
    const char* form;
    const char* location;
    const char* message;
    bool offers_kill;
  };
  const Case cases[] = {
      {"10", "", "/processes?pid=10&signal=TERM&outcome=ended", "Sent SIGTERM to process 10: it has ended.", false},
      {"2", "", "/processes?pid=2&signal=TERM&outcome=running", "Sent SIGTERM to process 2, but it is still running.", true},
      {"2", "signal=KILL", "/processes?pid=2&signal=KILL&outcome=ended", "Sent SIGKILL to process 2: it has ended.", false},
      {"404", "", "/processes?pid=404&signal=TERM&outcome=gone", "Process 404 does not exist (any more).", false},
      {"403", "", "/processes?pid=403&signal=TERM&outcome=denied", "Not permitted to signal process 403", false},
      {"1", "", "/processes?pid=1&signal=TERM&outcome=refused&reason=init",
       "Did not signal process 1: PID 1 is the system&#39;s init process.", false},
      {"2", "start=499", "/processes?pid=2&signal=TERM&outcome=refused&reason=restarted&start=499",
       "Did not signal process 2: the PID now names another process than the one listed.", false},
      // The SIGKILL offered after a SIGTERM carries the start too.
      {"2", "start=500", "/processes?pid=2&signal=TERM&outcome=running&start=500",
       "<input type=\"hidden\" name=\"start\" value=\"500\">", true},
  };
  for (const auto& c : cases) {
    web::Response r = page.Send("POST", std::string("/processes/kill/") + c.pid, c.form);
    EXPECT_EQ(r.status, 302) << c.pid << " " << r.body;
    EXPECT_EQ(r.headers.Get("Location"), c.location);
    web::Response shown = page.Send("GET", c.location);
    EXPECT_EQ(shown.status, 200);
    EXPECT_TRUE(Has(shown.body, c.message)) << c.location;
    EXPECT_EQ(Has(shown.body, "<input type=\"hidden\" name=\"signal\" value=\"KILL\">"), c.offers_kill) << c.location;
  }
  EXPECT_EQ(page.source->sent.size(), 8u);
  EXPECT_EQ(page.source->sent[2], (std::pair<int64_t, int>{2, SIGKILL}));
  EXPECT_EQ(page.source->starts[0], std::nullopt);
  EXPECT_EQ(page.source->starts[6], std::optional<uint64_t>(499));
  EXPECT_EQ(page.Send("POST", "/processes/kill/2", "start=x").status, 400);
  // Made-up outcomes show nothing.
  web::Response forged = page.Send("GET", "/processes?pid=1&signal=TERM&outcome=%3Cb%3E");
  EXPECT_FALSE(Has(forged.body, "id=\"kill-outcome\""));
  // Without a login, a client elsewhere may not kill (and sees no button).
  page.source->sent.clear();
  web::Response far = page.Send("POST", "/processes/kill/10", "", "192.0.2.9:5000");
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(far.body, R"({"error":"Kill needs a console login (UI_USERNAME, UI_PASSWORD) or a client on this machine"})");
  EXPECT_EQ(far.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(page.source->sent.empty());
  web::Response far_page = page.Send("GET", "/processes", "", "192.0.2.9:5000");
  EXPECT_FALSE(Has(far_page.body, "action=\"/processes/kill/"));
  EXPECT_TRUE(Has(far_page.body, "Kill is off"));
  // With a login configured it may.
  Page guarded = MakePage({.Live = true, .LoginConfigured = true});
  EXPECT_EQ(guarded.Send("POST", "/processes/kill/10", "", "192.0.2.9:5000").status, 302);
}

// Kill is offered only where the source would send it: never on PID 1, a
// kernel thread or another user's process, whose rows say why instead;
// kernel threads are hidden until asked for.
class GuardedRows : public models::ProcessManagerService {
 public:
  Result<std::vector<models::Process>> GetProcesses() const override {
    auto row = [](int64_t pid, const char* name, std::string_view refusal, bool kernel) {
      models::Process p;
      p.PID = pid;
      p.Name = name;
      p.User = "root";
      p.StartTicks = 700 + static_cast<uint64_t>(pid);
      p.KernelThread = kernel;
      p.KillRefusal = std::string(refusal);
      return p;
    };
    return std::vector<models::Process>{
        row(1, "init", models::KillRefusalText(models::KillRefusal::kInit), false),
        row(2, "kthreadd", models::KillRefusalText(models::KillRefusal::kKernelThread), true),
        row(77, "cron", models::KillRefusalText(models::KillRefusal::kOtherUser), false),
        row(50, "sleep", "", false),
    };
  }
  Status KillProcess(int64_t) const override { return Ok(); }
};

TEST(ProcessPageTest, KillOfferedOnlyWhereItWouldBeSent) {
  web::AppOptions o;
  o.views = std::make_shared<tmpl::Engine>(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", ".html", true);
  web::App app(std::move(o));
  auto pc = NewProcessController(std::make_shared<GuardedRows>(), {.Live = true, .LoginConfigured = true});
  app.Get("/processes", [pc](web::Context& c) { return pc->ShowProcessManager(c); });
  web::Response r = web::Serve(app, "GET", "/processes?sort=pid&order=asc");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(Has(r.body, "action=\"/processes/kill/50\""));
  EXPECT_TRUE(Has(r.body, "<input type=\"hidden\" name=\"start\" value=\"750\">"));
  for (const char* pid : {"1", "2", "77"})
    EXPECT_FALSE(Has(r.body, std::string("action=\"/processes/kill/") + pid + "\"")) << pid;
  EXPECT_TRUE(Has(r.body, "title=\"Not offered: PID 1 is the system&#39;s init process\""));
  EXPECT_TRUE(Has(r.body, "title=\"Not offered: it belongs to another user\""));
  EXPECT_TRUE(Has(r.body, "data-pid=\"1\""));
  EXPECT_FALSE(Has(r.body, "data-pid=\"2\""));
  EXPECT_TRUE(Has(r.body, "href=\"/processes?kernel=1&amp;sort=pid&amp;order=asc\">Show kernel threads"));
  web::Response kernel = web::Serve(app, "GET", "/processes?kernel=1&sort=pid&order=asc");
  EXPECT_TRUE(Has(kernel.body, "data-pid=\"2\""));
  EXPECT_TRUE(Has(kernel.body, "title=\"Not offered: it is a kernel thread\""));
  EXPECT_TRUE(Has(kernel.body, "Hide kernel threads"));
  EXPECT_TRUE(Has(kernel.body, "&amp;kernel=1\">PID"));  // sorting keeps the filter
}

TEST(ProcessPageTest, LivePageSearchAndSort) {
  Page page = MakePage({.Live = true});
  web::Response r = page.Send("GET", "/processes");
  EXPECT_EQ(r.status, 200);
  // CPU descending by default in live mode, with the live columns.
  size_t a = r.body.find("data-pid=\"2\""), b = r.body.find("data-pid=\"33\""), c = r.body.find("data-pid=\"10\"");
  // The places of the rows in the HTML give their order: CPU 80, 5 and 0 put pids 2, 33 and 10 one
  // after the other.
  EXPECT_TRUE(a < b && b < c) << r.body;
  for (const char* s : {"redis-server --port 7000", ">alice<", ">sleeping<", "3 of 3 processes on this machine",
                        "aria-sort=\"descending\""})
    EXPECT_TRUE(Has(r.body, s)) << s;
  web::Response found = page.Send("GET", "/processes?q=REDIS&sort=pid&order=asc");
  // The query is matched without regard to case but shown as it was typed, and the total of 3
  // still counts the rows that did not match.
  EXPECT_TRUE(Has(found.body, "1 of 3 processes on this machine, read from /proc matching “REDIS”"));
  // The head link of the column already sorted by turns the order round, here from asc to desc,
  // and keeps the search. Its ampersands are escaped because it stands in an attribute.
  EXPECT_TRUE(Has(found.body, "href=\"/processes?sort=pid&amp;order=desc&amp;q=REDIS\""));
  EXPECT_FALSE(Has(found.body, "data-pid=\"10\""));
  // Sample mode keeps the source's order and the short columns.
  Page sample = MakePage({});
  web::Response s = sample.Send("GET", "/processes");
  // In CPU order pid 2 would come first, so pid 10 before it shows that the live default is not
  // applied.
  EXPECT_TRUE(s.body.find("data-pid=\"10\"") < s.body.find("data-pid=\"2\""));
  EXPECT_TRUE(Has(s.body, "3 processes watched by the agent."));
  EXPECT_FALSE(Has(s.body, "redis-server --port"));
}

// Hundreds of processes: the first kRowsShown, and a link to all of them.
class ManyProcesses : public models::ProcessManagerService {
 public:
  Result<std::vector<models::Process>> GetProcesses() const override {
    std::vector<models::Process> rows;
    // CPU equals the pid, so the default order runs from 150 down, and the first page of 100 rows
    // ends at pid 51.
    for (int i = 1; i <= 150; i++) rows.push_back({i, "p" + std::to_string(i), double(i), 1.0, "p", "u", "sleeping", {}});
    return rows;
  }
  Status KillProcess(int64_t) const override { return Ok(); }
};

TEST(ProcessPageTest, ManyProcessesArePaged) {
  web::AppOptions o;
  o.views = std::make_shared<tmpl::Engine>(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", ".html", true);
  web::App app(std::move(o));
  auto pc = NewProcessController(std::make_shared<ManyProcesses>(), {.Live = true});
  app.Get("/processes", [pc](web::Context& c) { return pc->ShowProcessManager(c); });
  // Counts table rows by their opening tag. The search goes on one character after each hit, so
  // the same row is not found twice.
  auto rows = [](const std::string& body) {
    size_t n = 0;
    for (size_t at = body.find("<tr data-pid="); at != std::string::npos; at = body.find("<tr data-pid=", at + 1)) n++;
    return n;
  };
  web::Response first = web::Serve(app, "GET", "/processes");
  EXPECT_EQ(rows(first.body), kRowsShown);
  EXPECT_TRUE(Has(first.body, "150 of 150 processes on this machine, read from /proc; the first 100 shown."));
  // The link names the sort and order in effect although the request gave neither, so that the
  // full list keeps the order of the short one.
  EXPECT_TRUE(Has(first.body, "href=\"/processes?all=1&amp;sort=cpu&amp;order=desc\">Show all 150</a>"));
  EXPECT_TRUE(Has(first.body, "data-pid=\"150\""));  // the busiest first
  web::Response all = web::Serve(app, "GET", "/processes?all=1");
  EXPECT_EQ(rows(all.body), 150u);
  EXPECT_FALSE(Has(all.body, "Show all"));
  web::Response some = web::Serve(app, "GET", "/processes?q=p14");
  // A search with fewer hits than the limit shows them all, so no link to the rest is offered.
  EXPECT_EQ(rows(some.body), 11u);  // p14, p140 ... p149
  EXPECT_FALSE(Has(some.body, "Show all"));
}

// A source that hands out the same shared rows until they are replaced:
// the page keeps what it built from them (values, orders, lists) only for
// those rows.
class SharedRows : public models::ProcessManagerService {
 public:
  Result<std::vector<models::Process>> GetProcesses() const override { return *rows; }
  // Returns the same pointer until a test assigns a new one, which is how the page can tell
  // unchanged rows from new ones.
  Result<std::shared_ptr<const std::vector<models::Process>>> SharedProcesses() const override {
    return rows;
  }
  Status KillProcess(int64_t) const override { return Ok(); }
  std::shared_ptr<const std::vector<models::Process>> rows =
      std::make_shared<const std::vector<models::Process>>(Rows());
};

TEST(ProcessPageTest, KeptListsFollowTheSourcesRows) {
  web::AppOptions o;
  o.views = std::make_shared<tmpl::Engine>(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", ".html", true);
  web::App app(std::move(o));
  auto source = std::make_shared<SharedRows>();
  auto pc = NewProcessController(source, {.Live = true});
  app.Get("/processes", [pc](web::Context& c) { return pc->ShowProcessManager(c); });
  // Reads the pids in page order. The searched text is 14 characters long, so the substring begins
  // at the first digit, and stoll stops at the closing quote.
  auto pids = [&](const std::string& target) {
    std::string body = web::Serve(app, "GET", target).body;
    std::vector<int64_t> out;
    for (size_t at = body.find("<tr data-pid=\""); at != std::string::npos; at = body.find("<tr data-pid=\"", at + 1))
      out.push_back(std::stoll(body.substr(at + 14)));
    return out;
  };
  using P = std::vector<int64_t>;
  EXPECT_EQ(pids("/processes"), (P{2, 33, 10}));  // CPU, busiest first
  // The same request once more, now that the first has built the table: the answer must not
  // differ.
  EXPECT_EQ(pids("/processes"), (P{2, 33, 10}));
  EXPECT_EQ(pids("/processes?sort=pid&order=asc"), (P{2, 10, 33}));
  EXPECT_EQ(pids("/processes?sort=pid&order=desc"), (P{33, 10, 2}));
  EXPECT_EQ(pids("/processes?q=redis"), (P{33}));
  // Asked again after a search, to show that a filtered list did not disturb the order kept for
  // the full one.
  EXPECT_EQ(pids("/processes?sort=pid&order=asc"), (P{2, 10, 33}));
  // New rows: nothing of the old ones is shown.
  auto next = Rows();
  next.erase(next.begin() + 1);  // pid 2 ends
  next.push_back({7, "late", 99.0, 1.0, "late --now", "carol", "running", {}});
  // The rows are replaced through a new pointer and not changed in place, as the vector is const
  // and the page may still hold the old one.
  source->rows = std::make_shared<const std::vector<models::Process>>(std::move(next));
  // The new process has CPU 99 and leads, followed by 5 and 0. A list kept from the old rows would
  // still begin with pid 2.
  EXPECT_EQ(pids("/processes"), (P{7, 33, 10}));
  EXPECT_EQ(pids("/processes?sort=pid&order=asc"), (P{7, 10, 33}));
  EXPECT_EQ(pids("/processes?q=redis"), (P{33}));
  EXPECT_TRUE(pids("/processes?q=python").empty());
}

// The rows and the head row are rendered once and kept: each page still
// carries its own session's CSRF token in every Kill form, the Kill forms
// only for clients that may kill, and the kept pieces follow their views'
// files (here copies of the shipped views, edited as the test goes).
TEST(ProcessPageTest, KeptPiecesFollowTokensClientsAndViews) {
  namespace fs = std::filesystem;
  // The test works on a copy because it overwrites view files, which must not happen to the ones
  // in the source tree.
  const std::string dir = ::vorn::testing::TempDir("process-views");
  fs::copy(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views", dir, fs::copy_options::recursive);
  web::AppOptions o;
  o.views = std::make_shared<tmpl::Engine>(dir, ".html", true);
  // Lets the views see the locals of the request, among them the CsrfToken that the middleware
  // below sets.
  o.pass_locals_to_views = true;
  web::App app(std::move(o));
  // The session's token from a header of the test's own.
  app.Use([](web::Context& c) {
    // Set before Next() so that the token is in place when the page's handler runs.
    c.SetLocal("CsrfToken", std::string(c.request().headers.Get("X-Test-Token")));
    return c.Next();
  });
  auto source = std::make_shared<SharedRows>();
  // Kept as soon as a file is seen (no settling time): an edit must show
  // through its new version alone.
  auto pc = NewProcessController(source, {.Live = true, .LoginConfigured = false, .ViewSettle = {}});
  app.Get("/processes", [pc](web::Context& c) { return pc->ShowProcessManager(c); });
  auto count = [](const std::string& body, const std::string& part) {
    size_t n = 0;
    for (size_t at = body.find(part); at != std::string::npos; at = body.find(part, at + 1)) n++;
    return n;
  };
  // Unlike web::Serve this sets the client's address and the token header, the two things by which
  // the pages in this test differ.
  auto page = [&](const std::string& token, const std::string& remote = "127.0.0.1:4000",
                  const std::string& target = "/processes") {
    http::Request req;
    req.method = "GET";
    req.target = target;
    size_t q = target.find('?');
    req.raw_path = req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.remote_addr = remote;
    req.headers.Add("X-Test-Token", token);
    web::StringBody b("");
    req.body = &b;
    web::FakeWriter w;
    app.ServeHTTP(req, w);
    EXPECT_EQ(w.status(), 200) << w.body;
    return w.body;
  };
  struct Case {
    const char* token;
    const char* remote;
    size_t forms;  // Kill forms carrying the token
  };
  // The first token comes back at the end, after others have been served from the same kept rows,
  // and a client without Kill comes in between. A piece that had kept a token or the wrong set of
  // forms would show up here.
  const Case cases[] = {
      {"aaaa1111", "127.0.0.1:4000", 3},
      {"bbbb2222", "127.0.0.1:4001", 3},
      {"cccc3333", "192.0.2.9:5000", 0},  // elsewhere, no login: no Kill
      {"d<&\"e", "127.0.0.1:4002", 3},    // written escaped, as the view does
      {"aaaa1111", "127.0.0.1:4000", 3},
  };
  for (const auto& c : cases) {
    std::string body = page(c.token, c.remote);
    std::string escaped = tmpl::EscapeHTML(c.token);
    // Three forms means one for each row. The token is compared in escaped form, which matters for
    // the one containing <, & and a quote.
    EXPECT_EQ(count(body, "name=\"csrf_token\" value=\"" + escaped + "\""), c.forms) << c.token;
    EXPECT_EQ(count(body, "action=\"/processes/kill/"), c.forms) << c.token;
    EXPECT_EQ(count(body, "<tr data-pid="), 3u) << c.token;
    // The page's own token (meta) is this session's, and no other's is anywhere.
    EXPECT_TRUE(Has(body, "<meta name=\"csrf-token\" content=\"" + escaped + "\">")) << c.token;
    for (const auto& other : cases) {
      // The first and last cases share a token, so the comparison is by text and not by position
      // in the list.
      if (std::string(other.token) != c.token) {
        EXPECT_FALSE(Has(body, tmpl::EscapeHTML(other.token))) << c.token;
      }
    }
  }

  // Edits of the row's and the head row's views show on the next page,
  // whether the file is replaced (a new inode) or written over in place.
  const std::string row = dir + "/components/process_row.html", head = dir + "/components/process_head.html";
  std::string row_text = ::vorn::testing::ReadFile(row), head_text = ::vorn::testing::ReadFile(head);
  // edited() uses the result of find unchecked, and std::string::replace throws when given npos.
  // These checks stop the test with a clear message if the shipped views no longer contain the
  // text.
  ASSERT_TRUE(Has(row_text, "<td class=\"col-user\" data-label=\"User\">"));
  ASSERT_TRUE(Has(head_text, "{{ h[1] }}"));
  auto replace = [](const std::string& path, const std::string& text) {
    ::vorn::testing::WriteFile(path + ".new", text);
    // Renaming over the old file puts a different inode at the path, the first of the two kinds of
    // edit tested.
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  // Takes the text by value, so row_text and head_text stay as shipped and each edit starts from
  // them, not from the edit before.
  auto edited = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // This page also makes sure that rows from the unedited view have been rendered before the file
  // changes.
  EXPECT_TRUE(Has(page("t1"), "data-label=\"User\">alice<"));
  replace(row, edited(row_text, "data-label=\"User\">", "data-label=\"User\">user:"));
  EXPECT_TRUE(Has(page("t1"), ">user:alice<"));
  ::vorn::testing::WriteFile(row, edited(row_text, "data-label=\"User\">", "data-label=\"User\">who="));
  std::string after = page("t1");
  EXPECT_TRUE(Has(after, ">who=alice<"));
  // The second edit must replace the first completely, with no row left over from the earlier
  // version.
  EXPECT_FALSE(Has(after, ">user:alice<"));
  // Fills the head row kept for this sort, so that the check after the edit cannot pass merely
  // because the head was never rendered before.
  EXPECT_TRUE(Has(page("t1", "127.0.0.1:4000", "/processes?sort=pid&order=asc"), ">PID<span class=\"sort-mark\""));
  replace(head, edited(head_text, "{{ h[1] }}", "[{{ h[1] }}]"));
  EXPECT_TRUE(Has(page("t1", "127.0.0.1:4000", "/processes?sort=pid&order=asc"), ">[PID]<span class=\"sort-mark\""));
  // The head row for the default sort is a separate kept piece, and it has to follow the edited
  // file too.
  EXPECT_TRUE(Has(page("t1"), ">[CPU]<span class=\"sort-mark\""));
  // A broken row view is the page's error, not a page without rows.
  replace(row, "{{ p.Nope }}");
  // The view asks for a field the row does not have, so rendering fails, and the rows kept from
  // the previous version must not hide that.
  EXPECT_NE(web::Serve(app, "GET", "/processes").status, 200);
}

}  // namespace
}  // namespace vorn::ui::controllers
