// The command handler: one function from a request's arguments to exactly
// one reply appended to the connection's output buffer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::redisserver {

class Server;

// Runs one request (args[0] is the command name) and appends its reply.
void HandleCommand(Server& server, const std::vector<std::string_view>& args,
                   std::string& out);

}  // namespace vorn::redisserver
