// A small HTTP/1.1 client for calling services: one request per
// connection (plain or TLS with the server's certificate checked), the whole
// exchange bounded by one time limit, the answer read into memory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/http/http.h"

namespace vorn::http {

struct ClientRequest {
  std::string method;  // "POST", "GET", ...
  std::string url;     // "http://host:port/path?query" or https
  Headers headers;     // sent as given, after Host
  std::string body;
};

struct ClientResponse {
  int status_code = 0;  // 200
  std::string status;   // the status line after the version: "500 Internal Server Error"
  std::string proto;    // "HTTP/1.1"
  Headers headers;
  std::string body;
};

// A request after a first check of the URL: control characters, blanks
// and malformed percent escapes fail here; a missing or unknown scheme
// only fails in Do, as "unsupported protocol scheme".
Result<ClientRequest> NewRequest(std::string method, std::string url, std::string body);

// Sends the request and reads the whole answer, all within timeout (zero:
// no limit). Errors read "Post \"http://...\": <cause>"; a body over
// max_body bytes fails. A password in the URL shows as "xxxxx" in error
// texts, here and in NewRequest's.
Result<ClientResponse> Do(const ClientRequest& req, std::chrono::nanoseconds timeout,
                          size_t max_body = 64 << 20);

// NewRequest("POST", ...) with Content-Type content_type, then Do.
Result<ClientResponse> Post(std::string_view url, std::string_view content_type,
                            std::string body, std::chrono::nanoseconds timeout);

}  // namespace vorn::http
