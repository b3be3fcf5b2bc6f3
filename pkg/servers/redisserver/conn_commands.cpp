// Connection and server commands that client libraries send on their own:
// PING, ECHO, QUIT, SELECT, HELLO, CLIENT, AUTH, COMMAND, CONFIG, TIME.
// Replies and error texts are redis-server's; the server speaks RESP2 only.
// COMMAND answers from the command table.
#include <fnmatch.h>
#include <time.h>

#include <string>

#include <fmt/core.h>

#include "pkg/common/strconv.h"
#include "pkg/version/version.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

// Holds the handlers and table rows for connection and server commands. A handler reads its
// arguments from the Call and appends its reply to the call's output buffer; what must last is
// kept in the Client (login, name, database, eviction flag) or in the Server (the pause, the set
// of clients). The COMMAND family instead describes the command rows themselves, walking each row
// and its subcommands. RESP arrays announce their length first, so each array header here must
// agree with the number of elements appended after it.
extern const CommandFamily kConfigSubcommands;  // config.cpp

namespace {


// Names (of clients and client libraries) are printable ASCII without
// blanks.
bool ValidName(std::string_view s) {
  // Bytes above 127 fail whether char is signed or not: they are either negative, and so below
  // '!', or above '~'. An empty name passes.
  for (char c : s)
    if (c < '!' || c > '~') return false;
  return true;
}

// Checks a user name and password the way AUTH and HELLO AUTH do; on
// failure appends the error and returns false. The only user is "default".
bool Authenticate(Client& client, std::string_view user, std::string_view password,
                  std::string& out) {
  const std::string& configured = client.config().Password;
  // Without a password the default user takes any password, as
  // redis-server's passwordless default user does.
  bool ok = user == "default" && (configured.empty() || PasswordMatches(password, configured));
  if (!ok) {
    AppendError(out, "WRONGPASS invalid username-password pair or user is disabled.");
    // A failed attempt does not clear an earlier login; the connection keeps the state it had.
    return false;
  }
  client.set_authenticated();
  return true;
}

// ------------------------------------------------------------ commands ---

// ECHO message: the message back as a bulk string.
void EchoCommand(Call& c) { AppendBulk(c.out, c.args[1]); }

// QUIT: OK, then the connection closes.
void QuitCommand(Call& c) {
  // The reply goes into the buffer before the close is requested, so that the client still gets
  // its OK.
  AppendSimple(c.out, "OK");
  c.client.request_close();
}

// SELECT index: databases 0 to 15.
void SelectCommand(Call& call) {
  int64_t n;
  if (!ParseRedisInt(call.args[1], &n)) return AppendError(call.out, kNotInteger);
  // The range is checked on the 64-bit number, before the cast to int. Cast first, 4294967296
  // would turn into 0 and pass as a valid index.
  if (n < 0 || n >= Server::kDatabases) return AppendError(call.out, "ERR DB index is out of range");
  call.client.set_db(static_cast<int>(n));
  // When the call carries a locked handle, it is moved to the new database as well, so that it and
  // the client's own record agree.
  if (call.locked) call.locked->selectDb(static_cast<int>(n));
  AppendSimple(call.out, "OK");
}

// AUTH [username] password.
void AuthCommand(Call& call) {
  Client& c = call.client;
  const Args& a = call.args;
  std::string& out = call.out;
  // The row's arity of -2 sets only a minimum, so the upper limit is checked here.
  if (a.size() > 3) {
    AppendError(out, "ERR syntax error");
    return;
  }
  // Only the form without a user name gets this error. With no password configured, "AUTH default
  // x" goes on to Authenticate and succeeds.
  if (a.size() == 2 && c.config().Password.empty()) {
    AppendError(out,
                "ERR AUTH <password> called without any password configured for the default "
                "user. Are you sure your configuration is correct?");
    return;
  }
  // The password is the last argument in both forms, hence a.back() below.
  std::string_view user = a.size() == 3 ? a[1] : std::string_view("default");
  if (Authenticate(c, user, a.back(), out)) AppendSimple(out, "OK");
}

// HELLO [protover [AUTH username password] [SETNAME name]]: RESP2 only, so
// that RESP3 clients fall back to it; answers the server's properties.
void HelloCommand(Call& call) {
  Client& c = call.client;
  const Args& a = call.args;
  std::string& out = call.out;
  if (a.size() >= 2) {
    auto ver = ParseInt64(a[1]);
    if (!ver) {
      AppendError(out, "ERR Protocol version is not an integer or out of range");
      return;
    }
    // The version is settled before any option is looked at, so "HELLO 3 AUTH ..." is refused
    // without trying the login.
    if (*ver != 2) {
      AppendError(out, "NOPROTO unsupported protocol version");
      return;
    }
  }
  // These views point into the call's arguments, which outlive this function. The options are only
  // noted here and applied after the loop, so a syntax error in a later option leaves login and
  // name untouched.
  std::string_view user, password, name;
  bool has_auth = false, has_name = false;
  for (size_t i = 2; i < a.size(); i++) {
    // The number of arguments after this option. For "HELLO 2 AUTH default pw" there are five
    // arguments and i is 2, so more is 2 and AUTH has what it needs. An option with too few values
    // falls through to the syntax error.
    size_t more = a.size() - 1 - i;
    if (EqualFold(a[i], "auth") && more >= 2) {
      user = a[i + 1];
      password = a[i + 2];
      has_auth = true;
      // Skips the two values; the loop's own i++ then steps to the next option.
      i += 2;
    } else if (EqualFold(a[i], "setname") && more >= 1) {
      name = a[i + 1];
      has_name = true;
      i++;
    } else {
      AppendError(out, "ERR Syntax error in HELLO option '" + std::string(a[i]) + "'");
      return;
    }
  }
  if (has_auth && !Authenticate(c, user, password, out)) return;
  // The hello row carries kNoAuth, so the handler checks the login itself. The check has to follow
  // the AUTH option, which may just have logged the client in.
  if (!c.authenticated()) {
    AppendError(out,
                "NOAUTH HELLO must be called with the client already authenticated, otherwise "
                "the HELLO AUTH <user> <pass> option can be used to authenticate the client "
                "and select the RESP protocol version at the same time");
    return;
  }
  if (has_name) {
    if (!ValidName(name)) {
      AppendError(out, "ERR Client names cannot contain spaces, newlines or special characters.");
      return;
    }
    c.set_name(name);
  }
  // Seven name/value pairs make 14 elements; the empty modules array at the end counts as one of
  // them. A new property must raise this number by two.
  AppendArrayHeader(out, 14);
  AppendBulk(out, "server");
  AppendBulk(out, "redis");
  AppendBulk(out, "version");
  AppendBulk(out, version::Version());  // as INFO's redis_version
  AppendBulk(out, "proto");
  AppendInteger(out, 2);
  AppendBulk(out, "id");
  AppendInteger(out, static_cast<int64_t>(c.id()));
  AppendBulk(out, "mode");
  AppendBulk(out, "standalone");
  AppendBulk(out, "role");
  AppendBulk(out, "master");
  AppendBulk(out, "modules");
  AppendArrayHeader(out, 0);
}

// CLIENT SETNAME name | GETNAME | ID | HELP.
void ClientSetnameCommand(Call& call) {
  // The check comes before set_name, so a refused name leaves the old one in place.
  if (!ValidName(call.args[2]))
    return AppendError(call.out,
                       "ERR Client names cannot contain spaces, newlines or special characters.");
  call.client.set_name(call.args[2]);
  AppendSimple(call.out, "OK");
}

// A client without a name gets a null, not an empty string.
void ClientGetnameCommand(Call& call) {
  if (call.client.name().empty()) AppendNull(call.out);
  else AppendBulk(call.out, call.client.name());
}

void ClientIdCommand(Call& call) {
  AppendInteger(call.out, static_cast<int64_t>(call.client.id()));
}

// One client as CLIENT LIST and CLIENT INFO show it. Buffer figures are
// not tracked per client and show as empty.
std::string ClientLine(Client& c) {
  // Age and idle time are differences from this one reading, in whole seconds rounded down: 1999
  // ms shows as 1.
  int64_t now = WallClockMillis();
  std::string flags;
  // Letters add up, so a blocked client that is also exempt from eviction shows "be". "N" appears
  // only when no letter applies.
  if (c.in_multi()) flags += 'x';
  if (c.blocked() || c.postponed()) flags += 'b';
  if (c.no_evict()) flags += 'e';
  if (flags.empty()) flags = "N";
  return fmt::format(
      "id={} addr={} laddr={} fd={} name={} age={} idle={} flags={} db={} sub=0 psub=0 ssub=0 "
      "multi={} qbuf=0 qbuf-free=0 argv-mem=0 multi-mem=0 rbs=0 rbp=0 obl=0 oll=0 omem=0 "
      "tot-mem=0 events=r cmd={} user=default redir=-1 resp=2",
      c.id(), c.address(), c.local_address(), c.fd(), c.name(), (now - c.created_ms()) / 1000,
      (now - c.last_active_ms()) / 1000, flags, c.db(), c.in_multi() ? 0 : -1, c.last_command());
}

// CLIENT LIST [TYPE type] [ID id ...].
void ClientListCommand(Call& call) {
  const Args& a = call.args;
  std::vector<uint64_t> ids;
  bool none = false;  // TYPE master, replica or pubsub: nobody here
  // TYPE takes exactly one value, while ID takes one or more. "CLIENT LIST ID" without a number
  // fits neither branch and ends in the syntax error.
  if (a.size() == 4 && EqualFold(a[2], "type")) {
    if (EqualFold(a[3], "master") || EqualFold(a[3], "replica") || EqualFold(a[3], "slave") ||
        EqualFold(a[3], "pubsub"))
      none = true;
    else if (!EqualFold(a[3], "normal"))
      return AppendError(call.out, "ERR Unknown client type '" + std::string(a[3]) + "'");
  } else if (a.size() > 3 && EqualFold(a[2], "id")) {
    for (size_t i = 3; i < a.size(); i++) {
      int64_t id;
      // One bad id refuses the whole command, before any client is looked at.
      if (!ParseRedisInt(a[i], &id) || id <= 0) return AppendError(call.out, "ERR Invalid client ID");
      ids.push_back(static_cast<uint64_t>(id));
    }
  } else if (a.size() != 2) {
    return AppendError(call.out, kSyntaxError);
  }
  std::vector<std::pair<uint64_t, std::string>> lines;
  if (!none)
    call.server.forEachClient([&](Client& c) {
      // An empty id list means no filter; ids that belong to no client are passed over without an
      // error.
      if (!ids.empty() && std::find(ids.begin(), ids.end(), c.id()) == ids.end()) return;
      lines.emplace_back(c.id(), ClientLine(c));
    });
  // The pairs sort by the numeric id first. Sorting the text lines alone would put id=10 before
  // id=9.
  std::sort(lines.begin(), lines.end());
  // Each line ends in a newline, the last one too. If nobody matches, the reply is an empty bulk
  // string.
  std::string text;
  for (const auto& [id, line] : lines) text += line + "\n";
  AppendBulk(call.out, text);
}

void ClientInfoCommand(Call& call) { AppendBulk(call.out, ClientLine(call.client) + "\n"); }

// CLIENT KILL addr:port | CLIENT KILL [ID id] [TYPE type] [ADDR addr]
// [LADDR addr] [USER user] [SKIPME yes|no].
void ClientKillCommand(Call& call) {
  const Args& a = call.args;
  // Three arguments mean the single word after "kill" is an address. This form may hit the calling
  // connection, so skipme starts out false for it and true for the option form.
  bool old_form = a.size() == 3;
  uint64_t id = 0;
  std::string addr, laddr, user;
  bool skipme = !old_form, none = false;
  if (old_form) {
    addr = std::string(a[2]);
  } else {
    // Options come in name/value pairs, so an odd number of words after "kill" is a syntax error.
    if ((a.size() - 2) % 2 != 0) return AppendError(call.out, kSyntaxError);
    // A repeated option overwrites the earlier value, with one exception: once a TYPE that no
    // client here has is named, none stays true, and a later "TYPE normal" does not undo it.
    for (size_t i = 2; i < a.size(); i += 2) {
      std::string_view opt = a[i], v = a[i + 1];
      if (EqualFold(opt, "id")) {
        int64_t n;
        if (!ParseRedisInt(v, &n) || n <= 0)
          return AppendError(call.out, "ERR client-id should be greater than 0");
        // Zero was refused above, which leaves id 0 free to mean "no id filter" below.
        id = static_cast<uint64_t>(n);
      } else if (EqualFold(opt, "type")) {
        if (EqualFold(v, "master") || EqualFold(v, "replica") || EqualFold(v, "slave") ||
            EqualFold(v, "pubsub"))
          none = true;
        else if (!EqualFold(v, "normal"))
          return AppendError(call.out, "ERR Unknown client type '" + std::string(v) + "'");
      } else if (EqualFold(opt, "addr")) {
        addr = std::string(v);
      } else if (EqualFold(opt, "laddr")) {
        laddr = std::string(v);
      } else if (EqualFold(opt, "user")) {
        user = std::string(v);
      } else if (EqualFold(opt, "skipme")) {
        if (EqualFold(v, "yes")) skipme = true;
        else if (EqualFold(v, "no")) skipme = false;
        else return AppendError(call.out, kSyntaxError);
      } else {
        return AppendError(call.out, kSyntaxError);
      }
    }
  }
  std::vector<Client*> victims;
  // The filters combine, so a client must pass each one given. Every client belongs to the user
  // "default"; another user name therefore selects nobody, without an error.
  if (!none && (user.empty() || user == "default"))
    call.server.forEachClient([&](Client& c) {
      if (id && c.id() != id) return;
      if (!addr.empty() && c.address() != addr) return;
      if (!laddr.empty() && c.local_address() != laddr) return;
      if (skipme && &c == &call.client) return;
      victims.push_back(&c);
    });
  // The others close on their own threads; this one after its reply.
  bool self = false;
  // The second walk compares the saved pointers with the clients listed now and does not
  // dereference them for anything but that comparison. A victim that left between the two walks is
  // therefore never touched through a stale pointer.
  call.server.forEachClient([&](Client& c) {
    for (Client* v : victims) {
      if (v != &c) continue;
      if (v == &call.client) {
        self = true;
      } else {
        c.kill();
        c.wake();
      }
    }
  });
  // Left until the walk is over, and needed only when the caller is among its own victims, through
  // the old form or "SKIPME no".
  if (self) call.client.request_close();
  // The old form answers OK or an error. The option form answers the number of clients the first
  // walk selected, and zero is a normal answer there.
  if (old_form) {
    if (victims.empty()) return AppendError(call.out, "ERR No such client");
    return AppendSimple(call.out, "OK");
  }
  AppendInteger(call.out, static_cast<int64_t>(victims.size()));
}

void ClientNoEvictCommand(Call& call) {
  // Any word but "on" and "off" is a syntax error and leaves the client's flag unchanged.
  if (EqualFold(call.args[2], "on")) call.client.set_no_evict(true);
  else if (EqualFold(call.args[2], "off")) call.client.set_no_evict(false);
  else return AppendError(call.out, kSyntaxError);
  AppendSimple(call.out, "OK");
}

// CLIENT PAUSE timeout [WRITE|ALL] (milliseconds; ALL when not said) and
// UNPAUSE. A second pause extends the first: the later end, the wider kind.
void ClientPauseCommand(Call& call) {
  int64_t ms;
  if (!ParseRedisInt(call.args[2], &ms))
    return AppendError(call.out, "ERR timeout is not an integer or out of range");
  if (ms < 0) return AppendError(call.out, "ERR timeout is negative");
  // ALL holds unless a fourth argument says WRITE. All arguments are checked before the server is
  // touched, so a refused command starts no pause.
  Server::PauseType type = Server::PauseType::kAll;
  if (call.args.size() > 4) return AppendError(call.out, kSyntaxError);
  if (call.args.size() == 4) {
    if (EqualFold(call.args[3], "write")) type = Server::PauseType::kWrite;
    else if (!EqualFold(call.args[3], "all"))
      return AppendError(call.out, "ERR CLIENT PAUSE mode must be WRITE or ALL");
  }
  int64_t now = MonotonicNow();
  // The end is an absolute time in nanoseconds: 100 ms adds 100000000 to now. The division tests
  // for overflow without causing it, and a timeout too long to represent becomes INT64_MAX, in
  // effect a pause without end.
  int64_t end = ms > (INT64_MAX - now) / 1'000'000 ? INT64_MAX : now + ms * 1'000'000;
  call.server.pauseClients(end, type);
  AppendSimple(call.out, "OK");
}

void ClientUnpauseCommand(Call& call) {
  call.server.unpauseClients();
  AppendSimple(call.out, "OK");
}

// Each line is sent as a simple string, which ends at a line break, so no line may contain CR or
// LF.
void ReplyHelp(std::string& out, std::initializer_list<const char*> lines) {
  AppendArrayHeader(out, lines.size());
  for (const char* line : lines) AppendSimple(out, line);
}

// The text is fixed and not built from kClientRows, so a change to the rows has to be carried over
// here by hand.
void ClientHelpCommand(Call& call) {
  ReplyHelp(call.out, {
      "CLIENT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "CACHING (YES|NO)",
      "    Enable/disable tracking of the keys for next command in OPTIN/OPTOUT modes.",
      "GETREDIR",
      "    Return the client ID we are redirecting to when tracking is enabled.",
      "GETNAME",
      "    Return the name of the current connection.",
      "ID",
      "    Return the ID of the current connection.",
      "INFO",
      "    Return information about the current client connection.",
      "KILL <ip:port>",
      "    Kill connection made from <ip:port>.",
      "KILL <option> <value> [<option> <value> [...]]",
      "    Kill connections. Options are:",
      "    * ADDR (<ip:port>|<unixsocket>:0)",
      "      Kill connections made from the specified address",
      "    * LADDR (<ip:port>|<unixsocket>:0)",
      "      Kill connections made to specified local address",
      "    * TYPE (NORMAL|MASTER|REPLICA|PUBSUB)",
      "      Kill connections by type.",
      "    * USER <username>",
      "      Kill connections authenticated by <username>.",
      "    * SKIPME (YES|NO)",
      "      Skip killing current connection (default: yes).",
      "LIST [options ...]",
      "    Return information about client connections. Options:",
      "    * TYPE (NORMAL|MASTER|REPLICA|PUBSUB)",
      "      Return clients of specified type.",
      "UNPAUSE",
      "    Stop the current client pause, resuming traffic.",
      "PAUSE <timeout> [WRITE|ALL]",
      "    Suspend all, or just write, clients for <timeout> milliseconds.",
      "REPLY (ON|OFF|SKIP)",
      "    Control the replies sent to the current connection.",
      "SETNAME <name>",
      "    Assign the name <name> to the current connection.",
      "UNBLOCK <clientid> [TIMEOUT|ERROR]",
      "    Unblock the specified blocked client.",
      "TRACKING (ON|OFF) [REDIRECT <id>] [BCAST] [PREFIX <prefix> [...]]",
      "         [OPTIN] [OPTOUT] [NOLOOP]",
      "    Control server assisted client side caching.",
      "TRACKINGINFO",
      "    Report tracking status for the current connection.",
      "NO-EVICT (ON|OFF)",
      "    Protect current client connection from eviction.",
      "HELP",
      "    Prints this help.",
  });
}

// ------------------------------------------------------------ COMMAND ---

const char* const kFlagNames[] = {
    "write",        "readonly",     "denyoom",         "module",           "admin",
    "pubsub",       "noscript",     "blocking",        "loading",          "stale",
    "skip_monitor", "skip_slowlog", "asking",          "fast",             "no_auth",
    "may_replicate", "no_mandatory_keys", "no_async_loading", "no_multi", "movablekeys",
    "allow_busy",
};
// The position in this list is the bit number in a category mask: "write" stands at index 2 and so
// belongs to 1 << 2. ReplyCommandInfo and COMMAND LIST both rely on this, so a name inserted in
// the middle would relabel the categories after it. kFlagNames follows the same rule for command
// flags.
const char* const kCategoryNames[] = {
    "keyspace", "read",   "write", "set",         "sortedset",  "list",      "hash",
    "string",   "bitmap", "hyperloglog", "geo",   "stream",     "pubsub",    "admin",
    "fast",     "slow",   "blocking",    "dangerous", "connection", "transaction", "scripting",
};

// The group COMMAND DOCS names, from the row's category.
std::string_view Group(const Command& c) {
  // A parent row without a category of its own takes the group of its first subcommand: "client"
  // has none here, so "setname" decides and the answer is "connection".
  if (c.acl == 0 && c.subcommands && c.subcommands->count > 0)
    return Group(c.subcommands->commands[0]);
  uint32_t a = c.acl;
  // The first match wins, so the order matters for a row in several categories: one with both
  // kAclKeyspace and kAclString is "generic".
  if (a & kAclKeyspace) return "generic";
  if (a & kAclString) return "string";
  if (a & kAclList) return "list";
  if (a & kAclHash) return "hash";
  if (a & kAclSet) return "set";
  if (a & kAclSortedSet) return "sorted-set";
  if (a & kAclStream) return "stream";
  if (a & kAclPubsub) return "pubsub";
  if (a & kAclScripting) return "scripting";
  if (a & kAclTransaction) return "transactions";
  if (a & kAclConnection) return "connection";
  // Rows that match none of the above land here, such as "time", which sets no category.
  return "server";
}

// With a parent the name reads "client|setname", without one plainly "client".
std::string FullName(const Command* parent, const Command& c) {
  return parent ? std::string(parent->name) + "|" + c.name : std::string(c.name);
}

void ReplyCommandInfo(std::string& out, const Command* parent, const Command& c) {
  // Ten elements: name, arity, flags, first key, last key, key step, categories, tips, key
  // specifications and subcommands.
  AppendArrayHeader(out, 10);
  AppendBulk(out, FullName(parent, c));
  AppendInteger(out, c.arity);
  // Flags outside kReportedFlags are masked out before counting. The header counts bits while the
  // loop below writes names, so each bit that survives needs an entry in kFlagNames; otherwise the
  // array would come out shorter than announced.
  uint64_t flags = c.flags & kReportedFlags;
  // A row with a get_keys function is reported as having movable keys, whether or not its flags
  // say so.
  if (c.get_keys) flags |= kMovableKeys;
  AppendArrayHeader(out, static_cast<size_t>(__builtin_popcountll(flags)));
  for (size_t i = 0; i < std::size(kFlagNames); i++)
    if (flags & (1ull << i)) AppendSimple(out, kFlagNames[i]);
  AppendInteger(out, c.first_key);
  AppendInteger(out, c.last_key);
  AppendInteger(out, c.key_step);
  // Taken from categories(), not from the raw acl field that Group reads. Here too the bit count
  // must equal the number of names written.
  uint32_t cats = c.categories();
  AppendArrayHeader(out, static_cast<size_t>(__builtin_popcount(cats)));
  for (size_t i = 0; i < std::size(kCategoryNames); i++)
    if (cats & (1u << i)) AppendSimple(out, std::string("@") + kCategoryNames[i]);
  AppendArrayHeader(out, 0);  // tips
  // Key positions count from the command name at 0, so a first_key of 0 means there is no fixed
  // key range and the specification array is empty.
  if (c.first_key > 0) {
    // One key specification for the range first_key..last_key.
    AppendArrayHeader(out, 1);
    // Three pairs: flags, begin_search and find_keys.
    AppendArrayHeader(out, 6);
    AppendBulk(out, "flags");
    AppendArrayHeader(out, 1);
    AppendSimple(out, (c.flags & kWrite) ? "RW" : "RO");
    AppendBulk(out, "begin_search");
    AppendArrayHeader(out, 4);
    AppendBulk(out, "type");
    AppendBulk(out, "index");
    AppendBulk(out, "spec");
    AppendArrayHeader(out, 2);
    AppendBulk(out, "index");
    AppendInteger(out, c.first_key);
    AppendBulk(out, "find_keys");
    AppendArrayHeader(out, 4);
    AppendBulk(out, "type");
    AppendBulk(out, "range");
    AppendBulk(out, "spec");
    AppendArrayHeader(out, 6);
    AppendBulk(out, "lastkey");
    // A last key counted from the front is given relative to the first: first_key 1 and last_key 3
    // give 2. A negative one counts from the end of the request and is passed on unchanged, so -1
    // stays -1.
    AppendInteger(out, c.last_key < 0 ? c.last_key : c.last_key - c.first_key);
    AppendBulk(out, "keystep");
    AppendInteger(out, c.key_step);
    AppendBulk(out, "limit");
    AppendInteger(out, 0);
  } else {
    AppendArrayHeader(out, 0);
  }
  size_t nsub = c.subcommands ? c.subcommands->count : 0;
  AppendArrayHeader(out, nsub);
  // Each subcommand gets the same ten-element description, nested inside its parent's last element
  // and named after the parent.
  for (size_t i = 0; i < nsub; i++) ReplyCommandInfo(out, &c, c.subcommands->commands[i]);
}

// Appends two elements, the name and its map, without a header around them. Callers must therefore
// announce twice the number of commands, as the subcommand array below does.
void ReplyCommandDocs(std::string& out, const Command* parent, const Command& c) {
  AppendBulk(out, FullName(parent, c));
  size_t nsub = c.subcommands ? c.subcommands->count : 0;
  // The group is always present and accounts for the 1; the rest count only if they are written
  // below. A row with a summary, no since and no subcommands has two pairs, so the header says 4.
  // Each condition here must match its if below.
  size_t pairs = 1 + (c.summary ? 1 : 0) + (c.since ? 1 : 0) + (nsub ? 1 : 0);
  AppendArrayHeader(out, pairs * 2);
  if (c.summary) {
    AppendBulk(out, "summary");
    AppendBulk(out, c.summary);
  }
  if (c.since) {
    AppendBulk(out, "since");
    AppendBulk(out, c.since);
  }
  AppendBulk(out, "group");
  // A subcommand is filed under its parent's group, not one worked out from its own category.
  AppendBulk(out, Group(parent ? *parent : c));
  if (nsub) {
    AppendBulk(out, "subcommands");
    AppendArrayHeader(out, nsub * 2);
    for (size_t i = 0; i < nsub; i++) ReplyCommandDocs(out, &c, c.subcommands->commands[i]);
  }
}

// COMMAND: every command's details.
void CommandCommand(Call& call) {
  auto all = AllCommands();
  // Subcommands are not counted here, because each is nested in its parent's entry.
  AppendArrayHeader(call.out, all.size());
  for (const Command* c : all) ReplyCommandInfo(call.out, nullptr, *c);
}

void CommandCountCommand(Call& call) {
  AppendInteger(call.out, static_cast<int64_t>(CommandCount()));
}

// COMMAND INFO [name ...]: the details of each (a null for an unknown
// name), or of every command.
void CommandInfoCommand(Call& call) {
  const Args& a = call.args;
  // Without names the reply is the same as that of plain COMMAND.
  if (a.size() == 2) return CommandCommand(call);
  AppendArrayHeader(call.out, a.size() - 2);
  for (size_t i = 2; i < a.size(); i++) {
    // An unknown name still takes its place as a null, so the entries line up with the names asked
    // for and the header can be written in advance.
    const Command* c = FindCommand(a[i]);
    if (c) ReplyCommandInfo(call.out, nullptr, *c);
    else AppendNull(call.out);
  }
}

// COMMAND DOCS [name ...]: a map of name to documentation; unknown names
// are left out.
void CommandDocsCommand(Call& call) {
  const Args& a = call.args;
  std::vector<const Command*> cmds;
  if (a.size() == 2) {
    cmds = AllCommands();
  } else {
    // Known commands are collected before the header is written, since names that are not found
    // reduce the count.
    for (size_t i = 2; i < a.size(); i++)
      if (const Command* c = FindCommand(a[i])) cmds.push_back(c);
  }
  AppendArrayHeader(call.out, cmds.size() * 2);
  for (const Command* c : cmds) ReplyCommandDocs(call.out, nullptr, *c);
}

// COMMAND GETKEYS command [arg ...]: the keys that request names; with
// flags, each key with how the command uses it.
void GetKeys(Call& call, bool with_flags) {
  // Drops "command" and "getkeys", so request looks as if it had been sent by itself, with its
  // name at index 0. The rows' arity of -4 asks for at least two words here, which is what makes
  // request[1] below valid.
  Args request(call.args.begin() + 2, call.args.end());
  const Command* c = FindCommand(request[0]);
  if (!c) return AppendError(call.out, "ERR Invalid command specified");
  int n = static_cast<int>(request.size());
  // A positive arity is an exact count and a negative one a minimum, both including the command
  // name: 2 takes two words only, -3 takes three or more.
  auto arity_ok = [n](const Command& r) { return r.arity > 0 ? n == r.arity : n >= -r.arity; };
  if (!arity_ok(*c)) return AppendError(call.out, "ERR Invalid number of arguments specified for command");
  if (c->subcommands) {
    const Command* sub = FindSubcommand(*c, request[1]);
    if (!sub) return AppendError(call.out, "ERR Invalid command specified");
    // The subcommand's arity is held against the same n, because it counts the parent's name as
    // well: "client setname x" is three words and setname's arity is 3.
    if (!arity_ok(*sub))
      return AppendError(call.out, "ERR Invalid number of arguments specified for command");
    // From here on the subcommand's row supplies both the key positions and the write flag.
    c = sub;
  }
  // The positions are indexes into request, not into the arguments of the call itself.
  auto positions = KeyPositions(*c, request);
  if (positions.empty()) return AppendError(call.out, "ERR The command has no key arguments");
  AppendArrayHeader(call.out, positions.size());
  for (size_t i : positions) {
    if (!with_flags) {
      AppendBulk(call.out, request[i]);
      continue;
    }
    // With flags, each entry is a pair of the key and an array holding one flag. The flag comes
    // from the command as a whole, so all keys of one request get the same one.
    AppendArrayHeader(call.out, 2);
    AppendBulk(call.out, request[i]);
    AppendArrayHeader(call.out, 1);
    AppendSimple(call.out, (c->flags & kWrite) ? "RW" : "RO");
  }
}

void CommandGetkeysCommand(Call& call) { GetKeys(call, false); }
void CommandGetkeysandflagsCommand(Call& call) { GetKeys(call, true); }

// COMMAND LIST [FILTERBY MODULE name | ACLCAT category | PATTERN pattern]:
// every command name, subcommands as "parent|sub".
void CommandListCommand(Call& call) {
  const Args& a = call.args;
  enum { kAll, kModule, kAclcat, kPattern } filter = kAll;
  std::string arg;
  // A filter needs exactly five words, and without one there must be exactly two; any other count
  // is a syntax error.
  if (a.size() == 5 && EqualFold(a[2], "filterby")) {
    arg = std::string(a[4]);
    if (EqualFold(a[3], "module")) filter = kModule;
    else if (EqualFold(a[3], "aclcat")) filter = kAclcat;
    else if (EqualFold(a[3], "pattern")) filter = kPattern;
    else return AppendError(call.out, kSyntaxError);
  } else if (a.size() != 2) {
    return AppendError(call.out, kSyntaxError);
  }
  // An unknown category name leaves this at 0, which matches no command, so the reply is an empty
  // list and not an error.
  uint32_t category = 0;
  if (filter == kAclcat) {
    for (size_t i = 0; i < std::size(kCategoryNames); i++)
      if (EqualFold(arg, kCategoryNames[i])) category = 1u << i;
  }
  std::vector<std::string> names;
  auto consider = [&](const Command* parent, const Command& c) {
    std::string name = FullName(parent, c);
    bool take = false;
    switch (filter) {
      case kAll: take = true; break;
      // No command counts as belonging to a module, whatever name is given.
      case kModule: take = false; break;
      case kAclcat: take = category != 0 && (c.categories() & category); break;
      // fnmatch returns 0 on a match and wants strings that end in NUL, which the argument views
      // do not promise; that is why arg is a std::string copy.
      case kPattern: take = ::fnmatch(arg.c_str(), name.c_str(), FNM_CASEFOLD) == 0; break;
    }
    if (take) names.push_back(std::move(name));
  };
  // Subcommands are tested on their own, even if the parent was not taken: the pattern "client|*"
  // lists the subcommands but not "client".
  for (const Command* c : AllCommands()) {
    consider(nullptr, *c);
    if (c->subcommands)
      for (size_t i = 0; i < c->subcommands->count; i++)
        consider(c, c->subcommands->commands[i]);
  }
  ReplyStrings(call.out, names);
}

void CommandHelpCommand(Call& call) {
  ReplyHelp(call.out, {
      "COMMAND <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "(no subcommand)",
      "    Return details about all Redis commands.",
      "COUNT",
      "    Return the total number of commands in this Redis server.",
      "LIST",
      "    Return a list of all commands in this Redis server.",
      "INFO [<command-name> ...]",
      "    Return details about multiple Redis commands.",
      "    If no command names are given, documentation details for all",
      "    commands are returned.",
      "DOCS [<command-name> ...]",
      "    Return documentation details about multiple Redis commands.",
      "    If no command names are given, documentation details for all",
      "    commands are returned.",
      "GETKEYS <full-command>",
      "    Return the keys from a full Redis command.",
      "GETKEYSANDFLAGS <full-command>",
      "    Return the keys and the access flags from a full Redis command.",
      "HELP",
      "    Prints this help.",
  });
}

// TIME: the wall clock as seconds and microseconds, two bulk strings.
void TimeCommand(Call& call) {
  std::string& out = call.out;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  AppendArrayHeader(out, 2);
  AppendBulk(out, std::to_string(ts.tv_sec));
  // Nanoseconds are cut down to microseconds without padding: 123456789 gives "123456" and 5000
  // gives "5".
  AppendBulk(out, std::to_string(ts.tv_nsec / 1000));
}

// PING [message]: PONG, or the message as a bulk string.
void PingCommand(Call& c) {
  // The row's arity of -1 cannot express an upper limit, so more than one message is refused here.
  if (c.args.size() > 2) return ReplyWrongArity(c.out, "ping");
  // In subscribed mode: ["pong", message or ""].
  if (c.client.subscribed()) {
    // A subscribed RESP2 connection expects arrays, so the plain PONG would not fit; a missing
    // message is sent as an empty string to keep the length at two.
    AppendArrayHeader(c.out, 2);
    AppendBulk(c.out, "pong");
    AppendBulk(c.out, c.args.size() == 2 ? c.args[1] : std::string_view());
    return;
  }
  if (c.args.size() == 2) AppendBulk(c.out, c.args[1]);
  else AppendSimple(c.out, "PONG");
}

// Arity counts "client" and the subcommand as well, so setname with its one name has 3. Handlers
// index their arguments on the strength of these numbers: ClientSetnameCommand reads args[2]
// without checking the size.
const Command kClientRows[] = {
    {.name = "setname", .arity = 3, .handler = ClientSetnameCommand,
     .flags = kNoScript | kLoading | kStale, .acl = kAclConnection},
    {.name = "getname", .arity = 2, .handler = ClientGetnameCommand,
     .flags = kNoScript | kLoading | kStale, .acl = kAclConnection},
    {.name = "id", .arity = 2, .handler = ClientIdCommand, .flags = kNoScript | kLoading | kStale,
     .acl = kAclConnection},
    {.name = "help", .arity = 2, .handler = ClientHelpCommand, .flags = kLoading | kStale,
     .acl = kAclConnection},
    {.name = "list", .arity = -2, .handler = ClientListCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale, .acl = kAclConnection},
    {.name = "info", .arity = 2, .handler = ClientInfoCommand,
     .flags = kNoScript | kLoading | kStale, .acl = kAclConnection},
    {.name = "kill", .arity = -3, .handler = ClientKillCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale, .acl = kAclConnection},
    {.name = "no-evict", .arity = 3, .handler = ClientNoEvictCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale, .acl = kAclConnection},
    {.name = "pause", .arity = -3, .handler = ClientPauseCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale, .acl = kAclConnection},
    {.name = "unpause", .arity = 2, .handler = ClientUnpauseCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale, .acl = kAclConnection},
};
const CommandFamily kClientSubcommands = {kClientRows, std::size(kClientRows)};

// "info" and "docs" have -2 because their names are optional, and the two key lookups have -4
// because GetKeys reads the request's second word when the command has subcommands.
const Command kCommandRows[] = {
    {.name = "count", .arity = 2, .handler = CommandCountCommand, .flags = kLoading | kStale,
     .acl = kAclConnection},
    {.name = "info", .arity = -2, .handler = CommandInfoCommand, .flags = kLoading | kStale,
     .acl = kAclConnection},
    {.name = "docs", .arity = -2, .handler = CommandDocsCommand, .flags = kLoading | kStale,
     .acl = kAclConnection},
    {.name = "getkeys", .arity = -4, .handler = CommandGetkeysCommand, .flags = kLoading | kStale,
     .acl = kAclConnection},
    {.name = "getkeysandflags", .arity = -4, .handler = CommandGetkeysandflagsCommand,
     .flags = kLoading | kStale, .acl = kAclConnection},
    {.name = "list", .arity = -2, .handler = CommandListCommand, .flags = kLoading | kStale,
     .acl = kAclConnection},
    {.name = "help", .arity = 2, .handler = CommandHelpCommand, .flags = kLoading | kStale,
     .acl = kAclConnection},
};
const CommandFamily kCommandSubcommands = {kCommandRows, std::size(kCommandRows)};



// "client" and "config" have no handler and need a subcommand, hence -2. "command" has both a
// handler and subcommands, so it also works alone, with -1. Only "quit", "auth" and "hello" carry
// kNoAuth, as they must be usable before a login.
const Command kRows[] = {
    {.name = "ping", .arity = -1, .handler = PingCommand, .flags = kFast, .acl = kAclConnection},
    {.name = "echo", .arity = 2, .handler = EchoCommand, .flags = kLoading | kStale | kFast,
     .acl = kAclConnection},
    {.name = "quit", .arity = -1, .handler = QuitCommand,
     .flags = kNoScript | kLoading | kStale | kFast | kNoAuth | kAllowBusy | kNotQueued,
     .acl = kAclConnection},
    {.name = "select", .arity = 2, .handler = SelectCommand, .flags = kLoading | kStale | kFast,
     .acl = kAclConnection},
    {.name = "auth", .arity = -2, .handler = AuthCommand,
     .flags = kNoScript | kLoading | kStale | kFast | kNoAuth | kAllowBusy, .acl = kAclConnection},
    {.name = "hello", .arity = -1, .handler = HelloCommand,
     .flags = kNoScript | kLoading | kStale | kFast | kNoAuth | kAllowBusy, .acl = kAclConnection},
    {.name = "client", .arity = -2, .subcommands = &kClientSubcommands},
    {.name = "command", .arity = -1, .handler = CommandCommand, .flags = kLoading | kStale,
     .acl = kAclConnection, .subcommands = &kCommandSubcommands},
    {.name = "config", .arity = -2, .subcommands = &kConfigSubcommands},
    {.name = "time", .arity = 1, .handler = TimeCommand, .flags = kLoading | kStale | kFast},
};

}  // namespace

// The rows and handlers above are private to this file through the unnamed namespace; the rest of
// the server reaches them through this family.
const CommandFamily kConnectionCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
