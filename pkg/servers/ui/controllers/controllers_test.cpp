// The page handlers over the real views, with data sources that fail, and
// the console's error handler deciding between the diagnostic page and the
// plain answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "pkg/servers/ui/app.h"
#include "pkg/servers/ui/controllers/dashboard_controller.h"
#include "pkg/servers/ui/controllers/job_controller.h"
#include "pkg/servers/ui/controllers/process_controller.h"
#include "pkg/web/web_testing.h"

namespace vorn::ui::controllers {
namespace {

class BrokenJobs : public models::JobManager {
 public:
  Result<std::vector<models::JobInfo>> GetAllJobs() const override { return Fail("store <down>"); }
  Result<models::JobInfo> GetJob(uint32_t) const override { return Fail("store down"); }
  Result<std::vector<models::JobInfo>> GetJobsByCircle(const std::string&) const override { return Fail("no circles"); }
  Result<std::vector<models::JobInfo>> GetJobsByStatus(const vornjobs::JobStatus&) const override { return Fail("no status"); }
  Result<std::vector<models::JobInfo>> GetJobsByTopic(const std::string&) const override { return Fail("no topics"); }
};

class BrokenProcesses : public models::ProcessManagerService {
 public:
  Result<std::vector<models::Process>> GetProcesses() const override { return Fail("ps failed"); }
  Status KillProcess(int64_t) const override { return Fail("kill failed"); }
};

// An app over the shipped views with the console's error handler.
std::unique_ptr<web::App> ConsoleApp() {
  web::AppOptions o;
  o.views = std::make_shared<tmpl::Engine>(std::string(VORN_SOURCE_DIR) + "/pkg/servers/ui/views",
                                           ".html", true);
  o.error_handler = ConsoleErrorHandler;
  return std::make_unique<web::App>(std::move(o));
}

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Standard output while f runs (the process page writes its failure there).
template <typename F>
std::string CaptureStdout(F f) {
  std::fflush(stdout);
  char path[] = "/tmp/vorn-stdout-XXXXXX";
  int fd = ::mkstemp(path);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  f();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string out(4096, '\0');
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  ::close(fd);
  ::unlink(path);
  return out;
}

// The console's error page for each path, from the job pages over source.
struct ErrorPageCase {
  const char* path;
  int status;
  const char* message;
};
void ExpectJobErrorPages(std::shared_ptr<models::JobManager> source,
                         std::initializer_list<ErrorPageCase> cases) {
  auto app = ConsoleApp();
  auto jobs = NewJobController(std::move(source));
  app->Get("/jobs", [jobs](web::Context& c) { return jobs->ShowJobsPage(c); });
  app->Get("/jobs/:id", [jobs](web::Context& c) { return jobs->ShowJobDetails(c); });
  for (const auto& c : cases) {
    web::Response r = web::Serve(*app, "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(Has(r.body, "<title>Error · VornAgent Console</title>")) << c.path;
    EXPECT_TRUE(Has(r.body, c.message)) << c.path << "\n" << r.body;
  }
}

TEST(ControllersTest, JobSourceFailures) {
  ExpectJobErrorPages(std::make_shared<BrokenJobs>(), {
      {"/jobs", 500, "Failed to fetch jobs: store &lt;down&gt;"},
      {"/jobs?circle=c&topic=t", 500, "Failed to fetch jobs: no circles"},
      {"/jobs?topic=t&status=done", 500, "Failed to fetch jobs: no topics"},
      {"/jobs?status=done", 500, "Failed to fetch jobs: no status"},
      // A status the jobs never have is refused before the source is asked.
      {"/jobs?status=DONE", 400, "Unknown status: DONE (new, active, done or error)"},
      // A failure that does not say the job is missing is no 404.
      {"/jobs/1", 500, "Failed to fetch job 1: store down"},
      {"/jobs/0x1", 400, "Invalid job ID: 0x1"},
  });
}

// A source whose failures have kinds: the job ID (or the circle of the
// list) says which kind the source fails with.
class KindedJobs : public models::JobManager {
 public:
  static std::unexpected<Error> Failure(uint32_t which) {
    switch (which) {
      case 1: return Fail(ErrorKind::NotFound, "job not found: 1");
      case 2: return Fail(ErrorKind::Unavailable, "cannot read the job store at Redis x: refused");
      case 3: return std::unexpected(Error::FromErrno("read data/0.db", EIO));
      case 4: return Fail(ErrorKind::Timeout, "store slow");
      default: return Fail("odd store");
    }
  }
  Result<std::vector<models::JobInfo>> GetAllJobs() const override { return Failure(0); }
  Result<models::JobInfo> GetJob(uint32_t id) const override { return Failure(id); }
  Result<std::vector<models::JobInfo>> GetJobsByCircle(const std::string& c) const override {
    return Failure(static_cast<uint32_t>(std::stoul(c)));
  }
  Result<std::vector<models::JobInfo>> GetJobsByStatus(const vornjobs::JobStatus&) const override { return Failure(0); }
  Result<std::vector<models::JobInfo>> GetJobsByTopic(const std::string&) const override { return Failure(0); }
};

// The answer follows the kind of the source's failure, not the page: only a
// job that is not there is 404; a store that cannot be read is 503 with the
// cause; anything else is the page's own failure, 500.
TEST(ControllersTest, JobSourceFailuresByKind) {
  ExpectJobErrorPages(std::make_shared<KindedJobs>(), {
      {"/jobs/1", 404, "Job not found: 1"},
      {"/jobs/2", 503, "Failed to fetch job 2: cannot read the job store at Redis x: refused"},
      {"/jobs/3", 503, "Failed to fetch job 3: read data/0.db: Input/output error"},
      {"/jobs/4", 500, "Failed to fetch job 4: store slow"},
      {"/jobs/5", 500, "Failed to fetch job 5: odd store"},
      {"/jobs?circle=2", 503, "Failed to fetch jobs: cannot read the job store at Redis x: refused"},
      {"/jobs?circle=3", 503, "Failed to fetch jobs: read data/0.db: Input/output error"},
      {"/jobs?circle=1", 500, "Failed to fetch jobs: job not found: 1"},
      {"/jobs", 500, "Failed to fetch jobs: odd store"},
  });
}

TEST(ControllersTest, ProcessSourceFailures) {
  auto app = ConsoleApp();
  auto pc = NewProcessController(std::make_shared<BrokenProcesses>());
  app->Get("/processes", [pc](web::Context& c) { return pc->ShowProcessManager(c); });
  app->Post("/processes/kill/:pid", [pc](web::Context& c) { return pc->HandleKillProcess(c); });
  web::Response page;
  std::string out = CaptureStdout([&] { page = web::Serve(*app, "GET", "/processes"); });
  EXPECT_EQ(out, "Error fetching processes: ps failed\n");
  EXPECT_EQ(page.status, 500);
  EXPECT_TRUE(Has(page.body, "Failed to retrieve process list."));
  EXPECT_TRUE(Has(page.body, "No processes to show."));
  web::Response kill = web::Serve(*app, "POST", "/processes/kill/42");
  EXPECT_EQ(kill.status, 500);
  EXPECT_EQ(kill.body, "{\"error\":\"Failed to kill process\"}");
  EXPECT_EQ(kill.headers.Get("Content-Type"), "application/json");
}

// /api/stats without a sampler: an empty JSON object.
TEST(ControllersTest, StatsWithoutASampler) {
  auto app = ConsoleApp();
  auto dashboard = std::make_shared<DashboardController>();
  app->Get("/api/stats", [dashboard](web::Context& c) { return dashboard->ShowStats(c); });
  web::Response r = web::Serve(*app, "GET", "/api/stats");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
}

TEST(ControllersTest, ConsoleErrorHandlerChoosesTheAnswer) {
  auto app = ConsoleApp();
  app->Get("/empty", [](web::Context&) -> vorn::Status { return Fail(""); });
  app->Get("/broken", [](web::Context& c) { return c.Render("pages/jobs", tmpl::Map{{"Title", "x"}}); });
  app->Add("HEAD", "/head-only", [](web::Context&) -> vorn::Status { return Fail("head failed"); });
  app->Post("/post", [](web::Context&) -> vorn::Status { return std::unexpected(web::HTTPError(409, "busy")); });

  web::Response empty = web::Serve(*app, "GET", "/empty");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // The jobs page without its data: the first missing field, where it is read.
  web::Response broken = web::Serve(*app, "GET", "/broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(Has(broken.body, "<p><strong>Template:</strong> pages/jobs</p>")) << broken.body;
  EXPECT_TRUE(Has(broken.body, "<span class=\"highlight\">TotalJobs</span>")) << broken.body;
  EXPECT_TRUE(Has(broken.body, "<p><strong>Line:</strong> 2</p>")) << broken.body;

  EXPECT_EQ(web::Serve(*app, "HEAD", "/head-only").status, 500);
  web::Response post = web::Serve(*app, "POST", "/post");
  EXPECT_EQ(post.status, 409);
  EXPECT_EQ(post.body, "busy");
  EXPECT_EQ(web::Serve(*app, "DELETE", "/missing").body, "Cannot DELETE /missing");
}

// Which GET errors get the diagnostic page: a template that fails and a
// failure that carries no status of its own are 500 with the page; an error
// that carries its status (no route, a method the path does not take, a
// handler's HTTPError) is answered with it, in plain text or, to a browser
// asking for a page, as a page of the console. An unknown URL used to be a
// 500 "Template Error" page.
TEST(ControllersTest, ConsoleErrorHandlerStatusByError) {
  auto app = ConsoleApp();
  app->Get("/render", [](web::Context& c) { return c.Render("pages/jobs", tmpl::Map{{"Title", "x"}}); });
  app->Get("/no-template", [](web::Context& c) { return c.Render("pages/none", tmpl::Map{}); });
  app->Get("/plain", [](web::Context&) -> vorn::Status { return Fail("the page failed"); });
  app->Get("/kinded", [](web::Context&) -> vorn::Status { return Fail(ErrorKind::NotFound, "a file is gone"); });
  app->Get("/busy", [](web::Context&) -> vorn::Status { return std::unexpected(web::HTTPError(409, "busy")); });
  app->Get("/down", [](web::Context&) -> vorn::Status {
    return std::unexpected(Error::Wrap("page", web::HTTPError(503, "store down")));
  });
  app->Get("/coded500", [](web::Context&) -> vorn::Status { return std::unexpected(web::HTTPError(500, "oops")); });
  app->Post("/post-only", [](web::Context&) -> vorn::Status { return Ok(); });
  struct Case {
    const char* path;
    int status;
    bool page;
    const char* has;  // in the page's pre element, or the whole plain body
  };
  const Case cases[] = {
      {"/render", 500, true, "template: &#34;pages/jobs&#34;:2: executing: field &#39;TotalJobs&#39; does not exist"},
      {"/no-template", 500, true, "template: template &#34;pages/none&#34; does not exist"},
      {"/plain", 500, true, "the page failed"},
      // The handler chose no status: the kind of the failure inside it is
      // no answer of its own.
      {"/kinded", 500, true, "a file is gone"},
      {"/coded500", 500, true, "oops"},
      {"/busy", 409, false, "busy"},
      {"/down", 503, false, "page: store down"},
      {"/missing", 404, false, "Cannot GET /missing"},
      {"/static/nothing.css", 404, false, "Cannot GET /static/nothing.css"},
      {"/post-only", 405, false, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    web::Response r = web::Serve(*app, "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.page) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << c.path;
      EXPECT_TRUE(Has(r.body, "<title>Template Error</title>")) << c.path;
      EXPECT_TRUE(Has(r.body, std::string("<pre>") + c.has + "</pre>")) << c.path << "\n" << r.body;
    } else {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.path;
      EXPECT_EQ(r.body, c.has) << c.path;
      // A browser asking for the page gets the same status as a page of the
      // console: its layout, a title, the language, the message escaped.
      web::Response page = web::Serve(*app, "GET", c.path, {{"Accept", "text/html,*/*;q=0.8"}});
      EXPECT_EQ(page.status, c.status) << c.path;
      EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8") << c.path;
      for (const char* part : {"<html lang=\"en\">", "<title>", "class=\"sidebar", "class=\"panel panel-error\""})
        EXPECT_TRUE(Has(page.body, part)) << c.path << ": " << part;
      EXPECT_TRUE(Has(page.body, "<span class=\"mono\">" + std::to_string(c.status) + "</span> · " +
                                     tmpl::EscapeHTML(c.has)))
          << c.path << "\n" << page.body;
    }
  }
  web::Response missing = web::Serve(*app, "GET", "/missing", {{"Accept", "text/html"}});
  EXPECT_TRUE(Has(missing.body, "<title>Page not found · ")) << missing.body;
  EXPECT_EQ(web::Serve(*app, "GET", "/post-only", {{"Accept", "text/html"}}).headers.Get("Allow"), "POST");
  // Markup in the path is text on the page.
  web::Response evil = web::Serve(*app, "GET", "/%3Cscript%3E", {{"Accept", "text/html"}});
  EXPECT_EQ(evil.status, 404);
  EXPECT_FALSE(Has(evil.body, "<script>")) << evil.body;
  // The API's answers stay plain.
  EXPECT_EQ(web::Serve(*app, "GET", "/api/none", {{"Accept", "text/html"}}).body, "Cannot GET /api/none");
}

}  // namespace
}  // namespace vorn::ui::controllers
