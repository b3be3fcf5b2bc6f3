// Test helpers: a request body and a response kept in memory, for serving a
// handler without sockets.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/http/http.h"

namespace vorn::http::testing {

// A body that reads a fixed text.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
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

// A response that keeps its status, header fields and body.
class MemoryWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void WriteHeader(int s) override {
    if (status_ == 0) status_ = s;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body += data;
    return Ok();
  }
  int status() const override { return status_; }

  Headers headers;
  std::string body;

 private:
  int status_ = 0;
};

}  // namespace vorn::http::testing
