// responseWrapper: passes a response through and remembers its status.
#pragma once

#include "pkg/http/http.h"

namespace vorn::webdavserver {

class responseWrapper : public http::ResponseWriter {
 public:
  explicit responseWrapper(http::ResponseWriter& w) : ResponseWriter_(w) {}

  http::Headers& header() override { return ResponseWriter_.header(); }
  void WriteHeader(int code) override {
    statusCode_ = code;
    ResponseWriter_.WriteHeader(code);
  }
  Status Write(std::string_view data) override {
    if (statusCode_ == 0) statusCode_ = 200;
    bytes_ += data.size();
    return ResponseWriter_.Write(data);
  }
  Status SendFile(int fd, int64_t offset, int64_t length) override {
    if (statusCode_ == 0) statusCode_ = 200;
    bytes_ += static_cast<uint64_t>(length);
    return ResponseWriter_.SendFile(fd, offset, length);
  }
  // Body bytes passed on.
  uint64_t bytes() const { return bytes_; }
  int status() const override { return ResponseWriter_.status(); }
  // The status recorded: 0 until the handler wrote a status or a body.
  int statusCode() const { return statusCode_; }

 private:
  http::ResponseWriter& ResponseWriter_;
  int statusCode_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace vorn::webdavserver
