// Transactions: MULTI queues a client's commands until EXEC runs them all
// at once under every shard's write lock, so no other client sees a state
// between two of them, whichever shards they touch. WATCH makes EXEC run
// nothing when a watched key changed (or expired) since.
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"

namespace vorn::redisserver {

namespace {

void MultiCommand(Call& c) {
  if (c.client.in_multi()) return AppendError(c.out, "ERR MULTI calls can not be nested");
  c.client.BeginMulti();
  AppendSimple(c.out, "OK");
}

// EXEC: the replies of the queued commands as one array; a null array when
// a watched key changed; EXECABORT when a command was refused while queued.
void ExecCommand(Call& c) {
  Client& client = c.client;
  if (!client.in_multi()) return AppendError(c.out, "ERR EXEC without MULTI");
  bool dirty = client.dirty();
  auto queued = client.EndMulti();
  if (dirty) {
    client.Unwatch();
    return AppendError(c.out, "EXECABORT Transaction discarded because of previous errors.");
  }
  // The databases the transaction may touch: the client's, those its
  // SELECTs name, the watched keys'; every one for the commands that
  // reach across databases.
  uint32_t dbs = (1u << client.db()) | client.watched_databases();
  for (const auto& q : queued) {
    const Command* cmd = FindCommand(q[0]);
    if (cmd && (cmd->flags & kAllDatabases)) dbs = Server::kAllDatabases;
    int64_t n;
    if (cmd && std::string_view(cmd->name) == "select" && ParseRedisInt(q[1], &n) && n >= 0 &&
        n < Server::kDatabases)
      dbs |= 1u << n;
  }
  int start_db = client.db();
  auto l = c.server.lockDatabases(Access::kWrite, dbs);
  l.selectDb(start_db);
  bool changed = client.WatchedKeysChanged(l);
  client.Unwatch(&l);
  if (changed) return AppendNullArray(c.out);
  AppendArrayHeader(c.out, queued.size());
  Args args;
  for (const auto& q : queued) {
    args.assign(q.begin(), q.end());
    // Queued commands were looked up and checked when they were queued.
    RunCommand(c.server, client, *ResolveCommand(args), args, c.out, &l);
  }
}

void DiscardCommand(Call& c) {
  if (!c.client.in_multi()) return AppendError(c.out, "ERR DISCARD without MULTI");
  c.client.EndMulti();
  c.client.Unwatch();
  AppendSimple(c.out, "OK");
}

void WatchCommand(Call& c) {
  if (c.client.in_multi()) return AppendError(c.out, "ERR WATCH inside MULTI is not allowed");
  for (size_t i = 1; i < c.args.size(); i++) c.client.Watch(c.args[i]);
  AppendSimple(c.out, "OK");
}

// UNWATCH; inside EXEC (where the watches are already gone) it takes the
// transaction's lock.
void UnwatchCommand(Call& c) {
  c.client.Unwatch(c.locked);
  AppendSimple(c.out, "OK");
}

const Command kRows[] = {
    {.name = "multi", .arity = 1, .handler = MultiCommand,
     .flags = kNoScript | kLoading | kStale | kFast | kAllowBusy | kNotQueued,
     .acl = kAclTransaction},
    {.name = "exec", .arity = 1, .handler = ExecCommand,
     .flags = kNoScript | kLoading | kStale | kSkipSlowlog | kNotQueued | kSelfLocking,
     .acl = kAclTransaction},
    {.name = "discard", .arity = 1, .handler = DiscardCommand,
     .flags = kNoScript | kLoading | kStale | kFast | kAllowBusy | kNotQueued,
     .acl = kAclTransaction},
    {.name = "watch", .arity = -2, .handler = WatchCommand,
     .flags = kNoScript | kLoading | kStale | kFast | kAllowBusy | kNotQueued | kSelfLocking,
     .acl = kAclTransaction, .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "unwatch", .arity = 1, .handler = UnwatchCommand,
     .flags = kNoScript | kLoading | kStale | kFast | kAllowBusy, .acl = kAclTransaction},
};

}  // namespace

const CommandFamily kTransactionCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
