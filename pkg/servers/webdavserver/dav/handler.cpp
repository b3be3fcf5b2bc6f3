#include "pkg/servers/webdavserver/dav/handler.h"

#include "pkg/servers/webdavserver/dav/context.h"
#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/path.h"

namespace vorn::webdavserver::dav {

Handler::Handler(Options options) : state_(std::make_unique<State>()) {
  state_->root = std::move(options.root);
  state_->logger = std::move(options.logger);
}

Handler::~Handler() = default;

namespace {

Outcome ServeOptions(Ctx& c) {
  c.w.header().Set("DAV", "1, 2");
  c.w.header().Set("MS-Author-Via", "DAV");
  c.w.header().Set("Allow", kAllowedMethods);
  c.w.header().Set("Content-Length", "0");
  c.w.WriteHeader(200);
  return Answered();
}

Outcome Dispatch(State& state, http::Request& r, http::ResponseWriter& w) {
  auto tree = Tree::Open(state.root);
  if (!tree) return Reply(500, tree.error());
  auto rel = ResourcePath(r.raw_path.empty() ? std::string_view("/") : r.raw_path);
  if (!rel) return FromError(rel.error());
  Ctx c{r, w, state, *tree, std::move(*rel), std::chrono::steady_clock::now()};
  const std::string& m = r.method;
  if (m == "GET") return ServeGet(c, false);
  if (m == "HEAD") return ServeGet(c, true);
  if (m == "PUT") return ServePut(c);
  if (m == "DELETE") return ServeDelete(c);
  if (m == "MKCOL") return ServeMkcol(c);
  if (m == "COPY") return ServeCopyMove(c, false);
  if (m == "MOVE") return ServeCopyMove(c, true);
  if (m == "PROPFIND") return ServePropfind(c);
  if (m == "PROPPATCH") return ServeProppatch(c);
  if (m == "LOCK") return ServeLock(c);
  if (m == "UNLOCK") return ServeUnlock(c);
  if (m == "OPTIONS") return ServeOptions(c);
  if (m == "POST" || m == "TRACE" || m == "CONNECT" || m == "PATCH") {
    w.header().Set("Allow", kAllowedMethods);
    return Reply(405, "method " + m + " is not allowed");
  }
  return Reply(501, "method " + m + " is not implemented");
}

}  // namespace

void Handler::ServeHTTP(http::Request& r, http::ResponseWriter& w) {
  Outcome out = Dispatch(*state_, r, w);
  if (out.status != 0 && w.status() == 0) {
    if (out.status == 204 || out.status == 304) {
      w.WriteHeader(out.status);  // never a body, nor its length
    } else if (out.status < 300) {
      w.header().Set("Content-Length", "0");
      w.WriteHeader(out.status);
    } else {
      http::ReplyError(w, http::StatusText(out.status), out.status);
    }
  }
  if (state_->logger) state_->logger(r, out.error ? &*out.error : nullptr);
}

}  // namespace vorn::webdavserver::dav
