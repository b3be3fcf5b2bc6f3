// A small HTTP/1.1 client for calling services: plain or TLS with the
// server's certificate checked, the whole exchange bounded by one time
// limit, the answer read into memory. Do makes one request per connection;
// a Client keeps connections alive between requests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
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

// Do with connections kept alive: each answer that allows it leaves its
// connection idle for the next request to the same scheme, host and port
// (at most max_idle idle connections in all, the oldest closed first). A
// kept connection the server has closed meanwhile is replaced by a new one
// once, when no byte of the answer came. Thread-safe.
class Client {
 public:
  explicit Client(size_t max_idle = 32);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<ClientResponse> Do(const ClientRequest& req, std::chrono::nanoseconds timeout,
                            size_t max_body = 64 << 20);
  // Idle connections held now.
  size_t idle() const;

 private:
  struct Idle;
  size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;
};

// NewRequest("POST", ...) with Content-Type content_type, then Do.
Result<ClientResponse> Post(std::string_view url, std::string_view content_type,
                            std::string body, std::chrono::nanoseconds timeout);

}  // namespace vorn::http
