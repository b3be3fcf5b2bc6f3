// The command table: one row per command, in the file of its family, and
// the frame every command runs in. Dispatch (HandleCommand) checks a
// request against its row once (the name, then a subcommand, then the
// arity, then AUTH and MULTI), locks what the row names and calls the
// handler; COMMAND and its subcommands answer from the same rows.
//
// How a row is written (t_string.cpp has plain ones, conn_commands.cpp ones
// with subcommands):
//
//   {.name = "incrby", .arity = 3, .handler = IncrbyCommand,
//    .flags = kWrite | kDenyOom | kFast, .acl = kAclString,
//    .first_key = 1, .last_key = 1, .key_step = 1},
//
//   name     lower case, as redis-server's COMMAND lists it.
//   arity    redis-server's: the argument count with the name, exactly;
//            negative -N: at least N. "ERR wrong number of arguments for
//            'incrby' command" is answered before the handler runs, so a
//            handler never checks counts the arity already says (it does
//            check shapes beyond it, such as HSET's pairs).
//   flags    redis-server's COMMAND flags (kWrite, kReadonly, kDenyOom,
//            kAdmin, kPubsub, kNoScript, kBlocking, kLoading, kStale,
//            kFast, kNoAuth, kAllowBusy, ...: copy them from `COMMAND INFO
//            name` of redis-server 7.0), plus the server's own locking
//            flags (kLockAll, kSelfLocking, kNotQueued, kAllDatabases) that
//            COMMAND does not show. kWrite rows are the ones an append-only file records;
//            their keys are locked for writing, those of other rows for
//            reading.
//   acl      the ACL category of the family (kAclString, kAclKeyspace,
//            kAclHash, kAclList, kAclSet, kAclSortedSet, kAclStream,
//            kAclPubsub, kAclScripting, kAclConnection, kAclTransaction;
//            or'ed with kAclDangerous where redis-server says so). @read,
//            @write, @fast, @slow, @admin, @blocking follow from the flags.
//            COMMAND DOCS derives the group from it.
//   keys     first_key, last_key, key_step as redis-server reports them:
//            last_key -1 is the last argument, -2 the one before; 0 0 0 for
//            none. A row whose keys are elsewhere (after a count, as in
//            ZUNIONSTORE or EVAL) sets .get_keys and kMovableKeys.
//   subcommands  for CLIENT, CONFIG, OBJECT, ...: a CommandFamily of rows
//            named after the subcommand ("setname"), each with its own arity
//            (counting the command and the subcommand) and flags; the parent
//            row's handler is not called.
//
// A family is an array of rows and `const CommandFamily kXxxCommands =
// {kRows, std::size(kRows)};` at the end of its file, declared below and
// listed once in kFamilies in commands.cpp.
//
// Locking, by row: a row with keys has their shards locked (in the client's
// database, Client::db()) in the mode its flags say and gets them as
// Call::locked, whose db() is that database;
// kLockAll rows get every shard of the current database; kSelfLocking rows
// lock what they need themselves (inside EXEC they get the transaction's
// lock instead, and must not lock); rows without keys get no lock.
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

// The key positions of a request whose keys the first/last/step triple
// cannot describe.
using KeysFinder = std::vector<size_t> (*)(const Args& args);

enum CommandFlag : uint64_t {
  // redis-server's flags, in the order COMMAND lists them.
  kWrite = 1ull << 0,
  kReadonly = 1ull << 1,
  kDenyOom = 1ull << 2,
  kModule = 1ull << 3,
  kAdmin = 1ull << 4,
  kPubsub = 1ull << 5,
  kNoScript = 1ull << 6,
  kBlocking = 1ull << 7,
  kLoading = 1ull << 8,
  kStale = 1ull << 9,
  kSkipMonitor = 1ull << 10,
  kSkipSlowlog = 1ull << 11,
  kAsking = 1ull << 12,
  kFast = 1ull << 13,
  kNoAuth = 1ull << 14,  // allowed before AUTH when a password is set
  kMayReplicate = 1ull << 15,
  kNoMandatoryKeys = 1ull << 16,
  kNoAsyncLoading = 1ull << 17,
  kNoMulti = 1ull << 18,
  kMovableKeys = 1ull << 19,
  kAllowBusy = 1ull << 20,
  kReportedFlags = (1ull << 21) - 1,

  // The server's own, not reported.
  kLockAll = 1ull << 40,      // every shard of the database (KEYS, SCAN, FLUSHDB, DBSIZE)
  kSelfLocking = 1ull << 41,  // locks what it needs itself, unless run by EXEC
  kNotQueued = 1ull << 42,    // runs at once inside MULTI (EXEC, DISCARD, MULTI, WATCH, QUIT)
  kAllDatabases = 1ull << 43,  // reaches other databases (MOVE, SWAPDB, FLUSHALL): EXEC locks all
  // A writer whose keys are locked for reading: it answers a missing key
  // as it is and upgrades the lock before it changes anything (ZPOPMIN
  // polled on an empty key by many clients runs side by side).
  kReadFirst = 1ull << 44,
  // May cause writes without the write flag (EVAL, EVALSHA, PUBLISH):
  // redis-server's may-replicate, which its COMMAND does not show; CLIENT
  // PAUSE WRITE holds these too.
  kMayWrite = 1ull << 45,
};

// ACL categories, in the order COMMAND lists them.
enum AclCategory : uint32_t {
  kAclKeyspace = 1u << 0,
  kAclRead = 1u << 1,
  kAclWrite = 1u << 2,
  kAclSet = 1u << 3,
  kAclSortedSet = 1u << 4,
  kAclList = 1u << 5,
  kAclHash = 1u << 6,
  kAclString = 1u << 7,
  kAclBitmap = 1u << 8,
  kAclHyperLogLog = 1u << 9,
  kAclGeo = 1u << 10,
  kAclStream = 1u << 11,
  kAclPubsub = 1u << 12,
  kAclAdmin = 1u << 13,
  kAclFast = 1u << 14,
  kAclSlow = 1u << 15,
  kAclBlocking = 1u << 16,
  kAclDangerous = 1u << 17,
  kAclConnection = 1u << 18,
  kAclTransaction = 1u << 19,
  kAclScripting = 1u << 20,
};

struct CommandFamily;

// One row of the command table (see the top of this file).
struct Command {
  const char* name;
  int arity;
  Handler handler = nullptr;
  uint64_t flags = 0;
  uint32_t acl = 0;
  int first_key = 0;
  int last_key = 0;
  int key_step = 0;
  const CommandFamily* subcommands = nullptr;
  KeysFinder get_keys = nullptr;
  const char* summary = nullptr;  // COMMAND DOCS
  const char* since = nullptr;

  // The ACL categories COMMAND shows: the row's and those its flags imply.
  uint32_t categories() const;
};

// Rows defined beside their handlers in the family's own file.
struct CommandFamily {
  const Command* commands;
  size_t count;
};
extern const CommandFamily kConnectionCommands;   // conn_commands.cpp
extern const CommandFamily kServerCommands;       // info.cpp
extern const CommandFamily kIntrospectionCommands;  // t_server.cpp
extern const CommandFamily kStringCommands;       // t_string.cpp
extern const CommandFamily kKeyCommands;          // t_keys.cpp
extern const CommandFamily kDumpCommands;         // t_dump.cpp
extern const CommandFamily kListCommands;         // t_list.cpp
extern const CommandFamily kHashCommands;         // t_hash.cpp
extern const CommandFamily kTransactionCommands;  // multi.cpp
extern const CommandFamily kBlockingCommands;     // blocking.cpp
extern const CommandFamily kSetCommands;          // t_set.cpp
extern const CommandFamily kZSetCommands;         // t_zset.cpp
extern const CommandFamily kPersistenceCommands;  // persistence.cpp
extern const CommandFamily kPubsubCommands;       // pubsub.cpp
extern const CommandFamily kScriptCommands;       // script.cpp
extern const CommandFamily kFunctionCommands;     // t_function.cpp
extern const CommandFamily kStreamCommands;       // t_stream.cpp
extern const CommandFamily kBitmapCommands;       // t_bitmap.cpp
extern const CommandFamily kHyperLogLogCommands;  // t_hyperloglog.cpp
extern const CommandFamily kSortCommands;         // t_sort.cpp

// True while a script runs past its time limit (script_lua.h).
bool ScriptBusy(Server& server);

// True for the commands a client in subscribed mode may send.
bool AllowedWhileSubscribed(const Command& cmd);

// The row of a lower-cased command name, or nullptr.
const Command* LookupCommand(std::string_view name);
// The row of a command name as a client spelled it (any case), or nullptr.
const Command* FindCommand(std::string_view name);
// The subcommand row of parent named as a client spelled it, or nullptr.
const Command* FindSubcommand(const Command& parent, std::string_view name);
// Every top-level row, in no particular order.
std::vector<const Command*> AllCommands();
// The number of top-level commands the server knows.
size_t CommandCount();

// Runs one request (args[0] is the command name) for client and appends its
// reply; an empty request gets none.
void HandleCommand(Server& server, Client& client, const Args& args, std::string& out);

// Runs a command whose name, arity and client state have been checked:
// locks what its row asks for (or uses tx, the lock of a transaction) and
// calls its handler. cmd is the row that runs (the subcommand's, if any).
void RunCommand(Server& server, Client& client, const Command& cmd, const Args& args,
                std::string& out, Server::Locked* tx);
// The row that runs a checked request: its command's, or its subcommand's.
const Command* ResolveCommand(const Args& args);

// The key positions of a request for its row: first_key..last_key by
// key_step, or the row's get_keys. Empty when the request has none.
std::vector<size_t> KeyPositions(const Command& cmd, const Args& args);

// Appends an error reply in redis-server's form: "-" + text with CR and LF
// turned into spaces.
void ReplyError(std::string& out, std::string_view text);
// True, with WRONGTYPE replied, when key holds a live value of another kind
// than kind (under c's lock).
bool RefuseWrongType(Call& c, std::string_view key, Kind kind);
// The BUSY error text while a script is past its time limit: it names
// SCRIPT KILL, or FUNCTION KILL when the script is a function.
std::string BusyReply(Server& server);
// "ERR wrong number of arguments for 'name' command".
void ReplyWrongArity(std::string& out, std::string_view name);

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
