// RESP requests through the request parser and the command handler, as a
// connection's loop runs them: parse what is buffered, run each complete
// request, stop at the first protocol error. Each input is one connection's
// byte stream to a fresh keyspace, fed in pieces (the loop sees whatever a
// read returned). Every complete request must get exactly one reply.
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "pkg/servers/redisserver/blocking.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace {

using vorn::redisserver::RequestParser;

// The seam: one request run the way the connection loop runs it; false
// when the connection is to close after the replies so far.
// A command that blocks (BLPOP on an empty list) is answered as the loop
// answers it when its time is up, since no other client will push.
bool RunRequest(vorn::redisserver::Server& server, vorn::redisserver::Client& client,
                const std::vector<std::string_view>& args, std::string& out) {
  vorn::redisserver::HandleCommand(server, client, args, out);
  if (client.blocked()) {
    auto reply = vorn::redisserver::WakeBlockedClient(client, /*time_is_up=*/true);
    if (!reply) vorn::fuzz::Fail("a blocked client got no answer when its time was up");
    out += *reply;
  }
  return !client.close_after_reply();
}

// Counts the top-level RESP2 values in out; false when out is not a
// sequence of whole values.
bool CountReplies(std::string_view out, size_t* n) {
  *n = 0;
  std::vector<int64_t> pending;  // elements still owed by open arrays
  size_t i = 0;
  while (i < out.size()) {
    size_t eol = out.find("\r\n", i);
    if (eol == std::string_view::npos) return false;
    char type = out[i];
    std::string_view line = out.substr(i + 1, eol - i - 1);
    i = eol + 2;
    int64_t len = 0;
    if (type == '$' || type == '*') {
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), len);
      if (ec != std::errc() || end != line.data() + line.size()) return false;
    } else if (type != '+' && type != '-' && type != ':') {
      return false;
    }
    if (type == '$' && len >= 0) {
      if (out.size() - i < static_cast<size_t>(len) + 2) return false;
      i += static_cast<size_t>(len) + 2;
    }
    bool complete = !(type == '*' && len > 0);
    if (type == '*' && len > 0) pending.push_back(len);
    while (complete) {
      if (pending.empty()) {
        ++*n;
        break;
      }
      if (--pending.back() > 0) break;
      pending.pop_back();
    }
  }
  return pending.empty();
}

}  // namespace

VORN_FUZZ_TARGET(data, size) {
  std::string_view input = vorn::fuzz::Text(data, size);
  auto server = std::make_shared<vorn::redisserver::Server>();
  vorn::redisserver::Client client(server.get());
  client.set_waker([] {});
  RequestParser parser;
  std::vector<std::string_view> args;
  std::string in, out;
  size_t start = 0, requests = 0;
  bool closed = false;

  std::vector<size_t> cuts = vorn::fuzz::SplitPoints(input, 8);
  cuts.push_back(input.size());
  size_t fed = 0;
  for (size_t cut : cuts) {
    in.append(input.substr(fed, cut - fed));
    fed = cut;
    while (!closed && start < in.size()) {
      size_t consumed = 0;
      auto r = parser.Parse(std::string_view(in).substr(start), &consumed, &args);
      if (r == RequestParser::Result::kIncomplete) break;
      if (r == RequestParser::Result::kError) {
        closed = true;
        break;
      }
      if (consumed == 0 || consumed > in.size() - start) vorn::fuzz::Fail("parser consumed nothing or too much");
      start += consumed;
      if (r == RequestParser::Result::kRequest) {
        if (args.empty()) continue;  // "*0": nothing to run, no reply
        requests++;
        if (!RunRequest(*server, client, args, out)) closed = true;
        // An HTTP line (POST, Host:) closes the connection without a reply.
        if (client.dropping_replies()) requests--;
      }
    }
    if (closed) break;
  }
  size_t replies = 0;
  if (!CountReplies(out, &replies)) vorn::fuzz::Fail("the replies are not well-formed RESP2");
  if (replies != requests)
    vorn::fuzz::Fail(std::to_string(requests) + " requests got " + std::to_string(replies) + " replies");
  return 0;
}
