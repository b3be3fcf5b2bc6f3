// The web framework: routing, the request context, static files and the
// answer sent back through pkg/http.
#include "pkg/web/web.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <fmt/core.h>

#include "pkg/common/etag.h"
#include "pkg/common/files.h"
#include "pkg/common/json.h"
#include "pkg/common/mime.h"
#include "pkg/common/path_watch.h"
#include "pkg/common/strconv.h"
#include "pkg/web/compress.h"

namespace vorn::web {

// ---------------------------------------------------------------- errors

Error HTTPError(int status, std::string message) { return http::StatusError(status, std::move(message)); }

int HTTPErrorStatus(const Error& err) {
  int code = err.code();
  return code >= 100 && code <= 599 ? code : 0;
}

void DefaultErrorHandler(Context& c, const Error& err) {
  int status = HTTPErrorStatus(err);
  c.ResetResponse();
  c.SetStatus(status ? status : 500);
  c.Type("text/plain; charset=utf-8");
  (void)c.SendString(err.text());
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "/a/b/" -> {"a", "b"}; "/" -> {}. A trailing slash does not count.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string DecodeSegment(std::string_view raw) {
  auto d = http::PathUnescape(raw);
  return d ? *d : std::string(raw);
}

// "a=1&b=x%20y" -> pairs, decoded; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseURLEncoded(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t amp = s.find('&', start);
    std::string_view part = s.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      auto k = http::QueryUnescape(part.substr(0, eq));
      auto v = http::QueryUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      if (k && v) out.emplace_back(std::move(*k), std::move(*v));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  return Lower(t);
}

}  // namespace

// ---------------------------------------------------------------- context

Context::Context(const App& app, http::Request& req)
    : app_(app), req_(req), route_path_(req.raw_path) {}

bool Context::StepOutOfHandlers() { return !req_.threads || req_.threads->StepOut(); }

std::string Context::Params(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return "";
}

std::string Context::Query(std::string_view name) const {
  if (!query_parsed_) {
    query_ = ParseURLEncoded(req_.raw_query);
    query_parsed_ = true;
  }
  for (const auto& [k, v] : query_)
    if (k == name) return v;
  return "";
}

vorn::Status Context::ReadForm() {
  if (form_read_) return Ok();
  form_read_ = true;
  if (MediaType(Get("Content-Type")) != "application/x-www-form-urlencoded") return Ok();
  auto body = Body();
  if (!body) return std::unexpected(body.error());
  form_ = ParseURLEncoded(*body);
  return Ok();
}

std::string Context::FormValue(std::string_view name) {
  if (!ReadForm()) return "";
  for (const auto& [k, v] : form_)
    if (k == name) return v;
  return "";
}

std::string Context::Cookies(std::string_view name) const {
  for (const std::string& header : req_.headers.Values("Cookie")) {
    std::string_view h = header;
    size_t start = 0;
    while (start < h.size()) {
      size_t semi = h.find(';', start);
      std::string_view part = h.substr(start, semi == std::string_view::npos ? semi : semi - start);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        std::string_view v = part.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return "";
}

Result<std::string> Context::Body() {
  if (raw_body_) return *raw_body_;
  if (!req_.body) {
    raw_body_.emplace();
    return *raw_body_;
  }
  auto all = http::ReadAll(*req_.body, kMaxBodyBytes);
  if (!all) {
    if (all.error().IsTooLarge())
      return std::unexpected(HTTPError(413, "Request Entity Too Large"));
    return std::unexpected(all.error());
  }
  raw_body_ = std::move(*all);
  return *raw_body_;
}

Result<OrderedJson> Context::BodyJSON() {
  std::string type = MediaType(Get("Content-Type"));
  if (!type.ends_with("json")) return std::unexpected(HTTPError(422, "Unprocessable Entity"));
  auto body = Body();
  if (!body) return std::unexpected(body.error());
  return ParseJSON(*body);
}

vorn::Status Context::BodyParser(const FieldDecoder& decoder, std::string_view what_type) {
  auto json = BodyJSON();
  if (!json) return std::unexpected(json.error());
  return decoder.Decode(*json, what_type);
}

Context& Context::SetStatus(int code) {
  status_ = code;
  return *this;
}

void Context::Set(std::string_view field, std::string value) { headers_.Set(field, std::move(value)); }
void Context::Append(std::string_view field, std::string value) {
  headers_.Add(field, std::move(value));
}

vorn::Status Context::SendString(std::string body) {
  if (!headers_.Has("Content-Type")) Type("text/plain; charset=utf-8");
  body_ = std::move(body);
  shared_body_.reset();
  return Ok();
}

vorn::Status Context::JSON(const Json& v) {
  Type("application/json");
  body_ = EncodeJSON(v);
  shared_body_.reset();
  return Ok();
}

vorn::Status Context::JSON(const OrderedJson& v) {
  Type("application/json");
  body_ = EncodeJSON(v);
  shared_body_.reset();
  return Ok();
}

void Context::SetLocal(std::string key, tmpl::Value value) {
  locals_[std::move(key)] = std::move(value);
}

const tmpl::Value* Context::Local(std::string_view key) const {
  auto it = locals_.find(key);
  return it == locals_.end() ? nullptr : &it->second;
}

vorn::Status Context::Render(std::string_view name, const tmpl::Value& data) {
  const tmpl::Engine* views = app_.views();
  if (!views) return Fail("no view engine is configured");
  // The locals fill in what the data does not have.
  const bool locals = app_.options_.pass_locals_to_views && !locals_.empty();
  auto out = views->Render(name, data, locals ? &locals_ : nullptr);
  if (!out) return std::unexpected(out.error());
  Type("text/html; charset=utf-8");
  body_ = std::move(*out);
  shared_body_.reset();
  return Ok();
}

namespace {

// Most pages RenderKept keeps; beyond it the kept pages start again.
constexpr size_t kMaxKeptPages = 512;

// A local's value in the key of a kept page.
void AppendKeyValue(std::string& key, const tmpl::Value& v) {
  switch (v.kind()) {
    case tmpl::Value::Kind::Null: key += 'n'; return;
    case tmpl::Value::Kind::Bool: key += v.AsBool() ? 't' : 'f'; return;
    case tmpl::Value::Kind::Int: key += 'i' + std::to_string(v.AsInt()); return;
    case tmpl::Value::Kind::String:
      key += 's' + std::to_string(v.AsString().size()) + ':' + v.AsString();
      return;
    default: key += 'j' + EncodeJSON(v.ToJSON()); return;
  }
}

// text cut at every occurrence of sep.
std::vector<std::string> SplitAt(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// A hex text of size n that no page holds by chance: seed's digits over and over.
std::string StandIn(size_t n, std::string_view seed) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += seed.substr(0, n - s.size());
  return s;
}

}  // namespace

vorn::Status Context::RenderKept(std::string_view name, const tmpl::Value& data) {
  const tmpl::Engine* views = app_.views();
  if (!views) return Fail("no view engine is configured");
  const void* id = data.identity();
  const bool locals = app_.options_.pass_locals_to_views && !locals_.empty();
  if (!id) return Render(name, data);
  // The key: the page, the data's identity, the locals but the token.
  const std::string& token_name = app_.options_.per_request_local;
  const tmpl::Value* token = nullptr;
  std::string key(name);
  key += fmt::format("\n{}\n", id);
  if (locals) {
    for (const auto& [k, v] : locals_) {
      if (k == token_name) {
        token = &v;
        continue;
      }
      key += k;
      key += '=';
      AppendKeyValue(key, v);
      key += '\n';
    }
  }
  if (token && token->kind() != tmpl::Value::Kind::String) return Render(name, data);
  const std::string_view token_text = token ? std::string_view(token->AsString()) : std::string_view();
  std::shared_ptr<const void> made_of = views->Current(name);
  if (!made_of) return Render(name, data);
  auto join = [&](const std::vector<std::string>& parts) {
    size_t n = token_text.size() * (parts.size() - 1);
    for (const auto& p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < parts.size(); i++) {
      if (i) out += token_text;
      out += parts[i];
    }
    return out;
  };
  std::shared_ptr<const std::vector<std::string>> kept;
  {
    std::lock_guard lock(app_.kept_mu_);
    auto it = app_.kept_.find(key);
    if (it != app_.kept_.end() && it->second.made_of == made_of && it->second.token_size == token_text.size())
      kept = it->second.parts;
  }
  if (kept) {  // joined outside the lock
    Type("text/html; charset=utf-8");
    body_ = join(*kept);
    shared_body_.reset();
    return Ok();
  }
  std::vector<std::string> parts;
  if (token_text.empty()) {
    // No token to put in: the page as it is.

    auto out = views->Render(name, data, locals ? &locals_ : nullptr);
    if (!out) return std::unexpected(out.error());
    parts.push_back(std::move(*out));
  } else {
    // Rendered with two stand-ins of the token's size: where the two pages
    // differ only at the stand-ins, the page writes the token as it is and
    // any token of that size goes in their place.
    tmpl::Map with = locals_;
    std::vector<std::string> a, b;
    for (std::string_view seed : {std::string_view("3f9c1ad70b5e2864"), std::string_view("c2e81b5fa4d0396e")}) {
      with[token_name] = StandIn(token_text.size(), seed);
      auto out = views->Render(name, data, &with);
      if (!out) return std::unexpected(out.error());
      (a.empty() ? a : b) = SplitAt(*out, with[token_name].AsString());
    }
    if (a != b) return Render(name, data);
    parts = std::move(a);
  }
  Type("text/html; charset=utf-8");
  body_ = join(parts);
  shared_body_.reset();
  std::lock_guard lock(app_.kept_mu_);
  if (app_.kept_.size() >= kMaxKeptPages) app_.kept_.clear();
  app_.kept_.insert_or_assign(std::move(key),
                              App::KeptPage{data, std::move(made_of), token_text.size(),
                                            std::make_shared<const std::vector<std::string>>(std::move(parts))});
  return Ok();
}

vorn::Status Context::Redirect(std::string location, int status) {
  Set("Location", std::move(location));
  status_ = status;
  body_.clear();
  shared_body_.reset();
  return Ok();
}

vorn::Status Context::Next() {
  if (!chain_ || next_ >= chain_->size()) return Ok();
  const Handler& h = (*chain_)[next_++];
  return h(*this);
}

void Context::ResetResponse() {
  status_ = 200;
  headers_ = http::Headers();
  body_.clear();
  shared_body_.reset();
  stream_ = nullptr;
}

// ---------------------------------------------------------------- app

struct App::Route {
  std::string method;
  std::string pattern;
  struct Segment {
    bool param;
    std::string text;  // literal in lower case, or the parameter's name
  };
  std::vector<Segment> segments;
  Handler handler;
};

// A static file as last read: what identifies that version on disk, and
// the answer made from it.
struct App::StaticFile {
  FileStamp stamp;
  std::chrono::system_clock::time_point mtime;
  std::string etag, last_modified, content_type;
  std::shared_ptr<const std::string> body;
  // Read from its own path, with no link on the way below the directory:
  // the directory's watch covers it.
  bool direct = false;
  // The watch's count of changes when it was last found the same on disk
  // under a watch of its path; 0: look at the disk every time.
  mutable std::atomic<uint64_t> checked{0};
};

struct App::StaticDir {
  std::string prefix;  // "/static", lower case, without a trailing slash
  std::string root;
  // Tells when a file below root may have changed, so that a kept file
  // needs no look at the disk until then.
  std::unique_ptr<PathWatch> watch;
  // Files read from below root, by their path relative to it.
  mutable std::mutex mu;
  mutable std::unordered_map<std::string, std::shared_ptr<const App::StaticFile>> files;
};

App::App(AppOptions options) : options_(std::move(options)) {
  if (!options_.error_handler) options_.error_handler = DefaultErrorHandler;
  chain_.push_back([this](Context& c) { return Dispatch(c); });
}

App::~App() = default;

void App::Get(std::string pattern, Handler handler) {
  Add("GET", std::move(pattern), std::move(handler));
}
void App::Post(std::string pattern, Handler handler) {
  Add("POST", std::move(pattern), std::move(handler));
}

void App::Add(std::string method, std::string pattern, Handler handler) {
  Route r;
  r.method = std::move(method);
  for (std::string_view seg : SplitPath(pattern)) {
    if (seg.size() > 1 && seg.front() == ':') r.segments.push_back({true, std::string(seg.substr(1))});
    else r.segments.push_back({false, Lower(DecodeSegment(seg))});
  }
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

void App::Use(Handler middleware) {
  chain_.insert(chain_.end() - 1, std::move(middleware));
}

void App::Static(std::string prefix, std::string root) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  auto dir = std::make_unique<StaticDir>();
  dir->prefix = Lower(prefix);
  dir->root = std::move(root);
  dir->watch = std::make_unique<PathWatch>(dir->root);
  statics_.push_back(std::move(dir));
}

vorn::Status App::Dispatch(Context& c) const {
  const std::string& method = c.Method();
  if (method == "GET" || method == "HEAD")
    for (const auto& s : statics_)
      if (ServeStatic(c, *s)) return Ok();

  std::vector<std::string_view> raw = SplitPath(c.request().raw_path);
  std::vector<std::string> parts;
  parts.reserve(raw.size());
  for (auto r : raw) parts.push_back(DecodeSegment(r));

  std::string allowed;
  for (const auto& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    bool match = true;
    for (size_t i = 0; i < parts.size() && match; i++) {
      const auto& seg = route.segments[i];
      if (seg.param) match = !parts[i].empty();
      else match = EqualFold(seg.text, parts[i]);
    }
    if (!match) continue;
    bool method_ok = route.method == method || (route.method == "GET" && method == "HEAD");
    if (!method_ok) {
      if (allowed.find(route.method) == std::string::npos)
        allowed += (allowed.empty() ? "" : ", ") + route.method;
      continue;
    }
    c.route_path_ = route.pattern;
    for (size_t i = 0; i < parts.size(); i++)
      if (route.segments[i].param) c.params_.emplace_back(route.segments[i].text, parts[i]);
    return route.handler(c);
  }
  if (!allowed.empty()) {
    c.allow_ = allowed;
    return std::unexpected(HTTPError(405, "Method Not Allowed"));
  }
  return std::unexpected(HTTPError(404, fmt::format("Cannot {} {}", method, c.request().raw_path)));
}

// ---------------------------------------------------------------- static files

namespace {

// Static files kept in memory: at most this many per directory, each at
// most this large (and settled when they were read: see files.h).
constexpr size_t kMaxKeptFiles = 256;
constexpr off_t kMaxKeptFile = 1 << 20;

}  // namespace

// Answers from dir when the request names a file there; false to let the
// routes have the request.
bool App::ServeStatic(Context& c, const StaticDir& dir) const {
  std::string_view raw = c.request().raw_path;
  if (raw.size() < dir.prefix.size() || !EqualFold(raw.substr(0, dir.prefix.size()), dir.prefix))
    return false;
  std::string_view rest_raw = raw.substr(dir.prefix.size());
  if (!rest_raw.empty() && rest_raw.front() != '/') return false;

  // Every segment decoded on its own; nothing that could climb out.
  std::string rel;
  for (std::string_view seg : SplitPath(rest_raw)) {
    auto d = http::PathUnescape(seg);
    if (!d || d->empty() || *d == "." || *d == ".." || d->find('/') != std::string::npos ||
        d->find('\0') != std::string::npos || d->find('\\') != std::string::npos)
      return false;
    rel += "/" + *d;
  }

  // A kept file that nothing below the directory changed since it was last
  // found the same on disk; else the file as it is now (one stat), and its
  // kept version when that is the same. The watch comes before the look: a
  // change after it is reported, one before it is seen.
  const uint64_t changes = dir.watch->Changes();
  std::shared_ptr<const StaticFile> file;
  if (changes != 0) {
    std::lock_guard lock(dir.mu);
    if (auto it = dir.files.find(rel); it != dir.files.end() && it->second->checked.load() == changes)
      file = it->second;
  }
  if (!file) file = LookUpStaticFile(dir, std::move(rel), changes);
  if (!file) return false;

  c.ResetResponse();
  c.Set("ETag", file->etag);
  c.Set("Last-Modified", file->last_modified);
  // Revalidate every time: the files may change while the agent runs.
  c.Set("Cache-Control", "no-cache");

  std::string inm = c.Get("If-None-Match");
  bool not_modified = false;
  if (!inm.empty()) {
    not_modified = ETagListMatches(inm, file->etag, /*weak=*/true);
  } else if (std::string ims = c.Get("If-Modified-Since"); !ims.empty()) {
    auto since = http::ParseHTTPDate(ims);
    not_modified = since && file->mtime <= *since;
  }
  if (not_modified) {
    c.SetStatus(304);
    return true;
  }
  c.Type(file->content_type);
  c.shared_body_ = file->body;
  return true;
}

// The file at root + rel as it is now (one stat; rel + "/index.html" for a
// directory), and its kept version when that is the same; null when it is
// not to be served. changes is the watch's count from before the look.
std::shared_ptr<const App::StaticFile> App::LookUpStaticFile(const StaticDir& dir, std::string rel,
                                                             uint64_t changes) const {
  const bool watched = changes != 0 && dir.watch->Watch(rel.empty() ? "." : std::string_view(rel).substr(1));
  std::string path = dir.root + rel;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  if (S_ISDIR(st.st_mode)) {
    path += "/index.html";
    rel += "/index.html";
    if (::stat(path.c_str(), &st) != 0) return nullptr;
  }
  if (!S_ISREG(st.st_mode)) return nullptr;
  const FileStamp stamp = StampOf(st);
  auto same = [&stamp](const StaticFile& f) { return f.stamp == stamp; };
  std::shared_ptr<const StaticFile> file;
  {
    std::lock_guard lock(dir.mu);
    if (auto it = dir.files.find(rel); it != dir.files.end() && same(*it->second)) file = it->second;
  }
  if (!file) {
    file = ReadStaticFile(dir, rel);
    if (!file) return nullptr;
  }
  if (watched && file->direct) file->checked.store(changes);
  return file;
}

// Reads the file at root + rel afresh, checking that it is a regular file
// that lies inside root; null when it is not to be served. The result is
// kept for the next request when the file is small and not just changed.
std::shared_ptr<const App::StaticFile> App::ReadStaticFile(const StaticDir& dir, const std::string& rel) const {
  char root_real[PATH_MAX];
  if (!::realpath(dir.root.c_str(), root_real)) return nullptr;
  std::string path = std::string(root_real) + rel;
  // A symbolic link inside the directory must not lead outside it.
  char file_real[PATH_MAX];
  if (!::realpath(path.c_str(), file_real)) return nullptr;
  std::string_view fr = file_real;
  std::string_view rr = root_real;
  bool inside = fr.starts_with(rr) && fr.size() > rr.size() && fr[rr.size()] == '/';
  if (!inside && !(rel.empty() && fr == rr)) return nullptr;

  int fd = ::open(file_real, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The version is taken before the content is read: a change in between
  // leaves an old version with the new content, and the next look reads
  // again.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // One read into a body of the file's size.
  std::string body(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < body.size()) {
    ssize_t n = ::pread(fd, body.data() + got, body.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  body.resize(got);

  auto f = std::make_shared<StaticFile>();
  f->stamp = StampOf(st);
  f->etag = fmt::format("\"{:x}-{:x}\"", static_cast<uint64_t>(st.st_size),
                        static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                            static_cast<uint64_t>(st.st_mtim.tv_nsec));
  f->mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  f->last_modified = http::FormatHTTPDate(f->mtime);
  f->content_type = std::string(ContentTypeFor(file_real, MimeStyle::kWeb));
  f->body = std::make_shared<const std::string>(std::move(body));
  f->direct = fr == std::string_view(path);

  // Kept: small files whose times are old enough that a change cannot hide
  // behind the same times.
  if (Settled(f->stamp) && got == static_cast<size_t>(st.st_size) && st.st_size <= kMaxKeptFile) {
    std::lock_guard lock(dir.mu);
    if (dir.files.size() >= kMaxKeptFiles) dir.files.clear();
    dir.files[rel] = f;
  }
  return f;
}

// ---------------------------------------------------------------- serving

void App::ServeHTTP(http::Request& req, http::ResponseWriter& w) const {
  Context c(*this, req);
  c.chain_ = &chain_;
  vorn::Status st;
  try {
    st = c.Next();
  } catch (const std::exception& e) {
    st = Failf("internal error: {}", e.what());
  }
  if (!st) {
    try {
      options_.error_handler(c, st.error());
    } catch (const std::exception& e) {
      DefaultErrorHandler(c, Error(fmt::format("internal error: {}", e.what())));
    }
  }

  if (options_.before_send) options_.before_send(c);
  if (!c.stream_) Compress(c);

  http::Headers& h = w.header();
  // The context's fields are canonical already: handed over whole when the
  // writer has none of its own yet.
  if (h.entries().empty()) h = std::move(c.headers_);
  else
    for (const auto& [k, v] : c.headers_.entries()) h.Add(k, v);
  if (c.status_ == 405 && !c.allow_.empty() && !h.Has("Allow")) h.Set("Allow", c.allow_);
  bool no_body = c.status_ == 304 || c.status_ == 204 || (c.status_ >= 100 && c.status_ < 200);
  if (c.stream_ && !no_body) {
    w.WriteHeader(c.status_);
    if (req.method != "HEAD") c.stream_(w);
    return;
  }
  const std::string_view body = c.response_body();
  if (!no_body) h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(c.status_);
  if (!no_body && req.method != "HEAD" && !body.empty()) (void)w.Write(body);
}

void App::Compress(Context& c) const {
  const std::string type = c.headers_.Get("Content-Type");
  if (!Compressible(type) || c.headers_.Has("Content-Encoding")) return;
  // Caches keep the two forms apart.
  std::string vary = c.headers_.Get("Vary");
  if (vary.find("Accept-Encoding") == std::string::npos)
    c.headers_.Set("Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
  const bool no_body = c.status_ == 304 || c.status_ == 204 || (c.status_ >= 100 && c.status_ < 200);
  const std::string_view body = c.response_body();
  if (no_body || body.size() < kMinCompressBytes) return;
  const Encoding encoding = PreferredEncoding(c.Get("Accept-Encoding"));
  if (encoding == Encoding::kIdentity) return;
  auto slot = [encoding](Compressed& k) -> std::shared_ptr<const std::string>& {
    return encoding == Encoding::kBrotli ? k.br : k.gzip;
  };
  std::shared_ptr<const std::string> packed;
  if (c.shared_body_) {
    std::lock_guard lock(compressed_mu_);
    auto it = compressed_.find(c.shared_body_.get());
    if (it != compressed_.end() && it->second.of.lock() == c.shared_body_) packed = slot(it->second);
  }
  if (!packed) {
    auto out = Encode(encoding, body, c.shared_body_ != nullptr);
    if (!out || out->size() >= body.size()) return;
    packed = std::make_shared<const std::string>(std::move(*out));
    if (c.shared_body_) {
      std::lock_guard lock(compressed_mu_);
      // Entries of bodies that are gone make room first.
      std::erase_if(compressed_, [](const auto& kv) { return kv.second.of.expired(); });
      Compressed& kept = compressed_[c.shared_body_.get()];
      if (kept.of.lock() != c.shared_body_) kept = Compressed{c.shared_body_, nullptr, nullptr};
      slot(kept) = packed;
    }
  }
  c.headers_.Set("Content-Encoding", std::string(EncodingName(encoding)));
  // The compressed bytes are another representation: a strong validator
  // becomes weak, as it is only equivalent now.
  if (std::string etag = c.headers_.Get("ETag"); !etag.empty() && !etag.starts_with("W/"))
    c.headers_.Set("ETag", "W/" + etag);
  c.body_.clear();
  c.shared_body_ = std::move(packed);
}

vorn::Status App::Listen(const std::string& address) const {
  http::ServerOptions opts;
  opts.address = address;
  // A client gets a minute for each read or write; idle keep-alive
  // connections are closed by the server's own limit.
  opts.read_timeout = std::chrono::seconds(60);
  opts.write_timeout = std::chrono::seconds(60);
  http::Server server(opts, [this](http::Request& req, http::ResponseWriter& w) { ServeHTTP(req, w); });
  return server.Serve();
}

}  // namespace vorn::web
