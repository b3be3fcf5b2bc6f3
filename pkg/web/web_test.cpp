/*
 * Checks routing, parameter and body decoding, error answers, static files and template rendering
 * by registering handlers on an App and comparing the Response that Serve returns for a method and
 * target. Handlers mostly echo what their Context gave them, so one body comparison shows both
 * which route ran and what it saw. Many tests are tables of cases run through a single App, so a
 * case must not depend on state left by another. The static file and template tests write real
 * files below VORN_BINARY_DIR, in directories named with the process id, and change them between
 * requests to see that the answers follow.
 */
#include "pkg/web/web.h"
#include "pkg/web/web_testing.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/common/json.h"

namespace vorn::web {
namespace {

namespace fs = std::filesystem;

// Answers with what the handler saw, to check routing and parameters.
Handler Echo(std::string name) {
  // The name is captured by value because the handler runs long after Echo has returned. Only
  // non-empty parameters are printed, so "/Jobs/42/" gives "job route=/jobs/:id id=42" while a
  // route without parameters ends after its pattern.
  return [name](Context& c) -> vorn::Status {
    std::string out = name + " route=" + c.RoutePath();
    for (const char* p : {"id", "pid"})
      if (!c.Params(p).empty()) out += std::string(" ") + p + "=" + c.Params(p);
    return c.SendString(out);
  };
}

TEST(WebTest, RoutingIgnoresCaseAndTrailingSlash) {
  App app({});
  app.Get("/", Echo("root"));
  app.Get("/jobs", Echo("jobs"));
  app.Get("/jobs/:id", Echo("job"));
  app.Post("/processes/kill/:pid", Echo("kill"));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // A path that is registered under another method gives 405, an unknown one 404. One trailing
  // slash is forgiven, two are not. Escapes are decoded only after the path is split: "a%2Fb"
  // stays one segment and arrives as "a/b", whereas "/jobs/1/2" has a segment too many. The 404
  // text names the path as the client wrote it.
  const Case cases[] = {
      {"GET", "/", 200, "root route=/"},
      {"GET", "/jobs", 200, "jobs route=/jobs"},
      {"GET", "/JOBS", 200, "jobs route=/jobs"},
      {"GET", "/jobs/", 200, "jobs route=/jobs"},
      {"GET", "/Jobs/42/", 200, "job route=/jobs/:id id=42"},
      {"GET", "/jobs/a%20b", 200, "job route=/jobs/:id id=a b"},
      {"GET", "/jobs/a%2Fb", 200, "job route=/jobs/:id id=a/b"},
      {"GET", "/jobs?x=1", 200, "jobs route=/jobs"},
      {"POST", "/processes/kill/-12", 200, "kill route=/processes/kill/:pid pid=-12"},
      {"GET", "/nope", 404, "Cannot GET /nope"},
      {"POST", "/nope", 404, "Cannot POST /nope"},
      {"GET", "/jobs/1/2", 404, "Cannot GET /jobs/1/2"},
      {"GET", "/jobs//", 404, "Cannot GET /jobs//"},
      {"POST", "/jobs", 405, "Method Not Allowed"},
      {"GET", "/processes/kill/1", 405, "Method Not Allowed"},
      {"DELETE", "/", 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    Response r = Serve(app, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    if (c.status >= 400) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // A 405 also has to name the methods that the path does accept.
  EXPECT_EQ(Serve(app, "POST", "/jobs").headers.Get("Allow"), "GET");
}

TEST(WebTest, HeadAnswersLikeGetWithoutBody) {
  App app({});
  app.Get("/jobs", Echo("jobs"));
  Response r = Serve(app, "HEAD", "/jobs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The length is that of the body GET would have sent, 16 bytes for "jobs route=/jobs", although
  // the body itself is empty.
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(std::string("jobs route=/jobs").size()));
}

TEST(WebTest, QueryAndFormDecoding) {
  App app({});
  app.Get("/q", [](Context& c) {
    // The separators keep empty values visible, so a value that moves to another key changes the
    // result.
    return c.SendString(c.Query("a") + "|" + c.Query("b") + "|" + c.Query("c") + "|" +
                        c.Query("missing") + "|" + c.Query("bad") + "|" + c.Query("ü"));
  });
  app.Post("/f", [](Context& c) {
    return c.SendString(c.FormValue("user") + "|" + c.FormValue("pass") + "|" + c.FormValue("q"));
  });
  // The first of two equal keys wins, so a is 1 and not 2. In b the plus becomes a space and %21
  // an exclamation mark. A key without a value, an absent key and the malformed escape %zz all
  // read as empty, which leaves four bars in a row before the u. Keys are decoded like values, so
  // %C3%BC is found as "ü".
  EXPECT_EQ(Serve(app, "GET", "/q?a=1&b=x+y%21&c&a=2&bad=%zz&%C3%BC=u").body, "1|x y!||||u");
  const std::vector<std::pair<std::string, std::string>> form = {
      {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // The charset after the media type must not stop the form from being read. Pairs are split
  // before they are decoded, so %26 and %3D end up inside pass as "p&w=". The q in the URL does
  // not leak into FormValue, hence the empty last field.
  EXPECT_EQ(Serve(app, "POST", "/f?q=fromurl", form, "user=ann+b&pass=p%26w%3D").body,
            "ann b|p&w=|");
  // Another content type gives no form fields.
  EXPECT_EQ(Serve(app, "POST", "/f", {{"Content-Type", "text/plain"}}, "user=x").body, "||");
}

TEST(WebTest, JSONBodies) {
  App app({});
  app.Post("/j", [](Context& c) -> vorn::Status {
    std::string spec;
    // Stays null when the body has no "params", which the second case sees as the text "null".
    OrderedJson params;
    FieldDecoder d;
    // Field names match without regard to case: the first case sends "Spec" and still fills spec.
    d.Field("spec", [&](const OrderedJson& v) { return DecodeString(v, "spec", &spec); });
    d.Field("params", [&](const OrderedJson& v) {
      params = v;
      return Ok();
    });
    // The handler turns a parse error into its own answer and returns that answer's status, so the
    // error does not reach the App's error handling. This is why a body of the wrong type gives
    // 400 here, with "Unprocessable Entity" only in the text.
    if (auto st = c.BodyParser(d, "request"); !st) {
      c.SetStatus(400);
      return c.JSON(Json{{"error", "Invalid request: " + st.error().text()}});
    }
    return c.JSON(Json{{"spec", spec}, {"params", EncodeJSON(params)}});
  });
  struct Case {
    const char* type;
    const char* body;
    int status;
    const char* want;
  };
  const Case cases[] = {
      {"application/json", R"({"Spec":"a<b","params":[1,{"x":2}]})", 200,
       R"({"params":"[1,{\"x\":2}]","spec":"a\u003cb"})"},
      {"application/vnd.api+json; charset=utf-8", R"({"spec":"x"})", 200,
       R"({"params":"null","spec":"x"})"},
      {"text/plain", R"({"spec":"x"})", 400, R"({"error":"Invalid request: Unprocessable Entity"})"},
      {"", R"({"spec":"x"})", 400, R"({"error":"Invalid request: Unprocessable Entity"})"},
      {"application/json", R"({"spec":1})", 400, nullptr},
      {"application/json", R"({"spec":)", 400, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty type stands for a request without the header, not for a header with an empty value.
    if (*c.type) h.push_back({"Content-Type", c.type});
    Response r = Serve(app, "POST", "/j", h, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    // Where want is null the rest of the message is the parser's wording, so only the prefix added
    // by the handler is compared.
    if (c.want) EXPECT_EQ(r.body, c.want) << c.body;
    else EXPECT_TRUE(r.body.starts_with(R"({"error":"Invalid request: )")) << r.body;
  }
}

TEST(WebTest, AnswersAndErrors) {
  App app({});
  app.Get("/json", [](Context& c) {
    // The keys are given out of order at both levels to show that the output is sorted: a, m, z
    // outside and b, y inside.
    return c.JSON(Json{{"z", "<&>"}, {"a", 1}, {"m", Json{{"y", true}, {"b", nullptr}}}});
  });
  app.Get("/redirect", [](Context& c) { return c.Redirect("/login"); });
  // An error that carries no HTTP status is answered with 500 and its own text as the body.
  app.Get("/fail", [](Context&) -> vorn::Status { return Fail("boom"); });
  app.Get("/teapot", [](Context&) -> vorn::Status {
    // The status must be found through the wrapping: the outer error has none of its own, yet the
    // answer is 418, with both texts joined by a colon.
    return std::unexpected(Error::Wrap("outer", HTTPError(418, "short and stout")));
  });
  app.Get("/half", [](Context& c) -> vorn::Status {
    // The header and body set here must both be gone from the answer once the handler fails.
    c.Set("X-Partial", "1");
    (void)c.SendString("partial");
    return Fail("late failure");
  });
  // An exception must not escape from Serve; it becomes a 500 with "internal error: " before its
  // text.
  app.Get("/throws", [](Context&) -> vorn::Status { throw std::runtime_error("bad thing"); });

  Response j = Serve(app, "GET", "/json");
  EXPECT_EQ(j.body, R"({"a":1,"m":{"b":null,"y":true},"z":"\u003c\u0026\u003e"})");
  EXPECT_EQ(j.headers.Get("Content-Type"), "application/json");

  Response r = Serve(app, "GET", "/redirect");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.Get("Location"), "/login");

  EXPECT_EQ(Serve(app, "GET", "/fail").status, 500);
  EXPECT_EQ(Serve(app, "GET", "/fail").body, "boom");
  Response t = Serve(app, "GET", "/teapot");
  EXPECT_EQ(t.status, 418);
  EXPECT_EQ(t.body, "outer: short and stout");
  // The error answer replaces whatever the handler had begun.
  Response h = Serve(app, "GET", "/half");
  EXPECT_EQ(h.status, 500);
  EXPECT_EQ(h.body, "late failure");
  EXPECT_EQ(h.headers.Get("X-Partial"), "");
  Response x = Serve(app, "GET", "/throws");
  EXPECT_EQ(x.status, 500);
  EXPECT_EQ(x.body, "internal error: bad thing");
}

TEST(WebTest, CustomErrorHandlerAndMiddleware) {
  // The handlers below hold this by reference. It is declared before the App so that it outlives
  // them, and it is cleared between requests so that each comparison covers one request.
  std::vector<std::string> seen;
  AppOptions opts;
  opts.error_handler = [&](Context& c, const Error& e) {
    seen.push_back("handler:" + c.RoutePath() + ":" + e.text());
    // An unusual status, so that the test can tell this handler's answer from the default 404.
    c.SetStatus(599);
    (void)c.SendString("custom");
  };
  App app(std::move(opts));
  app.Use([&](Context& c) {
    seen.push_back("first");
    return c.Next();
  });
  app.Use([&](Context& c) -> vorn::Status {
    // Returning without calling Next ends the chain here, so neither "second" nor "route" is
    // recorded for stop=1.
    if (c.Query("stop") == "1") return c.SendString("stopped");
    seen.push_back("second");
    return c.Next();
  });
  app.Get("/ok", [&](Context& c) {
    seen.push_back("route");
    return c.SendString("ok");
  });
  EXPECT_EQ(Serve(app, "GET", "/ok").body, "ok");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "route"}));
  seen.clear();
  EXPECT_EQ(Serve(app, "GET", "/ok?stop=1").body, "stopped");
  EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
  seen.clear();
  Response r = Serve(app, "GET", "/missing");
  EXPECT_EQ(r.status, 599);
  // Middleware runs even when no route matches; the 404 arises only after the last Next. With no
  // route to name, RoutePath gives the request's path, "/missing".
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "handler:/missing:Cannot GET /missing"}));
}

// Gives each test a new directory tree and an App that serves its root below /static. The outside
// directory lies next to root, so a request that climbs out or follows a link would find a real
// file there and show "secret".
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter keeps tests of one process apart and the process id keeps processes apart. Ids
    // are reused, so leftovers under the same name are removed first.
    static int n = 0;
    base_ = std::string(VORN_BINARY_DIR) + "/testtmp/static-" + std::to_string(::getpid()) + "-" +
            std::to_string(n++);
    fs::remove_all(base_);
    fs::create_directories(base_ + "/root/sub");
    fs::create_directories(base_ + "/root/empty");
    fs::create_directories(base_ + "/outside");
    Write("root/app.css", "body{}");
    Write("root/app.js", "x=1");
    Write("root/logo.svg", "<svg/>");
    Write("root/data.bin", "\x01\x02");
    Write("root/sub/index.html", "<p>index</p>");
    Write("outside/secret.txt", "secret");
    fs::create_symlink(base_ + "/outside/secret.txt", base_ + "/root/link.txt");
    app_ = std::make_unique<App>(AppOptions{});
    // Registered before the route below it, which is still reached: a name with no file under root
    // is passed on to the routes.
    app_->Static("/static", base_ + "/root");
    app_->Get("/static/route", [](Context& c) { return c.SendString("a route"); });
  }
  void Write(const std::string& rel, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next request. An existing file is truncated and rewritten in place, not replaced by a
    // new one.
    std::ofstream(base_ + "/" + rel, std::ios::binary) << text;
  }
  std::string base_;
  std::unique_ptr<App> app_;
};

TEST_F(StaticTest, ServesFilesWithTypes) {
  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/static/app.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/STATIC/app.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/static/app.js", 200, "x=1", "text/javascript; charset=utf-8"},
      {"/static/logo.svg", 200, "<svg/>", "image/svg+xml"},
      {"/static/data.bin", 200, "\x01\x02", "application/octet-stream"},
      {"/static/sub", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {"/static/sub/", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {"/static/%61pp.css", 200, "body{}", "text/css; charset=utf-8"},
      // Nothing outside the directory, no listing, misses fall through.
      {"/static/empty/", 404, "Cannot GET /static/empty/", nullptr},
      {"/static/", 404, "Cannot GET /static/", nullptr},
      {"/static/App.css", 404, "Cannot GET /static/App.css", nullptr},
      {"/static/../outside/secret.txt", 404, "Cannot GET /static/../outside/secret.txt", nullptr},
      {"/static/%2e%2e/outside/secret.txt", 404, "Cannot GET /static/%2e%2e/outside/secret.txt", nullptr},
      {"/static/sub%2f..%2f..%2foutside%2fsecret.txt", 404,
       "Cannot GET /static/sub%2f..%2f..%2foutside%2fsecret.txt", nullptr},
      {"/static/link.txt", 404, "Cannot GET /static/link.txt", nullptr},
      {"/staticapp.css", 404, "Cannot GET /staticapp.css", nullptr},
      {"/static/route", 200, "a route", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Response r = Serve(*app_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // The 404 cases have no type to compare; their bodies already show that the request fell
    // through to the routes.
    if (c.type) {
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.target;
    }
  }
  // POST does not reach the files.
  EXPECT_EQ(Serve(*app_, "POST", "/static/app.css").status, 404);
}

TEST_F(StaticTest, ConditionalRequests) {
  Response first = Serve(*app_, "GET", "/static/app.css");
  std::string etag = first.headers.Get("ETag");
  std::string modified = first.headers.Get("Last-Modified");
  // Without these two values the conditional requests below would prove nothing, so the test stops
  // here.
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  Response same = Serve(*app_, "GET", "/static/app.css", {{"If-None-Match", etag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  // One matching tag in the list is enough, and the W/ in front of it does not prevent the match.
  EXPECT_EQ(Serve(*app_, "GET", "/static/app.css", {{"If-None-Match", "\"other\", W/" + etag}}).status, 304);
  EXPECT_EQ(Serve(*app_, "GET", "/static/app.css", {{"If-None-Match", "\"other\""}}).status, 200);
  // The file's own date counts as not modified; the older date in the next request must bring the
  // whole file.
  EXPECT_EQ(Serve(*app_, "GET", "/static/app.css", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(Serve(*app_, "GET", "/static/app.css",
                  {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);
  Response head = Serve(*app_, "HEAD", "/static/app.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), "6");
  // A changed file gets a new tag.
  Write("root/app.css", "body{color:red}");
  // The new text has 15 bytes instead of 6, so the files differ even if both writes fall on the
  // same clock tick.
  EXPECT_NE(Serve(*app_, "GET", "/static/app.css").headers.Get("ETag"), etag);
  EXPECT_EQ(Serve(*app_, "GET", "/static/app.css", {{"If-None-Match", etag}}).status, 200);
}

// Files kept in memory follow the disk from one request to the next: a new
// content with the same size and times (the change time moves), a file
// replaced by another, one replaced by a link out of the directory, a file
// edited just now, and kept files whose directory is renamed or replaced
// are all served as they are on disk.
TEST_F(StaticTest, KeptFilesFollowTheDisk) {
  const std::string file = base_ + "/root/kept.css";
  // Gives a file one fixed old modification time, so that files of equal size differ only in what
  // cannot be set, such as the change time, which this call moves to now. It must come after the
  // write, which would set a new time. A failed assertion leaves only this lambda, not the test.
  auto age = [&](const std::string& path) {
    timespec old[2] = {{1766000000, 0}, {1766000000, 0}};  // long ago
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  };
  auto body = [&] { return Serve(*app_, "GET", "/static/kept.css").body; };
  Write("root/kept.css", "aaaa");
  Write("root/other.tmp", "cccc");
  age(file);
  age(base_ + "/root/other.tmp");
  age(base_ + "/root/sub/index.html");
  // Setting the times moved the change times: kept once those are old too.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(body(), "aaaa");
  // Asked twice because the first request may read the disk and the second may be answered from
  // memory; the text must be the same.
  EXPECT_EQ(body(), "aaaa");
  std::string etag = Serve(*app_, "GET", "/static/kept.css").headers.Get("ETag");
  // Same size, same modification time: only the change time tells.
  Write("root/kept.css", "bbbb");
  age(file);
  EXPECT_EQ(body(), "bbbb");
  // Both versions have 4 bytes and the same modification time, so the tag is equal. The new body
  // seen above therefore cannot have been noticed by comparing tags.
  EXPECT_EQ(Serve(*app_, "GET", "/static/kept.css").headers.Get("ETag"), etag);
  // Another file renamed over it.
  fs::rename(base_ + "/root/other.tmp", file);
  // This file also has 4 bytes and the same old time, so neither size nor modification time gives
  // the exchange away.
  EXPECT_EQ(body(), "cccc");
  // A link out of the directory in its place.
  fs::remove(file);
  fs::create_symlink(base_ + "/outside/secret.txt", file);
  // A kept copy must not hide that the name now leads out of the directory.
  EXPECT_EQ(Serve(*app_, "GET", "/static/kept.css").status, 404);
  fs::remove(file);
  EXPECT_EQ(Serve(*app_, "GET", "/static/kept.css").status, 404);
  // Edited just now, twice within the clock's granularity: never kept.
  Write("root/kept.css", "dddd");
  EXPECT_EQ(body(), "dddd");
  Write("root/kept.css", "eeee");
  // Again the same size, and the two writes may carry the same times, so nothing in the file's
  // metadata need differ.
  EXPECT_EQ(body(), "eeee");
  // A directory's index is kept and followed the same way.
  EXPECT_EQ(Serve(*app_, "GET", "/static/sub/").body, "<p>index</p>");
  Write("root/sub/index.html", "<p>new</p>");
  // Asked without the slash this time: both spellings must see the new index.
  EXPECT_EQ(Serve(*app_, "GET", "/static/sub").body, "<p>new</p>");

  // Kept files below a directory that is renamed, or replaced as a whole,
  // and one reached through a link inside the directory whose target is
  // edited.
  Write("root/sub/deep.css", "deep");
  Write("root/target.css", "target");
  fs::create_symlink(base_ + "/root/target.css", base_ + "/root/alias.css");
  // The link alias.css is not aged, only its target, since the target is what will be edited.
  for (const char* f : {"root/sub/deep.css", "root/target.css"}) age(base_ + "/" + f);
  // Writing and ageing the new files moved their change times again, so the wait is needed a
  // second time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Serve(*app_, "GET", "/static/sub/deep.css").body, "deep");
  EXPECT_EQ(Serve(*app_, "GET", "/static/sub/deep.css").body, "deep");
  EXPECT_EQ(Serve(*app_, "GET", "/static/alias.css").body, "target");
  EXPECT_EQ(Serve(*app_, "GET", "/static/alias.css").body, "target");
  // Renaming the directory leaves the size and times of deep.css untouched, so checking the file
  // alone would not reveal that its old path is gone.
  fs::rename(base_ + "/root/sub", base_ + "/root/was-sub");
  EXPECT_EQ(Serve(*app_, "GET", "/static/sub/deep.css").status, 404);
  Write("root/target.css", "edited");
  // The link itself has not changed, and "edited" is as long as "target"; the change shows only in
  // the times of the file it leads to.
  EXPECT_EQ(Serve(*app_, "GET", "/static/alias.css").body, "edited");
  fs::rename(base_ + "/root", base_ + "/old-root");
  fs::create_directories(base_ + "/root");
  Write("root/app.css", "replaced");
  // The App was given a path and must look it up anew: the old tree still exists under another
  // name but must no longer be served. The new root holds only app.css, so target.css is gone.
  EXPECT_EQ(Serve(*app_, "GET", "/static/app.css").body, "replaced");
  EXPECT_EQ(Serve(*app_, "GET", "/static/target.css").status, 404);
}

TEST(WebTest, RenderWithLocals) {
  std::string dir = std::string(VORN_BINARY_DIR) + "/testtmp/web-views-" + std::to_string(::getpid());
  fs::create_directories(dir + "/pages");
  std::ofstream(dir + "/pages/p.html") << "{{ Title }}/{{ User | default(\"-\") }}";
  AppOptions opts;
  opts.views = std::make_shared<tmpl::Engine>(dir, ".html", true);
  opts.pass_locals_to_views = true;
  App app(std::move(opts));
  app.Use([](Context& c) {
    // User is left unset without the query, which lets the template's default("-") take effect.
    // Setting an empty string instead would be a different case.
    if (c.Query("user") != "") c.SetLocal("User", c.Query("user"));
    c.SetLocal("Title", "from locals");
    return c.Next();
  });
  // Title is also set as a local by the middleware; the handler's own data wins, so the page shows
  // "T" and not "from locals".
  app.Get("/map", [](Context& c) { return c.Render("pages/p", tmpl::Map{{"Title", "T"}}); });
  // A Record is accepted as data just like a Map and is merged with the locals in the same way:
  // "R" from here, "-" from the default.
  app.Get("/record", [](Context& c) {
    tmpl::Record r;
    r.Set("Title", "R");
    return c.Render("pages/p", r);
  });
  app.Get("/broken", [](Context& c) { return c.Render("pages/none", tmpl::Map{}); });
  EXPECT_EQ(Serve(app, "GET", "/map?user=ann").body, "T/ann");
  EXPECT_EQ(Serve(app, "GET", "/record").body, "R/-");
  Response r = Serve(app, "GET", "/map");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  Response b = Serve(app, "GET", "/broken");
  EXPECT_EQ(b.status, 500);
  // A failed render comes back as the handler's error and so ends as a 500 with the engine's
  // message.
  EXPECT_EQ(b.body, "template: template \"pages/none\" does not exist");
}

// A kept page is the page Render makes, with each request's token, the
// other locals and the data's identity in its key, made again when its
// template changes; a page that does more with the token than write it is
// rendered every time.
TEST(WebTest, RenderKeptIsTheRenderedPage) {
  std::string dir = std::string(VORN_BINARY_DIR) + "/testtmp/web-kept-" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir + "/pages");
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/pages/" + name + ".html", std::ios::trunc) << text;
  };
  write("p", "<meta content=\"{{ Token }}\">{{ N }}|{{ User | default(\"-\") }}<input value=\"{{ Token }}\">");
  // This page and the next compute something from the token: for "abc" they give "ABC|1" and
  // "3|abc". Putting another token into a finished page would leave the wrong length, for example.
  write("upper", "{{ Token | upper }}|{{ N }}");
  write("length", "{{ Token | length }}|{{ Token }}");
  AppOptions opts;
  opts.views = std::make_shared<tmpl::Engine>(dir, ".html", true);
  opts.pass_locals_to_views = true;
  // Names the local that differs with each request, so that it can vary without a separate kept
  // page for each value.
  opts.per_request_local = "Token";
  App app(std::move(opts));
  app.Use([](Context& c) {
    // Set on every request, even to an empty string, so the token written is the one of the
    // current request.
    c.SetLocal("Token", c.Query("t"));
    if (c.Query("user") != "") c.SetLocal("User", c.Query("user"));
    return c.Next();
  });
  // Both handlers pick from these same two objects on each request. The data's identity is part of
  // the key, so a map built inside the handler would not stand for the same page again.
  const tmpl::Value one = tmpl::Map{{"N", 1}}, two = tmpl::Map{{"N", 2}};
  app.Get("/kept/:page", [&](Context& c) { return c.RenderKept("pages/" + c.Params("page"), c.Query("d") == "2" ? two : one); });
  app.Get("/fresh/:page", [&](Context& c) { return c.Render("pages/" + c.Params("page"), c.Query("d") == "2" ? two : one); });
  // Two different tokens of equal length, 64 characters; the cases add "abc" and an empty token to
  // cover other lengths.
  const std::string t1(64, 'a'), t2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string query;
    std::string want_p;  // pages/p
  };
  const Case cases[] = {
      {"t=" + t1, "<meta content=\"" + t1 + "\">1|-<input value=\"" + t1 + "\">"},
      {"t=" + t2, "<meta content=\"" + t2 + "\">1|-<input value=\"" + t2 + "\">"},
      {"t=" + t2 + "&user=ann", "<meta content=\"" + t2 + "\">1|ann<input value=\"" + t2 + "\">"},
      {"t=" + t1 + "&d=2", "<meta content=\"" + t1 + "\">2|-<input value=\"" + t1 + "\">"},
      {"t=abc", "<meta content=\"abc\">1|-<input value=\"abc\">"},
      {"t=", "<meta content=\"\">1|-<input value=\"\">"},
  };
  // The second round meets pages that the first may have left behind. A token, user or data set
  // carried over from another case would show up in the body.
  for (int round = 0; round < 2; round++) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query + " round " + std::to_string(round));
      Response kept = Serve(app, "GET", "/kept/p?" + c.query);
      EXPECT_EQ(kept.status, 200);
      EXPECT_EQ(kept.headers.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(kept.body, c.want_p);
      // Here the expected text is whatever Render gives for the same query, so the kept route is
      // measured against the fresh one.
      for (const char* page : {"upper", "length"})
        EXPECT_EQ(Serve(app, "GET", std::string("/kept/") + page + "?" + c.query).body,
                  Serve(app, "GET", std::string("/fresh/") + page + "?" + c.query).body) << page;
    }
  }
  write("p", "changed {{ Token }} {{ N }}");
  // The same token and data were asked for before the template changed, so an old kept page would
  // still begin with the meta element.
  EXPECT_EQ(Serve(app, "GET", "/kept/p?t=" + t1).body, "changed " + t1 + " 1");
  // A template that does not exist fails as it does with Render, and nothing kept from another
  // page is served in its place.
  EXPECT_EQ(Serve(app, "GET", "/kept/none?t=" + t1).status, 500);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::web
