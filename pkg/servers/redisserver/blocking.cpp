// BLPOP, BRPOP, BLMOVE, BRPOPLPUSH and the registry of blocked clients.
#include "pkg/servers/redisserver/blocking.h"

#include <algorithm>
#include <cmath>

#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/resp.h"

namespace vorn::redisserver {

namespace {
// A pop or move as the append-only file records it: the non-blocking
// command it amounted to.
void NoteMove(Server& server, int db, std::string_view src, std::string_view dst, bool from_head, bool to_head) {
  // A BRPOPLPUSH from a to b is recorded as LMOVE a b RIGHT LEFT, so replaying it never waits.
  NoteEffect(server, db, {"LMOVE", src, dst, from_head ? "LEFT" : "RIGHT", to_head ? "LEFT" : "RIGHT"});
}
}  // namespace

std::shared_ptr<BlockedClients> NewBlockedClients() { return std::make_shared<BlockedClients>(); }

// Each name carries its database in the first byte and the key in the rest: byte 3 followed by
// "jobs" is the list jobs in database 3. The caller's own database is selected again at the end.
void ServePushedLists(Server::Locked& l, Server& server,
                      const absl::InlinedVector<std::string, 1>& keys,
                      std::vector<std::function<void()>>* wakes) {
  int db = l.db();
  for (const auto& name : keys) {
    l.selectDb(static_cast<unsigned char>(name[0]));
    server.blockedClients().Serve(l, std::string_view(name).substr(1), wakes);
  }
  l.selectDb(db);
}

namespace {

std::string PopReply(std::string_view key, std::string_view value) {
  std::string out;
  AppendArrayHeader(out, 2);
  AppendBulk(out, key);
  AppendBulk(out, value);
  return out;
}

std::string MoveReply(std::string_view value) {
  std::string out;
  AppendBulk(out, value);
  return out;
}

// What a waiter gets when its time is up.
// What a waiter gets when its time is up: a null array, for moves too.
std::string TimeoutReply(const BlockedClients::Waiter&) { return "*-1\r\n"; }

}  // namespace

// ---------------------------------------------------------- registry ---

void BlockedClients::Add(Waiter* w) {
  // mu_ is taken with the shards already held, as in Serve and Retry; Remove lets go of mu_ before
  // it locks a shard. Locking a shard under mu_ could deadlock.
  std::lock_guard lk(mu_);
  size_t n = w->move ? 1 : w->keys.size();
  for (size_t i = 0; i < n; i++) {
    auto& q = by_key_[BlockedKey(w->db, w->keys[i])];
    // BLPOP k k waits once on k.
    if (std::find(q.begin(), q.end(), w) == q.end()) q.push_back(w);
  }
  w->registered = true;
  // Counted once per waiter, not per key: BLPOP a b adds 1.
  count_.fetch_add(1, std::memory_order_release);
}

// The registered flag makes a second call do nothing, so count_ drops once per waiter. An emptied
// queue is erased with its key, so for BLPOP k k the second pass may find no entry.
void BlockedClients::Unregister(Waiter* w) {
  if (!w->registered) return;
  size_t n = w->move ? 1 : w->keys.size();
  for (size_t i = 0; i < n; i++) {
    auto it = by_key_.find(BlockedKey(w->db, w->keys[i]));
    if (it == by_key_.end()) continue;
    auto& q = it->second;
    q.erase(std::remove(q.begin(), q.end(), w), q.end());
    if (q.empty()) by_key_.erase(it);
  }
  w->registered = false;
  count_.fetch_sub(1, std::memory_order_release);
}

// Settles the race between a timeout or disconnect and a push. served is read under mu_, so w
// either has its full reply already or is taken out here, beyond the reach of a later Serve.
bool BlockedClients::Remove(Server& server, Waiter* w) {
  bool had_turn;
  {
    std::lock_guard lk(mu_);
    if (w->served) return true;
    had_turn = w->ready;
    Unregister(w);
  }
  // The waiter whose turn it was leaves: the next ones get theirs.
  if (had_turn) {
    // Serve stops at a waiter marked ready, so the list may still hold elements for those behind
    // it. Only moves are marked ready, which makes keys[0] the source.
    auto l = server.lock(w->keys[0], Access::kWrite, w->db);
    Serve(l, w->keys[0]);
  }
  return false;
}

// Goes through each key's queue, oldest waiter first, until the take, pop or move finds nothing,
// nobody waits, or the front waiter must act on its own thread. mu_ stays held through wake(w),
// because the owner frees the waiter only after Retry or Remove has taken mu_.
void BlockedClients::Serve(Server::Locked& l, std::string_view first_key,
                           std::vector<std::function<void()>>* wakes) {
  auto wake = [&](Waiter* w) {
    if (!w->wake) return;
    if (wakes) wakes->push_back(w->wake);
    else w->wake();
  };
  // A move served here pushes onto its destination, whose waiters come next.
  std::vector<std::string> keys{std::string(first_key)};
  while (!keys.empty()) {
    std::string key = std::move(keys.back());
    keys.pop_back();
    std::lock_guard lk(mu_);
    for (;;) {
      // Looked up afresh each round, since Unregister may have erased the queue the last round
      // used.
      auto it = by_key_.find(BlockedKey(l.db(), key));
      if (it == by_key_.end() || it->second.empty()) break;
      Waiter* w = it->second.front();
      if (w->ready) break;  // its own thread is at it; the others wait
      std::string value;
      if (w->take) {
        // Only the ready key is held for certain: the waiter looks at it.
        std::span<const std::string> ready(&key, 1);
        if (!w->take(l, ready, &w->reply)) break;
      } else if (!w->move) {
        size_t which;
        std::string_view k = key;
        // Only the key being served is tried, even if the waiter named several. Any result but
        // kPopped leaves it in line.
        if (PopFirst(l, std::span<const std::string_view>(&k, 1), w->head, &which, &value) !=
            PopResult::kPopped)
          break;
        w->reply = PopReply(key, value);
        NoteEffect(l.server(), l.db(), {w->head ? "LPOP" : "RPOP", key});
      } else {
        const std::string& dst = w->keys[1];
        // Locking dst here, under l and mu_, could deadlock. The waiter keeps its place in front,
        // marked ready, and holds back the later ones until Retry or Remove.
        if (!l.holds(dst)) {
          w->ready = true;
          wake(w);
          break;
        }
        MoveResult r = MoveElement(l, key, dst, w->head, w->to_head, &value, /*notify=*/false);
        if (r == MoveResult::kEmpty) break;
        if (r == MoveResult::kWrongType) {
          w->reply.clear();
          AppendError(w->reply, kWrongType);
        } else {
          w->reply = MoveReply(value);
          NoteMove(l.server(), l.db(), key, dst, w->head, w->to_head);
          // Follows chains without recursion, which would lock mu_ twice: a push onto a serves a
          // move from a to b, then b's waiters get their turn. When dst equals key, this loop is
          // already serving that list.
          if (dst != key) keys.push_back(dst);
        }
      }
      w->served = true;
      Unregister(w);
      wake(w);
    }
  }
}

std::optional<std::string> BlockedClients::Retry(Server& server, Waiter* w) {
  {
    std::lock_guard lk(mu_);
    if (w->served) return std::move(w->reply);
    if (!w->ready) return std::nullopt;  // woken, then served by nobody: keep waiting
  }
  // A move whose destination the pusher did not hold: made here, with both
  // shards locked.
  std::string_view keys[2] = {w->keys[0], w->keys[1]};
  auto l = server.lock(std::span<const std::string_view>(keys, 2), Access::kWrite, w->db);
  {
    // mu_ was free while the shards were being locked, so served is checked again: a second move
    // would take two elements for one request.
    std::lock_guard lk(mu_);
    if (w->served) return std::move(w->reply);
  }
  std::string value;
  MoveResult r = MoveElement(l, keys[0], keys[1], w->head, w->to_head, &value, /*notify=*/true);
  std::optional<std::string> reply;
  {
    std::lock_guard lk(mu_);
    // The turn ends whatever the result. On kEmpty the element went elsewhere first: w stays
    // registered in its old place and the empty reply tells the caller to keep waiting.
    w->ready = false;
    if (r != MoveResult::kEmpty) {
      Unregister(w);
      if (r == MoveResult::kMoved) {
        reply = MoveReply(value);
        NoteMove(server, l.db(), keys[0], keys[1], w->head, w->to_head);
      } else {
        reply.emplace();
        AppendError(*reply, kWrongType);
      }
    }
  }
  // Whatever is left in the source goes to the next in line.
  Serve(l, keys[0]);
  return reply;
}

std::optional<std::string> WakeBlockedClient(Client& client, bool time_is_up) {
  BlockedClients::Waiter* w = client.waiter();
  if (!w) return std::nullopt;
  BlockedClients& registry = client.server().blockedClients();
  std::optional<std::string> reply;
  if (time_is_up) {
    // When Remove returns true, a push beat the clock and the reply is already made; sending a
    // timeout instead would lose the element.
    reply = registry.Remove(client.server(), w) ? std::move(w->reply) : TimeoutReply(*w);
  } else {
    reply = registry.Retry(client.server(), w);
    if (!reply) return std::nullopt;
  }
  client.Unblock();
  return reply;
}

// ---------------------------------------------------------- commands ---

// A timeout in seconds, possibly fractional, as redis-server reads it:
// *deadline 0 means forever.
bool ParseBlockTimeout(std::string_view text, int64_t* deadline, std::string& out) {
  long double seconds;
  if (!ParseRedisFloat(text, &seconds)) {
    AppendError(out, "ERR timeout is not a float or out of range");
    return false;
  }
  if (seconds < 0) {
    AppendError(out, "ERR timeout is negative");
    return false;
  }
  long double ms = seconds * 1000;
  if (ms > static_cast<long double>(INT64_MAX)) {
    AppendError(out, "ERR timeout is out of range");
    return false;
  }
  // Rounding up to whole milliseconds keeps a tiny timeout from becoming 0, which means forever:
  // 0.0001 seconds is 0.1 ms, rounded to 1 ms, or 1000000 ns.
  long double ns = std::ceil(ms) * 1000000;
  *deadline = 0;
  // A deadline past the clock's range is capped. 1e12 seconds passes the check above as 1e15 ms,
  // but its 1e21 ns exceed INT64_MAX, so the deadline is INT64_MAX.
  if (ns > 0)
    *deadline = ns >= static_cast<long double>(INT64_MAX - MonotonicNow())
                    ? INT64_MAX
                    : MonotonicNow() + static_cast<int64_t>(ns);
  return true;
}

namespace {

bool ParseTimeout(std::string_view text, int64_t* deadline, std::string& out) {
  return ParseBlockTimeout(text, deadline, out);
}

// BLPOP/BRPOP key [key ...] timeout.
void BlockingPop(Call& c, bool head) {
  int64_t deadline;
  if (!ParseTimeout(c.args.back(), &deadline, c.out)) return;
  // Leaves out the command name and the timeout: BLPOP a b 5 has four arguments, of which two are
  // keys.
  std::span<const std::string_view> keys(c.args.data() + 1, c.args.size() - 2);
  size_t which;
  std::string value;
  switch (PopFirst(c.l(), keys, head, &which, &value)) {
    case PopResult::kPopped:
      c.out += PopReply(keys[which], value);
      NoteEffect(c.server, c.client.db(), {head ? "LPOP" : "RPOP", keys[which]});
      return;
    case PopResult::kWrongType: return AppendError(c.out, kWrongType);
    case PopResult::kEmpty: break;
  }
  // Inside a transaction nothing waits.
  if (c.in_exec) return AppendNullArray(c.out);
  auto w = std::make_unique<BlockedClients::Waiter>();
  w->head = head;
  // The waiter outlives this call, so it copies the keys that args only views.
  w->keys.assign(keys.begin(), keys.end());
  w->db = c.client.db();
  w->deadline = deadline;
  c.client.Block(std::move(w));
}

void BlpopCommand(Call& c) { BlockingPop(c, true); }
void BrpopCommand(Call& c) { BlockingPop(c, false); }

// BLMOVE source destination LEFT|RIGHT LEFT|RIGHT timeout, and BRPOPLPUSH
// source destination timeout.
void BlockingMove(Call& c, bool from_head, bool to_head) {
  int64_t deadline;
  if (!ParseTimeout(c.args.back(), &deadline, c.out)) return;
  std::string value;
  switch (MoveElement(c.l(), c.args[1], c.args[2], from_head, to_head, &value)) {
    case MoveResult::kMoved:
      NoteMove(c.server, c.client.db(), c.args[1], c.args[2], from_head, to_head);
      return AppendBulk(c.out, value);
    case MoveResult::kWrongType: return AppendError(c.out, kWrongType);
    case MoveResult::kEmpty: break;
  }
  if (c.in_exec) return AppendNull(c.out);
  auto w = std::make_unique<BlockedClients::Waiter>();
  w->move = true;
  w->head = from_head;
  w->to_head = to_head;
  w->keys = {std::string(c.args[1]), std::string(c.args[2])};
  w->db = c.client.db();
  w->deadline = deadline;
  c.client.Block(std::move(w));
}

void BlmoveCommand(Call& c) {
  bool from_head, to_head;
  // The ends are parsed before the timeout, so a bad direction gives a syntax error even when the
  // timeout is bad too.
  if (!ParseEnd(c.args[3], &from_head) || !ParseEnd(c.args[4], &to_head))
    return AppendError(c.out, kSyntaxError);
  BlockingMove(c, from_head, to_head);
}

void BrpoplpushCommand(Call& c) { BlockingMove(c, false, true); }


// A negative arity is a minimum that counts the command name. last_key -2 counts from the end and
// steps over the timeout: in BLPOP a b 5 the keys are arguments 1 to 2.
const Command kRows[] = {
    {.name = "blpop", .arity = -3, .handler = BlpopCommand,
     .flags = kWrite | kNoScript | kBlocking, .acl = kAclList, .first_key = 1, .last_key = -2,
     .key_step = 1},
    {.name = "brpop", .arity = -3, .handler = BrpopCommand,
     .flags = kWrite | kNoScript | kBlocking, .acl = kAclList, .first_key = 1, .last_key = -2,
     .key_step = 1},
    {.name = "blmove", .arity = 6, .handler = BlmoveCommand,
     .flags = kWrite | kDenyOom | kNoScript | kBlocking, .acl = kAclList, .first_key = 1,
     .last_key = 2, .key_step = 1},
    {.name = "brpoplpush", .arity = 4, .handler = BrpoplpushCommand,
     .flags = kWrite | kDenyOom | kNoScript | kBlocking, .acl = kAclList, .first_key = 1,
     .last_key = 2, .key_step = 1},
};

}  // namespace

const CommandFamily kBlockingCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
