// The command handler: one function from a request's arguments to exactly
// one reply appended to the connection's output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::redisserver {

class Server;
class Client;

using Args = std::vector<std::string_view>;

// A command runs through one of two handler kinds: one that needs only the
// keyspace, or one that also reads or changes the client's state.
using KeyspaceHandler = void (*)(Server&, const Args&, std::string&);
using ClientHandler = void (*)(Server&, Client&, const Args&, std::string&);

enum CommandFlag : uint32_t {
  kNoAuth = 1,  // allowed before AUTH when a password is set
};

// One row of the command table.
struct Command {
  const char* name;
  size_t min_args;  // the name counts as one
  KeyspaceHandler handler = nullptr;
  ClientHandler client_handler = nullptr;
  size_t max_args = 0;  // 0: any number; extra arguments are ignored
  uint32_t flags = 0;
};

// Rows defined beside their handlers in the family's own file.
struct CommandFamily {
  const Command* commands;
  size_t count;
};
extern const CommandFamily kConnectionCommands;  // conn_commands.cpp

// The row of a lower-cased command name, or nullptr.
const Command* LookupCommand(std::string_view name);
// The number of commands the server knows.
size_t CommandCount();

// Runs one request (args[0] is the command name) for client and appends its
// reply.
void HandleCommand(Server& server, Client& client, const Args& args, std::string& out);

}  // namespace vorn::redisserver
