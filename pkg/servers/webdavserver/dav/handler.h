// The WebDAV protocol handler: RFC 4918 classes 1 and 2 over one local
// directory.
//
// A request path /a/b names the file a/b under the root; no prefix is
// stripped. The handler answers GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE,
// PROPFIND, PROPPATCH, LOCK, UNLOCK (methods.h names the file of each);
// OPTIONS is answered by the request handler in front of it
// (webdavserver/handler.cpp) and never reaches it. Locks are held in memory, dead properties on disk in a hidden
// tree under the root (props.h) so that they survive a restart. Nothing a
// request names can reach a file outside the root (fs.h), and XML bodies
// are parsed without entities (xml.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/http/http.h"
#include "pkg/servers/webdavserver/dav/locks.h"

namespace vorn::webdavserver::dav {

// XML request bodies (PROPFIND, PROPPATCH, LOCK) are read up to this size;
// a larger one is answered 413. The request handler in front holds them in
// memory up to the same size.
inline constexpr size_t kMaxXmlBody = 1 << 20;

struct State;

struct Options {
  std::string root;  // served directory (absolute)
  // Called once per handled request with the request and the handling
  // error (nullptr if none).
  std::function<void(const http::Request&, const Error*)> logger;
  // The bounds of the lock system: beyond them a LOCK is answered 423 (the
  // resource's cap), 503 (the total) or 413 (the owner's size).
  LockLimits lock_limits;
  // A PROPFIND of Depth infinity over a collection with more members than
  // this (all levels) is refused 403 with DAV:propfind-finite-depth
  // (RFC 4918 section 9.1); 0: never refused.
  size_t max_infinite_propfind = 10000;
  // Whether origin ("http://name:port") names this server as well as the
  // request's Host (host_header, over TLS or not) does: a Destination under
  // such a name is served here instead of 502. Unset: only the Host.
  std::function<bool(std::string_view origin, std::string_view host_header, bool tls)> own_origin;
  // Called by a COPY once its copy is written under a temporary name and
  // before it is named as the destination (dst, a resource path), without
  // the namespace lock held: for tests of what others see meanwhile.
  std::function<void(std::string_view dst)> copy_written;
};

// Thread-safe; owns the in-memory lock system and the dead-property store.
class Handler {
 public:
  explicit Handler(Options options);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void ServeHTTP(http::Request& r, http::ResponseWriter& w);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vorn::webdavserver::dav
