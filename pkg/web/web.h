// The console's small web framework over pkg/http: an App with a route
// table, middleware, static files, a view engine and an error handler, and
// the Context a handler works with.
//
// Routing: a route is a method and a path pattern whose segments are
// literal or ":name" (one path segment, percent-decoded). Paths match
// regardless of letter case and of a trailing slash; a GET route also
// answers HEAD. A request no route serves becomes the error
// HTTPError(404, "Cannot GET /nope") (405 "Method Not Allowed" when only
// another method serves the path), handed to the error handler.
//
// A handler returns Status: success when it has answered, or an error for
// the error handler, which answers instead (see DefaultErrorHandler). The
// answer is buffered in the Context and sent once the handler chain is done,
// so an error handler can still replace it.
//
//   app.Get("/jobs/:id", [](web::Context& c) -> Status {
//     auto id = c.Params("id");
//     tmpl::Map data{{"Title", "Job Details"}};
//     return c.Render("pages/job_details", data);
//   });
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/json_fwd.h"
#include "pkg/http/http.h"
#include "pkg/template/template.h"

namespace vorn::web {

class App;
class Context;

// A route handler or a middleware (a middleware calls c.Next() to go on).
using Handler = std::function<vorn::Status(Context&)>;
// Called with the context and the error a handler returned (or the not-found
// error); it answers the request through the context.
using ErrorHandler = std::function<void(Context&, const Error&)>;

// An error that carries the HTTP status to answer with (http::StatusError:
// its kind follows from the status, so HTTPError(404, ...) IsNotFound()).
Error HTTPError(int status, std::string message);
// The status carried by err or any error it wraps; 0 when none. Only a
// status that a handler or the framework chose counts: the kind of an
// error from further down (a template that does not exist, a file that is
// missing) says nothing about the answer, so such an error is a 500 unless
// the handler chooses a status for it.
int HTTPErrorStatus(const Error& err);
inline std::unexpected<Error> FailHTTP(int status, std::string message) {
  return std::unexpected(HTTPError(status, std::move(message)));
}

// The framework's default error answer: the status carried by the error
// (HTTPErrorStatus), else 500, with the error text as the plain-text body
// (Content-Type "text/plain; charset=utf-8"). Replaces any answer begun.
void DefaultErrorHandler(Context& c, const Error& err);

// Largest request body the context reads (Body, FormValue, BodyParser).
inline constexpr size_t kMaxBodyBytes = 4 << 20;

// One request and the answer being built. Lives for one request; not
// shared between threads.
class Context {
 public:
  Context(const App& app, http::Request& req);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- the request
  const std::string& Method() const { return req_.method; }
  // The percent-decoded path as received ("/jobs/3").
  const std::string& Path() const { return req_.path; }
  // The request target as sent ("/jobs?circle=a%20b").
  const std::string& OriginalURL() const { return req_.target; }
  // The pattern of the matched route ("/jobs/:id"); for a request no route
  // serves, the request's own path.
  const std::string& RoutePath() const { return route_path_; }
  // A path parameter by name (":id" -> "id"), percent-decoded; "" if absent.
  std::string Params(std::string_view name) const;
  // The first value of a query parameter, percent-decoded ('+' is a
  // blank); "" when absent or malformed.
  std::string Query(std::string_view name) const;
  // A field of an application/x-www-form-urlencoded body (read on first
  // use); "" when absent or for another content type. The query is not
  // consulted, so a form field never comes from the URL.
  std::string FormValue(std::string_view name);
  // A request header field; "" when absent.
  std::string Get(std::string_view header) const { return req_.headers.Get(header); }
  // A cookie of the Cookie header; "" when absent.
  std::string Cookies(std::string_view name) const;
  // The whole request body (read once, then kept), at most kMaxBodyBytes
  // (more fails with HTTPError(413, ...)).
  Result<std::string> Body();
  // The body parsed as JSON when the request's content type ends in "json"
  // (parameters after ';' ignored); another content type fails with
  // HTTPError(422, "Unprocessable Entity"), malformed JSON with the parser's
  // error text.
  Result<OrderedJson> BodyJSON();
  // BodyJSON decoded into a record through its field decoder (what_type
  // names the record in type errors).
  vorn::Status BodyParser(const FieldDecoder& decoder, std::string_view what_type);
  http::Request& request() { return req_; }
  // For a handler about to wait on something slow: its thread steps out of
  // the server's handler threads, another taking its place
  // (http::HandlerThreads). False when no more may step out; true where
  // the server has no handler threads to leave.
  bool StepOutOfHandlers();
  const App& app() const { return app_; }

  // ---- the answer
  Context& SetStatus(int code);
  int StatusCode() const { return status_; }
  // Sets (replaces) a response header field; Append adds another value.
  void Set(std::string_view field, std::string value);
  void Append(std::string_view field, std::string value);
  // Sets Content-Type.
  void Type(std::string content_type) { Set("Content-Type", std::move(content_type)); }
  // The body as it is; Content-Type "text/plain; charset=utf-8" unless set.
  vorn::Status SendString(std::string body);
  // JSON of v (members in ascending key order for Json, in insertion order
  // for OrderedJson; <, >, & as \u003c \u003e \u0026), Content-Type
  // "application/json".
  vorn::Status JSON(const Json& v);
  vorn::Status JSON(const OrderedJson& v);
  // Renders a template of the app's view engine; Content-Type
  // "text/html; charset=utf-8". A render failure is returned, nothing sent.
  vorn::Status Render(std::string_view name, const tmpl::Value& data);
  // The same for data the caller renders again unchanged (a copy of a Value
  // it keeps): the page is kept per data, the other locals and what its
  // templates are, and made again when one of those changes. The local
  // AppOptions::per_request_local (a token) is put into the kept page
  // for each request; when the page does more with it than write it as it
  // is, the page is rendered every time.
  vorn::Status RenderKept(std::string_view name, const tmpl::Value& data);
  // Location header and the status (302 unless given), empty body.
  vorn::Status Redirect(std::string location, int status = 302);
  // Runs the next handler of the chain (middleware only).
  vorn::Status Next();
  // Drops any answer begun (status 200, no header fields, empty body).
  void ResetResponse();
  // The body is written as it is made: after the header (without a
  // Content-Length, so the layer frames it), body writes to the writer
  // until it returns or a write fails, and the buffered body is not sent.
  // For streams such as Server-Sent Events; never compressed.
  void Stream(std::function<void(http::ResponseWriter&)> body) { stream_ = std::move(body); }

  // ---- values for the rest of the chain
  // Per-request values, usually set by middleware. With
  // AppOptions::pass_locals_to_views, Render adds them to data that is a map
  // or a record (the data's own members win).
  void SetLocal(std::string key, tmpl::Value value);
  const tmpl::Value* Local(std::string_view key) const;

  // The buffered answer, for the framework (and tests).
  std::string_view response_body() const { return shared_body_ ? *shared_body_ : body_; }
  const http::Headers& response_headers() const { return headers_; }

 private:
  friend class App;
  vorn::Status ReadForm();

  const App& app_;
  http::Request& req_;
  std::string route_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  mutable std::vector<std::pair<std::string, std::string>> query_;
  mutable bool query_parsed_ = false;
  std::vector<std::pair<std::string, std::string>> form_;
  bool form_read_ = false;
  std::optional<std::string> raw_body_;
  tmpl::Map locals_;
  std::string allow_;  // methods of the path, for a 405 answer

  int status_ = 200;
  http::Headers headers_;
  std::string body_;
  // A body kept by the app (a static file), sent instead of body_.
  std::shared_ptr<const std::string> shared_body_;
  std::function<void(http::ResponseWriter&)> stream_;

  const std::vector<Handler>* chain_ = nullptr;
  size_t next_ = 0;
};

// What an App is built with.
struct AppOptions {
  // The view engine Render uses; may be null when no page is rendered.
  std::shared_ptr<const tmpl::Engine> views;
  // Null means DefaultErrorHandler.
  ErrorHandler error_handler;
  // Render adds the context's locals to the page data (see SetLocal).
  bool pass_locals_to_views = false;
  // A local that differs from request to request, a hex token (a CSRF
  // token): RenderKept keeps pages without it and puts it in.
  std::string per_request_local;
  // Called for every answer, after the handlers and the error handler, just
  // before it is sent (response headers every answer carries).
  std::function<void(Context&)> before_send;
};

// The application: build it, register routes, then Listen. Registration
// must finish before serving starts; serving is thread-safe.
class App {
 public:
  explicit App(AppOptions options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  void Get(std::string pattern, Handler handler);   // also HEAD
  void Post(std::string pattern, Handler handler);
  void Add(std::string method, std::string pattern, Handler handler);
  // A middleware for every request, static files included, in the order added.
  void Use(Handler middleware);
  // Serves the files below root under the URL prefix (root may also be one
  // file, served at exactly the prefix): a file with its
  // Content-Type by extension, ETag and Last-Modified (304 for a matching
  // If-None-Match / If-Modified-Since), a directory by its index.html, no
  // listing, nothing outside root; anything else falls through to the routes.
  // Files are looked at on every request; the content of small ones is
  // kept while their inode, size and times stay the same (and are at least
  // two seconds old, so that an edit within the file system clock's
  // granularity is not missed).
  void Static(std::string prefix, std::string root);

  // Serves one request (the http::Handler of the listener).
  void ServeHTTP(http::Request& req, http::ResponseWriter& w) const;
  // Listens on address (":9002" is every interface) and serves until the
  // listener fails; returns that failure.
  vorn::Status Listen(const std::string& address) const;

  const tmpl::Engine* views() const { return options_.views.get(); }

 private:
  friend class Context;
  struct Route;
  struct StaticDir;
  struct StaticFile;
  vorn::Status Dispatch(Context& c) const;
  bool ServeStatic(Context& c, const StaticDir& dir) const;
  std::shared_ptr<const StaticFile> LookUpStaticFile(const StaticDir& dir, std::string rel, uint64_t changes) const;
  std::shared_ptr<const StaticFile> ReadStaticFile(const StaticDir& dir, const std::string& rel) const;

  // A text answer compressed for a client that takes br or gzip; bodies the
  // app keeps (static files) are compressed once per coding and kept beside
  // them.
  void Compress(Context& c) const;

  AppOptions options_;
  std::vector<Route> routes_;
  struct Compressed {
    std::weak_ptr<const std::string> of;
    std::shared_ptr<const std::string> gzip, br;
  };
  mutable std::mutex compressed_mu_;
  mutable std::map<const std::string*, Compressed> compressed_;
  // Pages RenderKept made, by page name, data and the other locals.
  struct KeptPage {
    tmpl::Value data;  // kept, so that its identity stays its own
    std::shared_ptr<const void> made_of;  // Engine::Current when rendered
    size_t token_size = 0;
    std::shared_ptr<const std::vector<std::string>> parts;  // the page around the token
  };
  mutable std::mutex kept_mu_;
  mutable std::map<std::string, KeptPage, std::less<>> kept_;
  std::vector<std::unique_ptr<StaticDir>> statics_;
  std::vector<Handler> chain_;  // middleware, then the dispatcher
};

}  // namespace vorn::web
