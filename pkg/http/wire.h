// The HTTP/1.x message parser shared by the server and the client: Beast's
// parser behind a plain interface, so that only wire.cpp pays for Beast.
// One Parser reads one message; the caller owns the input buffer and offers
// it again with more bytes whenever Put consumed nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/http/http.h"

namespace vorn::http::wire {

// What the parser found in the start line and header of a message.
struct Head {
  std::string method;  // requests: the method token as sent
  std::string target;  // requests: the request-target
  int status = 0;      // responses: the status code
  std::string reason;  // responses: the reason phrase
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;     // canonical names, in the order received
};

class Parser {
 public:
  enum class Kind { kRequest, kResponse };
  Parser(Kind kind, size_t header_limit);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Parses what it can of data and returns how many bytes it consumed. The
  // parser stops after the header, so a body is parsed by later calls; body
  // bytes are appended to *body. 0 with success means "more input needed".
  // Errors carry the status a server answers with (code()): 400 for a
  // malformed message, 431 for a header over the limit, 501 for a transfer
  // coding other than chunked, 505 for an HTTP version other than 1.0 or 1.1.
  Result<size_t> Put(std::string_view data, std::string* body);
  // The input ended; completes a body that runs to the end of the stream.
  Status PutEof();
  // The message has no body whatever its header says (a response to HEAD).
  // Call before the first Put.
  void SkipBody();

  // Some of the message has been consumed.
  bool got_some() const;
  bool head_done() const;
  bool done() const;
  bool chunked() const;
  std::optional<uint64_t> content_length() const;
  // Connection semantics of the message (HTTP/1.0 keep-alive, close, ...).
  bool keep_alive() const;
  // The body runs until the end of the stream (responses only).
  bool need_eof() const;
  Head& head();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::http::wire
