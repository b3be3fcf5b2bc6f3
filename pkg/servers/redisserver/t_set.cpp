// Set commands. A key of another kind is answered WRONGTYPE; a set never
// stays empty (removing its last member removes the key); the STORE forms
// replace whatever the destination held.
#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <random>

#include <absl/container/flat_hash_set.h>

#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/glob.h"
#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/scan_args.h"
#include "pkg/servers/redisserver/value_access.h"

namespace vorn::redisserver {

namespace {

// Answers the set commands: a handler looks its key up under the call's lock, works on the set and
// writes the reply to c.out. Reads and removals use LiveOf, which gives null for a missing key,
// while adding goes through WritableOf. Writers report their change through touched, remove or
// replace on the lock. Commands over several keys collect set pointers with LoadSets and pass them
// to Combine, whose result is replied, counted or stored. The table at the end ties names to
// handlers and tells where each command's keys stand.
std::mt19937_64& Rng() {
  // One generator per thread, seeded on that thread's first use, so random picks need no lock of
  // their own.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

using Members = std::vector<std::string>;

// Removes the key when its set has emptied, else records the change.
void Changed(Server::Locked& l, std::string_view key, const Set& s) {
  // The set belongs to the entry that may be removed here, so callers must be done with it, and
  // with the entry, before this call.
  if (s.empty()) l.remove(key);
  else l.touched(key);
}

// SADD key member [member ...]: the number of members that were new.
void SaddCommand(Call& c) {
  // Null means a key of another kind, not a missing one. The row's arity demands at least one
  // member, so an entry made here does not stay empty.
  Entry* e = WritableOf(c.l(), c.args[1], Kind::kSet);
  if (!e) return AppendError(c.out, kWrongType);
  int64_t added = 0;
  // A member repeated in the arguments counts once: SADD k a a b on a missing key replies 2.
  for (size_t i = 2; i < c.args.size(); i++) added += e->set().add(c.args[i]) ? 1 : 0;
  if (added > 0) c.l().touched(c.args[1]);
  AppendInteger(c.out, added);
}

// SREM key member [member ...]: the number removed.
void SremCommand(Call& c) {
  bool wrong;
  // A missing key and one of another kind both lack a usable set; wrong tells them apart, so it is
  // tested before e.
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  int64_t removed = 0;
  if (e) {
    // Once the set is empty no later argument can match, so the loop ends early.
    for (size_t i = 2; i < c.args.size() && !e->set().empty(); i++)
      removed += e->set().remove(c.args[i]) ? 1 : 0;
    if (removed > 0) Changed(c.l(), c.args[1], e->set());
  }
  AppendInteger(c.out, removed);
}

// A missing key counts as an empty set and gives 0.
void ScardCommand(Call& c) {
  bool wrong;
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  AppendInteger(c.out, e ? static_cast<int64_t>(e->set().size()) : 0);
}

void SismemberCommand(Call& c) {
  bool wrong;
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  AppendInteger(c.out, e && e->set().contains(c.args[2]) ? 1 : 0);
}

// SMISMEMBER key member [member ...]: 1 or 0 for each.
void SmismemberCommand(Call& c) {
  bool wrong;
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  // The header promises one reply per member, the arguments less the command name and key:
  // SMISMEMBER k a b c has 5, so 3 integers follow.
  AppendArrayHeader(c.out, c.args.size() - 2);
  for (size_t i = 2; i < c.args.size(); i++)
    AppendInteger(c.out, e && e->set().contains(c.args[i]) ? 1 : 0);
}

void SmembersCommand(Call& c) {
  bool wrong;
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!e) return AppendArrayHeader(c.out, 0);
  // The size goes out before the members, so the set must not change between the header and the
  // walk.
  AppendArrayHeader(c.out, e->set().size());
  e->set().forEach([&](std::string_view m) { AppendBulk(c.out, m); });
}

// n distinct positions of a set of size, in random order (n <= size).
std::vector<size_t> DistinctPositions(size_t size, size_t n) {
  std::vector<size_t> pos;
  auto& rng = Rng();
  // When at least a third of the set is wanted, all positions are shuffled and the first n kept;
  // otherwise positions are drawn until n differ. With size 10, n = 4 shuffles (12 >= 10) and n =
  // 3 draws (9 < 10).
  if (n * 3 >= size) {
    pos.resize(size);
    for (size_t i = 0; i < size; i++) pos[i] = i;
    std::shuffle(pos.begin(), pos.end(), rng);
    pos.resize(n);
    return pos;
  }
  absl::flat_hash_set<size_t> seen;
  // Fewer than a third of the positions are ever taken here, so each draw is new more than two
  // times in three and the loop ends soon.
  while (pos.size() < n) {
    size_t p = rng() % size;
    if (seen.insert(p).second) pos.push_back(p);
  }
  return pos;
}

// SRANDMEMBER key [count]: one member, or count distinct ones (count >= 0),
// or -count members that may repeat.
void SrandmemberCommand(Call& c) {
  // The arity in the table sets only a minimum, so extra arguments are refused here.
  if (c.args.size() > 3) return AppendError(c.out, kSyntaxError);
  bool with_count = c.args.size() == 3;
  int64_t count = 0;
  if (with_count) {
    if (!ParseRedisInt(c.args[2], &count)) return AppendError(c.out, kNotInteger);
    // This one value has no positive counterpart in int64_t, so negating it below would overflow.
    if (count == INT64_MIN)
      return AppendError(c.out,
                         "ERR value is out of range, value must between -9223372036854775807 and "
                         "9223372036854775807");
  }
  bool wrong;
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!with_count) {
    if (!e) return AppendNull(c.out);
    // The modulo needs a non-empty set, which holds because a set that empties loses its key.
    return AppendBulk(c.out, e->set().at(Rng()() % e->set().size()));
  }
  if (!e || count == 0) return AppendArrayHeader(c.out, 0);
  const Set& s = e->set();
  if (count < 0) {
    // Picks are independent here, so n may exceed the set's size: -5 on a set of 2 gives 5 members
    // with repeats.
    size_t n = static_cast<size_t>(-count);
    AppendArrayHeader(c.out, n);
    for (size_t i = 0; i < n; i++) AppendBulk(c.out, s.at(Rng()() % s.size()));
    return;
  }
  size_t n = std::min(static_cast<size_t>(count), s.size());
  // When the whole set is asked for there is nothing to choose, so the members come in the set's
  // own order.
  if (n == s.size()) {
    AppendArrayHeader(c.out, n);
    s.forEach([&](std::string_view m) { AppendBulk(c.out, m); });
    return;
  }
  auto pos = DistinctPositions(s.size(), n);
  AppendArrayHeader(c.out, n);
  for (size_t p : pos) AppendBulk(c.out, s.at(p));
}

// SPOP key [count]: removes and returns one member, or up to count.
void SpopCommand(Call& c) {
  if (c.args.size() > 3) return AppendError(c.out, kSyntaxError);
  bool with_count = c.args.size() == 3;
  int64_t count = 1;
  if (with_count) {
    if (!ParseRedisInt(c.args[2], &count) || count < 0)
      return AppendError(c.out, "ERR value is out of range, must be positive");
  }
  bool wrong;
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  // The reply's shape follows the form of the command, not the key: an empty array with a count, a
  // null without one.
  if (!e) return with_count ? AppendArrayHeader(c.out, 0) : AppendNull(c.out);
  Set& s = e->set();
  if (!with_count) {
    size_t p = Rng()() % s.size();
    // Copied before the removal, since the member is still needed for the recorded effect and the
    // reply.
    std::string m = s.at(p);
    s.removeAt(p);
    // A random pick: the file records which member went.
    NoteEffect(c.server, c.l().db(), {"SREM", c.args[1], m});
    Changed(c.l(), c.args[1], s);
    return AppendBulk(c.out, m);
  }
  if (count == 0) return AppendArrayHeader(c.out, 0);
  size_t n = std::min(static_cast<size_t>(count), s.size());
  AppendArrayHeader(c.out, n);
  // Taking everything is recorded as one DEL. The members are replied first because they go away
  // with the key.
  if (n == s.size()) {
    s.forEach([&](std::string_view m) { AppendBulk(c.out, m); });
    NoteEffect(c.server, c.l().db(), {"DEL", c.args[1]});
    c.l().remove(c.args[1]);
    return;
  }
  std::vector<std::string> popped;
  for (size_t i = 0; i < n; i++) {
    // The size is read again each round because removeAt shrinks the set; a popped member is gone,
    // so none comes twice.
    size_t p = Rng()() % s.size();
    popped.push_back(s.at(p));
    AppendBulk(c.out, popped.back());
    s.removeAt(p);
  }
  // These views point into the strings of popped, so they are taken only after the loop, when that
  // vector no longer grows.
  std::vector<std::string_view> srem = {"SREM", c.args[1]};
  srem.insert(srem.end(), popped.begin(), popped.end());
  NoteEffect(c.server, c.l().db(), srem);
  Changed(c.l(), c.args[1], s);
}

// SMOVE source destination member.
void SmoveCommand(Call& c) {
  std::string_view src = c.args[1], dst = c.args[2], m = c.args[3];
  bool wrong_src, wrong_dst;
  Entry* from = LiveOf(c.l(), src, Kind::kSet, &wrong_src);
  // A missing source answers 0 before the destination is looked at, so a destination of another
  // kind is not reported then.
  if (!from && !wrong_src) return AppendInteger(c.out, 0);
  Entry* to = LiveOf(c.l(), dst, Kind::kSet, &wrong_dst);
  if (wrong_src || wrong_dst) return AppendError(c.out, kWrongType);
  // Moving a member onto its own set changes nothing. Without this return, a set holding only that
  // member would be emptied and its key removed first.
  if (src == dst) return AppendInteger(c.out, from->set().contains(m) ? 1 : 0);
  if (!from->set().remove(m)) return AppendInteger(c.out, 0);
  Changed(c.l(), src, from->set());
  // The destination is created only once the member is known to have left the source, so a failed
  // move leaves no empty key behind.
  if (!to) to = WritableOf(c.l(), dst, Kind::kSet);
  // If the destination already had the member, it is not marked as changed, yet the move still
  // replies 1 because the source lost it.
  if (to->set().add(m)) c.l().touched(dst);
  AppendInteger(c.out, 1);
}

// ------------------------------------------------- intersections etc. ---

enum class Op { kInter, kUnion, kDiff };

// The sets of keys (nullptr for a missing key); false, and WRONGTYPE
// replied, when one holds another kind.
bool LoadSets(Call& c, Server::Locked& l, std::span<const std::string_view> keys,
              std::vector<const Set*>* sets) {
  for (auto k : keys) {
    bool wrong;
    Entry* e = LiveOf(l, k, Kind::kSet, &wrong);
    if (wrong) {
      AppendError(c.out, kWrongType);
      return false;
    }
    // The pointers lead into live entries, so the lock must stay held and the keys unchanged until
    // Combine has finished. A key named twice gives the same pointer twice.
    sets->push_back(e ? &e->set() : nullptr);
  }
  return true;
}

// The members of op over sets, at most limit of them for kInter (0: all).
Members Combine(Op op, const std::vector<const Set*>& sets, size_t limit = 0) {
  Members out;
  switch (op) {
    case Op::kInter: {
      // A missing key is an empty set, so the intersection is empty. This also keeps null pointers
      // out of the sort below.
      for (const Set* s : sets)
        if (!s) return out;
      // The smallest set is walked, the others probed.
      std::vector<const Set*> order(sets.begin(), sets.end());
      // Sets of 1000 and 2 members thus cost two probes, not a thousand. The copy is sorted so
      // that the caller's order stays as it was.
      std::sort(order.begin(), order.end(),
                [](const Set* a, const Set* b) { return a->size() < b->size(); });
      order[0]->forEach([&](std::string_view m) {
        // This does not stop the walk: once the limit is reached, the remaining members are passed
        // over without being probed.
        if (limit && out.size() >= limit) return;
        for (size_t i = 1; i < order.size(); i++)
          if (!order[i]->contains(m)) return;
        out.emplace_back(m);
      });
      return out;
    }
    case Op::kUnion: {
      absl::flat_hash_set<std::string> seen;
      for (const Set* s : sets) {
        if (!s) continue;
        s->forEach([&](std::string_view m) {
          // A member found in several sets is kept at its first sight only, so the result has no
          // duplicates and its size is the union's size.
          if (seen.emplace(m).second) out.emplace_back(m);
        });
      }
      return out;
    }
    case Op::kDiff: {
      if (sets.empty() || !sets[0]) return out;
      sets[0]->forEach([&](std::string_view m) {
        // The first key named again removes everything, which the pointer comparison settles
        // without a probe. Missing later keys take nothing away.
        for (size_t i = 1; i < sets.size(); i++)
          if (sets[i] && (sets[i] == sets[0] || sets[i]->contains(m))) return;
        out.emplace_back(m);
      });
      return out;
    }
  }
  return out;
}

// SINTER, SUNION, SDIFF key [key ...].
void CombineCommand(Call& c, Op op) {
  std::vector<const Set*> sets;
  if (!LoadSets(c, c.l(), std::span<const std::string_view>(c.args).subspan(1), &sets)) return;
  ReplyStrings(c.out, Combine(op, sets));
}

void SinterCommand(Call& c) { CombineCommand(c, Op::kInter); }
void SunionCommand(Call& c) { CombineCommand(c, Op::kUnion); }
void SdiffCommand(Call& c) { CombineCommand(c, Op::kDiff); }

// SINTERSTORE, SUNIONSTORE, SDIFFSTORE destination key [key ...]: the size
// of the stored result; an empty one removes destination.
void CombineStoreCommand(Call& c, Op op) {
  std::vector<const Set*> sets;
  if (!LoadSets(c, c.l(), std::span<const std::string_view>(c.args).subspan(2), &sets)) return;
  // The result owns copies of its members, so the destination may also be one of the source keys.
  // It is written only after all sources have been read.
  Members result = Combine(op, sets);
  std::string_view dst = c.args[1];
  if (result.empty()) {
    c.l().remove(dst);
    return AppendInteger(c.out, 0);
  }
  // A fresh entry is filled and then swapped in whole, so the destination's old kind is never
  // checked.
  Entry* e = Entry::NewSet(dst, 0);
  for (const auto& m : result) e->set().add(m);
  c.l().replace(e);
  AppendInteger(c.out, static_cast<int64_t>(result.size()));
}

void SinterstoreCommand(Call& c) { CombineStoreCommand(c, Op::kInter); }
void SunionstoreCommand(Call& c) { CombineStoreCommand(c, Op::kUnion); }
void SdiffstoreCommand(Call& c) { CombineStoreCommand(c, Op::kDiff); }

// SINTERCARD numkeys key [key ...] [LIMIT limit]: locks its keys itself,
// once numkeys has told which they are.
void SintercardCommand(Call& c) {
  int64_t numkeys;
  if (!ParseRedisInt(c.args[1], &numkeys) || numkeys < 1)
    return AppendError(c.out, "ERR numkeys should be greater than 0");
  // The arity guarantees three arguments, so the subtraction cannot wrap. SINTERCARD 2 a has one
  // argument after the count and is refused.
  if (static_cast<uint64_t>(numkeys) > c.args.size() - 2)
    return AppendError(c.out, "ERR Number of keys can't be greater than number of args");
  size_t n = static_cast<size_t>(numkeys);
  int64_t limit = 0;
  // Only LIMIT with a value may follow the keys; if it is given more than once, the last one
  // counts.
  for (size_t i = 2 + n; i < c.args.size(); i++) {
    if (Is(c.args[i], "limit") && i + 1 < c.args.size()) {
      if (!ParseRedisInt(c.args[++i], &limit) || limit < 0)
        return AppendError(c.out, "ERR LIMIT can't be negative");
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  auto keys = std::span<const std::string_view>(c.args).subspan(2, n);
  // The lock lives to the end of the function, covering both the loading of the sets and their use
  // in Combine.
  KeyLock l(c, keys, Access::kRead);
  std::vector<const Set*> sets;
  if (!LoadSets(c, *l, keys, &sets)) return;
  AppendInteger(c.out,
                static_cast<int64_t>(Combine(Op::kInter, sets, static_cast<size_t>(limit)).size()));
}

// SSCAN key cursor [MATCH pattern] [COUNT count]. A set in a small
// encoding comes back whole; a large one is walked from its last position
// down, so a member present throughout is seen even when others are
// removed meanwhile (removal moves the last member, already seen, into the
// hole).
void SscanCommand(Call& c) {
  ScanArgs sa;
  if (!ParseKeyScanArgs(c.args, 2, &sa, c.out)) return;
  bool wrong;
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  Members page;
  uint64_t next = 0;
  if (e) {
    const Set& s = e->set();
    auto keep = [&](std::string_view m) {
      // The pattern filters after the positions are chosen, so a page may be empty while the
      // cursor is not yet 0.
      if (!sa.pattern || GlobMatch(*sa.pattern, m)) page.emplace_back(m);
    };
    // Here next stays 0, which tells the client the scan is over, and COUNT has no effect.
    if (s.encoding() != Set::Encoding::kTable) {
      s.forEach(keep);
    } else {
      // The cursor is the number of positions still to visit. With 25 members and a count of 10,
      // the pages cover 24 to 15, 14 to 5 and 4 to 0, returning 15, 5 and 0. A cursor beyond a set
      // that has shrunk starts from its present end.
      size_t top = sa.cursor == 0 || sa.cursor > s.size() ? s.size() : sa.cursor;
      size_t bottom = top > sa.count ? top - sa.count : 0;
      for (size_t i = top; i-- > bottom;) keep(s.at(i));
      next = bottom;
    }
  }
  ReplyScan(c.out, next, page);
}

// Finds the keys from the count in argument 1, the same layout SintercardCommand parses.
std::vector<size_t> SintercardKeys(const Args& a) { return KeysAfterCount(a, 1); }

// A negative arity is a minimum that includes the command name, and handlers index their arguments
// relying on it. A last_key of -1 means the last argument. The key fields must match what a
// handler reads through c.l(); sintercard has get_keys instead, as its keys depend on numkeys.
const Command kRows[] = {
    {.name = "sadd", .arity = -3, .handler = SaddCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "srem", .arity = -3, .handler = SremCommand, .flags = kWrite | kFast, .acl = kAclSet,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "scard", .arity = 2, .handler = ScardCommand, .flags = kReadonly | kFast,
     .acl = kAclSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "sismember", .arity = 3, .handler = SismemberCommand, .flags = kReadonly | kFast,
     .acl = kAclSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "smismember", .arity = -3, .handler = SmismemberCommand, .flags = kReadonly | kFast,
     .acl = kAclSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "smembers", .arity = 2, .handler = SmembersCommand, .flags = kReadonly,
     .acl = kAclSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "srandmember", .arity = -2, .handler = SrandmemberCommand, .flags = kReadonly,
     .acl = kAclSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "spop", .arity = -2, .handler = SpopCommand, .flags = kWrite | kFast, .acl = kAclSet,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "smove", .arity = 4, .handler = SmoveCommand, .flags = kWrite | kFast, .acl = kAclSet,
     .first_key = 1, .last_key = 2, .key_step = 1},
    {.name = "sinter", .arity = -2, .handler = SinterCommand, .flags = kReadonly, .acl = kAclSet,
     .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "sunion", .arity = -2, .handler = SunionCommand, .flags = kReadonly, .acl = kAclSet,
     .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "sdiff", .arity = -2, .handler = SdiffCommand, .flags = kReadonly, .acl = kAclSet,
     .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "sinterstore", .arity = -3, .handler = SinterstoreCommand, .flags = kWrite | kDenyOom,
     .acl = kAclSet, .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "sunionstore", .arity = -3, .handler = SunionstoreCommand, .flags = kWrite | kDenyOom,
     .acl = kAclSet, .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "sdiffstore", .arity = -3, .handler = SdiffstoreCommand, .flags = kWrite | kDenyOom,
     .acl = kAclSet, .first_key = 1, .last_key = -1, .key_step = 1},
    {.name = "sintercard", .arity = -3, .handler = SintercardCommand,
     .flags = kReadonly | kMovableKeys, .acl = kAclSet, .get_keys = SintercardKeys},
    {.name = "sscan", .arity = -3, .handler = SscanCommand, .flags = kReadonly, .acl = kAclSet,
     .first_key = 1, .last_key = 1, .key_step = 1},
};

}  // namespace

const CommandFamily kSetCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
