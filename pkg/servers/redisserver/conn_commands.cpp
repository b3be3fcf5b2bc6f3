// Connection and server commands that client libraries send on their own:
// ECHO, QUIT, SELECT, HELLO, CLIENT, AUTH, COMMAND, CONFIG, TIME. Replies and
// error texts are redis-server's; the server speaks RESP2 only and has one
// database, 0.
#include <fnmatch.h>
#include <time.h>

#include <string>

#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {

// The version HELLO reports, the same as INFO's redis_version.
constexpr std::string_view kVersion = "6.2.0";

void UnknownSubcommand(std::string& out, std::string_view sub, std::string_view command) {
  AppendError(out, "ERR unknown subcommand '" + std::string(sub.substr(0, 128)) + "'. Try " +
                       std::string(command) + " HELP.");
}

void WrongArgs(std::string& out, std::string_view name) {
  AppendError(out, "ERR wrong number of arguments for '" + std::string(name) + "' command");
}

// Names (of clients and client libraries) are printable ASCII without
// blanks.
bool ValidName(std::string_view s) {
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
  AppendSimple(c.out, "OK");
  c.client.request_close();
}

// SELECT index: there is one database, 0.
void SelectCommand(Call& call) {
  const Args& a = call.args;
  std::string& out = call.out;
  auto n = ParseInt64(a[1]);
  if (!n) AppendError(out, "ERR value is not an integer or out of range");
  else if (*n != 0) AppendError(out, "ERR DB index is out of range");
  else AppendSimple(out, "OK");
}

// AUTH [username] password.
void AuthCommand(Call& call) {
  Client& c = call.client;
  const Args& a = call.args;
  std::string& out = call.out;
  if (a.size() > 3) {
    AppendError(out, "ERR syntax error");
    return;
  }
  if (a.size() == 2 && c.config().Password.empty()) {
    AppendError(out,
                "ERR AUTH <password> called without any password configured for the default "
                "user. Are you sure your configuration is correct?");
    return;
  }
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
    if (*ver != 2) {
      AppendError(out, "NOPROTO unsupported protocol version");
      return;
    }
  }
  std::string_view user, password, name;
  bool has_auth = false, has_name = false;
  for (size_t i = 2; i < a.size(); i++) {
    size_t more = a.size() - 1 - i;
    if (EqualFold(a[i], "auth") && more >= 2) {
      user = a[i + 1];
      password = a[i + 2];
      has_auth = true;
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
  AppendArrayHeader(out, 14);
  AppendBulk(out, "server");
  AppendBulk(out, "redis");
  AppendBulk(out, "version");
  AppendBulk(out, kVersion);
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

// CLIENT SETNAME name | GETNAME | ID | SETINFO LIB-NAME|LIB-VER value | HELP.
void ClientCommand(Call& call) {
  Client& c = call.client;
  const Args& a = call.args;
  std::string& out = call.out;
  std::string_view sub = a[1];
  if (EqualFold(sub, "setname")) {
    if (a.size() != 3) return WrongArgs(out, "client|setname");
    if (!ValidName(a[2])) {
      AppendError(out, "ERR Client names cannot contain spaces, newlines or special characters.");
      return;
    }
    c.set_name(a[2]);
    AppendSimple(out, "OK");
  } else if (EqualFold(sub, "getname")) {
    if (a.size() != 2) return WrongArgs(out, "client|getname");
    if (c.name().empty()) AppendNull(out);
    else AppendBulk(out, c.name());
  } else if (EqualFold(sub, "id")) {
    if (a.size() != 2) return WrongArgs(out, "client|id");
    AppendInteger(out, static_cast<int64_t>(c.id()));
  } else if (EqualFold(sub, "setinfo")) {
    // What client libraries announce about themselves; accepted and
    // checked, nothing else uses it.
    if (a.size() != 4) return WrongArgs(out, "client|setinfo");
    if (!EqualFold(a[2], "lib-name") && !EqualFold(a[2], "lib-ver")) {
      AppendError(out, "ERR Unrecognized option '" + std::string(a[2]) + "'");
      return;
    }
    if (!ValidName(a[3])) {
      AppendError(out, "ERR " + std::string(a[2]) +
                           " cannot contain spaces, newlines or special characters.");
      return;
    }
    AppendSimple(out, "OK");
  } else if (EqualFold(sub, "help")) {
    static const char* const kHelp[] = {
        "CLIENT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
        "GETNAME",
        "    Return the name of the current connection.",
        "ID",
        "    Return the ID of the current connection.",
        "SETINFO <option> <value>",
        "    Set client meta attr. Options are:",
        "    * LIB-NAME: the client lib name.",
        "    * LIB-VER: the client lib version.",
        "SETNAME <name>",
        "    Assign the name <name> to the current connection.",
        "HELP",
        "    Print this help.",
    };
    AppendArrayHeader(out, std::size(kHelp));
    for (const char* line : kHelp) AppendSimple(out, line);
  } else {
    UnknownSubcommand(out, sub, "CLIENT");
  }
}

// COMMAND [COUNT | DOCS [name ...]]: the number of commands; DOCS answers
// an empty map (clients that ask only use it for hints), and so does the
// bare command, an empty list.
void CommandCommand(Call& call) {
  const Args& a = call.args;
  std::string& out = call.out;
  if (a.size() == 1) {
    AppendArrayHeader(out, 0);
    return;
  }
  std::string_view sub = a[1];
  if (EqualFold(sub, "count")) {
    if (a.size() != 2) return WrongArgs(out, "command|count");
    AppendInteger(out, static_cast<int64_t>(CommandCount()));
  } else if (EqualFold(sub, "docs")) {
    AppendArrayHeader(out, 0);
  } else {
    UnknownSubcommand(out, sub, "COMMAND");
  }
}

// CONFIG GET pattern [pattern ...]: name/value pairs of the settings the
// patterns match (glob patterns, case-insensitive, each setting once).
// CONFIG SET knows no setting.
void ConfigCommand(Call& call) {
  Server& s = call.server;
  const Args& a = call.args;
  std::string& out = call.out;
  std::string_view sub = a[1];
  if (EqualFold(sub, "get")) {
    if (a.size() < 3) return WrongArgs(out, "config|get");
    const ServerConfig& cfg = s.config();
    const std::pair<const char*, std::string> settings[] = {
        {"save", ""},
        {"appendonly", "no"},
        {"databases", "1"},
        {"port", std::to_string(cfg.TCPPort)},
        {"unixsocket", cfg.UnixSocketPath.empty() ? kDefaultUnixSocketPath : cfg.UnixSocketPath},
        {"protected-mode", cfg.ProtectedMode ? "yes" : "no"},
        {"maxmemory", "0"},
        {"maxmemory-policy", "noeviction"},
        {"timeout", "0"},
    };
    // A name without glob characters is answered under the spelling asked
    // for, a pattern under the settings' own names.
    std::vector<std::pair<std::string_view, const std::string*>> hits;
    std::vector<bool> taken(std::size(settings), false);
    for (size_t i = 2; i < a.size(); i++) {
      std::string pattern(a[i]);
      bool glob = pattern.find_first_of("*?[\\") != std::string::npos;
      for (size_t j = 0; j < std::size(settings); j++) {
        if (taken[j] || ::fnmatch(pattern.c_str(), settings[j].first, FNM_CASEFOLD) != 0)
          continue;
        taken[j] = true;
        hits.emplace_back(glob ? std::string_view(settings[j].first) : a[i], &settings[j].second);
      }
    }
    AppendArrayHeader(out, hits.size() * 2);
    for (const auto& [name, value] : hits) {
      AppendBulk(out, name);
      AppendBulk(out, *value);
    }
  } else if (EqualFold(sub, "set")) {
    if (a.size() < 4) return WrongArgs(out, "config|set");
    AppendError(out, "ERR Unknown option or number of arguments for CONFIG SET - '" +
                         std::string(a[2]) + "'");
  } else {
    UnknownSubcommand(out, sub, "CONFIG");
  }
}

// TIME: the wall clock as seconds and microseconds, two bulk strings.
void TimeCommand(Call& call) {
  std::string& out = call.out;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  AppendArrayHeader(out, 2);
  AppendBulk(out, std::to_string(ts.tv_sec));
  AppendBulk(out, std::to_string(ts.tv_nsec / 1000));
}

const Command kRows[] = {
    {.name = "echo", .min_args = 2, .handler = EchoCommand, .max_args = 2},
    {.name = "quit", .min_args = 1, .handler = QuitCommand, .flags = kNoAuth | kNotQueued},
    {.name = "select", .min_args = 2, .handler = SelectCommand, .max_args = 2},
    {.name = "auth", .min_args = 2, .handler = AuthCommand, .flags = kNoAuth},
    {.name = "hello", .min_args = 1, .handler = HelloCommand, .flags = kNoAuth},
    {.name = "client", .min_args = 2, .handler = ClientCommand},
    {.name = "command", .min_args = 1, .handler = CommandCommand},
    {.name = "config", .min_args = 2, .handler = ConfigCommand},
    {.name = "time", .min_args = 1, .handler = TimeCommand, .max_args = 1},
};

}  // namespace

const CommandFamily kConnectionCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
