// DUMP and RESTORE: one value serialized as redis-server 7.0 serializes it,
// so payloads move between its servers and ours. A payload is the value's
// RDB encoding (its type byte, then the value), then the RDB version in two
// bytes and a CRC-64 of everything before the checksum, both little-endian.
#include <string>
#include <vector>

#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/crc64.h"
#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/rdb.h"
#include "pkg/servers/redisserver/resp.h"

namespace vorn::redisserver {

int64_t WallMillis();                            // t_string.cpp
int64_t MonotonicAtWallMillis(int64_t wall_ms);  // t_string.cpp

namespace {

constexpr size_t kFooter = 10;  // version (2) and checksum (8)

void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t GetLe(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = s.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

bool Compressing(Server& server) {
  std::string v;
  Persistence* p = server.persistence();
  return !p || !p->ConfigGet("rdbcompression", &v) || v != "no";
}

// The payload DUMP answers for e.
std::string DumpPayload(Server& server, const Entry& e) {
  std::string out;
  RdbWriter w(
      [&out](std::string_view piece) -> Status {
        out.append(piece);
        return {};
      },
      Compressing(server));
  w.object(e);
  (void)w.drain();  // the sink cannot fail
  PutLe(out, static_cast<uint64_t>(kRdbVersion), 2);
  PutLe(out, Crc64(0, out.data(), out.size()), 8);
  return out;
}

// Whether payload ends in a version this server reads and the checksum of
// what comes before it.
bool PayloadFooterOk(std::string_view payload) {
  if (payload.size() < kFooter) return false;
  std::string_view footer = payload.substr(payload.size() - kFooter);
  if (GetLe(footer.substr(0, 2)) > static_cast<uint64_t>(kRdbVersion)) return false;
  return Crc64(0, payload.data(), payload.size() - 8) == GetLe(footer.substr(2));
}

void DumpCommand(Call& c) {
  Entry* e = c.l().findLive(c.args[1], MonotonicNow());
  if (!e) return AppendNull(c.out);
  AppendBulk(c.out, DumpPayload(c.server, *e));
}

// RESTORE key ttl payload [REPLACE] [ABSTTL] [IDLETIME s] [FREQ f]
void RestoreCommand(Call& c) {
  const Args& a = c.args;
  bool replace = false, absttl = false;
  int64_t idle = -1, freq = -1;
  for (size_t j = 4; j < a.size(); j++) {
    bool more = j + 1 < a.size();
    if (Is(a[j], "replace")) {
      replace = true;
    } else if (Is(a[j], "absttl")) {
      absttl = true;
    } else if (Is(a[j], "idletime") && more && freq == -1) {
      if (!ParseRedisInt(a[j + 1], &idle)) return AppendError(c.out, kNotInteger);
      if (idle < 0) return AppendError(c.out, "ERR Invalid IDLETIME value, must be >= 0");
      j++;
    } else if (Is(a[j], "freq") && more && idle == -1) {
      if (!ParseRedisInt(a[j + 1], &freq)) return AppendError(c.out, kNotInteger);
      if (freq < 0 || freq > 255) return AppendError(c.out, "ERR Invalid FREQ value, must be >= 0 and <= 255");
      j++;
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  Server::Locked& l = c.l();
  int64_t now = MonotonicNow();
  std::string_view key = a[1];
  if (!replace && l.findLive(key, now)) return AppendError(c.out, "BUSYKEY Target key name already exists.");
  int64_t ttl;
  if (!ParseRedisInt(a[2], &ttl)) return AppendError(c.out, kNotInteger);
  if (ttl < 0) return AppendError(c.out, "ERR Invalid TTL value, must be >= 0");
  std::string_view payload = a[3];
  if (!PayloadFooterOk(payload)) return AppendError(c.out, "ERR DUMP payload version or checksum are wrong");
  auto value = LoadRdbObject(payload.substr(0, payload.size() - kFooter));
  if (!value) return AppendError(c.out, "ERR Bad data format");
  int64_t wall = WallMillis();
  if (ttl != 0 && !absttl) ttl = ttl > INT64_MAX - wall ? INT64_MAX : ttl + wall;
  if (ttl != 0 && ttl <= wall) {
    // Already past: the value is not added, and what it would have
    // replaced is gone.
    if (replace && l.remove(key)) NoteEffect(c.server, l.db(), {"DEL", key});
    return AppendSimple(c.out, "OK");
  }
  auto made = EntryFromRdbValue(key, std::move(*value), ttl ? MonotonicAtWallMillis(ttl) : 0);
  if (!made) return AppendError(c.out, "ERR Bad data format");
  Entry* e = *made;
  if (idle >= 0) e->SetIdleSeconds(now, idle);
  l.replace(e);
  if (e->kind() == Kind::kList) l.listPushed(key);
  else l.keyReady(key);
  if (ttl != 0 && !absttl) {
    // The file keeps the expiration as the instant it became.
    std::string at = std::to_string(ttl);
    std::vector<std::string_view> logged(a.begin(), a.end());
    logged[2] = at;
    logged.push_back("ABSTTL");
    NoteEffect(c.server, l.db(), logged);
  }
  AppendSimple(c.out, "OK");
}

const Command kRows[] = {
    {.name = "dump", .arity = 2, .handler = DumpCommand, .flags = kReadonly,
     .acl = kAclKeyspace, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "restore", .arity = -4, .handler = RestoreCommand, .flags = kWrite | kDenyOom,
     .acl = kAclKeyspace | kAclDangerous, .first_key = 1, .last_key = 1, .key_step = 1},
};

}  // namespace

const CommandFamily kDumpCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
