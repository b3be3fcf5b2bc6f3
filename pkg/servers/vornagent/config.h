// Configuration records of the agent and the table of its defaults. The
// records are plain values: built once at start from defaults, flags and
// environment, copied into the factory, and never changed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/servers/ui/app_config.h"
#include "pkg/servers/webdavserver/config.h"

namespace vorn { class FlagSet; }

namespace vorn::vornagent {

struct RedisConfig {
  int64_t TCPPort = 0;         // the server's port; the job manager dials it
  std::string UnixSocketPath;  // empty: the server's default path, and the
                               // job manager tries no Unix socket
  std::string Password;        // AUTH password of the server; empty: none
  bool ProtectedMode = true;   // without a password, refuse non-loopback TCP
  // Persistence: the directory of dump.rdb and appendonlydir/ (empty: the
  // keyspace is kept in memory only), the append-only file and its fsync
  // policy (always, everysec, no), the snapshot rules ("" none).
  std::string Dir;
  bool AppendOnly = true;
  std::string AppendFsync = "everysec";
  std::string Save;
};

struct WebDAVConfig {
  webdavserver::Config Config;
  // The address to bind (-webdav-bind): empty for loopback without
  // authentication, every interface with it (EffectiveBind).
  std::string Bind;
};

struct UIConfig {
  std::string Port;  // decimal text without a colon
  // The address to bind (-ui-bind): empty for loopback without a console
  // login, every interface with one (EffectiveBind).
  std::string Bind;
  // HTTPS (AppConfig.HTTPS): these files, or, when either is empty, a
  // self-signed certificate the agent makes (and keeps) beside WebDAV's.
  std::string CertFile, KeyFile;
  ui::AppConfig AppConfig;
};

// What a service binds (http/hosts.h): the address given, else the loopback
// pair ("localhost") for a service without credentials and every interface
// ("") for one with them.
std::string EffectiveBind(std::string_view given, bool credentials);

struct JobsConfig {
  std::string KestDBPath;  // the job manager's store directory
  int64_t WorkerCount = 0;
  std::chrono::nanoseconds QueuePollInterval{0};
  // The Redis server of the job queues, as a URL (redis://[user:password@]
  // host:port[/db] or unix:///path); empty: the agent's own server.
  std::string RedisURL;
  // Topics to serve, separated by commas or blanks; empty: every queue an
  // incremental SCAN finds.
  std::string Topics;
  // Job handlers, "TOPIC=COMMAND" or "TOPIC=URL" entries separated by ';'
  // or newlines (job_handler.h).
  std::string Handlers;
  // The time limit of one run of a handler.
  std::chrono::nanoseconds HandlerTimeout{std::chrono::minutes(5)};
  // Runs after the first that a failed job gets (with growing pauses).
  int64_t Retries = 0;
};

struct Config {
  RedisConfig Redis;
  WebDAVConfig WebDAV;
  UIConfig UI;
  JobsConfig Jobs;
  bool EnableRedis = false;
  bool EnableWebDAV = false;
  bool EnableUI = false;
  bool EnableJobs = false;
  // Where the console's views and static files and the OpenRPC documents
  // are; empty: the working directory, then <prefix>/share/vorn.
  std::string DataDir;
  // The log's form (-log-format, LOG_FORMAT): "text" or "json".
  std::string LogFormat;
};

// The record defaults of the table below; WebDAV.Config is the WebDAV
// server's own DefaultConfig (reading TMPDIR now).
Config DefaultConfig();

// ---- The defaults table -----------------------------------------------------
//
// One row per field of Config that has a default here or can be set from
// outside: the record default DefaultConfig uses, the flag with its default
// and usage text (the help text shows that default), and the environment
// variable that wins over the flag. A new setting is one row in config.cpp.

enum class FlagKind { kNone, kInt, kBool, kString, kStrings /* repeatable, values joined by newlines */ };

// How an environment variable's text is taken.
enum class EnvForm {
  kNone,
  kInteger,  // a decimal integer with an optional sign, within the row's range
  kText,     // any non-empty text, verbatim
  kBool,     // true/1/yes/on or false/0/no/off, in any letter case
  kTextOrEmpty,  // any text, verbatim, the empty one too (set but empty)
};

struct Setting {
  // The record default as text, or nullptr when the record's default comes
  // from elsewhere (the WebDAV server's DefaultConfig).
  const char* recordDefault;
  std::string_view flag;  // "" when there is no flag
  FlagKind kind;
  std::string_view flagDefault;  // as text: "6378", "true", ""
  std::string_view usage;
  std::string_view env;  // "" when no variable
  EnvForm envForm;
  // Puts a value, as text, into its field: an integer in decimal, a bool as
  // "true" or "false".
  void (*set)(Config&, std::string_view text);
  // The values an integer may take, flag and variable alike (min > max:
  // any).
  int64_t min = 1;
  int64_t max = 0;
};

// A variable the agent reads that has no flag of its own, for the help text.
struct EnvironmentOnly {
  std::string_view name;
  std::string_view meaning;
};
std::span<const EnvironmentOnly> EnvironmentOnlyVariables();

// Every row, in the order of the help text's source (the help text itself
// lists flags by name).
std::span<const Setting> Settings();

// The flags of the table registered on a FlagSet, each usage text naming
// its variable, and the variables without a flag after them; Apply copies
// their values (given or defaulted) into a Config after parsing, or fails
// naming the first flag whose value is out of its range.
class SettingFlags {
 public:
  explicit SettingFlags(FlagSet& flags);
  Status Apply(Config& config) const;

 private:
  struct Bound {
    const Setting* setting;
    std::variant<int64_t*, bool*, std::string*> value;
  };
  std::vector<Bound> bound_;
};

// The environment variables of the table over config; getenv by default.
// Fails naming the first variable whose value does not parse or is out of
// range (an empty variable counts as unset).
Status ApplyEnvironment(Config& config, const char* (*getenv)(const char*) = nullptr);

}  // namespace vorn::vornagent
