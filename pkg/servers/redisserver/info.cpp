// INFO, by section as redis-server answers it, and the byte-count
// formatting it uses.
#include <jemalloc/jemalloc.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <fmt/core.h>

#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"
#include "pkg/version/version.h"

namespace vorn::redisserver {

// Takes the largest unit that b reaches, stopping at GB, so 1ULL << 40 prints as 1024.00GB. The
// unit is chosen before rounding: 1048575 is still in the KB range and prints as 1024.00KB.
std::string humanizeBytes(uint64_t b) {
  if (b < 1024) return fmt::format("{}B", b);
  if (b < 1048576) return fmt::format("{:.2f}KB", static_cast<double>(b) / 1024);
  if (b < 1073741824) return fmt::format("{:.2f}MB", static_cast<double>(b) / 1048576);
  return fmt::format("{:.2f}GB", static_cast<double>(b) / 1073741824);
}

// Bytes the program currently has allocated from jemalloc, or 0 when the statistic cannot be read,
// as in a jemalloc built without statistics. The Memory section divides by this value and has to
// allow for that 0.
uint64_t HeapInUse() {
  // The allocator's statistics are a snapshot, refreshed by a new epoch.
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  ::mallctl("epoch", &epoch, &len, &epoch, len);
  size_t allocated = 0;
  // mallctl takes len as the buffer size and writes a size back through it, so it is set again for
  // the new variable.
  len = sizeof allocated;
  if (::mallctl("stats.allocated", &allocated, &len, nullptr, 0) != 0) return 0;
  return allocated;
}

// Releases only the unused pages whose decay time has run out, in every arena. PurgeFreedMemory
// releases unused dirty pages regardless of age. The index in this string depends on the same
// value that the static_assert there checks.
void AgeFreedMemory() { ::mallctl("arena.4096.decay", nullptr, nullptr, nullptr, 0); }

void PurgeFreedMemory() {
  // The index sits inside a string literal, where a changed macro value would not reach it, so a
  // mismatch has to stop the build.
  static_assert(MALLCTL_ARENAS_ALL == 4096, "the purge below names every arena");
  ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

// The second field of statm is the resident set in pages; multiplied by the page size it gives
// bytes, so 2560 pages of 4096 bytes are 10485760. A file that cannot be opened or parsed gives 0.
uint64_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

namespace {

// redis-server's human form of a byte count: 1.13M, 12.06K, 200B.
std::string Human(uint64_t b) {
  // The thresholds match humanizeBytes but the suffixes do not: 1536 is 1.50K here and 1.50KB
  // there, so the two are not interchangeable.
  double d = static_cast<double>(b);
  if (b < 1024) return fmt::format("{}B", b);
  if (b < 1024 * 1024) return fmt::format("{:.2f}K", d / 1024);
  if (b < 1024ull * 1024 * 1024) return fmt::format("{:.2f}M", d / (1024 * 1024));
  return fmt::format("{:.2f}G", d / (1024.0 * 1024 * 1024));
}

// The highest heap use that a Memory section has reported so far, shared by all Server objects in
// the process. It is brought up to date only while such a section is being built.
std::atomic<uint64_t> peak_memory{0};

std::string OsLine() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return fmt::format("{} {} {}", u.sysname, u.release, u.machine);
}

uint64_t SystemMemory() {
  return static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
         static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::string Server::getInfo() { return infoReport(nullptr, "default"); }

// For a caller that already holds its locks: passing l on makes dbCounts skip its own shard locks,
// which the same thread must not take a second time. The overload without l leaves that locking to
// dbCounts.
std::string Server::getInfo(Locked& l) { return infoReport(&l, "default"); }

// Appends the sections that match wanted, in the fixed order below, and returns an empty string
// when none does. Of all the sections, only Keyspace uses l.
std::string Server::infoReport(Locked* l, std::string_view wanted) {
  // A section is chosen by its own name, by "everything", or by "all" and "default" while
  // in_default is true. Each call below leaves in_default true, so those three words give the same
  // report.
  auto want = [&](std::string_view section, bool in_default = true) {
    return EqualFold(wanted, section) || EqualFold(wanted, "everything") ||
           ((EqualFold(wanted, "all") || EqualFold(wanted, "default")) && in_default);
  };
  std::string s;
  // The preceding section already ends its last line with CRLF, so one more makes the blank line
  // between sections. The first section gets none.
  auto section = [&](const char* title) {
    if (!s.empty()) s += "\r\n";
    s += fmt::format("# {}\r\n", title);
  };
  int64_t now = MonotonicNow();
  // Nanoseconds to whole seconds, truncated: 1999999999 gives 1.
  int64_t uptime = (now - started_at_) / 1000000000;
  if (want("server")) {
    section("Server");
    s += fmt::format("redis_version:{}\r\n", version::Version());
    s += "redis_git_sha1:00000000\r\nredis_git_dirty:0\r\n";
    s += fmt::format("redis_build_id:{}\r\n", version::Commit());
    s += "redis_mode:standalone\r\n";
    s += fmt::format("os:{}\r\n", OsLine());
    s += fmt::format("arch_bits:{}\r\n", sizeof(void*) * 8);
    s += "monotonic_clock:POSIX clock_gettime\r\nmultiplexing_api:epoll\r\n";
    s += "atomicvar_api:c11-builtin\r\n";
    s += fmt::format("gcc_version:{}.{}.{}\r\n", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
    s += fmt::format("process_id:{}\r\n", ::getpid());
    s += "process_supervised:no\r\n";
    s += fmt::format("tcp_port:{}\r\n", config_.TCPPort);
    s += fmt::format("server_time_usec:{}\r\n", WallClockMillis() * 1000);
    s += fmt::format("uptime_in_seconds:{}\r\nuptime_in_days:{}\r\n", uptime, uptime / 86400);
    s += fmt::format("hz:{}\r\nconfigured_hz:{}\r\n", settings_.hz.load(), settings_.hz.load());
    char exe[4096];
    // readlink does not terminate the string, so its return value sets the length. On failure it
    // returns -1 and the path is left empty.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    s += fmt::format("executable:{}\r\n", std::string(exe, n > 0 ? static_cast<size_t>(n) : 0));
    s += "config_file:\r\nio_threads_active:0\r\n";
  }
  if (want("clients")) {
    section("Clients");
    size_t clients = clientCount(), blocked = 0;
    // The condition covers both calls, so a client that is blocked and postponed at once still
    // counts once.
    forEachClient([&](Client& c) { blocked += c.blocked() || c.postponed() ? 1 : 0; });
    s += fmt::format("connected_clients:{}\r\ncluster_connections:0\r\n", clients);
    s += fmt::format("maxclients:{}\r\n", settings_.maxclients.load());
    s += "client_recent_max_input_buffer:0\r\nclient_recent_max_output_buffer:0\r\n";
    s += fmt::format("blocked_clients:{}\r\ntracking_clients:0\r\n", blocked);
    s += "clients_in_timeout_table:0\r\n";
  }
  if (want("memory")) {
    section("Memory");
    uint64_t used = HeapInUse(), rss = ResidentBytes();
    // Taking the larger of the two keeps the peak at or above current use, so the percentage below
    // cannot pass 100.
    uint64_t peak = std::max(peak_memory.load(), used);
    peak_memory.store(peak);
    uint64_t total = SystemMemory();
    int64_t maxmemory = settings_.maxmemory.load();
    s += fmt::format("used_memory:{}\r\nused_memory_human:{}\r\n", used, Human(used));
    s += fmt::format("used_memory_rss:{}\r\nused_memory_rss_human:{}\r\n", rss, Human(rss));
    s += fmt::format("used_memory_peak:{}\r\nused_memory_peak_human:{}\r\n", peak, Human(peak));
    s += fmt::format("used_memory_peak_perc:{:.2f}%\r\n",
                     peak ? 100.0 * static_cast<double>(used) / static_cast<double>(peak) : 0.0);
    s += fmt::format("total_system_memory:{}\r\ntotal_system_memory_human:{}\r\n", total,
                     Human(total));
    s += fmt::format("maxmemory:{}\r\nmaxmemory_human:{}\r\n", maxmemory,
                     Human(static_cast<uint64_t>(maxmemory)));
    s += "maxmemory_policy:noeviction\r\n";
    // With 30 MB resident and 20 MB allocated this prints 1.50. The test on used avoids dividing
    // by the 0 that HeapInUse returns on failure.
    s += fmt::format("mem_fragmentation_ratio:{:.2f}\r\n",
                     used ? static_cast<double>(rss) / static_cast<double>(used) : 0.0);
    // Resident memory can be smaller than allocated memory, so the subtraction is signed; in
    // unsigned arithmetic it would wrap to a huge number.
    s += fmt::format("mem_fragmentation_bytes:{}\r\n",
                     static_cast<int64_t>(rss) - static_cast<int64_t>(used));
    s += fmt::format("mem_allocator:jemalloc-{}.{}.{}\r\nlazyfree_pending_objects:0\r\n",
                     JEMALLOC_VERSION_MAJOR, JEMALLOC_VERSION_MINOR, JEMALLOC_VERSION_BUGFIX);
  }
  if (want("persistence")) {
    section("Persistence");
    if (persistence_) s += persistence_->InfoSection();
    else s += "loading:0\r\nasync_loading:0\r\n";
  }
  if (want("stats")) {
    section("Stats");
    auto& st = stats_;
    s += fmt::format("total_connections_received:{}\r\n", st.connections_received.load());
    s += fmt::format("total_commands_processed:{}\r\n", st.commands.load());
    s += fmt::format("total_net_input_bytes:{}\r\n", st.net_input_bytes.load());
    s += fmt::format("total_net_output_bytes:{}\r\n", st.net_output_bytes.load());
    s += fmt::format("rejected_connections:{}\r\n", st.rejected_connections.load());
    s += fmt::format("expired_keys:{}\r\nevicted_keys:0\r\n", st.expired_keys.load());
    s += fmt::format("keyspace_hits:{}\r\nkeyspace_misses:{}\r\n", KeyspaceHits(),
                     KeyspaceMisses());
    s += "pubsub_channels:0\r\npubsub_patterns:0\r\n";
  }
  if (want("replication")) {
    section("Replication");
    s += "role:master\r\nconnected_slaves:0\r\nmaster_repl_offset:0\r\n";
  }
  if (want("cpu")) {
    section("CPU");
    // Zeroed first, so a failed getrusage prints zeros. The children's figures cover only child
    // processes that have ended and been waited for.
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto secs = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    s += fmt::format("used_cpu_sys:{:.6f}\r\nused_cpu_user:{:.6f}\r\n", secs(self.ru_stime),
                     secs(self.ru_utime));
    s += fmt::format("used_cpu_sys_children:{:.6f}\r\nused_cpu_user_children:{:.6f}\r\n",
                     secs(children.ru_stime), secs(children.ru_utime));
  }
  // These two consist of a title alone, which still sets them apart from an unknown name, for
  // which the report is empty.
  if (want("modules")) section("Modules");
  if (want("errorstats")) section("Errorstats");
  if (want("cluster")) {
    section("Cluster");
    s += "cluster_enabled:0\r\n";
  }
  if (want("keyspace")) {
    section("Keyspace");
    for (int db = 0; db < kDatabases; db++) {
      // With a null l the shards are locked and counted one after another, so the totals need not
      // belong to a single instant. Expired entries not yet removed are counted too.
      DbCounts n = dbCounts(db, l);
      if (n.keys == 0) continue;
      s += fmt::format("db{}:keys={},expires={},avg_ttl=0\r\n", db, n.keys, n.expires);
    }
  }
  return s;
}

namespace {

// INFO [section ...]: the default sections, or those asked for, each once.
void InfoCommand(Call& c) {
  std::string text;
  if (c.args.size() == 1) {
    text = c.locked ? c.server.getInfo(c.l()) : c.server.getInfo();
  } else {
    // Each name gets its own report, joined in argument order, so INFO cpu server prints CPU
    // first. An unknown name gives an empty part, which is skipped so that it adds no stray blank
    // line.
    for (size_t i = 1; i < c.args.size(); i++) {
      std::string part = c.server.infoReport(c.locked, c.args[i]);
      if (part.empty()) continue;
      if (!text.empty()) text += "\r\n";
      text += part;
    }
  }
  AppendBulk(c.out, text);
}

// The handler accepts a bare INFO as well as section names, hence the open-ended arity.
// kSelfLocking goes with its use of c.locked: when that is null, the shard locks are taken inside
// dbCounts.
const Command kRows[] = {
    {.name = "info", .arity = -1, .handler = InfoCommand,
     .flags = kLoading | kStale | kSelfLocking, .acl = kAclDangerous},
};

}  // namespace

// The length comes from the array itself, so a row added to kRows needs no change here.
const CommandFamily kServerCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
