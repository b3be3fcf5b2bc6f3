// Test helpers: serve one request through an App in memory, without sockets.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/http/http_testing.h"
#include "pkg/web/web.h"

namespace vorn::web {

using http::testing::StringBody;
using FakeWriter = http::testing::MemoryWriter;

// Runs one request through an App in the caller's thread and returns what the handler wrote as a
// plain value. Serve fills the request from its arguments.
struct Response {
  int status;
  http::Headers headers;
  std::string body;
};

inline Response Serve(const App& app, std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  // "/a%20b?x=1" gives raw_path "/a%20b", path "/a b" and raw_query "x=1"; without a '?', q is
  // npos and substr takes the whole target.
  size_t q = target.find('?');
  req.raw_path = target.substr(0, q);
  req.path = http::PathUnescape(req.raw_path).value_or(req.raw_path);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  StringBody b(std::move(body));
  // The request holds only a pointer, so b must outlive ServeHTTP.
  req.body = &b;
  FakeWriter w;
  app.ServeHTTP(req, w);
  return {w.status(), w.headers, w.body};
}

}  // namespace vorn::web
