// INFO and the byte-count formatting it uses.
#include <malloc.h>
#include <unistd.h>

#include <mutex>

#include <fmt/core.h>

#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

std::string humanizeBytes(uint64_t b) {
  if (b < 1024) return fmt::format("{}B", b);
  if (b < 1048576) return fmt::format("{:.2f}KB", static_cast<double>(b) / 1024);
  if (b < 1073741824) return fmt::format("{:.2f}MB", static_cast<double>(b) / 1048576);
  return fmt::format("{:.2f}GB", static_cast<double>(b) / 1073741824);
}

namespace {
// Bytes of heap held by live allocations, as the allocator counts them:
// in-use chunks of every arena plus the chunks it mapped on its own.
uint64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}
}  // namespace

// The report has the same twenty lines every time; expired entries still in
// the map count as keys.
std::string Server::getInfo() { return infoReport(nullptr); }

std::string Server::getInfo(Locked& l) { return infoReport(&l); }

std::string Server::infoReport(Locked* l) {
  uint64_t mem = HeapInUse();
  std::string s;
  s += "# Server\r\n";
  s += "redis_version:6.2.0\r\n";
  s += "redis_mode:standalone\r\n";
  s += "os:darwin\r\n";
  s += fmt::format("arch_bits:{}\r\n", sizeof(void*) * 8);
  s += fmt::format("process_id:{}\r\n", ::getpid());
  s += "\r\n";
  s += "# Clients\r\n";
  s += "connected_clients:1\r\n";
  s += "\r\n";
  s += "# Memory\r\n";
  s += fmt::format("used_memory:{}\r\n", mem);
  s += fmt::format("used_memory_human:{}\r\n", humanizeBytes(mem));
  s += "\r\n";
  s += "# Stats\r\n";
  s += "keyspace_hits:0\r\n";
  s += "keyspace_misses:0\r\n";
  s += "\r\n";
  s += "# Keyspace\r\n";
  for (int db = 0; db < kDatabases; db++) {
    DbCounts n = dbCounts(db, l);
    if (n.keys == 0) continue;
    s += fmt::format("db{}:keys={},expires={},avg_ttl=0\r\n", db, n.keys, n.expires);
  }
  return s;
}

namespace {

// INFO counts the keys shard by shard, or under the transaction's locks.
void InfoCommand(Call& c) {
  AppendBulk(c.out, c.locked ? c.server.getInfo(c.l()) : c.server.getInfo());
}


const Command kRows[] = {
    {.name = "info", .arity = -1, .handler = InfoCommand,
     .flags = kLoading | kStale | kSelfLocking, .acl = kAclDangerous},
};

}  // namespace

const CommandFamily kServerCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
