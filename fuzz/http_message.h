// Shared by the HTTP request and response harnesses: a byte stream of
// messages parsed with the parser the server and the client use, fed the
// way they feed it (unconsumed bytes offered again together with the next
// read), and the result compared between feeding the stream whole, byte by
// byte and cut at offsets picked from its bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/wire.h"

namespace vorn::fuzz {

struct ParsedMessage {
  std::string method, target, reason;
  int status = 0, version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;
  bool operator==(const ParsedMessage&) const = default;
};

struct ParsedStream {
  std::vector<ParsedMessage> messages;
  std::string error;  // the error that ended the stream, "" if none
  bool operator==(const ParsedStream&) const = default;
};

// Parses the stream as a sequence of messages delivered in the given pieces
// (cut before each offset). head_request: responses answer HEAD requests.
ParsedStream ParseStream(http::wire::Parser::Kind kind, std::string_view stream,
                         const std::vector<size_t>& cuts, bool head_request = false);

// Parses the stream whole, byte by byte and in pieces, and fails when they
// differ: in the messages, or in how the stream ends (see SameParse).
void CheckSplitFeeding(http::wire::Parser::Kind kind, std::string_view stream,
                       bool head_request = false);

}  // namespace vorn::fuzz
