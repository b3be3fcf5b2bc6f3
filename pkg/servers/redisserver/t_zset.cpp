// Sorted-set commands. A key of another kind is answered WRONGTYPE; a
// sorted set never stays empty; scores are written as redis-server writes
// them ("%.17g", "inf", "-inf").
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <absl/container/inlined_vector.h>

#include "pkg/servers/redisserver/blocking.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/glob.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/scan_args.h"
#include "pkg/servers/redisserver/value_access.h"

namespace vorn::redisserver {

// Infinity and zero are settled before snprintf, which would print negative zero as "-0".
// Seventeen significant digits let every finite double be read back to the same value, so 3 gives
// "3" and 0.1 gives "0.10000000000000001".
std::string FormatScore(double d) {
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return "0";  // -0 too
  // The longest output is about 24 characters (sign, 17 digits, point, exponent), so n is the full
  // length and nothing is cut off.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.17g", d);
  return std::string(buf, static_cast<size_t>(n));
}

// Turns text into a score that is never NaN; the sums and comparisons below count on that. *out is
// written only on success. Leading space is refused here because strtod would skip it.
bool ParseScore(std::string_view s, double* out) {
  if (s.empty() || s.size() > 1024 || std::isspace(static_cast<unsigned char>(s[0])))
    return false;
  // strtod needs a terminating NUL, which a string_view doesn't promise, so the text is copied
  // first.
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Text that strtod can't read to the terminator fails: "1.5x" stops at the x, and "abc" stops at
  // its first letter. "nan" parses but is refused.
  if (*end != '\0' || std::isnan(v)) return false;
  // ERANGE alone isn't enough to refuse, since the library may also set it for tiny values that
  // are still nonzero. Overflow such as "1e400" and underflow to zero fail, while a written "inf"
  // sets no error and passes.
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL || v == 0)) return false;
  *out = v;
  return true;
}

namespace {

constexpr std::string_view kNotFloat = "ERR value is not a valid float";
constexpr std::string_view kBadScoreRange = "ERR min or max is not a float";
constexpr std::string_view kBadLexRange = "ERR min or max not valid string range item";

// One generator per thread, seeded on that thread's first use, so handlers on several threads can
// draw numbers without a lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

void AppendScore(std::string& out, double d) { AppendBulk(out, FormatScore(d)); }

// To be called after members have been taken out or changed. It drops the key once its set is
// empty, so callers must not use z afterwards.
void Changed(Server::Locked& l, std::string_view key, const ZSet& z) {
  if (z.empty()) l.remove(key);
  else l.touched(key);
}

// A leading "(" makes the bound exclusive: "(5" gives 5 with *ex true. A lone "(" leaves empty
// text, which ParseScore refuses. *ex is set even when parsing fails.
bool ParseScoreBound(std::string_view s, double* v, bool* ex) {
  *ex = !s.empty() && s[0] == '(';
  if (*ex) s.remove_prefix(1);
  return ParseScore(s, v);
}

// The minimum is parsed first, so a false return can leave r half filled and callers must drop it.
// A minimum above the maximum isn't an error here.
bool ParseScoreRange(std::string_view min, std::string_view max, ScoreRange* r) {
  return ParseScoreBound(min, &r->min, &r->minex) && ParseScoreBound(max, &r->max, &r->maxex);
}

// Only a lone "+" or "-" means an infinite end. Any other bound must open with "[" or "(", so a
// plain "a" fails, while a lone "[" is the empty string, inclusive. For the infinite kinds
// exclusive and value are left as they were, so readers look at kind first.
bool ParseLexBound(std::string_view s, LexBound* b) {
  if (s == "+") {
    b->kind = LexBound::kPlusInf;
    return true;
  }
  if (s == "-") {
    b->kind = LexBound::kMinusInf;
    return true;
  }
  if (s.empty() || (s[0] != '(' && s[0] != '[')) return false;
  b->kind = LexBound::kValue;
  b->exclusive = s[0] == '(';
  b->value.assign(s.substr(1));
  return true;
}

bool ParseLexRange(std::string_view min, std::string_view max, LexRange* r) {
  return ParseLexBound(min, &r->min) && ParseLexBound(max, &r->max);
}

// A lex range that holds nothing whatever the members.
bool EmptyLexRange(const LexRange& r) {
  // No member lies above "+" or below "-", so "+ +" and "- -" are empty as well.
  if (r.min.kind == LexBound::kPlusInf || r.max.kind == LexBound::kMinusInf) return true;
  if (r.min.kind == LexBound::kValue && r.max.kind == LexBound::kValue) {
    // "[b [a" is empty because the bounds are crossed. "[a [a" can hold the one member a, but "(a
    // [a" excludes it and so holds nothing.
    int cmp = r.min.value.compare(r.max.value);
    return cmp > 0 || (cmp == 0 && (r.min.exclusive || r.max.exclusive));
  }
  return false;
}

// ------------------------------------------------------------- ZADD ---

enum AddFlags : unsigned { kNX = 1, kXX = 2, kGT = 4, kLT = 8, kCH = 16, kIncr = 32 };

// kSame means the member already had that score: INCR still replies with a score, but nothing
// counts as changed. kNaN arises only when INCR adds opposite infinities.
enum class AddResult { kNop, kSame, kAdded, kUpdated, kNaN };

// One member's step of ZADD: *score is the new score on return. kNop: an
// option kept the member from being added or changed.
AddResult AddOne(ZSet& z, std::string_view m, double* score, unsigned flags) {
  const ZSet::Node* n = z.find(m);
  if (n) {
    // NX refuses any member that exists, whatever its score.
    if (flags & kNX) return AddResult::kNop;
    double cur = n->score();
    double s = *score;
    if (flags & kIncr) {
      s += cur;
      // Neither operand is NaN, so this happens only for inf plus -inf. The set hasn't been
      // changed at this point.
      if (std::isnan(s)) return AddResult::kNaN;
    }
    // GT and LT judge the resulting score, not the increment: with a score of 5, INCR -2 under GT
    // gives 3 and is refused. An equal score is refused too, so it ends as kNop rather than kSame.
    if (((flags & kGT) && s <= cur) || ((flags & kLT) && s >= cur)) return AddResult::kNop;
    *score = s;
    // An unchanged score skips the update, so the caller neither counts it nor marks the key as
    // touched.
    if (s == cur) return AddResult::kSame;
    z.update(n, s);
    return AddResult::kUpdated;
  }
  // For a new member GT and LT play no part, and under INCR the increment becomes its score, as if
  // it had started from 0.
  if (flags & kXX) return AddResult::kNop;
  z.insert(m, *score);
  return AddResult::kAdded;
}

// ZADD key [NX|XX] [GT|LT] [CH] [INCR] score member [score member ...].
void ZaddGeneric(Call& c, unsigned flags, size_t at) {
  // Options are read until the first argument that isn't one, and the pairs start there. In ZADD k
  // NX CH 1 a, at stops at 4 of 6 arguments, which leaves 2 elements, one pair.
  const Args& a = c.args;
  for (; at < a.size(); at++) {
    if (Is(a[at], "nx")) flags |= kNX;
    else if (Is(a[at], "xx")) flags |= kXX;
    else if (Is(a[at], "gt")) flags |= kGT;
    else if (Is(a[at], "lt")) flags |= kLT;
    else if (Is(a[at], "ch")) flags |= kCH;
    else if (Is(a[at], "incr")) flags |= kIncr;
    else break;
  }
  size_t elements = a.size() - at;
  // An odd number of elements means a score without its member, or the reverse.
  if (elements == 0 || elements % 2 != 0) return AppendError(c.out, kSyntaxError);
  if ((flags & kNX) && (flags & kXX))
    return AppendError(c.out, "ERR XX and NX options at the same time are not compatible");
  if (((flags & kGT) && (flags & kNX)) || ((flags & kLT) && (flags & kNX)) ||
      ((flags & kGT) && (flags & kLT)))
    return AppendError(c.out,
                       "ERR GT, LT, and/or NX options at the same time are not compatible");
  // INCR replies with a single score, so it can serve only one pair.
  if ((flags & kIncr) && elements > 2)
    return AppendError(c.out, "ERR INCR option supports a single increment-element pair");
  // Up to four scores sit inside the vector itself, so short commands need no heap allocation for
  // them.
  absl::InlinedVector<double, 4> scores(elements / 2);
  // Every score is parsed before the set is looked up, so one bad number late in the list leaves
  // the key exactly as it was.
  for (size_t i = 0; i < scores.size(); i++)
    if (!ParseScore(a[at + 2 * i], &scores[i])) return AppendError(c.out, kNotFloat);
  bool wrong;
  Entry* e = LiveOf(c.l(), a[1], Kind::kZSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  int64_t added = 0, updated = 0;
  bool processed = false;
  double last = 0;
  // With XX a missing key could gain no member, so no set is created for it; creating one would
  // leave an empty set behind.
  if (e || !(flags & kXX)) {
    if (!e) e = WritableOf(c.l(), a[1], Kind::kZSet);
    ZSet& z = e->zset();
    for (size_t i = 0; i < scores.size(); i++) {
      // AddOne overwrites s with the total under INCR, so it works on a copy and the total is kept
      // in last.
      double s = scores[i];
      AddResult r = AddOne(z, a[at + 2 * i + 1], &s, flags);
      // This needs INCR on a member that exists, so it was the only pair, its score is unchanged
      // and the set is not empty.
      if (r == AddResult::kNaN) {
        Changed(c.l(), a[1], z);
        return AppendError(c.out, "ERR resulting score is not a number (NaN)");
      }
      if (r == AddResult::kAdded) added++;
      if (r == AddResult::kUpdated) updated++;
      // kSame counts as processed although nothing changed, so INCR by 0 replies with the current
      // score instead of null.
      if (r != AddResult::kNop) processed = true;
      last = s;
    }
    // Pairs that all ended as kNop or kSame report neither a touched key nor a ready one.
    if (added + updated > 0) c.l().touched(a[1]);
    if (z.empty()) c.l().remove(a[1]);
    if (added + updated > 0) c.l().keyReady(a[1]);
  }
  // INCR replies with the resulting score, or with null when NX, XX, GT or LT held the member
  // back.
  if (flags & kIncr) {
    if (processed) return AppendScore(c.out, last);
    return AppendNull(c.out);
  }
  // With one new member, one changed score and one score that was already right, the reply is 2
  // under CH and 1 without it.
  AppendInteger(c.out, (flags & kCH) ? added + updated : added);
}

void ZaddCommand(Call& c) { ZaddGeneric(c, 0, 2); }

// ZINCRBY key increment member: ZADD INCR.
void ZincrbyCommand(Call& c) { ZaddGeneric(c, kIncr, 2); }

void ZremCommand(Call& c) {
  bool wrong;
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kZSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  int64_t n = 0;
  if (e) {
    // A member named twice counts once, because the second erase no longer finds it.
    for (size_t i = 2; i < c.args.size(); i++) n += e->zset().erase(c.args[i]) ? 1 : 0;
    // Runs only if something was removed. Changed may drop the key, so the set isn't used after
    // it.
    if (n > 0) Changed(c.l(), c.args[1], e->zset());
  }
  AppendInteger(c.out, n);
}

// The key's sorted set for a reader: nullptr for a missing key, and with
// WRONGTYPE replied (*wrong) for another kind.
const ZSet* ReadZSet(Call& c, Server::Locked& l, std::string_view key, bool* wrong) {
  Entry* e = LiveOf(l, key, Kind::kZSet, wrong);
  // The error is already written here, so a caller that sees *wrong must return without adding to
  // the reply. It has to test *wrong before the pointer, since a missing key gives nullptr as
  // well.
  if (*wrong) AppendError(c.out, kWrongType);
  return e ? &e->zset() : nullptr;
}

void ZcardCommand(Call& c) {
  bool wrong;
  const ZSet* z = ReadZSet(c, c.l(), c.args[1], &wrong);
  if (!wrong) AppendInteger(c.out, z ? static_cast<int64_t>(z->size()) : 0);
}

void ZscoreCommand(Call& c) {
  bool wrong;
  const ZSet* z = ReadZSet(c, c.l(), c.args[1], &wrong);
  if (wrong) return;
  const ZSet::Node* n = z ? z->find(c.args[2]) : nullptr;
  if (n) AppendScore(c.out, n->score());
  else AppendNull(c.out);
}

void ZmscoreCommand(Call& c) {
  bool wrong;
  const ZSet* z = ReadZSet(c, c.l(), c.args[1], &wrong);
  if (wrong) return;
  // The header promises one reply per member asked for, so each absent member still needs its
  // null. A missing key answers null for all of them, and a repeated member is answered each time.
  AppendArrayHeader(c.out, c.args.size() - 2);
  for (size_t i = 2; i < c.args.size(); i++) {
    const ZSet::Node* n = z ? z->find(c.args[i]) : nullptr;
    if (n) AppendScore(c.out, n->score());
    else AppendNull(c.out);
  }
}

void RankGeneric(Call& c, bool rev) {
  bool wrong;
  const ZSet* z = ReadZSet(c, c.l(), c.args[1], &wrong);
  if (wrong) return;
  // A missing key is given the same -1 that stands for no rank, so both end in a null reply.
  int64_t r = z ? z->rank(c.args[2]) : -1;
  if (r < 0) return AppendNull(c.out);
  // A reverse rank counts from the high end: in a set of 5, rank 1 becomes 5 - 1 - 1 = 3.
  AppendInteger(c.out, rev ? static_cast<int64_t>(z->size()) - 1 - r : r);
}
void ZrankCommand(Call& c) { RankGeneric(c, false); }
void ZrevrankCommand(Call& c) { RankGeneric(c, true); }

void ZcountCommand(Call& c) {
  ScoreRange r;
  // The bounds are parsed before the key is looked up, so a malformed range is an error even for a
  // missing key or one of another kind.
  if (!ParseScoreRange(c.args[2], c.args[3], &r)) return AppendError(c.out, kBadScoreRange);
  bool wrong;
  const ZSet* z = ReadZSet(c, c.l(), c.args[1], &wrong);
  if (wrong) return;
  const ZSet::Node* f = z ? z->firstIn(r) : nullptr;
  if (!f) return AppendInteger(c.out, 0);
  // Since firstIn found a node, the range holds at least that one and lastIn has a node to return.
  const ZSet::Node* l = z->lastIn(r);
  // The count comes from two ranks instead of a walk through the range: first rank 2 and last rank
  // 6 give 5 members.
  AppendInteger(c.out, static_cast<int64_t>(z->rankOf(l) - z->rankOf(f) + 1));
}

void ZlexcountCommand(Call& c) {
  LexRange r;
  if (!ParseLexRange(c.args[2], c.args[3], &r)) return AppendError(c.out, kBadLexRange);
  bool wrong;
  const ZSet* z = ReadZSet(c, c.l(), c.args[1], &wrong);
  if (wrong) return;
  // A range that can't hold anything is settled by EmptyLexRange, so the set is searched only with
  // bounds that make sense.
  const ZSet::Node* f = z && !EmptyLexRange(r) ? z->firstIn(r) : nullptr;
  if (!f) return AppendInteger(c.out, 0);
  const ZSet::Node* l = z->lastIn(r);
  AppendInteger(c.out, static_cast<int64_t>(z->rankOf(l) - z->rankOf(f) + 1));
}

// ------------------------------------------------------------ ranges ---

enum class RangeBy { kAuto, kRank, kScore, kLex };

// The question put to Select, filled by ParseRange or RemRangeGeneric. The field by decides which
// others count: start and stop for ranks, score or lex with offset and limit for the rest.
// RemRangeGeneric leaves rev, offset and limit at their defaults, which take the whole range in
// ascending order.
struct RangeSpec {
  RangeBy by = RangeBy::kAuto;
  bool rev = false;
  bool withscores = false;
  // A negative limit means no limit, because Select counts it down and stops only at exactly 0.
  int64_t offset = 0, limit = -1;
  int64_t start = 0, stop = 0;
  ScoreRange score{};
  LexRange lex;
};

// The nodes of a range in reply order.
std::vector<const ZSet::Node*> Select(const ZSet& z, const RangeSpec& s) {
  // The result points into z, so it is good only until the set changes. Callers that go on to
  // modify or replace a set copy what they need first.
  std::vector<const ZSet::Node*> out;
  if (s.by == RangeBy::kRank) {
    int64_t n = static_cast<int64_t>(z.size());
    // Negative positions count from the end: with 5 members, -2 becomes 3 and -1 becomes 4.
    int64_t start = s.start < 0 ? n + s.start : s.start;
    int64_t stop = s.stop < 0 ? n + s.stop : s.stop;
    // Only start is raised to 0. A stop that lies before the first member stays negative, so with
    // 5 members -9 to -7 becomes 0 to -2 and is empty.
    if (start < 0) start = 0;
    if (start > stop || start >= n) return out;
    // Cutting stop to the last member keeps count within the size of the set, however large the
    // number asked for.
    if (stop >= n) stop = n - 1;
    size_t count = static_cast<size_t>(stop - start + 1);
    out.reserve(count);
    // In reverse, position 0 is the highest member: with 5 members and start 1, the walk begins at
    // rank 3 and goes down.
    const ZSet::Node* x = s.rev ? z.at(static_cast<size_t>(n - 1 - start))
                                : z.at(static_cast<size_t>(start));
    for (size_t i = 0; i < count && x; i++) {
      out.push_back(x);
      x = s.rev ? ZSet::prev(x) : ZSet::next(x);
    }
    return out;
  }
  // The walk starts at the end of the range that comes first in the reply: the lowest node, or the
  // highest in reverse. That settles one bound, and the loop below tests only the other.
  const ZSet::Node* x;
  if (s.by == RangeBy::kScore) x = s.rev ? z.lastIn(s.score) : z.firstIn(s.score);
  else x = EmptyLexRange(s.lex) ? nullptr : (s.rev ? z.lastIn(s.lex) : z.firstIn(s.lex));
  // A negative offset selects nothing at all.
  if (!x || s.offset < 0) return out;
  // The offset is counted from the range's first node by rank.
  if (s.offset > 0) {
    // Jumping by rank spares a walk over the skipped nodes when the offset is large.
    size_t r = z.rankOf(x);
    if (s.rev) {
      // From rank 2 downwards an offset of 2 lands on rank 0, and 3 runs off the low end. The test
      // comes before the subtraction, which would wrap around below zero.
      if (static_cast<uint64_t>(s.offset) > r) return out;
      x = z.at(r - static_cast<size_t>(s.offset));
    } else {
      // With 10 members and a first node at rank 4, offset 5 lands on rank 9 and offset 6 is past
      // the end. The unsigned sum has room for the largest offset, so it can't overflow.
      if (r + static_cast<uint64_t>(s.offset) >= z.size()) return out;
      x = z.at(r + static_cast<size_t>(s.offset));
    }
  }
  // The jump may have landed beyond the range; the loop's bound test then fails on its first pass
  // and the result is empty. A limit of 0 also gives nothing.
  int64_t left = s.limit;
  for (; x && left != 0; left--) {
    bool in = s.by == RangeBy::kScore
                  ? (s.rev ? s.score.geMin(x->score()) : s.score.leMax(x->score()))
                  : (s.rev ? s.lex.geMin(x->member()) : s.lex.leMax(x->member()));
    if (!in) break;
    out.push_back(x);
    x = s.rev ? ZSet::prev(x) : ZSet::next(x);
  }
  return out;
}

// The header counts elements rather than members, so 3 nodes with scores announce 6. Names and
// scores are read from the nodes here, so the set must not change between choosing them and this
// call.
void ReplyNodes(std::string& out, const std::vector<const ZSet::Node*>& nodes, bool withscores) {
  AppendArrayHeader(out, nodes.size() * (withscores ? 2 : 1));
  for (const ZSet::Node* n : nodes) {
    AppendBulk(out, n->member());
    if (withscores) AppendScore(out, n->score());
  }
}

// Reads a range command's arguments from args[at] (min, max, options);
// false with the error replied.
bool ParseRange(Call& c, size_t at, RangeSpec* s, bool store) {
  const Args& a = c.args;
  // The caller sets by and rev beforehand. A command whose name already fixes the kind of range,
  // such as ZREVRANGE, takes no REV, BYSCORE or BYLEX, and they fall through to the syntax error.
  bool fixed = s->by != RangeBy::kAuto;
  for (size_t j = at + 2; j < a.size(); j++) {
    // The number of arguments after this one; LIMIT needs two of them and is otherwise a syntax
    // error.
    size_t left = a.size() - j - 1;
    if (!store && Is(a[j], "withscores")) {
      s->withscores = true;
    } else if (Is(a[j], "limit") && left >= 2) {
      if (!ParseRedisInt(a[j + 1], &s->offset) || !ParseRedisInt(a[j + 2], &s->limit)) {
        AppendError(c.out, kNotInteger);
        return false;
      }
      // Steps over the two numbers, so they aren't read as options. If LIMIT is repeated, the last
      // one holds.
      j += 2;
    } else if (!fixed && Is(a[j], "rev")) {
      s->rev = true;
    } else if (!fixed && Is(a[j], "byscore") && s->by == RangeBy::kAuto) {
      // This works only while the kind is still open, so a second BYSCORE or BYLEX is a syntax
      // error.
      s->by = RangeBy::kScore;
    } else if (!fixed && Is(a[j], "bylex") && s->by == RangeBy::kAuto) {
      s->by = RangeBy::kLex;
    } else {
      AppendError(c.out, kSyntaxError);
      return false;
    }
  }
  // Done after the loop because BYSCORE or BYLEX may follow the other options; the checks below
  // need the final kind.
  if (s->by == RangeBy::kAuto) s->by = RangeBy::kRank;
  // LIMIT is noticed by its values, so LIMIT 0 -1, which equals the defaults, passes with a rank
  // range and changes nothing.
  if ((s->offset != 0 || s->limit != -1) && s->by == RangeBy::kRank) {
    AppendError(c.out,
                "ERR syntax error, LIMIT is only supported in combination with either BYSCORE or "
                "BYLEX");
    return false;
  }
  if (s->withscores && s->by == RangeBy::kLex) {
    AppendError(c.out, "ERR syntax error, WITHSCORES not supported in combination with BYLEX");
    return false;
  }
  // The bounds are parsed last, because only now is it known whether they are ranks, scores or
  // strings.
  std::string_view min = a[at], max = a[at + 1];
  // Reversed score and lex ranges name the higher bound first, so 10 1 becomes min 1 and max 10.
  // Ranks aren't swapped, since Select counts start and stop from the high end itself.
  if (s->rev && s->by != RangeBy::kRank) std::swap(min, max);
  switch (s->by) {
    case RangeBy::kRank:
      if (!ParseRedisInt(min, &s->start) || !ParseRedisInt(max, &s->stop)) {
        AppendError(c.out, kNotInteger);
        return false;
      }
      return true;
    case RangeBy::kScore:
      if (!ParseScoreRange(min, max, &s->score)) {
        AppendError(c.out, kBadScoreRange);
        return false;
      }
      return true;
    case RangeBy::kLex:
      if (!ParseLexRange(min, max, &s->lex)) {
        AppendError(c.out, kBadLexRange);
        return false;
      }
      return true;
    case RangeBy::kAuto: break;
  }
  return true;
}

void RangeGeneric(Call& c, RangeBy by, bool rev) {
  RangeSpec s;
  s.by = by;
  s.rev = rev;
  // Arguments are checked before the key, so a syntax error is reported ahead of WRONGTYPE.
  if (!ParseRange(c, 2, &s, false)) return;
  bool wrong;
  const ZSet* z = ReadZSet(c, c.l(), c.args[1], &wrong);
  if (wrong) return;
  // A missing key reads as an empty range, not as null.
  if (!z) return AppendArrayHeader(c.out, 0);
  ReplyNodes(c.out, Select(*z, s), s.withscores);
}

// ZRANGE key start stop [BYSCORE|BYLEX] [REV] [LIMIT offset count] [WITHSCORES].
void ZrangeCommand(Call& c) { RangeGeneric(c, RangeBy::kAuto, false); }
void ZrevrangeCommand(Call& c) { RangeGeneric(c, RangeBy::kRank, true); }
void ZrangebyscoreCommand(Call& c) { RangeGeneric(c, RangeBy::kScore, false); }
void ZrevrangebyscoreCommand(Call& c) { RangeGeneric(c, RangeBy::kScore, true); }
void ZrangebylexCommand(Call& c) { RangeGeneric(c, RangeBy::kLex, false); }
void ZrevrangebylexCommand(Call& c) { RangeGeneric(c, RangeBy::kLex, true); }

// ZRANGESTORE dst src min max [BYSCORE|BYLEX] [REV] [LIMIT offset count].
void ZrangestoreCommand(Call& c) {
  RangeSpec s;
  // The bounds start at args[3], after destination and source. Passing true makes WITHSCORES a
  // syntax error, as no members are returned.
  if (!ParseRange(c, 3, &s, true)) return;
  bool wrong;
  const ZSet* z = ReadZSet(c, c.l(), c.args[2], &wrong);
  if (wrong) return;
  // Members and scores are copied out because the destination may be the source itself, and
  // replacing it would pull the nodes from under Select's result.
  std::vector<std::pair<std::string, double>> items;
  if (z)
    for (const ZSet::Node* n : Select(*z, s)) items.emplace_back(n->member(), n->score());
  std::string_view dst = c.args[1];
  if (items.empty()) {
    // An empty result removes whatever the destination held, since an empty set may not be stored.
    c.l().remove(dst);
    return AppendInteger(c.out, 0);
  }
  // The new set is filled on its own and then put in place with one replace, so the destination's
  // old members don't mix with the new ones.
  Entry* e = Entry::NewZSet(dst, 0);
  for (const auto& [m, sc] : items) e->zset().insert(m, sc);
  c.l().replace(e);
  c.l().keyReady(dst);
  AppendInteger(c.out, static_cast<int64_t>(items.size()));
}

// ZREMRANGEBYRANK / BYSCORE / BYLEX key min max.
void RemRangeGeneric(Call& c, RangeBy by) {
  // These commands take no options, so the bounds are parsed here without ParseRange, and the
  // defaults in RangeSpec make Select return the whole range.
  RangeSpec s;
  s.by = by;
  const Args& a = c.args;
  if (by == RangeBy::kRank) {
    if (!ParseRedisInt(a[2], &s.start) || !ParseRedisInt(a[3], &s.stop))
      return AppendError(c.out, kNotInteger);
  } else if (by == RangeBy::kScore) {
    if (!ParseScoreRange(a[2], a[3], &s.score)) return AppendError(c.out, kBadScoreRange);
  } else if (!ParseLexRange(a[2], a[3], &s.lex)) {
    return AppendError(c.out, kBadLexRange);
  }
  bool wrong;
  Entry* e = LiveOf(c.l(), a[1], Kind::kZSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!e) return AppendInteger(c.out, 0);
  std::vector<std::string> doomed;
  // The names are copied before any erase, since Select's pointers lead into the set that is about
  // to shrink.
  for (const ZSet::Node* n : Select(e->zset(), s)) doomed.emplace_back(n->member());
  for (const auto& m : doomed) e->zset().erase(m);
  // A range that matched nothing leaves the key untouched.
  if (!doomed.empty()) Changed(c.l(), a[1], e->zset());
  AppendInteger(c.out, static_cast<int64_t>(doomed.size()));
}
void ZremrangebyrankCommand(Call& c) { RemRangeGeneric(c, RangeBy::kRank); }
void ZremrangebyscoreCommand(Call& c) { RemRangeGeneric(c, RangeBy::kScore); }
void ZremrangebylexCommand(Call& c) { RemRangeGeneric(c, RangeBy::kLex); }

// ----------------------------------------------------------- popping ---

// Pops up to count members from the low (min) or high end of key's
// sorted set, appending member and score of each to *popped. The key must
// hold a sorted set.
void PopSome(Server::Locked& l, std::string_view key, bool min, size_t count,
             std::vector<std::pair<std::string, double>>* popped) {
  // The result of find is used unchecked, which is why callers look the key up under the same lock
  // first. They also pass a count of at least 1, so at least one member is popped and Changed has
  // something to report.
  ZSet& z = l.find(key)->zset();
  // A count above the set's size simply empties it.
  for (size_t i = 0; i < count && !z.empty(); i++) {
    const ZSet::Node* n = min ? z.first() : z.last();
    popped->emplace_back(std::string(n->member()), n->score());
    // The erase is given the copy in popped, not the node's own name, which would go away with the
    // node during the call.
    z.erase(popped->back().first);
  }
  Changed(l, key, z);
}

// ZPOPMIN / ZPOPMAX key [count]: member, score, ... flat.
void PopGeneric(Call& c, bool min) {
  // The command table sets only a minimum number of arguments, so the maximum is checked here.
  if (c.args.size() > 3) return AppendError(c.out, kSyntaxError);
  int64_t count = 1;
  // Text that isn't an integer and a negative number get the same error.
  if (c.args.size() == 3 && (!ParseRedisInt(c.args[2], &count) || count < 0))
    return AppendError(c.out, "ERR value is out of range, must be positive");
  bool wrong;
  Entry* e = LiveOf(c.l(), c.args[1], Kind::kZSet, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  // A missing key or a count of 0 is answered under the read lock, without the cost of taking the
  // write lock.
  if (!e || count == 0) return AppendArrayHeader(c.out, 0);
  if (!c.l().writable()) {
    // Locked for reading (kReadFirst): the key may change while the lock
    // is taken again for writing.
    c.l().upgrade();
    // The pointer found under the read lock may be stale by now, so the lookup and both of its
    // checks are made again.
    e = LiveOf(c.l(), c.args[1], Kind::kZSet, &wrong);
    if (wrong) return AppendError(c.out, kWrongType);
    if (!e) return AppendArrayHeader(c.out, 0);
  }
  std::vector<std::pair<std::string, double>> popped;
  PopSome(c.l(), c.args[1], min, static_cast<size_t>(count), &popped);
  AppendArrayHeader(c.out, popped.size() * 2);
  for (const auto& [m, s] : popped) {
    AppendBulk(c.out, m);
    AppendScore(c.out, s);
  }
}
void ZpopminCommand(Call& c) { PopGeneric(c, true); }
void ZpopmaxCommand(Call& c) { PopGeneric(c, false); }

// What a blocked BZPOPMIN/BZPOPMAX or BZMPOP waits to take: the first of
// its keys that holds a sorted set. Returns true with the reply made.
bool TakeFromFirst(Server::Locked& l, std::span<const std::string> keys, bool min, bool mpop,
                   size_t count, std::string* reply, bool* wrongtype) {
  *wrongtype = false;
  // Keys are tried in the order given, and members come from one key only, even if it holds fewer
  // than count.
  for (const auto& k : keys) {
    if (!l.holds(k)) continue;
    Entry* e = l.findLive(k, MonotonicNow());
    if (!e) continue;
    if (e->kind() != Kind::kZSet) {
      *wrongtype = true;
      // A key of another kind ends the search, even if a later key holds a sorted set. Each caller
      // decides what that means: an error at once, or more waiting.
      return false;
    }
    std::vector<std::pair<std::string, double>> popped;
    PopSome(l, k, min, mpop ? count : 1, &popped);
    reply->clear();
    // The reply takes two shapes: key and a list of [member, score] pairs for BZMPOP and ZMPOP, or
    // a flat key, member, score for the single pop.
    if (mpop) {
      AppendArrayHeader(*reply, 2);
      AppendBulk(*reply, k);
      AppendArrayHeader(*reply, popped.size());
      for (const auto& [m, s] : popped) {
        AppendArrayHeader(*reply, 2);
        AppendBulk(*reply, m);
        AppendScore(*reply, s);
      }
    } else {
      AppendArrayHeader(*reply, 3);
      AppendBulk(*reply, k);
      // popped[0] exists because a stored sorted set has at least one member and PopSome was asked
      // for one.
      AppendBulk(*reply, popped[0].first);
      AppendScore(*reply, popped[0].second);
    }
    return true;
  }
  return false;
}

// Parks the client with everything a later attempt needs. The waiter outlives this call, so it
// owns its keys, and its take function holds copies of min, mpop and count and no reference to c.
void BlockOn(Call& c, std::vector<std::string> keys, int64_t deadline, bool min, bool mpop,
             size_t count) {
  auto w = std::make_unique<BlockedClients::Waiter>();
  w->keys = std::move(keys);
  w->deadline = deadline;
  // A key that meanwhile holds another kind keeps the client waiting.
  w->take = [min, mpop, count](Server::Locked& l, std::span<const std::string> ks,
                               std::string* reply) {
    bool wrong;
    return TakeFromFirst(l, ks, min, mpop, count, reply, &wrong);
  };
  // Ownership of the waiter passes to the client, so w is empty after this line.
  c.client.Block(std::move(w));
}

// BZPOPMIN / BZPOPMAX key [key ...] timeout.
void BlockingPopGeneric(Call& c, bool min) {
  int64_t deadline;
  if (!ParseBlockTimeout(c.args.back(), &deadline, c.out)) return;
  // The keys lie between the command name and the timeout, which is last. They are copied to
  // strings because a waiter may need them after the arguments are gone.
  std::vector<std::string> keys(c.args.begin() + 1, c.args.end() - 1);
  std::string reply;
  bool wrong;
  // One attempt is made at once, so the client blocks only if no key has anything to give.
  if (TakeFromFirst(c.l(), keys, min, false, 1, &reply, &wrong)) {
    c.out.append(reply);
    return;
  }
  // Another kind is an error on this first attempt only; once the client is waiting, BlockOn's
  // take function ignores it.
  if (wrong) return AppendError(c.out, kWrongType);
  // Inside EXEC the command can't wait, so it replies as if the time had run out.
  if (c.in_exec) return AppendNullArray(c.out);
  BlockOn(c, std::move(keys), deadline, min, false, 1);
}
void BzpopminCommand(Call& c) { BlockingPopGeneric(c, true); }
void BzpopmaxCommand(Call& c) { BlockingPopGeneric(c, false); }

// ZMPOP numkeys key [key ...] MIN|MAX [COUNT count], and BZMPOP timeout
// numkeys ...: locks its keys itself once numkeys has named them.
void MpopGeneric(Call& c, bool blocking) {
  const Args& a = c.args;
  // Where numkeys stands: BZMPOP has its timeout in front of it.
  size_t at = blocking ? 2 : 1;
  int64_t deadline = 0;
  if (blocking && !ParseBlockTimeout(a[1], &deadline, c.out)) return;
  int64_t numkeys;
  if (!ParseRedisInt(a[at], &numkeys) || numkeys <= 0)
    return AppendError(c.out, "ERR numkeys should be greater than 0");
  // Comparing with the arguments that are left, before any index is built from numkeys, keeps a
  // huge count from running past the end.
  if (static_cast<uint64_t>(numkeys) > a.size() - at - 1) return AppendError(c.out, kSyntaxError);
  size_t n = static_cast<size_t>(numkeys);
  // The MIN or MAX word comes right after the keys: in ZMPOP 2 a b MIN, at is 1 and n is 2, so j
  // is 4.
  size_t j = at + 1 + n;
  // numkeys may claim all the remaining arguments, which leaves no word for the direction.
  if (j >= a.size()) return AppendError(c.out, kSyntaxError);
  bool min;
  if (Is(a[j], "min")) min = true;
  else if (Is(a[j], "max")) min = false;
  else return AppendError(c.out, kSyntaxError);
  int64_t count = 1;
  bool have_count = false;
  for (j++; j < a.size(); j++) {
    // COUNT is accepted once, so a second one is a syntax error.
    if (!have_count && Is(a[j], "count") && j + 1 < a.size()) {
      if (!ParseRedisInt(a[j + 1], &count) || count <= 0)
        return AppendError(c.out, "ERR count should be greater than 0");
      have_count = true;
      j++;
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  auto key_views = std::span<const std::string_view>(a).subspan(at + 1, n);
  // The lock is taken only when all arguments are known to be good, and it lasts until the
  // function returns. BlockOn below therefore runs under it, and no member can arrive between the
  // failed attempt and the start of the wait.
  KeyLock l(c, key_views, Access::kWrite);
  std::vector<std::string> keys(key_views.begin(), key_views.end());
  std::string reply;
  bool wrong;
  if (TakeFromFirst(*l, keys, min, true, static_cast<size_t>(count), &reply, &wrong)) {
    c.out.append(reply);
    return;
  }
  if (wrong) return AppendError(c.out, kWrongType);
  // ZMPOP never waits, and BZMPOP doesn't inside EXEC; both then reply with a null array.
  if (!blocking || c.in_exec) return AppendNullArray(c.out);
  BlockOn(c, std::move(keys), deadline, min, true, static_cast<size_t>(count));
}
void ZmpopCommand(Call& c) { MpopGeneric(c, false); }
void BzmpopCommand(Call& c) { MpopGeneric(c, true); }

// ZRANDMEMBER key [count [WITHSCORES]].
void ZrandmemberCommand(Call& c) {
  const Args& a = c.args;
  // Giving a count changes the shape of the reply: without it a single member or null, with it an
  // array, even for a count of 1.
  bool with_count = a.size() >= 3, withscores = false;
  int64_t count = 0;
  if (a.size() > 4 || (a.size() == 4 && !Is(a[3], "withscores")))
    return AppendError(c.out, kSyntaxError);
  withscores = a.size() == 4;
  if (with_count) {
    if (!ParseRedisInt(a[2], &count)) return AppendError(c.out, kNotInteger);
    // The smallest integer has no positive counterpart, so negating it below would overflow.
    if (count == INT64_MIN)
      return AppendError(c.out,
                         "ERR value is out of range, value must between -9223372036854775807 "
                         "and 9223372036854775807");
    // With scores the reply has two elements per pick, so the count may be at most half the range
    // for the doubled number to fit.
    if (withscores && count < -INT64_MAX / 2) return AppendError(c.out, "ERR value is out of range");
  }
  bool wrong;
  const ZSet* z = ReadZSet(c, c.l(), a[1], &wrong);
  if (wrong) return;
  if (!with_count) {
    if (!z) return AppendNull(c.out);
    // The remainder is taken by the set's size, which is never 0 for a stored set.
    return AppendBulk(c.out, z->at(Rng()() % z->size())->member());
  }
  if (!z || count == 0) return AppendArrayHeader(c.out, 0);
  std::vector<const ZSet::Node*> picked;
  // A negative count asks for exactly that many independent draws, so members may repeat and -10
  // on a set of 3 still gives 10.
  if (count < 0) {
    size_t n = static_cast<size_t>(-count);
    picked.reserve(n);
    for (size_t i = 0; i < n; i++) picked.push_back(z->at(Rng()() % z->size()));
  } else {
    size_t n = std::min(static_cast<size_t>(count), z->size());
    // When the whole set is wanted there is nothing to choose, so it is walked in order. Drawing
    // at random would waste more and more tries on the last few members.
    if (n == z->size()) {
      for (const ZSet::Node* x = z->first(); x; x = ZSet::next(x)) picked.push_back(x);
    } else {
      absl::flat_hash_set<size_t> seen;
      // Positions already seen are drawn again. This ends because n is smaller than the set here,
      // so an unseen position is always left.
      while (picked.size() < n) {
        size_t p = Rng()() % z->size();
        if (seen.insert(p).second) picked.push_back(z->at(p));
      }
    }
  }
  ReplyNodes(c.out, picked, withscores);
}

// ------------------------------------------- unions, intersections ---

enum class SetOp { kUnion, kInter, kDiff };
enum class Aggregate { kSum, kMin, kMax };

// One source of a union, intersection or difference. At most one pointer is set, and with neither
// it stands for a missing key and acts as empty. The pointers are borrowed, so they hold only
// while the caller's KeyLock does.
struct Input {
  const ZSet* z = nullptr;
  const Set* s = nullptr;  // a plain set counts with scores of 1
  size_t size() const { return z ? z->size() : s ? s->size() : 0; }
  // *score is written only if the member is found.
  bool find(std::string_view m, double* score) const {
    if (z) {
      const ZSet::Node* n = z->find(m);
      if (n) *score = n->score();
      return n != nullptr;
    }
    if (s && s->contains(m)) {
      *score = 1;
      return true;
    }
    return false;
  }
  template <typename F>
  void forEach(F f) const {
    if (z) z->forEach(f);
    else if (s) s->forEach([&](std::string_view m) { f(m, 1.0); });
  }
};

// Folds one more input's weighted score into *target. Weighted has already removed NaN, so only
// the sum can produce a new one.
void Aggregate1(double* target, double v, Aggregate agg) {
  switch (agg) {
    case Aggregate::kSum:
      *target += v;
      if (std::isnan(*target)) *target = 0;  // inf + -inf
      break;
    case Aggregate::kMin: *target = std::min(*target, v); break;
    case Aggregate::kMax: *target = std::max(*target, v); break;
  }
}

// Scores and weights may both be infinite. Turning NaN into 0 matters beyond the reply: a NaN
// would break the ordering that Compute sorts by.
double Weighted(double score, double weight) {
  double v = score * weight;
  return std::isnan(v) ? 0 : v;  // inf * 0
}

using Scored = std::vector<std::pair<std::string, double>>;

// Needs one weight per input and at least one input for an intersection; the callers ensure both.
// Members are copied into the result, so it stays valid when a source is replaced. The limit
// applies to intersections alone, with 0 meaning none, and a difference ignores weights and agg.
Scored Compute(SetOp op, const std::vector<Input>& in, const std::vector<double>& weights,
               Aggregate agg, size_t limit = 0) {
  Scored out;
  switch (op) {
    case SetOp::kUnion: {
      absl::flat_hash_map<std::string, double> acc;
      for (size_t i = 0; i < in.size(); i++)
        in[i].forEach([&](std::string_view m, double s) {
          double v = Weighted(s, weights[i]);
          // The first input to bring a member sets its score, and later ones are folded in. With
          // weights 2 and 3, scores 1 and 2 add up to 2 + 6 = 8.
          auto [it, fresh] = acc.try_emplace(std::string(m), v);
          if (!fresh) Aggregate1(&it->second, v, agg);
        });
      out.assign(acc.begin(), acc.end());
      break;
    }
    case SetOp::kInter: {
      // One empty or missing input empties the intersection, so nothing needs to be walked.
      for (const auto& x : in)
        if (x.size() == 0) return out;
      // Only the smallest input is walked and the others are probed by name, so the work follows
      // the smallest size.
      size_t smallest = 0;
      for (size_t i = 1; i < in.size(); i++)
        if (in[i].size() < in[smallest].size()) smallest = i;
      in[smallest].forEach([&](std::string_view m, double s) {
        // forEach isn't told to stop, so once the limit is reached the remaining members are
        // passed over without any lookups.
        if (limit && out.size() >= limit) return;
        double acc = Weighted(s, weights[smallest]);
        for (size_t i = 0; i < in.size(); i++) {
          if (i == smallest) continue;
          double o;
          // This return leaves the lambda, so it drops just this member and the walk goes on.
          if (!in[i].find(m, &o)) return;
          Aggregate1(&acc, Weighted(o, weights[i]), agg);
        }
        out.emplace_back(std::string(m), acc);
      });
      // The smallest input's order is not the other's: aggregate in input
      // order for MIN/MAX/SUM alike (sum is commutative up to rounding).
      break;
    }
    case SetOp::kDiff: {
      // Only the first input can contribute members, so the result is empty if it is.
      if (in.empty() || in[0].size() == 0) return out;
      in[0].forEach([&](std::string_view m, double s) {
        double o;
        for (size_t i = 1; i < in.size(); i++)
          if (in[i].find(m, &o)) return;
        // The score is the first input's own, without a weight.
        out.emplace_back(std::string(m), s);
      });
      break;
    }
  }
  // Members arrive in hash or input order, so they are sorted by score and then by name, which
  // makes the order the same on each run.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second < b.second || (a.second == b.second && a.first < b.first);
  });
  return out;
}

// ZUNION/ZINTER/ZDIFF numkeys key ... [WEIGHTS w ...] [AGGREGATE SUM|MIN|MAX]
// [WITHSCORES], and the STORE forms with a destination first.
void CombineGeneric(Call& c, SetOp op, bool store, const char* name) {
  const Args& a = c.args;
  size_t at = store ? 2 : 1;
  int64_t numkeys;
  if (!ParseRedisInt(a[at], &numkeys)) return AppendError(c.out, kNotInteger);
  if (numkeys < 1)
    return AppendError(c.out,
                       std::string("ERR at least 1 input key is needed for '") + name +
                           "' command");
  // This also bounds n before the weights are allocated, so a huge numkeys can't ask for a huge
  // vector.
  if (static_cast<uint64_t>(numkeys) > a.size() - at - 1) return AppendError(c.out, kSyntaxError);
  size_t n = static_cast<size_t>(numkeys);
  std::vector<double> weights(n, 1.0);
  Aggregate agg = Aggregate::kSum;
  bool withscores = false;
  for (size_t j = at + 1 + n; j < a.size(); j++) {
    size_t left = a.size() - j - 1;
    // WEIGHTS must be followed by a number for every key; with fewer arguments left it is a syntax
    // error. ZDIFF and its STORE form accept neither WEIGHTS nor AGGREGATE.
    if (op != SetOp::kDiff && Is(a[j], "weights") && left >= n) {
      for (size_t i = 0; i < n; i++)
        if (!ParseScore(a[j + 1 + i], &weights[i]))
          return AppendError(c.out, "ERR weight value is not a float");
      // Skips the weights, and the loop's own step then moves past the last of them.
      j += n;
    } else if (op != SetOp::kDiff && Is(a[j], "aggregate") && left >= 1) {
      std::string_view w = a[++j];
      if (Is(w, "sum")) agg = Aggregate::kSum;
      else if (Is(w, "min")) agg = Aggregate::kMin;
      else if (Is(w, "max")) agg = Aggregate::kMax;
      else return AppendError(c.out, kSyntaxError);
    } else if (!store && Is(a[j], "withscores")) {
      withscores = true;
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  std::vector<std::string_view> keys(a.begin() + static_cast<long>(at) + 1,
                                     a.begin() + static_cast<long>(at + 1 + n));
  // The destination joins the same lock, so reading the sources and writing the result happen as
  // one step. It goes last so that keys[i] still matches in[i] for the n sources.
  if (store) keys.push_back(a[1]);
  KeyLock l(c, keys, store ? Access::kWrite : Access::kRead);
  std::vector<Input> in(n);
  for (size_t i = 0; i < n; i++) {
    Entry* e = l->findLive(keys[i], MonotonicNow());
    // The Input stays empty for a missing key, which Compute treats as a set without members.
    if (!e) continue;
    if (e->kind() == Kind::kZSet) in[i].z = &e->zset();
    else if (e->kind() == Kind::kSet) in[i].s = &e->set();
    else return AppendError(c.out, kWrongType);
  }
  Scored result = Compute(op, in, weights, agg);
  if (!store) {
    AppendArrayHeader(c.out, result.size() * (withscores ? 2 : 1));
    for (const auto& [m, s] : result) {
      AppendBulk(c.out, m);
      if (withscores) AppendScore(c.out, s);
    }
    return;
  }
  // As with ZRANGESTORE, storing an empty result deletes the destination instead.
  if (result.empty()) {
    l->remove(a[1]);
    return AppendInteger(c.out, 0);
  }
  Entry* e = Entry::NewZSet(a[1], 0);
  for (const auto& [m, s] : result) e->zset().insert(m, s);
  l->replace(e);
  l->keyReady(a[1]);
  AppendInteger(c.out, static_cast<int64_t>(result.size()));
}
void ZunionCommand(Call& c) { CombineGeneric(c, SetOp::kUnion, false, "zunion"); }
void ZinterCommand(Call& c) { CombineGeneric(c, SetOp::kInter, false, "zinter"); }
void ZdiffCommand(Call& c) { CombineGeneric(c, SetOp::kDiff, false, "zdiff"); }
void ZunionstoreCommand(Call& c) { CombineGeneric(c, SetOp::kUnion, true, "zunionstore"); }
void ZinterstoreCommand(Call& c) { CombineGeneric(c, SetOp::kInter, true, "zinterstore"); }
void ZdiffstoreCommand(Call& c) { CombineGeneric(c, SetOp::kDiff, true, "zdiffstore"); }

// ZINTERCARD numkeys key [key ...] [LIMIT limit].
void ZintercardCommand(Call& c) {
  const Args& a = c.args;
  int64_t numkeys;
  if (!ParseRedisInt(a[1], &numkeys)) return AppendError(c.out, kNotInteger);
  if (numkeys < 1)
    return AppendError(c.out, "ERR at least 1 input key is needed for 'zintercard' command");
  // The table demands at least three arguments, so the subtraction can't wrap around.
  if (static_cast<uint64_t>(numkeys) > a.size() - 2) return AppendError(c.out, kSyntaxError);
  size_t n = static_cast<size_t>(numkeys);
  int64_t limit = 0;
  for (size_t i = 2 + n; i < a.size(); i++) {
    if (Is(a[i], "limit") && i + 1 < a.size()) {
      // A limit that isn't an integer gets the same error as a negative one. 0 means no limit, and
      // a repeated LIMIT overrides the earlier one.
      if (!ParseRedisInt(a[++i], &limit) || limit < 0)
        return AppendError(c.out, "ERR LIMIT can't be negative");
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  auto keys = std::span<const std::string_view>(a).subspan(2, n);
  KeyLock l(c, keys, Access::kRead);
  std::vector<Input> in(n);
  for (size_t i = 0; i < n; i++) {
    Entry* e = l->findLive(keys[i], MonotonicNow());
    if (!e) continue;
    if (e->kind() == Kind::kZSet) in[i].z = &e->zset();
    else if (e->kind() == Kind::kSet) in[i].s = &e->set();
    else return AppendError(c.out, kWrongType);
  }
  // Only the number of members is used, so weights and aggregate are fillers. The limit stops
  // Compute from collecting more members than the reply needs to count.
  std::vector<double> weights(n, 1.0);
  AppendInteger(c.out, static_cast<int64_t>(
                           Compute(SetOp::kInter, in, weights, Aggregate::kSum,
                                   static_cast<size_t>(limit))
                               .size()));
}

// ZSCAN key cursor [MATCH pattern] [COUNT count]: member, score, ... A set
// of up to 128 members comes back whole; a larger one is walked by slot
// from the top down (see ZSet::slot), so a member present for the whole
// scan comes out of it whatever is added or removed meanwhile.
void ZscanCommand(Call& c) {
  ScanArgs sa;
  if (!ParseKeyScanArgs(c.args, 2, &sa, c.out)) return;
  bool wrong;
  const ZSet* z = ReadZSet(c, c.l(), c.args[1], &wrong);
  if (wrong) return;
  std::vector<std::string> items;
  // 0 tells the client that the scan is over; it stays 0 for a missing key and for a set returned
  // whole.
  uint64_t next = 0;
  if (z) {
    auto keep = [&](const ZSet::Node* n) {
      // The pattern is applied after the slots have been chosen, so a page may come back empty
      // while the cursor still says there is more.
      if (sa.pattern && !GlobMatch(*sa.pattern, n->member())) return;
      items.emplace_back(n->member());
      items.push_back(FormatScore(n->score()));
    };
    // The whole set fits in one reply here, so the cursor and COUNT that were sent don't matter.
    if (z->size() <= 128) {
      for (const ZSet::Node* x = z->first(); x; x = ZSet::next(x)) keep(x);
    } else {
      // The cursor is the number of slots still to visit. With 300 members and a count of 100, the
      // first call covers slots 299 to 200 and returns 200, and the third ends at slot 0 and
      // returns 0. A cursor above the current size means the set has shrunk, so the walk starts
      // from the new top.
      size_t top = sa.cursor == 0 || sa.cursor > z->size() ? z->size() : sa.cursor;
      size_t bottom = top > sa.count ? top - sa.count : 0;
      // The test uses i before it is lowered, so the body sees top - 1 down to bottom and the
      // unsigned index is never used below 0.
      for (size_t i = top; i-- > bottom;) keep(z->slot(i));
      next = bottom;
    }
  }
  ReplyScan(c.out, next, items);
}

// The number is the position of numkeys and must match the place where the handler reads it: 1
// normally, 2 when a timeout or a destination comes first. The three STORE forms also pass true.
std::vector<size_t> ZmpopKeys(const Args& a) { return KeysAfterCount(a, 1); }
std::vector<size_t> BzmpopKeys(const Args& a) { return KeysAfterCount(a, 2); }
std::vector<size_t> ZunionKeys(const Args& a) { return KeysAfterCount(a, 1); }
std::vector<size_t> ZinterKeys(const Args& a) { return KeysAfterCount(a, 1); }
std::vector<size_t> ZdiffKeys(const Args& a) { return KeysAfterCount(a, 1); }
std::vector<size_t> ZunionstoreKeys(const Args& a) { return KeysAfterCount(a, 2, true); }
std::vector<size_t> ZinterstoreKeys(const Args& a) { return KeysAfterCount(a, 2, true); }
std::vector<size_t> ZdiffstoreKeys(const Args& a) { return KeysAfterCount(a, 2, true); }
std::vector<size_t> ZintercardKeys(const Args& a) { return KeysAfterCount(a, 1); }

// A negative arity is a minimum and a positive one is exact. Handlers index their arguments on the
// strength of it, so lowering one here needs a check there. Rows with kMovableKeys belong to
// handlers that take their own KeyLock, while the others work through c.l(). A last_key of -2
// leaves out the timeout at the end of BZPOPMIN and BZPOPMAX.
const Command kRows[] = {
    {.name = "zadd", .arity = -4, .handler = ZaddCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zincrby", .arity = 4, .handler = ZincrbyCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zrem", .arity = -3, .handler = ZremCommand, .flags = kWrite | kFast,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zcard", .arity = 2, .handler = ZcardCommand, .flags = kReadonly | kFast,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zscore", .arity = 3, .handler = ZscoreCommand, .flags = kReadonly | kFast,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zmscore", .arity = -3, .handler = ZmscoreCommand, .flags = kReadonly | kFast,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zrank", .arity = 3, .handler = ZrankCommand, .flags = kReadonly | kFast,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zrevrank", .arity = 3, .handler = ZrevrankCommand, .flags = kReadonly | kFast,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zcount", .arity = 4, .handler = ZcountCommand, .flags = kReadonly | kFast,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zlexcount", .arity = 4, .handler = ZlexcountCommand, .flags = kReadonly | kFast,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zrange", .arity = -4, .handler = ZrangeCommand, .flags = kReadonly,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zrevrange", .arity = -4, .handler = ZrevrangeCommand, .flags = kReadonly,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zrangebyscore", .arity = -4, .handler = ZrangebyscoreCommand, .flags = kReadonly,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zrevrangebyscore", .arity = -4, .handler = ZrevrangebyscoreCommand,
     .flags = kReadonly, .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zrangebylex", .arity = -4, .handler = ZrangebylexCommand, .flags = kReadonly,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zrevrangebylex", .arity = -4, .handler = ZrevrangebylexCommand, .flags = kReadonly,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zrangestore", .arity = -5, .handler = ZrangestoreCommand, .flags = kWrite | kDenyOom,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 2, .key_step = 1},
    {.name = "zremrangebyrank", .arity = 4, .handler = ZremrangebyrankCommand, .flags = kWrite,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zremrangebyscore", .arity = 4, .handler = ZremrangebyscoreCommand, .flags = kWrite,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zremrangebylex", .arity = 4, .handler = ZremrangebylexCommand, .flags = kWrite,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zpopmin", .arity = -2, .handler = ZpopminCommand,
     .flags = kWrite | kFast | kReadFirst,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zpopmax", .arity = -2, .handler = ZpopmaxCommand,
     .flags = kWrite | kFast | kReadFirst,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "bzpopmin", .arity = -3, .handler = BzpopminCommand,
     .flags = kWrite | kNoScript | kBlocking | kFast, .acl = kAclSortedSet, .first_key = 1,
     .last_key = -2, .key_step = 1},
    {.name = "bzpopmax", .arity = -3, .handler = BzpopmaxCommand,
     .flags = kWrite | kNoScript | kBlocking | kFast, .acl = kAclSortedSet, .first_key = 1,
     .last_key = -2, .key_step = 1},
    {.name = "zmpop", .arity = -4, .handler = ZmpopCommand, .flags = kWrite | kMovableKeys,
     .acl = kAclSortedSet, .get_keys = ZmpopKeys},
    {.name = "bzmpop", .arity = -5, .handler = BzmpopCommand,
     .flags = kWrite | kBlocking | kMovableKeys, .acl = kAclSortedSet, .get_keys = BzmpopKeys},
    {.name = "zrandmember", .arity = -2, .handler = ZrandmemberCommand, .flags = kReadonly,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "zunion", .arity = -3, .handler = ZunionCommand, .flags = kReadonly | kMovableKeys,
     .acl = kAclSortedSet, .get_keys = ZunionKeys},
    {.name = "zinter", .arity = -3, .handler = ZinterCommand, .flags = kReadonly | kMovableKeys,
     .acl = kAclSortedSet, .get_keys = ZinterKeys},
    {.name = "zdiff", .arity = -3, .handler = ZdiffCommand, .flags = kReadonly | kMovableKeys,
     .acl = kAclSortedSet, .get_keys = ZdiffKeys},
    {.name = "zunionstore", .arity = -4, .handler = ZunionstoreCommand,
     .flags = kWrite | kDenyOom | kMovableKeys, .acl = kAclSortedSet, .first_key = 1,
     .last_key = 1, .key_step = 1, .get_keys = ZunionstoreKeys},
    {.name = "zinterstore", .arity = -4, .handler = ZinterstoreCommand,
     .flags = kWrite | kDenyOom | kMovableKeys, .acl = kAclSortedSet, .first_key = 1,
     .last_key = 1, .key_step = 1, .get_keys = ZinterstoreKeys},
    {.name = "zdiffstore", .arity = -4, .handler = ZdiffstoreCommand,
     .flags = kWrite | kDenyOom | kMovableKeys, .acl = kAclSortedSet, .first_key = 1,
     .last_key = 1, .key_step = 1, .get_keys = ZdiffstoreKeys},
    {.name = "zintercard", .arity = -3, .handler = ZintercardCommand,
     .flags = kReadonly | kMovableKeys, .acl = kAclSortedSet, .get_keys = ZintercardKeys},
    {.name = "zscan", .arity = -3, .handler = ZscanCommand, .flags = kReadonly,
     .acl = kAclSortedSet, .first_key = 1, .last_key = 1, .key_step = 1},
};

}  // namespace

// The rows themselves stay private to the unnamed namespace, and this pointer and count expose
// them.
const CommandFamily kZSetCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
