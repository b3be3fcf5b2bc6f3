// Server introspection: SLOWLOG's store, and OBJECT, MEMORY, DEBUG,
// SLOWLOG and LATENCY. Replies and error texts are redis-server's.
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/core.h>

#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

namespace {
// Counts keyspace lookups, keeps the slow log, and answers the introspection commands. CountLookup
// adds to a stripe chosen per thread, and the readers sum over the stripes. The slow log is a list
// in Server, newest entry first, which slowlog_mu_ guards and the SLOWLOG handlers reach through
// Server methods. OBJECT and MEMORY USAGE peek at an entry and describe it, with EncodingName and
// MemoryUsage doing the work that DEBUG OBJECT shares. Subcommand tables hang off kRows, which
// kIntrospectionCommands hands out.
struct alignas(64) LookupStripe {
  // Atomic because several threads can share a stripe, and the totals are read while others count.
  std::atomic<uint64_t> hits{0}, misses{0};
};
// The 64-byte alignment keeps two stripes from sharing a cache line of that size, so threads on
// different stripes don't slow each other down.
LookupStripe lookup_stripes[32];
std::atomic<unsigned> next_stripe{0};
LookupStripe& MyStripe() {
  // A thread draws its stripe once, on its first lookup, and keeps it. Stripes go round in turn,
  // so the 33rd thread shares with the first.
  thread_local LookupStripe* mine = &lookup_stripes[next_stripe.fetch_add(1) % 32];
  return *mine;
}
}  // namespace

void CountLookup(bool hit) {
  auto& st = MyStripe();
  (hit ? st.hits : st.misses).fetch_add(1, std::memory_order_relaxed);
}

// Adds up the stripes one after another without stopping the writers, so under load the sum is
// close to, but not exactly, the count at one instant.
uint64_t KeyspaceHits() {
  uint64_t n = 0;
  for (auto& st : lookup_stripes) n += st.hits.load(std::memory_order_relaxed);
  return n;
}

uint64_t KeyspaceMisses() {
  uint64_t n = 0;
  for (auto& st : lookup_stripes) n += st.misses.load(std::memory_order_relaxed);
  return n;
}

// Clears stripe by stripe; a lookup counted meanwhile may survive or be lost, depending on whether
// its stripe was already cleared.
void ResetKeyspaceCounts() {
  for (auto& st : lookup_stripes) {
    st.hits.store(0);
    st.misses.store(0);
  }
}

void Server::slowlogAdd(SlowEntry e) {
  std::lock_guard lk(slowlog_mu_);
  // The id is assigned under the same lock as the insertion, so ids fall steadily from the front
  // of the log to the back.
  e.id = slowlog_next_id_++;
  slowlog_.push_front(std::move(e));
  // The limit is read at each addition, so a lowered setting takes effect with the next entry, and
  // the loop may then drop several. A negative setting counts as 0, which drops the new entry too.
  size_t max = static_cast<size_t>(std::max<int64_t>(0, settings_.slowlog_max_len.load()));
  while (slowlog_.size() > max) slowlog_.pop_back();
}

std::vector<Server::SlowEntry> Server::slowlogGet(size_t count) {
  std::lock_guard lk(slowlog_mu_);
  // Entries are copied under the lock, so the caller can build its reply without holding it.
  // Asking for more than there are gives them all.
  size_t n = std::min(count, slowlog_.size());
  return std::vector<SlowEntry>(slowlog_.begin(), slowlog_.begin() + static_cast<std::ptrdiff_t>(n));
}

size_t Server::slowlogLen() {
  std::lock_guard lk(slowlog_mu_);
  return slowlog_.size();
}

void Server::slowlogReset() {
  std::lock_guard lk(slowlog_mu_);
  // The id counter is left alone, so entries added after a reset go on from the earlier ids.
  slowlog_.clear();
}

// The encoding OBJECT ENCODING names, as redis-server would keep the value.
const char* EncodingName(const Entry& e) {
  switch (e.kind()) {
    case Kind::kString: {
      int64_t n;
      // 20 characters fit the longest int64_t, sign included, so longer strings are not worth
      // parsing. 12345 gives int, hello gives embstr, and a text of 45 bytes gives raw.
      if (e.str().size() <= 20 && ParseRedisInt(e.str(), &n)) return "int";
      return e.str().size() <= 44 ? "embstr" : "raw";
    }
    case Kind::kHash: return HashIsSmall(e.hash()) ? "listpack" : "hashtable";
    case Kind::kList: return "quicklist";
    case Kind::kSet: return e.set().encodingName();
    // Members longer than 64 bytes would make it a skiplist too; the
    // sorted set does not track that, so the count decides.
    case Kind::kZSet: return e.zset().size() <= 128 ? "listpack" : "skiplist";
    case Kind::kStream: return "stream";
  }
  // Reached just when the kind is none of the cases above.
  return "raw";
}

// The bytes a value takes: its block and what it points to, as the
// allocator counts them.
size_t MemoryUsage(const Entry& e) {
  // malloc_usable_size needs the start of an allocated block, so e must be an entry with its own
  // heap allocation, not a copy on the stack.
  size_t n = ::malloc_usable_size(const_cast<Entry*>(&e));
  // libstdc++ keeps up to 15 characters inside the string object, which sizeof already covers.
  // Beyond that the text has its own block with room for the terminator: capacity 30 adds 31.
  auto str = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  switch (e.kind()) {
    // For a string nothing is added to the size of the entry's block.
    case Kind::kString: break;
    case Kind::kHash:
      n += sizeof(Hash) + e.hash().size() * sizeof(Hash::value_type);
      for (const auto& [f, v] : e.hash()) n += str(f) + str(v);
      // An indexed hash costs one size_t and one byte more per field: with 8-byte size_t, 100
      // fields add 900.
      if (e.hash().indexed()) n += e.hash().size() * (sizeof(size_t) + 1);
      break;
    case Kind::kList:
      n += sizeof(List) + e.list().size() * sizeof(std::string);
      for (const auto& v : e.list()) n += str(v);
      break;
    case Kind::kSet: n += e.set().memoryUsage(); break;
    case Kind::kZSet: n += e.zset().memoryUsage(); break;
    case Kind::kStream:
      n += sizeof(Stream);
      for (const auto& [id, fields] : e.stream().entries) {
        // Uses capacity rather than size, because the vector's spare slots take memory too.
        n += sizeof(id) + sizeof(fields) + fields.capacity() * sizeof(std::string);
        for (const auto& f : fields) n += str(f);
      }
      break;
  }
  return n;
}

namespace {

// Each line goes out as a simple string, which RESP ends at the first line break, so a line must
// not contain one.
void ReplyHelp(std::string& out, std::initializer_list<const char*> lines) {
  AppendArrayHeader(out, lines.size());
  for (const char* line : lines) AppendSimple(out, line);
}

// OBJECT and MEMORY USAGE look at a key without counting as a use of it.
Entry* LiveEntry(Call& c, std::string_view key) { return c.l().peekLive(key, MonotonicNow()); }

// ------------------------------------------------------------- OBJECT ---

void ObjectEncodingCommand(Call& c) {
  Entry* e = LiveEntry(c, c.args[2]);
  // A missing or expired key gives null, not an error.
  if (!e) return AppendNull(c.out);
  AppendBulk(c.out, EncodingName(*e));
}

void ObjectFreqCommand(Call& c) {
  // The key is looked up just to choose the reply: null when it is missing, the error for a key
  // that exists.
  if (!LiveEntry(c, c.args[2])) return AppendNull(c.out);
  AppendError(c.out,
              "ERR An LFU maxmemory policy is not selected, access frequency not tracked. Please "
              "note that when switching between policies at runtime LRU and LFU data will take "
              "some time to adjust.");
}

// Whole seconds since a command last used the key.
void ObjectIdletimeCommand(Call& c) {
  // The same now decides whether the key is alive and how long it was idle. peekLive does not
  // count as a use, or the idle time would be reset by asking for it.
  int64_t now = MonotonicNow();
  Entry* e = c.l().peekLive(c.args[2], now);
  if (!e) return AppendNull(c.out);
  AppendInteger(c.out, e->IdleSeconds(now));
}

// Small integers are shared objects in redis-server, which reports them so.
void ObjectRefcountCommand(Call& c) {
  Entry* e = LiveEntry(c, c.args[2]);
  if (!e) return AppendNull(c.out);
  int64_t n;
  // n is read only once the parse has succeeded, thanks to the order of the tests. The string 9999
  // gives INT32_MAX, while 10000 and values of other kinds give 1.
  bool shared = e->kind() == Kind::kString && e->str().size() <= 20 &&
                ParseRedisInt(e->str(), &n) && n >= 0 && n < 10000;
  AppendInteger(c.out, shared ? INT32_MAX : 1);
}

void ObjectHelpCommand(Call& c) {
  ReplyHelp(c.out, {
      "OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "ENCODING <key>",
      "    Return the kind of internal representation used in order to store the value",
      "    associated with a <key>.",
      "FREQ <key>",
      "    Return the access frequency index of the <key>. The returned integer is",
      "    proportional to the logarithm of the recent access frequency of the key.",
      "IDLETIME <key>",
      "    Return the idle time of the <key>, that is the approximated number of",
      "    seconds elapsed since the last access to the key.",
      "REFCOUNT <key>",
      "    Return the number of references of the value associated with the specified",
      "    <key>.",
      "HELP",
      "    Prints this help.",
  });
}

// ------------------------------------------------------------- MEMORY ---

// MEMORY USAGE key [SAMPLES count].
void MemoryUsageCommand(Call& c) {
  const Args& a = c.args;
  // Options are checked before the key is looked up, so a bad one is an error even for a missing
  // key. The sample count is validated but not passed on to MemoryUsage.
  for (size_t j = 3; j < a.size(); j += 2) {
    int64_t n;
    if (Is(a[j], "samples") && j + 1 < a.size()) {
      if (!ParseRedisInt(a[j + 1], &n) || n < 0) return AppendError(c.out, kNotInteger);
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  Entry* e = LiveEntry(c, a[2]);
  if (!e) return AppendNull(c.out);
  AppendInteger(c.out, static_cast<int64_t>(MemoryUsage(*e)));
}

void MemoryPurgeCommand(Call& c) {
  PurgeFreedMemory();
  AppendSimple(c.out, "OK");
}

void MemoryHelpCommand(Call& c) {
  ReplyHelp(c.out, {
      "MEMORY <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "DOCTOR",
      "    Return memory problems reports.",
      "MALLOC-STATS",
      "    Return internal statistics report from the memory allocator.",
      "PURGE",
      "    Attempt to purge dirty pages for reclamation by the allocator.",
      "STATS",
      "    Return information about the memory usage of the server.",
      "USAGE <key> [SAMPLES <count>]",
      "    Return memory in bytes used by <key> and its value. Nested values are",
      "    sampled up to <count> times (default: 5, 0 means sample all).",
      "HELP",
      "    Prints this help.",
  });
}

// ------------------------------------------------------------ SLOWLOG ---

// SLOWLOG GET [count]: the newest entries (10 by default, -1 all).
void SlowlogGetCommand(Call& c) {
  int64_t count = 10;
  if (c.args.size() == 3) {
    if (!ParseRedisInt(c.args[2], &count) || count < -1)
      return AppendError(c.out, "ERR count should be greater than or equal to -1");
    // Turns "all" into a number larger than the log can be; slowlogGet cuts it down to the entries
    // there are.
    if (count == -1) count = INT64_MAX;
  } else if (c.args.size() > 3) {
    // The table's arity of -2 admits any number of further arguments, so the upper bound is
    // enforced here.
    return ReplyWrongArity(c.out, "slowlog|get");
  }
  auto entries = c.server.slowlogGet(static_cast<size_t>(count));
  AppendArrayHeader(c.out, entries.size());
  for (const auto& e : entries) {
    // Must equal the number of values appended below, or the client would misread the rest of the
    // reply. The nested arguments array counts as one.
    AppendArrayHeader(c.out, 6);
    AppendInteger(c.out, static_cast<int64_t>(e.id));
    AppendInteger(c.out, e.unix_time);
    AppendInteger(c.out, e.micros);
    ReplyStrings(c.out, e.args);
    AppendBulk(c.out, e.addr);
    AppendBulk(c.out, e.name);
  }
}

void SlowlogLenCommand(Call& c) {
  AppendInteger(c.out, static_cast<int64_t>(c.server.slowlogLen()));
}

void SlowlogResetCommand(Call& c) {
  c.server.slowlogReset();
  AppendSimple(c.out, "OK");
}

void SlowlogHelpCommand(Call& c) {
  ReplyHelp(c.out, {
      "SLOWLOG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "GET [<count>]",
      "    Return top <count> entries from the slowlog (default: 10, -1 mean all).",
      "    Entries are made of:",
      "    id, timestamp, time in microseconds, arguments array, client IP and port,",
      "    client name",
      "LEN",
      "    Return the length of the slowlog.",
      "RESET",
      "    Reset the slowlog.",
      "HELP",
      "    Prints this help.",
  });
}

// ------------------------------------------------------------ LATENCY ---

// The latency monitor is off (latency-monitor-threshold 0, redis-server's
// default): nothing is recorded.
void LatencyLatestCommand(Call& c) { AppendArrayHeader(c.out, 0); }

void LatencyHelpCommand(Call& c) {
  ReplyHelp(c.out, {
      "LATENCY <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "DOCTOR",
      "    Return a human readable latency analysis report.",
      "GRAPH <event>",
      "    Return an ASCII latency graph for the <event> class.",
      "HISTORY <event>",
      "    Return time-latency samples for the <event> class.",
      "LATEST",
      "    Return the latest latency samples for all events.",
      "RESET [<event> ...]",
      "    Reset latency data of one or more <event> classes.",
      "    (default: reset all data for all event classes)",
      "HISTOGRAM [COMMAND ...]",
      "    Return a cumulative distribution of latencies in the format of a histogram for the specified command names.",
      "    If no commands are specified then all histograms are replied.",
      "HELP",
      "    Prints this help.",
  });
}

// -------------------------------------------------------------- DEBUG ---

// DEBUG SLEEP seconds | OBJECT key: what clients use of it. SLEEP holds
// this connection's loop thread, as it holds redis-server.
void DebugCommand(Call& c) {
  const Args& a = c.args;
  if (Is(a[1], "sleep") && a.size() == 3) {
    long double secs;
    // Text that is not a number counts as 0, so the command then answers OK at once.
    if (!ParseRedisFloat(a[2], &secs)) secs = 0;
    if (secs > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(secs * 1e6)));
    return AppendSimple(c.out, "OK");
  }
  if (Is(a[1], "object") && a.size() == 3) {
    // Declared outside the condition so that a lock taken here lives until the reply is built,
    // since e must stay valid that long.
    std::optional<Server::Locked> own;
    // c.locked can be null for this command. It then locks the key itself, in the client's current
    // database; otherwise it uses the lock already held.
    if (!c.locked) own.emplace(c.server.lock(a[2], Access::kRead, c.client.db()));
    Server::Locked& l = c.locked ? *c.locked : *own;
    int64_t now = MonotonicNow();
    Entry* e = l.peekLive(a[2], now);
    if (!e) return AppendError(c.out, "ERR no such key");
    int64_t n;
    bool shared = e->kind() == Kind::kString && e->str().size() <= 20 &&
                  ParseRedisInt(e->str(), &n) && n >= 0 && n < 10000;
    // lru is the access clock as redis-server shows it: the Unix second
    // of the last use, in 24 bits.
    int64_t idle = e->IdleSeconds(now);
    // The mask keeps the low 24 bits, so the value wraps about every 194 days. At Unix second
    // 1700000000 with 10 seconds idle, 1699999990 gives 5501174.
    int64_t lru = (WallClockMillis() / 1000 - idle) & 0xFFFFFF;
    return AppendSimple(c.out, fmt::format("Value at:{} refcount:{} encoding:{} serializedlength:{} "
                                           "lru:{} lru_seconds_idle:{}",
                                           static_cast<const void*>(e), shared ? INT32_MAX : 1,
                                           EncodingName(*e), MemoryUsage(*e), lru, idle));
  }
  // The client's word is cut to 128 bytes, which bounds the length of the error.
  AppendError(c.out, "ERR unknown subcommand or wrong number of arguments for '" +
                         std::string(a[1].substr(0, 128)) + "'. Try DEBUG HELP.");
}

// Arity and key positions count from the container's name: in OBJECT ENCODING key the key is
// argument 2 and the arity 3. HELP names no key.
const Command kObjectRows[] = {
    {.name = "encoding", .arity = 3, .handler = ObjectEncodingCommand, .flags = kReadonly,
     .acl = kAclKeyspace, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "freq", .arity = 3, .handler = ObjectFreqCommand, .flags = kReadonly,
     .acl = kAclKeyspace, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "idletime", .arity = 3, .handler = ObjectIdletimeCommand, .flags = kReadonly,
     .acl = kAclKeyspace, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "refcount", .arity = 3, .handler = ObjectRefcountCommand, .flags = kReadonly,
     .acl = kAclKeyspace, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "help", .arity = 2, .handler = ObjectHelpCommand, .flags = kLoading | kStale,
     .acl = kAclKeyspace},
};
const CommandFamily kObjectSubcommands = {kObjectRows, std::size(kObjectRows)};

// USAGE has a negative arity because the SAMPLES option may follow the key; MemoryUsageCommand
// checks what comes after it.
const Command kMemoryRows[] = {
    {.name = "usage", .arity = -3, .handler = MemoryUsageCommand, .flags = kReadonly,
     .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "purge", .arity = 2, .handler = MemoryPurgeCommand},
    {.name = "help", .arity = 2, .handler = MemoryHelpCommand, .flags = kLoading | kStale},
};
const CommandFamily kMemorySubcommands = {kMemoryRows, std::size(kMemoryRows)};

// GET alone has an open arity, for its optional count.
const Command kSlowlogRows[] = {
    {.name = "get", .arity = -2, .handler = SlowlogGetCommand,
     .flags = kAdmin | kLoading | kStale},
    {.name = "len", .arity = 2, .handler = SlowlogLenCommand, .flags = kAdmin | kLoading | kStale},
    {.name = "reset", .arity = 2, .handler = SlowlogResetCommand,
     .flags = kAdmin | kLoading | kStale},
    {.name = "help", .arity = 2, .handler = SlowlogHelpCommand, .flags = kLoading | kStale},
};
const CommandFamily kSlowlogSubcommands = {kSlowlogRows, std::size(kSlowlogRows)};

const Command kLatencyRows[] = {
    {.name = "latest", .arity = 2, .handler = LatencyLatestCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale},
    {.name = "help", .arity = 2, .handler = LatencyHelpCommand, .flags = kLoading | kStale},
};
const CommandFamily kLatencySubcommands = {kLatencyRows, std::size(kLatencyRows)};

// The first four rows have no handler of their own and lead to a subcommand table. DEBUG parses
// its subcommand itself, and its kSelfLocking flag goes with DebugCommand taking a lock when
// c.locked is null.
const Command kRows[] = {
    {.name = "object", .arity = -2, .subcommands = &kObjectSubcommands},
    {.name = "memory", .arity = -2, .subcommands = &kMemorySubcommands},
    {.name = "slowlog", .arity = -2, .subcommands = &kSlowlogSubcommands},
    {.name = "latency", .arity = -2, .subcommands = &kLatencySubcommands},
    {.name = "debug", .arity = -2, .handler = DebugCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale | kSelfLocking},
};

}  // namespace

// The one table of this group visible outside; the subcommand tables are reached through its rows.
const CommandFamily kIntrospectionCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
