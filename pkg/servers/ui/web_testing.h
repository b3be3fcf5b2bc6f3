// Test helpers: serve one request through an App in memory, without sockets.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "pkg/servers/ui/web.h"

namespace vorn::ui {

class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  // Hands out at most n bytes from pos_ on; once the string is used up it returns 0, the end of
  // the body.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class FakeWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void WriteHeader(int s) override {
    // The first status wins, as a real answer can send only one status line.
    if (!status_) status_ = s;
  }
  vorn::Status Write(std::string_view data) override {
    // A body written without a status means 200.
    if (!status_) status_ = 200;
    body += data;
    return Ok();
  }
  int status() const override { return status_; }

  http::Headers headers;
  std::string body;
  int status_ = 0;
};

struct Response {
  int status;
  http::Headers headers;
  std::string body;
};

// Splits target at the first '?': "/act?a=1" gives raw_path "/act" and raw_query "a=1".
inline Response Serve(const App& app, std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  size_t q = target.find('?');
  req.raw_path = target.substr(0, q);
  // A path with a malformed percent escape is kept as it came.
  req.path = http::PathUnescape(req.raw_path).value_or(req.raw_path);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  StringBody b(std::move(body));
  // Only a pointer is stored, so b must live until ServeHTTP returns.
  req.body = &b;
  FakeWriter w;
  app.ServeHTTP(req, w);
  // The status is 0 if nothing was written.
  return {w.status_, w.headers, w.body};
}

}  // namespace vorn::ui
