/*
 * Builds the agent's configuration from one table, in which a row ties a field to its record
 * default, flag, environment variable and range. Values travel as text, and the row's set function
 * turns the text into the field's type. DefaultConfig writes the record defaults, SettingFlags
 * registers the flags and, once they are parsed, copies them over, and ApplyEnvironment puts the
 * variables on top. The last writer wins, so the calls must come in that order: Apply writes flag
 * defaults too and would undo the environment if it ran after it.
 */
#include "pkg/servers/vornagent/config.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/core.h>

#include "pkg/common/flags.h"
#include "pkg/common/log.h"
#include "pkg/common/strconv.h"
#include "pkg/http/hosts.h"

namespace vorn::vornagent {

namespace {

// Text that is no integer gives 0 without an error. Outside input therefore goes through
// CheckInteger first; what arrives here directly is the table's own text, such as the empty flag
// default of jobs-retries, which registers as 0.
int64_t Int(std::string_view text) { return ParseInt64(text).value_or(0); }
// Knows only the exact word "true"; "yes" or "1" would give false. Callers bring other spellings
// to "true" or "false" before they call a row's set.
bool Bool(std::string_view text) { return text == "true"; }

// "a, b,,c" -> {"a", "b", "c"}.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    // Without a further comma the position is npos, and substr then takes the whole rest, which
    // makes the last item need no case of its own.
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Items that are empty after trimming are dropped, so ",," or a trailing comma adds nothing.
    // The text is copied into a string because the view ends with the caller's buffer.
    if (!item.empty()) out.emplace_back(item);
    // Must come before the step past the comma: npos + 1 wraps to 0, which would remove nothing
    // and repeat the last item forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// "300", "300s", "5m", "1h", "1500ms"; nullopt for anything else.
std::optional<std::chrono::nanoseconds> Duration(std::string_view text) {
  // Counts the leading digits and splits there: "1500ms" gives 4 digits, the number 1500 and the
  // unit "ms". A sign or a leading blank leaves the count at 0 and so gives nullopt.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  auto n = ParseInt64(text.substr(0, digits));
  // Also catches a run of digits that does not parse as a 64-bit integer.
  if (digits == 0 || !n) return std::nullopt;
  const std::string_view unit = text.substr(digits);
  // A bare number means seconds, so "300" and "300s" are the same length of time.
  if (unit.empty() || unit == "s") return std::chrono::seconds(*n);
  if (unit == "ms") return std::chrono::milliseconds(*n);
  if (unit == "m") return std::chrono::minutes(*n);
  if (unit == "h") return std::chrono::hours(*n);
  // The whole rest must be a known unit, in lower case: "1.5h" leaves ".5h" and "5 m" leaves " m",
  // and both end here.
  return std::nullopt;
}

// Where two defaults of a setting differ, the flag's wins: the entry point
// copies every flag value into the record, given or not. DefaultConfig
// still returns the record defaults (6379, WebDAV's 9999, "9001"), which an
// agent started from the command line never uses.
constexpr Setting kSettings[] = {
    // record default, flag, kind, flag default, usage, variable, form, field
    {"6379", "redisport", FlagKind::kInt, "6378", "Port to run the Redis server on (0: no TCP)",
     "REDIS_PORT", EnvForm::kInteger, [](Config& c, std::string_view v) { c.Redis.TCPPort = Int(v); },
     0, 65535},
    {"", "redis-socket", FlagKind::kString, "",
     "Path of the Redis server's Unix socket (empty: /tmp/redis.sock)", "REDIS_SOCKET",
     EnvForm::kText, [](Config& c, std::string_view v) { c.Redis.UnixSocketPath = v; }},
    {nullptr, "webdavport", FlagKind::kInt, "9001", "Port to run the WebDAV server on",
     "WEBDAV_PORT", EnvForm::kInteger,
     [](Config& c, std::string_view v) { c.WebDAV.Config.TCPPort = Int(v); }, 1, 65535},
    {nullptr, "webdav-body-timeout", FlagKind::kInt, "60",
     "Seconds a WebDAV request body may go without a byte (also the window of its least rate) before 408",
     "", EnvForm::kNone,
     [](Config& c, std::string_view v) {
       // Flag values below 1 are already refused by the row's range in Apply. The lower bound here
       // holds for a direct call of set as well, where Int turns unreadable text into 0.
       c.WebDAV.Config.BodyTimeout = std::chrono::seconds(std::max<int64_t>(1, Int(v)));
     },
     1, 86400},
    {nullptr, "webdav-fsync", FlagKind::kBool, "true",
     "Flush every WebDAV write to disk before answering it (false: leave it to the kernel, as nginx does)",
     "", EnvForm::kNone, [](Config& c, std::string_view v) { c.WebDAV.Config.Fsync = Bool(v); }},
    {nullptr, "webdav-cert-names", FlagKind::kString, "",
     "Comma-separated host names or addresses a generated WebDAV certificate names besides "
     "localhost, loopback, the bind address and this host's name",
     "", EnvForm::kNone, [](Config& c, std::string_view v) { c.WebDAV.Config.CertNames = v; }},
    {nullptr, "webdav-access-log", FlagKind::kString, "",
     "WebDAV access log: off, stderr (common log format in the log) or a file to append common log "
     "format lines to (empty: a line per request in the log)",
     "", EnvForm::kNone, [](Config& c, std::string_view v) { c.WebDAV.Config.AccessLog = v; }},
    {nullptr, "webdav-propfind-infinity-max", FlagKind::kInt, "10000",
     "Members a WebDAV PROPFIND of Depth infinity may cover before it is refused 403 (0: no limit)", "",
     EnvForm::kNone,
     [](Config& c, std::string_view v) { c.WebDAV.Config.MaxInfinitePropfind = std::max<int64_t>(0, Int(v)); },
     0, int64_t{1} << 32},
    {nullptr, "webdav-body-min-rate", FlagKind::kInt, "100",
     "Bytes a second a WebDAV request body must average over each body time-out (0: any rate)", "",
     EnvForm::kNone,
     [](Config& c, std::string_view v) { c.WebDAV.Config.MinBodyRate = std::max<int64_t>(0, Int(v)); },
     0, int64_t{1} << 40},
    {"9001", "uiport", FlagKind::kInt, "9002", "Port to run the UI server on", "UI_PORT",
     EnvForm::kInteger, [](Config& c, std::string_view v) { c.UI.Port = v; }, 1, 65535},
    {"./data/kestdb", "kestdb-dir", FlagKind::kString, "./data/kestdb",
     "Directory of the job manager's kestdb store (its job history and agent identity)",
     "KESTDB_DIR", EnvForm::kText, [](Config& c, std::string_view v) { c.Jobs.KestDBPath = v; }},
    {"5", "jobs-workers", FlagKind::kInt, "5", "Number of job workers", "JOBS_WORKERS",
     EnvForm::kInteger, [](Config& c, std::string_view v) { c.Jobs.WorkerCount = Int(v); }, 0,
     1000},
    // in milliseconds
    {"100", "", FlagKind::kNone, "", "", "", EnvForm::kNone,
     [](Config& c, std::string_view v) { c.Jobs.QueuePollInterval = std::chrono::milliseconds(Int(v)); }},
    {"true", "redis", FlagKind::kBool, "true", "Enable Redis server", "", EnvForm::kNone,
     [](Config& c, std::string_view v) { c.EnableRedis = Bool(v); }},
    {"true", "webdav", FlagKind::kBool, "true", "Enable WebDAV server", "", EnvForm::kNone,
     [](Config& c, std::string_view v) { c.EnableWebDAV = Bool(v); }},
    {"true", "ui", FlagKind::kBool, "true", "Enable UI server", "", EnvForm::kNone,
     [](Config& c, std::string_view v) { c.EnableUI = Bool(v); }},
    {"true", "jobs", FlagKind::kBool, "true", "Enable Job Manager", "", EnvForm::kNone,
     [](Config& c, std::string_view v) { c.EnableJobs = Bool(v); }},
    // A password on the command line shows in ps: the variable is the safer way.
    {"", "redis-password", FlagKind::kString, "",
     "Password Redis clients must give with AUTH (empty: none; REDIS_PASSWORD is safer)",
     "REDIS_PASSWORD", EnvForm::kText, [](Config& c, std::string_view v) { c.Redis.Password = v; }},
    {"true", "redis-protected", FlagKind::kBool, "true",
     "Without a Redis password, refuse TCP clients that are not on loopback", "", EnvForm::kNone,
     [](Config& c, std::string_view v) { c.Redis.ProtectedMode = Bool(v); }},
    // A URL with a password shows in ps: the variable is the safer way.
    {"", "jobs-redis", FlagKind::kString, "",
     "Redis server of the job queues: redis://[user:password@]host:port[/db] or unix:///path "
     "(empty: the agent's own; JOBS_REDIS_URL is safer for a password)",
     "JOBS_REDIS_URL", EnvForm::kText, [](Config& c, std::string_view v) { c.Jobs.RedisURL = v; }},
    {"", "jobs-topics", FlagKind::kString, "",
     "Topics the job workers serve, separated by commas (empty: every vornqueue:* list found "
     "by an incremental SCAN)",
     "JOBS_TOPICS", EnvForm::kText, [](Config& c, std::string_view v) { c.Jobs.Topics = v; }},
    {"", "jobs-handler", FlagKind::kStrings, "",
     "What a topic's jobs run: TOPIC=COMMAND (no shell; params on standard input) or "
     "TOPIC=http(s)://URL (the job POSTed as JSON); repeatable",
     "JOBS_HANDLERS", EnvForm::kText, [](Config& c, std::string_view v) { c.Jobs.Handlers = v; }},
    {"5m", "jobs-timeout", FlagKind::kString, "5m",
     "Time limit of one run of a job handler (300, 300s, 5m, 1h, 1500ms); past it its process "
     "group is killed",
     "JOBS_TIMEOUT", EnvForm::kText,
     [](Config& c, std::string_view v) {
       // Text that does not parse, or a length of zero, leaves the field as it was. With a flag of
       // 10m and JOBS_TIMEOUT=0 the limit stays at ten minutes.
       if (auto d = Duration(v); d && d->count() > 0) c.Jobs.HandlerTimeout = *d;
     }},
    {"0", "jobs-retries", FlagKind::kInt, "",
     "Further runs a failed job gets, with doubling pauses, before it goes to vornfailed:<topic>",
     "JOBS_RETRIES", EnvForm::kInteger,
     [](Config& c, std::string_view v) { c.Jobs.Retries = std::max<int64_t>(0, Int(v)); }, 0,
     100},
    {"./data/redis", "redis-dir", FlagKind::kString, "./data/redis",
     "Directory of the Redis server's dump.rdb and appendonlydir/ (empty: nothing kept on disk)",
     "REDIS_DIR", EnvForm::kTextOrEmpty, [](Config& c, std::string_view v) { c.Redis.Dir = v; }},
    {"true", "redis-appendonly", FlagKind::kBool, "true",
     "Log every Redis write to the append-only file in the Redis directory", "REDIS_APPENDONLY",
     EnvForm::kBool, [](Config& c, std::string_view v) { c.Redis.AppendOnly = Bool(v); }},
    {"everysec", "redis-appendfsync", FlagKind::kString, "everysec",
     "When the append-only file is synced: always (before each reply), everysec or no",
     "REDIS_APPENDFSYNC", EnvForm::kText, [](Config& c, std::string_view v) { c.Redis.AppendFsync = v; }},
    {"3600 1 300 100 60 10000", "redis-save", FlagKind::kString, "3600 1 300 100 60 10000",
     "Redis snapshot rules: pairs of seconds and changes after which dump.rdb is written (empty: none)",
     "REDIS_SAVE", EnvForm::kTextOrEmpty, [](Config& c, std::string_view v) { c.Redis.Save = v; }},
    {"sample", "ui-data", FlagKind::kString, "sample",
     "Console data: sample (generated jobs and processes) or live (this agent's jobs, this machine's processes)",
     "UI_DATA", EnvForm::kText, [](Config& c, std::string_view v) { c.UI.AppConfig.Data = v; }},
    {"", "ui-bind", FlagKind::kString, "",
     "Address the console listens on (empty: 127.0.0.1 and ::1 without UI_USERNAME/UI_PASSWORD, "
     "every interface with them)",
     "UI_BIND", EnvForm::kText, [](Config& c, std::string_view v) { c.UI.Bind = v; }},
    {"", "ui-hosts", FlagKind::kString, "",
     "Host names the console answers, comma-separated; others get 421 (empty: localhost, "
     "the loopback addresses, the bind address and this machine's name)",
     "UI_HOSTS", EnvForm::kText, [](Config& c, std::string_view v) { c.UI.AppConfig.Hosts = v; }},
    {"false", "ui-https", FlagKind::kBool, "false",
     "Serve the console over HTTPS (its cookies then Secure), with -ui-cert-file and -ui-key-file "
     "or a self-signed certificate made beside the WebDAV one",
     "UI_HTTPS", EnvForm::kBool, [](Config& c, std::string_view v) { c.UI.AppConfig.HTTPS = Bool(v); }},
    {"", "ui-cert-file", FlagKind::kString, "",
     "The console's certificate (PEM) for -ui-https (empty: a generated one)",
     "UI_CERT_FILE", EnvForm::kText, [](Config& c, std::string_view v) { c.UI.CertFile = v; }},
    {"", "ui-key-file", FlagKind::kString, "",
     "The key of -ui-cert-file (PEM)",
     "UI_KEY_FILE", EnvForm::kText, [](Config& c, std::string_view v) { c.UI.KeyFile = v; }},
    {"", "webdav-bind", FlagKind::kString, "",
     "Address the WebDAV server listens on (empty: 127.0.0.1 and ::1 without WEBDAV_AUTH, "
     "every interface with it)",
     "WEBDAV_BIND", EnvForm::kText, [](Config& c, std::string_view v) { c.WebDAV.Bind = v; }},
    {"", "webdav-hosts", FlagKind::kString, "",
     "Host names the WebDAV server answers, comma-separated; others get 421 (empty: localhost, "
     "the loopback addresses, the bind address and this machine's name)",
     "WEBDAV_HOSTS", EnvForm::kText,
     [](Config& c, std::string_view v) { c.WebDAV.Config.AllowedHosts = v; }},
    {"", "webdav-cors-origins", FlagKind::kString, "",
     "Origins whose pages may use the WebDAV server from a browser, comma-separated "
     "(empty: no cross-origin headers; * any origin, only without authentication)",
     "WEBDAV_CORS_ORIGINS", EnvForm::kText,
     [](Config& c, std::string_view v) { c.WebDAV.Config.CORSOrigins = v; }},
    {"", "rpc-allow", FlagKind::kString, "",
     "Targets the OpenRPC console may call besides each document's servers: URL prefixes and "
     "socket paths separated by commas (*: any)",
     "RPC_ALLOW", EnvForm::kText, [](Config& c, std::string_view v) { c.UI.AppConfig.RPCAllow = SplitList(v); }},
    {"67108864", "rpc-max-answer", FlagKind::kInt, "67108864",
     "Largest answer in bytes the OpenRPC console takes from a service", "RPC_MAX_ANSWER", EnvForm::kInteger,
     [](Config& c, std::string_view v) { c.UI.AppConfig.RPCMaxAnswer = static_cast<size_t>(std::max<int64_t>(Int(v), 1)); },
     1, int64_t{1} << 40},
    {"text", "log-format", FlagKind::kString, "text",
     "Form of the log on standard error: text (\"YYYY/MM/DD HH:MM:SS message\") or json "
     "(one object a line: time, level, service, msg)",
     "LOG_FORMAT", EnvForm::kText, [](Config& c, std::string_view v) { c.LogFormat = v; }},
    {"", "datadir", FlagKind::kString, "",
     "Directory of the console's views and static files and the OpenRPC documents "
     "(empty: the working directory, then <prefix>/share/vorn)",
     "VORN_DATADIR", EnvForm::kText, [](Config& c, std::string_view v) { c.DataDir = v; }},
};

// Serves the help text alone: nothing in this table is read or applied here, and ApplyEnvironment
// walks only kSettings. A new row documents a variable but does not make the agent obey it.
constexpr EnvironmentOnly kEnvironmentOnly[] = {
    {"WEBDAV_USERNAME", "WebDAV login name (default admin)"},
    {"WEBDAV_PASSWORD", "WebDAV password; without one no login succeeds"},
    {"WEBDAV_AUTH", "true/1/yes/on or false/0/no/off: require the WebDAV login"},
    {"WEBDAV_HTTPS", "true/1/yes/on or false/0/no/off: serve WebDAV over HTTPS"},
    {"WEBDAV_CERT_FILE", "WebDAV certificate (PEM; generated when missing)"},
    {"WEBDAV_KEY_FILE", "WebDAV private key (PEM; generated when missing)"},
    {"UI_USERNAME", "console login name; with UI_PASSWORD the console asks for a login"},
    {"UI_PASSWORD", "console password"},
    {"TMPDIR", "parent of the served WebDAV directory vornagent (default /tmp)"},
    {"NOTIFY_SOCKET", "service manager socket: READY=1 once every listener is bound, STOPPING=1"},
    {"WATCHDOG_USEC", "with NOTIFY_SOCKET: WATCHDOG=1 every half of this many microseconds"},
};

// What is wrong with a value of s, named as source ("flag -redisport",
// "REDIS_PORT"), as an integer of its range.
Result<int64_t> CheckInteger(const Setting& s, std::string_view text, std::string_view source) {
  // Shared by flags and variables, so that both have the same limits and wording. For REDIS_PORT,
  // "70000" fails as out of range (0 to 65535), "0" passes and "abc" is not an integer.
  auto n = ParseInt64(text);
  if (!n) return Failf(ErrorKind::InvalidArgument, "invalid value {:?} for {}: not an integer", text, source);
  // A row that gives no range has min 1 and max 0, which makes the first test false and lets any
  // integer through. Both ends of a range are allowed.
  if (s.min <= s.max && (*n < s.min || *n > s.max))
    return Failf(ErrorKind::InvalidArgument, "invalid value {:?} for {}: out of range ({} to {})", text,
                 source, s.min, s.max);
  return *n;
}

}  // namespace

// Both spans look into constant arrays of static storage, so they and the pointers to rows taken
// from them stay valid for the life of the program.
std::span<const Setting> Settings() { return kSettings; }
std::span<const EnvironmentOnly> EnvironmentOnlyVariables() { return kEnvironmentOnly; }

std::string EffectiveBind(std::string_view given, bool credentials) {
  if (!given.empty()) return std::string(given);
  return credentials ? std::string() : std::string(http::kLoopbackBind);
}

Config DefaultConfig() {
  Config c;
  // Has to come before the loop. Rows such as webdav-hosts write into this same record, and
  // assigning it afterwards would wipe out what they had set.
  c.WebDAV.Config = webdavserver::DefaultConfig();
  // Null and "" differ here. A null default skips the row and keeps what the WebDAV server chose,
  // while "" is a real value and is set. Null must not reach set, as a string_view cannot be made
  // from it.
  for (const Setting& s : kSettings)
    if (s.recordDefault) s.set(c, s.recordDefault);
  return c;
}

// Registers the flags and remembers for each the row it came from and the pointer the FlagSet
// handed back. The values behind the pointers are read only in Apply, so parsing has to happen
// between the two.
SettingFlags::SettingFlags(FlagSet& flags) {
  for (const Setting& s : kSettings) {
    // The table holds string views; the flag calls get strings made from them. The default is text
    // as well and is turned into the flag's own type below, so "6378" registers as the number
    // 6378.
    std::string name(s.flag), usage(s.usage), def(s.flagDefault);
    if (!s.env.empty()) usage += fmt::format(" (env {})", s.env);
    switch (s.kind) {
      // A row without a flag is left out of bound_, so Apply never touches its field. The queue
      // poll interval has no variable either and therefore stays at its record default of 100 ms.
      case FlagKind::kNone: break;
      case FlagKind::kInt: bound_.push_back({&s, flags.Int(name, Int(def), usage)}); break;
      case FlagKind::kBool: bound_.push_back({&s, flags.Bool(name, Bool(def), usage)}); break;
      case FlagKind::kString: bound_.push_back({&s, flags.String(name, def, usage)}); break;
      // A repeatable flag takes no default. Its value is one string with the entries joined by
      // newlines, so Apply handles it like any other text.
      case FlagKind::kStrings: bound_.push_back({&s, flags.Strings(name, usage)}); break;
    }
  }
  // The flag list cannot show variables that have no flag, so they are appended as a block, each
  // name followed by its meaning on an indented line.
  std::string more = "Environment variables without a flag:\n";
  for (const EnvironmentOnly& e : kEnvironmentOnly) more += fmt::format("  {}\n    \t{}\n", e.name, e.meaning);
  flags.SetEpilogue(more);
}

// Turns each flag value back into text and hands it to the row's set, the same way defaults and
// variables go. It stops at the first integer out of range; rows before that one are already
// written, so after an error the config is a mixture and not fit for use.
Status SettingFlags::Apply(Config& config) const {
  for (const Bound& b : bound_) {
    std::string text;
    if (auto* i = std::get_if<int64_t*>(&b.value)) {
      // The value is already an integer, so going through text cannot fail to parse; CheckInteger
      // is called for the range. With -uiport 0 the error names "flag -uiport" and the range 1 to
      // 65535.
      text = std::to_string(**i);
      if (auto n = CheckInteger(*b.setting, text, fmt::format("flag -{}", b.setting->flag)); !n)
        return std::unexpected(n.error());
    } else if (auto* f = std::get_if<bool*>(&b.value)) {
      text = **f ? "true" : "false";
    } else {
      // Covers both single and repeatable text flags. Text is passed on as given, the empty
      // default included, and no range applies to it.
      text = *std::get<std::string*>(b.value);
    }
    b.setting->set(config, text);
  }
  return Ok();
}

// Goes over the rows in table order and overwrites a field only when its variable is set, so the
// flag's value stays otherwise. As in Apply, an error leaves the rows before it changed. A lookup
// function passed in takes the place of std::getenv, which lets a caller supply an environment of
// its own.
Status ApplyEnvironment(Config& config, const char* (*getenv)(const char*)) {
  for (const Setting& s : kSettings) {
    if (s.env.empty()) continue;
    std::string name(s.env);
    const char* v = getenv ? getenv(name.c_str()) : std::getenv(name.c_str());
    // An empty variable is skipped, except where empty has a meaning: REDIS_DIR="" keeps nothing
    // on disk and REDIS_SAVE="" removes the snapshot rules, while JOBS_WORKERS="" leaves the
    // number of workers alone.
    if (!v || (!*v && s.envForm != EnvForm::kTextOrEmpty)) continue;
    switch (s.envForm) {
      case EnvForm::kNone: break;
      case EnvForm::kTextOrEmpty: s.set(config, v); break;
      case EnvForm::kInteger: {
        auto n = CheckInteger(s, v, s.env);
        if (!n) return std::unexpected(n.error());
        // Passes on the parsed number and not the original text. This matters for the UI port,
        // which is stored as a string: "+9002" becomes "9002".
        s.set(config, std::to_string(*n));
        break;
      }
      case EnvForm::kText: s.set(config, v); break;
      case EnvForm::kBool: {
        auto b = EnvBool(v);
        if (!b)
          return Failf(ErrorKind::InvalidArgument,
                       "invalid value {:?} for {}: not true/1/yes/on or false/0/no/off", v, s.env);
        // The row's set understands only "true" and "false", so an accepted spelling such as "on"
        // is translated first; passed on as it was, it would switch the setting off.
        s.set(config, *b ? "true" : "false");
        break;
      }
    }
  }
  return Ok();
}

}  // namespace vorn::vornagent
