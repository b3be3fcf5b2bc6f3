// The command handler: one function from a request's arguments to exactly
// one reply appended to the connection's output buffer, and the table that
// maps command names to their handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

class Client;

using Args = std::vector<std::string_view>;

// What a handler gets: the request, the client, the reply buffer, and the
// shards its row names, already locked.
struct Call {
  Server& server;
  Client& client;
  const Args& args;
  std::string& out;
  // The shards of the command's keys (or all of them), held as the row
  // says; nullptr for a row without keys or one that locks by itself
  // (kSelfLocking) outside a transaction.
  Server::Locked* locked;
  // Run by EXEC, under every shard's write lock: nothing may block or take
  // a lock of its own.
  bool in_exec;

  Server::Locked& l() const { return *locked; }
};

using Handler = void (*)(Call&);

enum CommandFlag : uint32_t {
  kNoAuth = 1,       // allowed before AUTH when a password is set
  kWrite = 2,        // the keys' shards are locked for writing (else reading)
  kAllKeys = 4,      // every shard is locked (KEYS, SCAN, FLUSHDB, DBSIZE, ...)
  kSelfLocking = 8,  // locks what it needs itself, unless run by EXEC
  kNotQueued = 16,   // runs at once inside MULTI (EXEC, DISCARD, MULTI, WATCH, QUIT)
};

// One row of the command table. The keys are the arguments first_key,
// first_key + key_step, ... up to last_key (negative: counted from the
// end, -1 the last argument); first_key 0 means no keys.
struct Command {
  const char* name;
  size_t min_args;  // the name counts as one
  Handler handler;
  size_t max_args = 0;  // 0: any number; extra arguments are ignored
  uint32_t flags = 0;
  int first_key = 0;
  int last_key = 0;
  int key_step = 1;
};

// Rows defined beside their handlers in the family's own file.
struct CommandFamily {
  const Command* commands;
  size_t count;
};
extern const CommandFamily kConnectionCommands;   // conn_commands.cpp
extern const CommandFamily kStringCommands;       // t_string.cpp
extern const CommandFamily kKeyCommands;          // t_keys.cpp
extern const CommandFamily kListCommands;         // t_list.cpp
extern const CommandFamily kHashCommands;         // t_hash.cpp
extern const CommandFamily kTransactionCommands;  // multi.cpp
extern const CommandFamily kBlockingCommands;     // blocking.cpp

// The row of a lower-cased command name, or nullptr.
const Command* LookupCommand(std::string_view name);
// The row of a command name as a client spelled it (any case), or nullptr.
const Command* FindCommand(std::string_view name);
// The number of commands the server knows.
size_t CommandCount();

// Runs one request (args[0] is the command name) for client and appends its
// reply.
void HandleCommand(Server& server, Client& client, const Args& args, std::string& out);

// Runs a command whose name, arity and client state have been checked:
// locks what its row asks for (or uses tx, the lock of a transaction) and
// calls its handler.
void RunCommand(Server& server, Client& client, const Command& cmd, const Args& args,
                std::string& out, Server::Locked* tx);

// ------------------------------------------------------------ helpers ---

inline constexpr std::string_view kWrongType =
    "WRONGTYPE Operation against a key holding the wrong kind of value";
inline constexpr std::string_view kNotInteger = "ERR value is not an integer or out of range";
inline constexpr std::string_view kSyntaxError = "ERR syntax error";

// An integer the way redis-server reads one: an optional '-', then digits
// without a leading zero (or exactly "0"), nothing else, within 64 bits.
bool ParseRedisInt(std::string_view s, int64_t* out);
// A long double the way redis-server reads one (no blanks, no NaN).
bool ParseRedisFloat(std::string_view s, long double* out);
// A long double as redis-server writes INCRBYFLOAT results: fixed notation
// with trailing zeros (and a trailing point) dropped.
std::string FormatRedisFloat(long double v);
// ASCII case-insensitive comparison with a lower-case word.
bool Is(std::string_view arg, std::string_view lower_word);

// ------------------------------------------------ lists, shared with BLPOP

enum class MoveResult { kMoved, kEmpty, kWrongType };
// LMOVE's step under l (src and dst held for writing): takes one element
// from an end of src and puts it at an end of dst; notify: tell the clients
// blocked on dst.
MoveResult MoveElement(Server::Locked& l, std::string_view src, std::string_view dst,
                       bool from_head, bool to_head, std::string* value, bool notify = true);
enum class PopResult { kPopped, kEmpty, kWrongType };
// BLPOP's step under l (every key held for writing): pops from the first
// of keys whose list has an element; *which is its index. A key of another
// kind met before that is kWrongType.
PopResult PopFirst(Server::Locked& l, std::span<const std::string_view> keys, bool head,
                   size_t* which, std::string* value);
// LEFT or RIGHT (any case): *head is true for LEFT.
bool ParseEnd(std::string_view word, bool* head);

// Reply helpers.
void ReplyStrings(std::string& out, const std::vector<std::string>& items);
void AppendNullArray(std::string& out);  // "*-1"

}  // namespace vorn::redisserver
