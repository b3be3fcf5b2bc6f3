// HTTP requests (a connection's byte stream, several requests pipelined)
// through the message parser of the server, whole and split.
#include "fuzz/fuzz.h"
#include "fuzz/http_message.h"
#include "pkg/http/http.h"

VORN_FUZZ_TARGET(data, size) {
  std::string_view input = vorn::fuzz::Text(data, size);
  vorn::fuzz::CheckSplitFeeding(vorn::http::wire::Parser::Kind::kRequest, input);
  // What the server decodes of a request-target.
  auto r = vorn::fuzz::ParseStream(vorn::http::wire::Parser::Kind::kRequest, input, {});
  for (const auto& m : r.messages) {
    std::string_view t = m.target;
    auto q = t.find('?');
    (void)vorn::http::PathUnescape(t.substr(0, q));
    if (q != std::string_view::npos) (void)vorn::http::QueryUnescape(t.substr(q + 1));
    for (const auto& [name, value] : m.headers)
      if (name == "If-Modified-Since" || name == "If-Unmodified-Since" || name == "Date")
        (void)vorn::http::ParseHTTPDate(value);
  }
  return 0;
}
