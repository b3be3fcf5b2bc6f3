// HTTP responses (what the console's client reads from a service) through
// the message parser, whole and split, also as answers to HEAD requests.
#include "fuzz/fuzz.h"
#include "fuzz/http_message.h"

VORN_FUZZ_TARGET(data, size) {
  std::string_view input = vorn::fuzz::Text(data, size);
  using vorn::http::wire::Parser;
  vorn::fuzz::CheckSplitFeeding(Parser::Kind::kResponse, input);
  vorn::fuzz::CheckSplitFeeding(Parser::Kind::kResponse, input, /*head_request=*/true);
  return 0;
}
