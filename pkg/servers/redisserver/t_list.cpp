// List commands. Writers (LPUSH, RPUSH) replace a key of another kind with an
// empty list that keeps the key's expiration; readers, LPOP and RPOP treat
// another kind like a missing key. A list never stays empty: popping the
// last element removes the key.
#include "pkg/servers/redisserver/server.h"

#include "pkg/common/strconv.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/value_access.h"
#include "pkg/servers/redisserver/blocking.h"
#include "pkg/servers/redisserver/client.h"

namespace vorn::redisserver {

namespace {
// Implements the list commands in two layers: Server methods and helpers such as MoveElement work
// on lists through a Locked, while command handlers parse arguments, call those or edit the list
// themselves, and write the reply to c.out. Handlers use the lock reached by c.l(); the Server
// overloads without a Locked take their own and pass it on. A change follows one path: find the
// entry, check its kind, alter the list, then tell the lock with touched, listPushed or remove.
// kRows ties names to handlers, and kListCommands hands the table out.
List* LiveList(Server::Locked& l, std::string_view key) {
  Entry* e = l.findLive(key, MonotonicNow());
  if (!e || e->kind() != Kind::kList) return nullptr;
  return &e->list();
}

// The end of the list that Pop takes from: kHead for LPOP, kTail for RPOP.
enum class End { kHead, kTail };

// LPOP and RPOP: a missing key, or one of another kind, gives nothing; an
// expired key is removed.
std::optional<std::string> Pop(Server::Locked& l, std::string_view key, End end) {
  Entry* e = l.find(key);
  if (!e) return std::nullopt;
  // One reading of the clock serves both the expiry test and Touch, so the two can't disagree
  // about the moment.
  int64_t now = MonotonicNow();
  if (e->Expired(now)) {
    l.remove(key);
    return std::nullopt;
  }
  // The kind is checked before Touch, so a pop that finds another kind does not count as a use of
  // that key.
  if (e->kind() != Kind::kList) return std::nullopt;
  e->Touch(now);
  List& list = e->list();
  std::string v;
  if (end == End::kHead) {
    // The string is moved out before pop_front destroys the element; v then owns it and outlives
    // the list.
    v = std::move(list.front());
    list.pop_front();
  } else {
    v = std::move(list.back());
    list.pop_back();
  }
  // Removing the key may end the list, so this comes last and list is not used after it. A list
  // that still has elements is reported as changed instead.
  if (list.empty()) l.remove(key);
  else l.touched(key);
  return v;
}
}  // namespace

// LPUSH k a b c on the list x gives c, b, a, x: each value goes to the
// head in turn.
int64_t Server::lpush(Locked& l, std::string_view key, std::span<const std::string_view> values) {
  List& list = l.writableAs(key, Kind::kList, MonotonicNow())->list();
  // Each view is turned into a string owned by the list, so the caller's buffers need not outlive
  // the call.
  for (auto v : values) list.emplace_front(v);
  // Reported once, after all values are in, so whoever acts on it sees the complete push. The size
  // below is the length after the push.
  l.listPushed(key);
  return static_cast<int64_t>(list.size());
}

// Takes the write lock for key and holds it until the Locked overload is done. The commands
// already have a lock and call that overload directly.
int64_t Server::lpush(std::string_view key, const std::vector<std::string_view>& values) {
  auto l = lock(key, Access::kWrite);
  return lpush(l, key, values);
}

// RPUSH k a b c on the list x gives x, a, b, c: values keep their order, unlike in lpush. As
// there, a key of another kind is replaced, so a caller that wants an error must check the kind
// first.
int64_t Server::rpush(Locked& l, std::string_view key, std::span<const std::string_view> values) {
  List& list = l.writableAs(key, Kind::kList, MonotonicNow())->list();
  for (auto v : values) list.emplace_back(v);
  l.listPushed(key);
  return static_cast<int64_t>(list.size());
}

// Locks key for writing for the length of the push, as the unlocked lpush does.
int64_t Server::rpush(std::string_view key, const std::vector<std::string_view>& values) {
  auto l = lock(key, Access::kWrite);
  return rpush(l, key, values);
}

// Gives nullopt both for a missing key and for one of another kind, so a caller that must tell
// them apart checks the kind beforehand, as LpopCommand does.
std::optional<std::string> Server::lpop(Locked& l, std::string_view key) {
  return Pop(l, key, End::kHead);
}

// Needs write access even though it may find nothing, because Pop can remove an expired key or an
// emptied list.
std::optional<std::string> Server::lpop(std::string_view key) {
  auto l = lock(key, Access::kWrite);
  return lpop(l, key);
}

// The tail counterpart of lpop, with the same results for missing keys and other kinds.
std::optional<std::string> Server::rpop(Locked& l, std::string_view key) {
  return Pop(l, key, End::kTail);
}

std::optional<std::string> Server::rpop(std::string_view key) {
  auto l = lock(key, Access::kWrite);
  return rpop(l, key);
}

// A missing key, an expired one and one of another kind all count as length 0, since LiveList
// gives nullptr for each.
int64_t Server::llen(Locked& l, std::string_view key) {
  List* list = LiveList(l, key);
  return list ? static_cast<int64_t>(list->size()) : 0;
}

int64_t Server::llen(std::string_view key) {
  auto l = lock(key, Access::kRead);
  return llen(l, key);
}

// LRANGE: negative indexes count from the tail; start is clamped at 0 and
// stop at the last element; an empty range gives an empty array.
std::vector<std::string> Server::lrange(Locked& l, std::string_view key, int64_t start,
                                        int64_t stop) {
  std::vector<std::string> out;
  // The result holds copies of the strings, so it stays valid after the lock is released.
  List* list = LiveList(l, key);
  if (!list) return out;
  int64_t n = static_cast<int64_t>(list->size());
  // With 5 elements, start -2 becomes 3; start -9 becomes -4 and is clamped to 0. Adding n to a
  // negative number can't overflow.
  if (start < 0) {
    start += n;
    if (start < 0) start = 0;
  }
  // A stop still negative here, such as -9 + 5 = -4, is left as it is: start is at least 0 by now,
  // so the next test sees an empty range.
  if (stop < 0) stop += n;
  if (start >= n || start > stop) return out;
  // Clamped after the empty test, so from here 0 <= start <= stop < n holds. The reserve size and
  // the indexing below rely on it: 3 to 4 reserves 2.
  if (stop >= n) stop = n - 1;
  out.reserve(static_cast<size_t>(stop - start + 1));
  for (int64_t i = start; i <= stop; i++) out.push_back((*list)[static_cast<size_t>(i)]);
  return out;
}

std::vector<std::string> Server::lrange(std::string_view key, int64_t start, int64_t stop) {
  auto l = lock(key, Access::kRead);
  return lrange(l, key, start, stop);
}

}  // namespace vorn::redisserver

// ===================================================================
// List commands beyond the original set: LPOP/RPOP with a count, LINDEX
// LSET LREM LTRIM LINSERT LPUSHX RPUSHX LMOVE RPOPLPUSH. Replies and error
// texts are redis-server's: a key of another kind is WRONGTYPE.

namespace vorn::redisserver {

namespace {

// The live list of key, or nullptr; *wrong_type when key holds another
// kind. An expired entry is removed when the lock is writable.
List* ListOf(Server::Locked& l, std::string_view key, bool* wrong_type) {
  *wrong_type = false;
  Entry* e = l.find(key);
  if (!e) return nullptr;
  // The time is read after the lookup, and expiry is judged before the kind, so an expired key of
  // another kind is missing rather than WRONGTYPE.
  int64_t now = MonotonicNow();
  if (e->Expired(now)) {
    // Without write access, or while expiry is paused, the expired entry stays in place, but the
    // caller still gets nullptr and treats the key as missing.
    if (l.writable() && !l.server().expiryPaused()) l.remove(key);
    return nullptr;
  }
  // Touched before the kind test, so a command that ends in WRONGTYPE also counts as a use of the
  // key.
  e->Touch(now);
  if (e->kind() != Kind::kList) {
    *wrong_type = true;
    return nullptr;
  }
  return &e->list();
}

// After elements left key's list: an empty list goes, else the change is
// noted for WATCH.
void Shrunk(Server::Locked& l, std::string_view key, List& list) {
  // Callers make this their last use of the list, because removing the key may end it. They call
  // it after elements have really been taken, so an unchanged list is not reported.
  if (list.empty()) l.remove(key);
  else l.touched(key);
}

// A list index, negative from the tail, as a position; false when outside.
bool Position(int64_t index, size_t n, size_t* pos) {
  int64_t len = static_cast<int64_t>(n);
  // With n = 3, index -1 gives 2 and -3 gives 0, while -4 gives -1 and is refused. An empty list
  // refuses any index, and *pos is not written on failure.
  if (index < 0) index += len;
  if (index < 0 || index >= len) return false;
  *pos = static_cast<size_t>(index);
  return true;
}

}  // namespace

// Moves one element from an end of src to an end of dst and leaves it in *value for the reply. l
// must cover both keys. All checks come before the first change, so kWrongType and kEmpty leave
// both lists as they were and *value unset.
MoveResult MoveElement(Server::Locked& l, std::string_view src, std::string_view dst,
                       bool from_head, bool to_head, std::string* value, bool notify) {
  bool wrong;
  List* from = ListOf(l, src, &wrong);
  if (wrong) return MoveResult::kWrongType;
  // The source is judged first: when it is missing, the answer is kEmpty even if dst holds another
  // kind.
  if (!from || from->empty()) return MoveResult::kEmpty;
  if (src != dst) {
    Entry* d = l.findLive(dst, MonotonicNow());
    // This must come before the pop. writableAs below replaces another kind with an empty list,
    // which would destroy the value at dst instead of refusing the move.
    if (d && d->kind() != Kind::kList) return MoveResult::kWrongType;
  }
  if (from_head) {
    *value = std::move(from->front());
    from->pop_front();
  } else {
    *value = std::move(from->back());
    from->pop_back();
  }
  // With src equal to dst the list is rotated: [a, b, c] from tail to head becomes [c, a, b]. A
  // single element leaves the list empty for a moment, so the key must not be removed before the
  // push.
  List* to = from;
  if (src != dst) to = &l.writableAs(dst, Kind::kList, MonotonicNow())->list();
  // Pushed as a copy, because the caller still needs *value for its reply.
  if (to_head) to->push_front(*value);
  else to->push_back(*value);
  // A source emptied by the move is removed here, after the push. When both keys are the same, the
  // list has its element back and a change is all there is to report.
  if (src != dst) Shrunk(l, src, *from);
  else l.touched(src);
  // Comes after the source is settled, so both lists are in their final state when the push to dst
  // is reported. Passing notify as false leaves that report out.
  if (notify) l.listPushed(dst);
  return MoveResult::kMoved;
}

// Pops one element from the first key in order whose list has any, and sets *which to that key's
// index. Missing keys are passed over. *which and *value are written just for kPopped.
PopResult PopFirst(Server::Locked& l, std::span<const std::string_view> keys, bool head,
                   size_t* which, std::string* value) {
  for (size_t i = 0; i < keys.size(); i++) {
    bool wrong;
    List* list = ListOf(l, keys[i], &wrong);
    // Another kind ends the search at once, even if a later key has elements. Nothing has been
    // popped by then.
    if (wrong) return PopResult::kWrongType;
    if (!list || list->empty()) continue;
    if (head) {
      *value = std::move(list->front());
      list->pop_front();
    } else {
      *value = std::move(list->back());
      list->pop_back();
    }
    Shrunk(l, keys[i], *list);
    *which = i;
    return PopResult::kPopped;
  }
  return PopResult::kEmpty;
}

// LPOP/RPOP key count: up to count elements as an array; a missing key is a
// null array.
void PopWithCount(Call& c, bool head) {
  // The table's arity of -2 sets no upper bound, so extra arguments are refused here.
  if (c.args.size() > 3)
    return AppendError(c.out, std::string("ERR wrong number of arguments for '") +
                                  (head ? "lpop" : "rpop") + "' command");
  int64_t count;
  if (!ParseRedisInt(c.args[2], &count) || count < 0)
    return AppendError(c.out, "ERR value is out of range, must be positive");
  bool wrong;
  List* list = ListOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  // A missing key gives a null array, but an existing list with count 0 gives an empty one,
  // because the header below is written with n = 0.
  if (!list) return AppendNullArray(c.out);
  // The array header must state the exact number of elements that follow, so n is fixed before the
  // first pop. Count 10 on a list of 3 gives 3.
  size_t n = std::min(list->size(), static_cast<size_t>(count));
  AppendArrayHeader(c.out, n);
  for (size_t i = 0; i < n; i++) {
    if (head) {
      // Written to the reply before the pop, which ends the reference returned by front.
      AppendBulk(c.out, list->front());
      list->pop_front();
    } else {
      AppendBulk(c.out, list->back());
      list->pop_back();
    }
  }
  // Count 0 took nothing, so the key must not be reported as changed.
  if (n > 0) Shrunk(c.l(), c.args[1], *list);
}

namespace {

void LindexCommand(Call& c) {
  int64_t index;
  // The index is parsed before the key is looked up, so a malformed one is an error even when the
  // key is missing.
  if (!ParseRedisInt(c.args[2], &index)) return AppendError(c.out, kNotInteger);
  bool wrong;
  List* list = ListOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  size_t pos;
  // A missing key and an index outside the list give the same null reply; LSET tells the two
  // apart.
  if (!list || !Position(index, list->size(), &pos)) return AppendNull(c.out);
  AppendBulk(c.out, (*list)[pos]);
}

void LsetCommand(Call& c) {
  int64_t index;
  if (!ParseRedisInt(c.args[2], &index)) return AppendError(c.out, kNotInteger);
  bool wrong;
  List* list = ListOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!list) return AppendError(c.out, "ERR no such key");
  size_t pos;
  if (!Position(index, list->size(), &pos)) return AppendError(c.out, "ERR index out of range");
  (*list)[pos].assign(c.args[3]);
  // The length is unchanged, so the list can't have become empty and touched is enough, without
  // Shrunk.
  c.l().touched(c.args[1]);
  AppendSimple(c.out, "OK");
}

// LREM key count element: count > 0 from the head, < 0 from the tail, 0 all.
void LremCommand(Call& c) {
  int64_t count;
  if (!ParseRedisInt(c.args[2], &count)) return AppendError(c.out, kNotInteger);
  bool wrong;
  List* list = ListOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!list) return AppendInteger(c.out, 0);
  std::string_view element = c.args[3];
  // The limit is unsigned, so that negating the smallest int64_t does not overflow. Count -2 gives
  // 2, and INT64_MIN gives 2 to the power 63.
  uint64_t limit = count == 0 ? UINT64_MAX
                              : (count < 0 ? 0 - static_cast<uint64_t>(count)
                                           : static_cast<uint64_t>(count));
  int64_t removed = 0;
  if (count >= 0) {
    for (auto it = list->begin(); it != list->end() && static_cast<uint64_t>(removed) < limit;) {
      if (*it == element) {
        // erase returns the iterator to the following element, so the loop must not advance after
        // a removal or it would skip one.
        it = list->erase(it);
        removed++;
      } else {
        ++it;
      }
    }
  } else {
    // Walks by index from the tail; erasing at i shifts just the elements after it, which have
    // been looked at already. Count -2 for a on [a, b, a, c, a] removes positions 4 and 2 and
    // leaves [a, b, c]. Testing i before the decrement lets position 0 be visited and stops an
    // unsigned wrap.
    for (size_t i = list->size(); i-- > 0 && static_cast<uint64_t>(removed) < limit;) {
      if ((*list)[i] == element) {
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
        removed++;
      }
    }
  }
  if (removed > 0) Shrunk(c.l(), c.args[1], *list);
  AppendInteger(c.out, removed);
}

void LtrimCommand(Call& c) {
  int64_t start, stop;
  if (!ParseRedisInt(c.args[2], &start) || !ParseRedisInt(c.args[3], &stop))
    return AppendError(c.out, kNotInteger);
  bool wrong;
  List* list = ListOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!list) return AppendSimple(c.out, "OK");
  int64_t len = static_cast<int64_t>(list->size());
  if (start < 0) start += len;
  if (stop < 0) stop += len;
  // Only start is clamped to 0. A stop that is still negative makes start > stop below, which
  // drops the whole list.
  if (start < 0) start = 0;
  int64_t left, right;  // elements dropped at each end
  // An empty range keeps nothing: left takes the full length and right is 0, so the two erases
  // never overlap.
  if (start > stop || start >= len) {
    left = len;
    right = 0;
  } else {
    if (stop >= len) stop = len - 1;
    left = start;
    // With 5 elements, LTRIM key 1 -2 gives start 1 and stop 3, so left is 1 and right is 5 - 3 -
    // 1 = 1, and the middle three stay.
    right = len - stop - 1;
  }
  list->erase(list->begin(), list->begin() + left);
  // end() is asked for again after the first erase, which may have invalidated earlier iterators.
  list->erase(list->end() - right, list->end());
  // A range that covers the whole list, such as 0 -1, drops nothing and is not reported as a
  // change.
  if (left + right > 0) Shrunk(c.l(), c.args[1], *list);
  AppendSimple(c.out, "OK");
}

void LinsertCommand(Call& c) {
  bool after;
  // The place word is checked before the key, so a wrong one is a syntax error even when the key
  // is missing.
  if (Is(c.args[2], "after")) after = true;
  else if (Is(c.args[2], "before")) after = false;
  else return AppendError(c.out, kSyntaxError);
  bool wrong;
  List* list = ListOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!list) return AppendInteger(c.out, 0);
  for (auto it = list->begin(); it != list->end(); ++it) {
    if (*it != c.args[3]) continue;
    // The first match from the head is the pivot. insert may invalidate it, so the function
    // returns without using the iterator again.
    list->insert(after ? it + 1 : it, std::string(c.args[4]));
    c.l().touched(c.args[1]);
    return AppendInteger(c.out, static_cast<int64_t>(list->size()));
  }
  // -1 means the list exists but lacks the pivot; a missing key was answered with 0 above.
  AppendInteger(c.out, -1);
}

// LPUSHX/RPUSHX: push only onto a list that exists.
void PushxGeneric(Call& c, bool head) {
  bool wrong;
  List* list = ListOf(c.l(), c.args[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!list) return AppendInteger(c.out, 0);
  // The arity of -3 ensures at least one value. Values go to the end in turn, so LPUSHX k a b
  // leaves b in front of a.
  for (size_t i = 2; i < c.args.size(); i++) {
    if (head) list->emplace_front(c.args[i]);
    else list->emplace_back(c.args[i]);
  }
  c.l().touched(c.args[1]);
  c.l().listPushed(c.args[1]);
  AppendInteger(c.out, static_cast<int64_t>(list->size()));
}

void LpushxCommand(Call& c) { PushxGeneric(c, true); }
void RpushxCommand(Call& c) { PushxGeneric(c, false); }

// Reads value just for kMoved, the one result for which MoveElement has filled it in.
void ReplyMove(Call& c, MoveResult r, const std::string& value) {
  switch (r) {
    case MoveResult::kMoved: AppendBulk(c.out, value); break;
    case MoveResult::kEmpty: AppendNull(c.out); break;
    case MoveResult::kWrongType: AppendError(c.out, kWrongType); break;
  }
}

// LMOVE source destination LEFT|RIGHT LEFT|RIGHT.
void LmoveCommand(Call& c) {
  bool from_head, to_head;
  if (!ParseEnd(c.args[3], &from_head) || !ParseEnd(c.args[4], &to_head))
    return AppendError(c.out, kSyntaxError);
  std::string value;
  // value goes to ReplyMove by reference and is read inside it, after MoveElement has returned, so
  // the order in which the arguments are evaluated does not matter.
  ReplyMove(c, MoveElement(c.l(), c.args[1], c.args[2], from_head, to_head, &value), value);
}

void RpoplpushCommand(Call& c) {
  std::string value;
  // RPOPLPUSH is LMOVE with fixed ends: taken from the tail, put at the head.
  ReplyMove(c, MoveElement(c.l(), c.args[1], c.args[2], false, true, &value), value);
}

// -------------------------------------------------------------- lists ---

void LpushCommand(Call& c) {
  // Must come before the push, because Server::lpush would replace a key of another kind with a
  // list instead of refusing it.
  if (RefuseWrongType(c, c.args[1], Kind::kList)) return;
  AppendInteger(c.out, c.server.lpush(c.l(), c.args[1],
                                      std::span<const std::string_view>(c.args).subspan(2)));
}

// Like LpushCommand, checks the kind first; subspan(2) skips the command name and the key.
void RpushCommand(Call& c) {
  if (RefuseWrongType(c, c.args[1], Kind::kList)) return;
  AppendInteger(c.out, c.server.rpush(c.l(), c.args[1],
                                      std::span<const std::string_view>(c.args).subspan(2)));
}

// LPOP/RPOP key: one element; with a count, redis-server's reply.
void LpopCommand(Call& c) {
  // Server::lpop gives nullopt for another kind as well as for a missing key, so without this
  // check the client would get null instead of an error.
  if (RefuseWrongType(c, c.args[1], Kind::kList)) return;
  if (c.args.size() > 2) return PopWithCount(c, true);
  auto v = c.server.lpop(c.l(), c.args[1]);
  if (v) AppendBulk(c.out, *v);
  else AppendNull(c.out);
}

// The tail counterpart of LpopCommand: the same kind check, and the count form goes to
// PopWithCount with head false.
void RpopCommand(Call& c) {
  if (RefuseWrongType(c, c.args[1], Kind::kList)) return;
  if (c.args.size() > 2) return PopWithCount(c, false);
  auto v = c.server.rpop(c.l(), c.args[1]);
  if (v) AppendBulk(c.out, *v);
  else AppendNull(c.out);
}

void LlenCommand(Call& c) {
  // llen would answer 0 for another kind, so the error has to be raised here.
  if (RefuseWrongType(c, c.args[1], Kind::kList)) return;
  AppendInteger(c.out, c.server.llen(c.l(), c.args[1]));
}

void LrangeCommand(Call& c) {
  if (RefuseWrongType(c, c.args[1], Kind::kList)) return;
  int64_t start, stop;
  if (!ParseRedisInt(c.args[2], &start) || !ParseRedisInt(c.args[3], &stop))
    return AppendError(c.out, kNotInteger);
  ReplyStrings(c.out, c.server.lrange(c.l(), c.args[1], start, stop));
}


// LPOS key element [RANK rank] [COUNT n] [MAXLEN len]: the position of the
// rank-th match (negative: from the tail), or up to n of them (0: all),
// looking at no more than len elements.
void LposCommand(Call& c) {
  const Args& a = c.args;
  // count -1 means that COUNT was not given, which differs from COUNT 0 and decides the shape of
  // the reply. maxlen 0 means no limit.
  int64_t rank = 1, count = -1, maxlen = 0;
  for (size_t i = 3; i < a.size(); i += 2) {
    // Options come in pairs, so a name without a value is a syntax error.
    if (i + 1 >= a.size()) return AppendError(c.out, kSyntaxError);
    int64_t v;
    if (!ParseRedisInt(a[i + 1], &v)) return AppendError(c.out, kNotInteger);
    if (Is(a[i], "rank")) {
      if (v == 0)
        return AppendError(c.out,
                           "ERR RANK can't be zero: use 1 to start from the first match, 2 from "
                           "the second ... or use negative to start from the end of the list");
      rank = v == INT64_MIN ? -1 : v;
    } else if (Is(a[i], "count")) {
      if (v < 0) return AppendError(c.out, "ERR COUNT can't be negative");
      count = v;
    } else if (Is(a[i], "maxlen")) {
      if (v < 0) return AppendError(c.out, "ERR MAXLEN can't be negative");
      maxlen = v;
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  bool wrong;
  List* list = ListOf(c.l(), a[1], &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  std::vector<int64_t> found;
  if (list) {
    size_t n = list->size();
    size_t limit = maxlen > 0 ? std::min(n, static_cast<size_t>(maxlen)) : n;
    // The number of matches to pass over first: rank 1 and -1 give 0, 3 gives 2, -2 gives 1.
    // Adding 1 before negating keeps the negation in range.
    uint64_t skip = rank > 0 ? static_cast<uint64_t>(rank - 1) : static_cast<uint64_t>(-(rank + 1));
    size_t want = count < 0 ? 1 : count == 0 ? SIZE_MAX : static_cast<size_t>(count);
    // k counts the elements looked at, matching or not, which is what MAXLEN limits. On [a, b, a,
    // a], RANK -2 for a skips position 3 and finds 2; positions are counted from the head
    // whichever way the search goes.
    for (size_t k = 0; k < limit && found.size() < want; k++) {
      size_t pos = rank > 0 ? k : n - 1 - k;
      if ((*list)[pos] != a[2]) continue;
      if (skip > 0) {
        skip--;
        continue;
      }
      found.push_back(static_cast<int64_t>(pos));
    }
  }
  // Without COUNT the reply is a single integer or null; with it, an array that is empty when
  // nothing matches or the key is missing.
  if (count < 0) {
    if (found.empty()) return AppendNull(c.out);
    return AppendInteger(c.out, found[0]);
  }
  AppendArrayHeader(c.out, found.size());
  for (int64_t p : found) AppendInteger(c.out, p);
}

// What LMPOP and a served BLMPOP take: up to count elements from an end of
// the first of keys whose list has any, as [key, [elements]].
bool MpopFirst(Server::Locked& l, std::span<const std::string> keys, bool head, size_t count,
               std::string* reply, bool* wrongtype) {
  *wrongtype = false;
  for (const auto& k : keys) {
    if (!l.holds(k)) continue;
    bool wrong;
    List* list = ListOf(l, k, &wrong);
    if (wrong) {
      *wrongtype = true;
      return false;
    }
    if (!list || list->empty()) continue;
    // MpopGeneric lets no count below 1 through, so at least one element is taken and Shrunk is
    // right to report a change.
    size_t n = std::min(count, list->size());
    // The reply is built here alone, once a list with elements is found, so a false result leaves
    // *reply as the caller passed it.
    reply->clear();
    AppendArrayHeader(*reply, 2);
    AppendBulk(*reply, k);
    AppendArrayHeader(*reply, n);
    for (size_t i = 0; i < n; i++) {
      AppendBulk(*reply, head ? list->front() : list->back());
      if (head) list->pop_front();
      else list->pop_back();
    }
    Shrunk(l, k, *list);
    return true;
  }
  return false;
}

// LMPOP numkeys key [key ...] LEFT|RIGHT [COUNT count], and BLMPOP timeout
// numkeys ...
void MpopGeneric(Call& c, bool blocking) {
  const Args& a = c.args;
  // The index of numkeys: BLMPOP has its timeout in front of it. For LMPOP 2 k1 k2 LEFT, at is 1,
  // the keys are at 2 and 3, and j below is 4.
  size_t at = blocking ? 2 : 1;
  int64_t deadline = 0;
  if (blocking && !ParseBlockTimeout(a[1], &deadline, c.out)) return;
  int64_t numkeys;
  if (!ParseRedisInt(a[at], &numkeys) || numkeys <= 0)
    return AppendError(c.out, "ERR numkeys should be greater than 0");
  // Checked before numkeys is used in any index, so a huge number can't overflow j or reach past
  // the arguments.
  if (static_cast<uint64_t>(numkeys) > a.size() - at - 1) return AppendError(c.out, kSyntaxError);
  size_t n = static_cast<size_t>(numkeys);
  size_t j = at + 1 + n;
  bool head;
  if (j >= a.size() || !ParseEnd(a[j], &head)) return AppendError(c.out, kSyntaxError);
  int64_t count = 1;
  bool have_count = false;
  for (j++; j < a.size(); j++) {
    // A second COUNT, or one without a value, falls through to the syntax error.
    if (!have_count && Is(a[j], "count") && j + 1 < a.size()) {
      if (!ParseRedisInt(a[j + 1], &count) || count <= 0)
        return AppendError(c.out, "ERR count should be greater than 0");
      have_count = true;
      j++;
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  // The keys are copied into strings because a waiter may keep them after this call and its
  // argument views are gone.
  std::vector<std::string> keys(a.begin() + static_cast<long>(at) + 1,
                                a.begin() + static_cast<long>(at + 1 + n));
  std::string reply;
  bool wrong;
  if (MpopFirst(c.l(), keys, head, static_cast<size_t>(count), &reply, &wrong)) {
    c.out += reply;
    return;
  }
  if (wrong) return AppendError(c.out, kWrongType);
  // Inside EXEC the command does not wait: it answers as LMPOP does when no list has elements.
  if (!blocking || c.in_exec) return AppendNullArray(c.out);
  auto w = std::make_unique<BlockedClients::Waiter>();
  w->keys = std::move(keys);
  w->deadline = deadline;
  size_t cnt = static_cast<size_t>(count);
  // head and cnt are captured by value, since this function has returned by the time take runs. A
  // key of another kind just makes the attempt yield nothing; the error flag is dropped.
  w->take = [head, cnt](Server::Locked& l, std::span<const std::string> ks, std::string* r) {
    bool wrong_kind;
    return MpopFirst(l, ks, head, cnt, r, &wrong_kind);
  };
  c.client.Block(std::move(w));
}

void LmpopCommand(Call& c) { MpopGeneric(c, false); }
void BlmpopCommand(Call& c) { MpopGeneric(c, true); }

// The number is the argument index of numkeys, and must agree with at in MpopGeneric: 1 here, 2
// for BLMPOP.
std::vector<size_t> LmpopKeys(const Args& a) { return KeysAfterCount(a, 1); }
std::vector<size_t> BlmpopKeys(const Args& a) { return KeysAfterCount(a, 2); }

// Arity counts the command name; a negative one is a minimum. Handlers index their required
// arguments without checking the size, so the two must be changed together. LMOVE and RPOPLPUSH
// name two keys, at 1 and 2, while LMPOP and BLMPOP find theirs through get_keys.
const Command kRows[] = {
    {.name = "lpos", .arity = -3, .handler = LposCommand, .flags = kReadonly, .acl = kAclList,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "lmpop", .arity = -4, .handler = LmpopCommand, .flags = kWrite | kMovableKeys,
     .acl = kAclList, .get_keys = LmpopKeys},
    {.name = "blmpop", .arity = -5, .handler = BlmpopCommand,
     .flags = kWrite | kBlocking | kMovableKeys, .acl = kAclList, .get_keys = BlmpopKeys},
    {.name = "lpush", .arity = -3, .handler = LpushCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclList, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "rpush", .arity = -3, .handler = RpushCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclList, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "lpop", .arity = -2, .handler = LpopCommand, .flags = kWrite | kFast, .acl = kAclList,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "rpop", .arity = -2, .handler = RpopCommand, .flags = kWrite | kFast, .acl = kAclList,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "llen", .arity = 2, .handler = LlenCommand, .flags = kReadonly | kFast,
     .acl = kAclList, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "lrange", .arity = 4, .handler = LrangeCommand, .flags = kReadonly, .acl = kAclList,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "lindex", .arity = 3, .handler = LindexCommand, .flags = kReadonly, .acl = kAclList,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "lset", .arity = 4, .handler = LsetCommand, .flags = kWrite | kDenyOom,
     .acl = kAclList, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "lrem", .arity = 4, .handler = LremCommand, .flags = kWrite, .acl = kAclList,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "ltrim", .arity = 4, .handler = LtrimCommand, .flags = kWrite, .acl = kAclList,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "linsert", .arity = 5, .handler = LinsertCommand, .flags = kWrite | kDenyOom,
     .acl = kAclList, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "lpushx", .arity = -3, .handler = LpushxCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclList, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "rpushx", .arity = -3, .handler = RpushxCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclList, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "lmove", .arity = 5, .handler = LmoveCommand, .flags = kWrite | kDenyOom,
     .acl = kAclList, .first_key = 1, .last_key = 2, .key_step = 1},
    {.name = "rpoplpush", .arity = 3, .handler = RpoplpushCommand, .flags = kWrite | kDenyOom,
     .acl = kAclList, .first_key = 1, .last_key = 2, .key_step = 1},
};

}  // namespace

// Leaves *head unset when it returns false, so callers must test the result first.
bool ParseEnd(std::string_view word, bool* head) {
  if (Is(word, "left")) *head = true;
  else if (Is(word, "right")) *head = false;
  else return false;
  return true;
}

// The row count comes from the array itself, so a new row needs no other change here.
const CommandFamily kListCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
