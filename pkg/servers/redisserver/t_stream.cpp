// Stream commands (the value: stream.h). A key of another kind is answered
// WRONGTYPE; unlike the other kinds a stream stays when its last entry
// goes. Blocked XREAD and XREADGROUP clients wait in the registry of
// blocked clients and are served when XADD marks the key ready.
#include <algorithm>
#include <chrono>
#include <optional>

#include "pkg/servers/redisserver/blocking.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/resp.h"
#include "pkg/servers/redisserver/value_access.h"

namespace vorn::redisserver {

// Parses, runs and records the stream commands, from XADD to XINFO. A handler reads its arguments,
// looks the key up through the call's locked server, changes or prints the stream, and builds
// array bodies in a side string because the element count must come first. Changes whose outcome
// depends on the clock or on delivery state are written to the append-only file as rewritten
// commands, by NoteTrimmed or GroupEffects, and those come back through the same handlers on
// replay. A group holds pending entries twice, in its own pel and in the owner's pending set, and
// both sides have to change together.
int64_t WallMillis();  // t_string.cpp

namespace {

constexpr std::string_view kInvalidId = "ERR Invalid stream ID specified as stream command argument";

// ------------------------------------------------------------ ids ---

bool ParseU64(std::string_view s, uint64_t* out) {
  // The length cap allows 20 characters, the digits of UINT64_MAX, so a number padded with zeros
  // beyond that is refused too.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a last digit of 5
    // passes and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  // The output is written only here, so a failed parse leaves the caller's value as it was.
  return true;
}

// "ms-seq", "ms" (seq = missing_seq), "-" and "+".
bool ParseId(std::string_view s, uint64_t missing_seq, StreamID* id) {
  // The two signs are tested before the search for a dash, which would split "-" into two empty
  // halves and refuse it. As this applies to each caller, XDEL or XACK also take "-" as 0-0 and
  // "+" as the largest id.
  if (s == "-") {
    *id = {};
    return true;
  }
  if (s == "+") {
    *id = StreamID::Max();
    return true;
  }
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) {
    // The sequence is stored before the milliseconds are parsed, so after a false return the id
    // may be half written and must not be used.
    id->seq = missing_seq;
    return ParseU64(s, &id->ms);
  }
  // Splits at the first dash, so "5-" and "-5" fail on the empty half, and "5-3-1" fails on the
  // second dash within the sequence.
  return ParseU64(s.substr(0, dash), &id->ms) && ParseU64(s.substr(dash + 1), &id->seq);
}

// A range end of XRANGE: an id, "-"/"+", or "(" and an id (exclusive).
bool ParseRangeEnd(std::string_view s, bool start, StreamID* id, std::string& out) {
  // Turns an exclusive end into the inclusive neighbour, so that callers only need to handle
  // closed ranges.
  bool exclusive = !s.empty() && s[0] == '(';
  if (exclusive) s.remove_prefix(1);
  // A bare "5" as a start means 5-0 and as an end 5-UINT64_MAX, so that the range "5 5" covers the
  // whole millisecond.
  if (!ParseId(s, start ? 0 : UINT64_MAX, id)) {
    AppendError(out, kInvalidId);
    return false;
  }
  if (exclusive) {
    if (start) {
      // The smallest id after the given one becomes the start: "(5-3" becomes 5-4. The largest id
      // has none after it, hence the error.
      if (!id->next(id)) {
        AppendError(out, "ERR invalid start ID for the interval");
        return false;
      }
    } else {
      // Nothing lies before 0-0, and stepping back from it would wrap the milliseconds around.
      if (*id == StreamID{}) {
        AppendError(out, "ERR invalid end ID for the interval");
        return false;
      }
      // Steps one id back, borrowing from the milliseconds when the sequence is 0: "(5-3" becomes
      // 5-2, and "(5-0" becomes 4-UINT64_MAX.
      if (id->seq > 0) id->seq--;
      else *id = {id->ms - 1, UINT64_MAX};
    }
  }
  return true;
}

void AppendId(std::string& out, const StreamID& id) { AppendBulk(out, id.str()); }

// The wire form of one entry: a pair of the id and the flat list of fields and values.
void AppendEntry(std::string& out, const StreamID& id, const std::vector<std::string>& fields) {
  AppendArrayHeader(out, 2);
  AppendId(out, id);
  ReplyStrings(out, fields);
}

// ---------------------------------------------------- propagation ---

// What a group command changed, as the commands the append-only file
// records for it, in redis-server's forms: an entry given to a consumer
// (or one the stream lost, dropped from its owner) as an XCLAIM that sets
// owner, delivery time and count and the group's last id; a last id moved
// without a claim as XGROUP SETID with the entries read; a consumer that
// no claim makes as XGROUP CREATECONSUMER.
class GroupEffects {
 public:
  GroupEffects(std::string_view key, std::string_view group) : key_(key), group_(group) {}

  // The owner, time, count and last id are turned into text at once, so call this after they are
  // set and before the pending entry is erased. On replay XclaimCommand takes the command with
  // min-idle 0 so that the idle test does not hold it back. FORCE makes a missing pending entry,
  // JUSTID keeps the delivery from being counted again, and RETRYCOUNT then sets the count itself.
  void claim(const std::string& consumer, const StreamID& id, const StreamPending& p, const StreamGroup& g) {
    cmds_.push_back({"XCLAIM", key_, group_, consumer, "0", id.str(), "TIME", std::to_string(p.delivered_ms),
                     "RETRYCOUNT", std::to_string(p.deliveries), "FORCE", "JUSTID", "LASTID",
                     g.last_delivered.str()});
  }
  // An unknown count is written as -1, which XgroupSetidCommand accepts and stores as unknown
  // again.
  void setId(const StreamGroup& g) {
    cmds_.push_back({"XGROUP", "SETID", key_, group_, g.last_delivered.str(), "ENTRIESREAD",
                     std::to_string(g.entries_read)});
  }
  void createConsumer(const std::string& consumer) {
    cmds_.push_back({"XGROUP", "CREATECONSUMER", key_, group_, consumer});
  }
  // Lets XCLAIM see that no claim carried the new last id, in which case it has to record the move
  // by itself.
  bool empty() const { return cmds_.empty(); }

  // Into the file with the command (MULTI/EXEC around more than one).
  void note(Server& server, int db, bool in_exec) { NoteEffects(server, db, cmds_, in_exec); }

 private:
  // Held as strings of their own, since they are copied into each command that is added.
  std::string key_, group_;
  std::vector<std::vector<std::string>> cmds_;
};

// ------------------------------------------------------------ keys ---

// The key's stream for a reader; *wrong (WRONGTYPE replied) for another kind.
Stream* ReadStream(Call& c, Server::Locked& l, std::string_view key, bool* wrong) {
  // A missing key yields nullptr with *wrong false and no reply written, so a caller must test
  // *wrong first and then answer the missing key in its own way.
  Entry* e = LiveOf(l, key, Kind::kStream, wrong);
  if (*wrong) AppendError(c.out, kWrongType);
  return e ? &e->stream() : nullptr;
}

// ------------------------------------------------------- trimming ---

struct Trim {
  // kNone is what XADD keeps when no trim option is given, and ApplyTrim then does nothing.
  enum { kNone, kMaxLen, kMinId } by = kNone;
  bool approx = false;
  uint64_t maxlen = 0;
  StreamID minid;
  // Kept apart from 0, which a client can send and which lifts the limit altogether.
  int64_t limit = -1;  // -1: the default
};

// Reads MAXLEN|MINID [=|~] threshold [LIMIT count] at a[*i]; false with the
// error replied. *i is left on the last argument read.
bool ParseTrim(const Args& a, size_t* i, Trim* t, std::string& out, bool loading) {
  // The caller has already checked that the word is MAXLEN or MINID, so whatever is not MAXLEN is
  // taken as MINID here.
  t->by = Is(a[*i], "maxlen") ? Trim::kMaxLen : Trim::kMinId;
  size_t j = *i + 1;
  // The operator is optional and a missing one means exact. A true approx therefore proves that
  // "~" stands right after the option word, a position NoteTrimmed relies on.
  if (j < a.size() && (a[j] == "~" || a[j] == "=")) {
    t->approx = a[j] == "~";
    j++;
  }
  if (j >= a.size()) {
    AppendError(out, kSyntaxError);
    return false;
  }
  if (t->by == Trim::kMaxLen) {
    int64_t n;
    if (!ParseRedisInt(a[j], &n)) {
      AppendError(out, kNotInteger);
      return false;
    }
    if (n < 0) {
      AppendError(out, "ERR The MAXLEN argument must be >= 0.");
      return false;
    }
    t->maxlen = static_cast<uint64_t>(n);
  } else if (!ParseId(a[j], 0, &t->minid)) {
    AppendError(out, kInvalidId);
    return false;
  }
  // LIMIT is read only when a value follows it. Otherwise *i stays on the threshold and the caller
  // deals with what is left; XTRIM, for one, answers a syntax error.
  if (j + 2 < a.size() + 0 && Is(a[j + 1], "limit")) {
    int64_t n;
    if (!ParseRedisInt(a[j + 2], &n) || n < 0) {
      AppendError(out, "ERR The LIMIT argument must be >= 0.");
      return false;
    }
    // The append-only file records approximate trims as the exact ones
    // they became, LIMIT kept (redis-server's form): accepted, and
    // meaningless, only while it is replayed.
    if (!t->approx && !loading) {
      AppendError(out, "ERR syntax error, LIMIT cannot be used without the special ~ option");
      return false;
    }
    t->limit = n;
    j += 2;
  }
  *i = j;
  // Moved only on success, to the last argument used, because XADD's loop adds one more itself and
  // XTRIM compares i + 1 with the argument count.
  return true;
}

// Trims the stream's oldest entries. An approximate trim removes only
// whole runs of 100 entries (redis-server's node size) and at most limit
// entries (100 nodes' worth by default).
uint64_t ApplyTrim(Stream& s, const Trim& t) {
  // Works out how many entries to drop, then takes them from the front of the map, which is
  // ordered by id. It leaves last_id alone, so ids handed out later still grow after a trim that
  // empties the stream.
  if (t.by == Trim::kNone) return 0;
  uint64_t want = 0;
  if (t.by == Trim::kMaxLen) {
    if (s.entries.size() > t.maxlen) want = s.entries.size() - t.maxlen;
  } else {
    // Counts the entries below minid by walking them, so the cost grows with the number to be
    // removed; the entry equal to minid stays.
    for (auto it = s.entries.begin(); it != s.entries.end() && it->first < t.minid; ++it) want++;
  }
  if (t.approx && want < s.entries.size()) {
    // Rounds down to whole runs: 250 surplus entries become 200, and 99 become 0, so that a small
    // surplus is left in place.
    want -= want % 100;
    uint64_t limit = t.limit < 0 ? 100 * 100 : static_cast<uint64_t>(t.limit);
    // LIMIT 0 means no limit, unlike an absent LIMIT, which gives 10000.
    if (t.limit == 0) limit = UINT64_MAX;
    // The limit is rounded down to whole runs as well: LIMIT 150 lets 100 entries go, and LIMIT 50
    // none.
    if (want > limit) want = limit - limit % 100;
  }
  // Trimmed entries are not deletions: the largest deleted id stays, as
  // redis-server keeps it.
  for (uint64_t k = 0; k < want; k++) s.entries.erase(s.entries.begin());
  return want;
}

// True only while the append-only file is being read back; a server without persistence is not
// replaying. ParseTrim uses it to let LIMIT stand beside an exact trim.
bool Replaying(const Call& c) {
  Persistence* p = c.server.persistence();
  return p && p->loading();
}

// The command as the append-only file records it: an approximate trim as
// the exact one it became (MAXLEN = the length left, MINID = the first id
// left), so that a replay on another layout of nodes trims the same; the
// argument at id_at (XADD's id) replaced by the id chosen.
void NoteTrimmed(Call& c, const Stream& s, const Trim& t, size_t trim_at, size_t id_at, const StreamID& id) {
  // Must run after ApplyTrim, because the threshold is taken from what is left. With 250 entries,
  // "MAXLEN ~ 100" has a surplus of 150, drops 100, and is recorded as "MAXLEN = 150".
  std::vector<std::string> cmd(c.args.begin(), c.args.end());
  if (t.approx) {
    std::string threshold;
    // Replacing the words in place keeps the number of arguments, so id_at still points at the id
    // afterwards.
    if (t.by == Trim::kMaxLen) threshold = std::to_string(s.entries.size());
    else threshold = s.entries.empty() ? cmd[trim_at + 2] : s.firstId().str();
    cmd[trim_at + 1] = "=";
    cmd[trim_at + 2] = threshold;
  }
  // Index 0 is the command name, which makes 0 free to mean that there is no id to replace.
  // Recording the chosen id matters for "*", which would otherwise be drawn from the clock again
  // on replay.
  if (id_at != 0) cmd[id_at] = id.str();
  NoteEffects(c.server, c.client.db(), {cmd}, c.in_exec);
}

// ------------------------------------------------------------ XADD ---

// XADD key [NOMKSTREAM] [MAXLEN|MINID [=|~] threshold [LIMIT count]]
// *|id field value [field value ...].
void XaddCommand(Call& c) {
  // Settles the id completely before it touches the key. Each error return lies above the line
  // that creates the stream, so a refused XADD leaves no empty key behind.
  const Args& a = c.args;
  bool nomkstream = false;
  Trim trim;
  size_t i = 2, trim_at = 0;
  // Options may come in either order; the first word that is none of them is taken as the id.
  for (; i < a.size(); i++) {
    if (Is(a[i], "nomkstream")) {
      nomkstream = true;
    } else if (Is(a[i], "maxlen") || Is(a[i], "minid")) {
      trim_at = i;
      if (!ParseTrim(a, &i, &trim, c.out, Replaying(c))) return;
    } else {
      break;
    }
  }
  // What follows the id must be whole field and value pairs, at least one. "XADD k * f v" has i =
  // 2 and five arguments, which leaves 2.
  if (i >= a.size() || (a.size() - i - 1) < 2 || (a.size() - i - 1) % 2 != 0)
    return ReplyWrongArity(c.out, "xadd");
  std::string_view idarg = a[i];
  bool auto_id = idarg == "*", auto_seq = false;
  StreamID id;
  if (!auto_id) {
    // The size test keeps a bare "-*" out of this branch; it then fails in ParseId, having no
    // milliseconds.
    if (idarg.size() > 2 && idarg.substr(idarg.size() - 2) == "-*") {
      auto_seq = true;
      // Only the milliseconds are known yet; the sequence has to wait until the stream's last id
      // has been read.
      if (!ParseU64(idarg.substr(0, idarg.size() - 2), &id.ms)) return AppendError(c.out, kInvalidId);
    } else if (!ParseId(idarg, 0, &id)) {
      return AppendError(c.out, kInvalidId);
    } else if (id == StreamID{}) {
      return AppendError(c.out, "ERR The ID specified in XADD must be greater than 0-0");
    }
  }
  bool wrong;
  Entry* e = LiveOf(c.l(), a[1], Kind::kStream, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!e && nomkstream) return AppendNull(c.out);
  // Compares with last_id and not with the last entry present, so an id is not handed out again
  // after its entry was deleted or trimmed.
  StreamID last = e ? e->stream().last_id : StreamID{};
  if (auto_id) {
    uint64_t now = static_cast<uint64_t>(WallMillis());
    // When the clock stands still or has gone back, the id continues from the last one: after
    // 1000-4, a clock at 990 or at 1000 gives 1000-5.
    if (now > last.ms) {
      id = {now, 0};
    } else if (!last.next(&id)) {
      return AppendError(c.out, "ERR The stream has exhausted the last possible ID, unable to add more items");
    }
  } else if (auto_seq) {
    // Same millisecond as the last id: after 5-3, "5-*" gives 5-4. A stream with no entries and
    // last id 0-0 is kept out, so that "0-*" goes to the branch below.
    if (id.ms == last.ms && (e && !e->stream().entries.empty() ? true : last != StreamID{})) {
      if (last.seq == UINT64_MAX)
        return AppendError(c.out, "ERR The ID specified in XADD is equal or smaller than the target stream top item");
      id.seq = last.seq + 1;
    } else if (id.ms < last.ms) {
      return AppendError(c.out, "ERR The ID specified in XADD is equal or smaller than the target stream top item");
    } else {
      // A new millisecond starts at sequence 0, except that "0-*" on a fresh stream gives 0-1,
      // since 0-0 is no valid entry id.
      id.seq = id.ms == 0 ? 1 : 0;
    }
  }
  // The final check for all three forms of id. It keeps the map's order equal to the order of
  // insertion, which readers depend on when they continue after the last id they saw.
  if (!(last < id))
    return AppendError(c.out, "ERR The ID specified in XADD is equal or smaller than the target stream top item");
  if (!e) e = WritableOf(c.l(), a[1], Kind::kStream);
  Stream& s = e->stream();
  // Copies the arguments after the id, since the entry outlives the command.
  s.entries.emplace(id, std::vector<std::string>(a.begin() + static_cast<long>(i) + 1, a.end()));
  s.last_id = id;
  s.entries_added++;
  // Runs after the insert, so MAXLEN counts the new entry: MAXLEN 3 on a stream of three drops the
  // oldest and keeps the new one. MAXLEN 0 removes the new entry too, while last_id and
  // entries_added still move.
  ApplyTrim(s, trim);
  c.l().touched(a[1]);
  // Wakes the clients blocked on this key; it comes after the entry is in place, because their
  // take callback reads the stream itself.
  c.l().keyReady(a[1]);
  NoteTrimmed(c, s, trim, trim_at, i, id);
  AppendId(c.out, id);
}

// A missing key counts as length 0, not as an error.
void XlenCommand(Call& c) {
  bool wrong;
  Stream* s = ReadStream(c, c.l(), c.args[1], &wrong);
  if (!wrong) AppendInteger(c.out, s ? static_cast<int64_t>(s->entries.size()) : 0);
}

// XRANGE key start end [COUNT n], XREVRANGE key end start [COUNT n].
void RangeGeneric(Call& c, bool rev) {
  // Both directions share one closed range from lo to hi; XREVRANGE merely sends its ends in the
  // other order, so the argument positions are swapped here.
  const Args& a = c.args;
  StreamID lo, hi;
  if (!ParseRangeEnd(a[rev ? 3 : 2], true, &lo, c.out)) return;
  if (!ParseRangeEnd(a[rev ? 2 : 3], false, &hi, c.out)) return;
  // -1 stands for no COUNT. A negative COUNT from the client becomes 0 instead, so that it can't
  // be mistaken for that.
  int64_t count = -1;
  for (size_t i = 4; i < a.size(); i++) {
    if (Is(a[i], "count") && i + 1 < a.size()) {
      if (!ParseRedisInt(a[++i], &count)) return AppendError(c.out, kNotInteger);
      if (count < 0) count = 0;
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  bool wrong;
  Stream* s = ReadStream(c, c.l(), a[1], &wrong);
  if (wrong) return;
  // COUNT 0 on an existing stream answers a null array, while a missing key or a reversed range
  // answers an empty one. The order of these two tests decides which.
  if (s && count == 0) return AppendNullArray(c.out);
  if (!s || hi < lo) return AppendArrayHeader(c.out, 0);
  std::string items;
  size_t n = 0;
  // Adds an entry and says whether to go on. The test comes after the entry is added, which is
  // right only because a count of 0 has already returned above.
  auto take = [&](const StreamID& id, const std::vector<std::string>& f) {
    AppendEntry(items, id, f);
    n++;
    return count < 0 || n < static_cast<size_t>(count);
  };
  if (!rev) {
    for (auto it = s->entries.lower_bound(lo); it != s->entries.end() && it->first <= hi; ++it)
      if (!take(it->first, it->second)) break;
  } else {
    // Starts one past the last entry within range and steps back before reading, so end() is not
    // dereferenced and an empty stream skips the loop.
    auto it = s->entries.upper_bound(hi);
    while (it != s->entries.begin()) {
      --it;
      if (it->first < lo) break;
      if (!take(it->first, it->second)) break;
    }
  }
  AppendArrayHeader(c.out, n);
  c.out += items;
}
void XrangeCommand(Call& c) { RangeGeneric(c, false); }
void XrevrangeCommand(Call& c) { RangeGeneric(c, true); }

void XdelCommand(Call& c) {
  // All ids are parsed before the first erase, so one bad id makes the command fail without
  // deleting anything.
  std::vector<StreamID> ids;
  for (size_t i = 2; i < c.args.size(); i++) {
    StreamID id;
    if (!ParseId(c.args[i], 0, &id)) return AppendError(c.out, kInvalidId);
    ids.push_back(id);
  }
  bool wrong;
  Stream* s = ReadStream(c, c.l(), c.args[1], &wrong);
  if (wrong) return;
  int64_t n = 0;
  if (s) {
    for (const auto& id : ids) {
      // An id given twice counts once, as the second erase finds nothing.
      if (s->entries.erase(id)) {
        n++;
        // Keeps the largest id deleted so far. DeliverNew compares it with each entry it reads to
        // decide whether a plain count of entries read still holds.
        if (s->max_deleted < id) s->max_deleted = id;
      }
    }
    if (n > 0) c.l().touched(c.args[1]);
  }
  AppendInteger(c.out, n);
}

// XTRIM key MAXLEN|MINID [=|~] threshold [LIMIT count].
void XtrimCommand(Call& c) {
  const Args& a = c.args;
  Trim trim;
  size_t i = 2;
  // ParseTrim takes any word other than MAXLEN as MINID, so the word has to be checked before the
  // call.
  if (!Is(a[i], "maxlen") && !Is(a[i], "minid")) return AppendError(c.out, kSyntaxError);
  if (!ParseTrim(a, &i, &trim, c.out, Replaying(c))) return;
  // The trim must use up the whole command; anything left over is an error, found before the
  // stream is touched.
  if (i + 1 != a.size()) return AppendError(c.out, kSyntaxError);
  bool wrong;
  Stream* s = ReadStream(c, c.l(), a[1], &wrong);
  if (wrong) return;
  uint64_t n = s ? ApplyTrim(*s, trim) : 0;
  if (n > 0) {
    c.l().touched(a[1]);
    // The option word of XTRIM stands at index 2, and the 0 says there is no id argument. A trim
    // that removed nothing is neither recorded nor marked as a change.
    NoteTrimmed(c, *s, trim, 2, 0, {});
  }
  AppendInteger(c.out, static_cast<int64_t>(n));
}

// ----------------------------------------------- XREAD, XREADGROUP ---

struct ReadArgs {
  // Both -1 and 0 end up meaning no limit in ReadAfter, DeliverNew and DeliverHistory; a negative
  // COUNT is stored as 0.
  int64_t count = -1;
  int64_t block_ms = -1;  // -1: no BLOCK
  bool noack = false;
  std::string group, consumer;
  // The ids follow the keys in the same order, so the id of key k is at streams_at + nkeys + k.
  size_t streams_at = 0;  // index of the first key
  size_t nkeys = 0;
};

// Parses the options of XREAD (group false) or XREADGROUP; false with the
// error replied (out may be null for the key finder).
bool ParseRead(const Args& a, bool group, ReadArgs* r, std::string* out) {
  // Gives one way out for errors that also works without a reply buffer, as ReadKeys only wants to
  // know whether the command parses.
  auto fail = [&](std::string_view e) {
    if (out) AppendError(*out, e);
    return false;
  };
  size_t i = 1;
  if (group) {
    if (a.size() < 4 || !Is(a[1], "group")) return fail(kSyntaxError);
    r->group = std::string(a[2]);
    r->consumer = std::string(a[3]);
    i = 4;
  }
  for (; i < a.size(); i++) {
    if (Is(a[i], "count") && i + 1 < a.size()) {
      if (!ParseRedisInt(a[++i], &r->count)) return fail(kNotInteger);
      if (r->count < 0) r->count = 0;
    } else if (Is(a[i], "block") && i + 1 < a.size()) {
      if (!ParseRedisInt(a[++i], &r->block_ms)) return fail("ERR timeout is not an integer or out of range");
      if (r->block_ms < 0) return fail("ERR timeout is negative");
    } else if (group && Is(a[i], "noack")) {
      r->noack = true;
    } else if (Is(a[i], "streams")) {
      // STREAMS takes all the remaining arguments, keys first and ids after them, hence the even
      // count. "STREAMS a b 0 0" leaves 4, which makes two keys.
      size_t left = a.size() - i - 1;
      if (left == 0 || left % 2 != 0)
        return fail(std::string("ERR Unbalanced '") + (group ? "xreadgroup" : "xread") +
                    "' list of streams: for each stream key an ID or '" + (group ? ">" : "$") +
                    "' must be specified.");
      r->streams_at = i + 1;
      r->nkeys = left / 2;
      return true;
    } else {
      return fail(kSyntaxError);
    }
  }
  // Reached when the arguments ran out without the word STREAMS, which is required.
  return fail(kSyntaxError);
}

// Returns the positions of the keys among the arguments, not the keys themselves, and an empty
// list when the command does not parse.
std::vector<size_t> ReadKeys(const Args& a, bool group) {
  ReadArgs r;
  std::vector<size_t> out;
  if (!ParseRead(a, group, &r, nullptr)) return out;
  for (size_t k = 0; k < r.nkeys; k++) out.push_back(r.streams_at + k);
  return out;
}
std::vector<size_t> XreadKeys(const Args& a) { return ReadKeys(a, false); }
std::vector<size_t> XreadgroupKeys(const Args& a) { return ReadKeys(a, true); }

// Entries after `after`, at most count (-1: all): [key, [entries]].
bool ReadAfter(const Stream& s, const StreamID& after, int64_t count, std::string* out) {
  // Collects the entries first, since nothing may be appended to out when there are none: the
  // caller then leaves the key out of its reply.
  std::string items;
  size_t n = 0;
  for (auto it = s.entries.upper_bound(after); it != s.entries.end(); ++it) {
    // A count of 0 is let through as no limit, unlike in XRANGE.
    if (count >= 0 && n >= static_cast<size_t>(count) && count != 0) break;
    AppendEntry(items, it->first, it->second);
    n++;
  }
  if (n == 0) return false;
  AppendArrayHeader(*out, n);
  *out += items;
  return true;
}

// XREADGROUP's delivery of new entries to consumer: into the PEL unless
// NOACK. Appends the entries array; false when there are none, and then
// the consumer is not made (nor seen).
bool DeliverNew(Stream& s, StreamGroup& g, const std::string& consumer, int64_t count, bool noack,
                std::string* out, GroupEffects* fx) {
  // Reads on from the group's last delivered id, which all its consumers share, so an entry handed
  // to one of them is not new to the next.
  auto it = s.entries.upper_bound(g.last_delivered);
  if (it == s.entries.end()) return false;
  std::string items;
  size_t n = 0;
  int64_t now = WallMillis();
  // Remembers whether the consumer is new, because under NOACK no claim is recorded that would
  // create it on replay.
  auto [ci, created] = g.consumers.try_emplace(consumer);
  StreamConsumer& cons = ci->second;
  cons.seen_ms = now;
  for (; it != s.entries.end(); ++it) {
    if (count > 0 && n >= static_cast<size_t>(count)) break;
    AppendEntry(items, it->first, it->second);
    n++;
    // Entries read stays a count while no deleted entry lies at or after
    // the one read (redis-server looks no further back, so a deletion
    // between the two reads is not seen); otherwise it is what the
    // stream's figures give, if anything.
    bool tombstone = s.max_deleted != StreamID{} && !(s.max_deleted < it->first);
    if (g.entries_read >= 0 && !tombstone) g.entries_read++;
    else g.entries_read = s.entriesAddedUpTo(it->first);
    // Moved before the claim is recorded, so that each XCLAIM carries this entry's id as LASTID
    // and a replay ends at the same place.
    g.last_delivered = it->first;
    if (!noack) {
      // The entry may already be pending, since XGROUP SETID can move the group back over entries
      // that were delivered. It is then taken from the former owner's set, so that one consumer
      // alone holds it, and starts over with a count of 1.
      auto& p = g.pel[it->first];
      if (!p.consumer.empty() && p.consumer != consumer)
        g.consumers[p.consumer].pending.erase(it->first);
      p = StreamPending{consumer, now, 1};
      cons.pending.insert(it->first);
      fx->claim(consumer, it->first, p, g);
    }
  }
  // With NOACK there are no claims to carry the last id, so a single SETID after the loop records
  // where the group now stands.
  if (noack) {
    if (created) fx->createConsumer(consumer);
    fx->setId(g);
  }
  AppendArrayHeader(*out, n);
  *out += items;
  return true;
}

// A consumer's own history: its pending entries after `after`, each
// still in the stream delivered again (its time now, its count one more).
// redis-server leaves those deliveries and the consumer it makes here out
// of its append-only file; they are recorded here so that a replay keeps
// them.
void DeliverHistory(const Stream& s, StreamGroup& g, const std::string& consumer, const StreamID& after,
                    int64_t count, std::string* out, GroupEffects* fx) {
  auto [ci, created] = g.consumers.try_emplace(consumer);
  StreamConsumer& cons = ci->second;
  int64_t now = WallMillis();
  cons.seen_ms = now;
  if (created) fx->createConsumer(consumer);
  std::string items;
  size_t n = 0;
  // Walks the consumer's own set and not the stream, so the cost depends on what it has pending.
  // Nothing is acknowledged or moved to another owner here.
  for (auto it = cons.pending.upper_bound(after); it != cons.pending.end(); ++it) {
    if (count > 0 && n >= static_cast<size_t>(count)) break;
    auto e = s.entries.find(*it);
    // An entry deleted from the stream is still listed, with a null in place of its fields, so
    // that the client can acknowledge it. Its time and count stay as they were.
    if (e == s.entries.end()) {
      AppendArrayHeader(items, 2);
      AppendId(items, *it);
      AppendNullArray(items);
    } else {
      AppendEntry(items, e->first, e->second);
      // Relies on each id in a consumer's pending set also being in the group's pel; the lookup
      // would otherwise make a blank record.
      StreamPending& p = g.pel[*it];
      p.delivered_ms = now;
      p.deliveries++;
      fx->claim(consumer, *it, p, g);
    }
    n++;
  }
  AppendArrayHeader(*out, n);
  *out += items;
}

std::string NoGroup(std::string_view key, std::string_view group) {
  return "NOGROUP No such key '" + std::string(key) + "' or consumer group '" + std::string(group) +
         "' in XREADGROUP with GROUP option";
}

// Works in two steps: it tries each key in turn and answers if any gave something, or else leaves
// a waiter that repeats the read when a key becomes ready. Group reads with a plain id give a
// result even when their history is empty, so only reads with ">" or XREAD ones get as far as
// waiting.
void ReadGeneric(Call& c, bool group) {
  const Args& a = c.args;
  ReadArgs r;
  if (!ParseRead(a, group, &r, &c.out)) return;
  std::vector<std::string> keys;
  std::vector<StreamID> after(r.nkeys);
  std::vector<bool> fresh(r.nkeys, false);  // ">" for a group, "$" otherwise
  for (size_t k = 0; k < r.nkeys; k++) {
    keys.emplace_back(a[r.streams_at + k]);
    std::string_view id = a[r.streams_at + r.nkeys + k];
    // Each command has its own sign for new entries; the other one's sign is refused, "$" by the
    // message below and ">" in XREAD by ParseId.
    if ((group && id == ">") || (!group && id == "$")) {
      fresh[k] = true;
    } else if (group && id == "$") {
      return AppendError(c.out, "ERR The $ ID is meaningless in the context of XREADGROUP: you want to read the history of this consumer by specifying a proper ID, or use the > ID to get new messages. The $ ID would just return an empty result set.");
    } else if (!ParseId(id, 0, &after[k])) {
      return AppendError(c.out, kInvalidId);
    }
  }
  Server::Locked& l = c.l();
  std::string body;
  size_t found = 0;
  for (size_t k = 0; k < r.nkeys; k++) {
    Entry* e = l.findLive(keys[k], MonotonicNow());
    if (e && e->kind() != Kind::kStream) return AppendError(c.out, kWrongType);
    Stream* s = e ? &e->stream() : nullptr;
    std::string items;
    if (group) {
      StreamGroup* g = nullptr;
      if (s) {
        auto it = s->groups.find(r.group);
        if (it != s->groups.end()) g = &it->second;
      }
      // A missing key and a missing group give the same error, since either way there is no group
      // to read from.
      if (!g) return AppendError(c.out, NoGroup(keys[k], r.group));
      GroupEffects fx(keys[k], r.group);
      if (fresh[k]) {
        // Reading through a group is no change of the key for WATCH, as in
        // redis-server, but one for the append-only file.
        if (!DeliverNew(*s, *g, r.consumer, r.count, r.noack, &items, &fx)) continue;
        // Counts a change for the append-only file while leaving the key unmarked.
        CountChanges(1);
      } else {
        DeliverHistory(*s, *g, r.consumer, after[k], r.count, &items, &fx);
      }
      fx.note(c.server, c.client.db(), c.in_exec);
    } else {
      if (!s) continue;
      // "$" is the last id as it stands now, so this first pass finds nothing for such a key; it
      // matters only together with BLOCK.
      StreamID from = fresh[k] ? s->last_id : after[k];
      if (!ReadAfter(*s, from, r.count, &items)) continue;
    }
    AppendArrayHeader(body, 2);
    AppendBulk(body, keys[k]);
    body += items;
    found++;
  }
  if (found > 0) {
    AppendArrayHeader(c.out, found);
    c.out += body;
    return;
  }
  // Inside MULTI/EXEC the command can't wait, because the rest of the transaction has to run, so
  // it answers at once as if BLOCK were absent.
  if (r.block_ms < 0 || c.in_exec) return AppendNullArray(c.out);
  // Blocks until one of the streams has entries past what it had.
  for (size_t k = 0; k < r.nkeys; k++) {
    // "$" is fixed to an actual id before waiting. If it were worked out on waking, it would
    // already include the entry that woke the client, and that entry would be missed.
    if (!fresh[k]) continue;
    Entry* e = l.findLive(keys[k], MonotonicNow());
    // The kind needs no second test, as the loop above has answered WRONGTYPE for a key of another
    // kind. A missing key waits from 0-0, so its first entry is delivered.
    after[k] = e ? e->stream().last_id : StreamID{};
  }
  auto w = std::make_unique<BlockedClients::Waiter>();
  w->keys = keys;
  // Turns milliseconds into the clock's nanoseconds: BLOCK 1500 adds 1500000000. BLOCK 0 stores 0
  // in place of a time.
  w->deadline = r.block_ms == 0 ? 0 : MonotonicNow() + r.block_ms * 1000000;
  std::vector<std::string> all_keys = keys;
  // Captures copies, not references, since it runs after this command has returned and its locals
  // are gone.
  w->take = [group, r, all_keys, after](Server::Locked& l, std::span<const std::string> ready,
                                         std::string* reply) {
    for (const auto& key : ready) {
      auto pos = std::find(all_keys.begin(), all_keys.end(), key) - all_keys.begin();
      if (static_cast<size_t>(pos) >= all_keys.size()) continue;
      Entry* e = l.findLive(key, MonotonicNow());
      // The key may have been deleted or replaced by another kind during the wait, so it is looked
      // up and tested afresh.
      if (!e || e->kind() != Kind::kStream) continue;
      Stream& s = e->stream();
      std::string items;
      if (group) {
        auto it = s.groups.find(r.group);
        // The group may have been destroyed meanwhile; the key is then passed over and the client
        // gets no reply from it.
        if (it == s.groups.end()) continue;
        GroupEffects fx(key, r.group);
        // Another consumer woken earlier may already have taken the new entries; then there is
        // nothing left here and the next ready key is tried.
        if (!DeliverNew(s, it->second, r.consumer, r.count, r.noack, &items, &fx)) continue;
        // Served after the command that woke it: recorded on its own.
        fx.note(l.server(), l.db(), false);
      } else if (!ReadAfter(s, after[static_cast<size_t>(pos)], r.count, &items)) {
        continue;
      }
      // Answers with the first key that has something, in the same shape as a direct reply but
      // with one stream in it.
      reply->clear();
      AppendArrayHeader(*reply, 1);
      AppendArrayHeader(*reply, 2);
      AppendBulk(*reply, key);
      *reply += items;
      return true;
    }
    // None of the ready keys had anything for this client, and the reply has not been touched.
    return false;
  };
  c.client.Block(std::move(w));
}

// XREAD [COUNT n] [BLOCK ms] STREAMS key ... id ...
void XreadCommand(Call& c) { ReadGeneric(c, false); }
// XREADGROUP GROUP group consumer [COUNT n] [BLOCK ms] [NOACK] STREAMS key ... id ...
void XreadgroupCommand(Call& c) { ReadGeneric(c, true); }

// ---------------------------------------------------------- groups ---

// The group of key's stream, or nullptr with the error replied.
StreamGroup* FindGroup(Call& c, std::string_view key, std::string_view group, Stream** stream) {
  // Replies to the client itself on each failure, so a caller only returns when it gets nullptr.
  // The stream argument may be null for callers that need the group alone.
  bool wrong;
  Stream* s = ReadStream(c, c.l(), key, &wrong);
  if (wrong) return nullptr;
  if (!s) {
    AppendError(c.out, "ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use the MKSTREAM option to create an empty stream automatically.");
    return nullptr;
  }
  auto it = s->groups.find(std::string(group));
  if (it == s->groups.end()) {
    AppendError(c.out, "NOGROUP No such consumer group '" + std::string(group) + "' for key name '" +
                           std::string(key) + "'");
    return nullptr;
  }
  if (stream) *stream = s;
  return &it->second;
}

// XGROUP CREATE key group id|$ [MKSTREAM] [ENTRIESREAD n].
void XgroupCreateCommand(Call& c) {
  const Args& a = c.args;
  bool mkstream = false;
  // -2 means that the option was not given, as -1 is a value the client may send. Both are stored
  // as -1 below.
  int64_t entries_read = -2;
  for (size_t i = 5; i < a.size(); i++) {
    if (Is(a[i], "mkstream")) mkstream = true;
    else if (Is(a[i], "entriesread") && i + 1 < a.size()) {
      if (!ParseRedisInt(a[++i], &entries_read) || entries_read < -1)
        return AppendError(c.out, "ERR value for ENTRIESREAD must be positive or -1");
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  StreamID id;
  bool dollar = a[4] == "$";
  if (!dollar && !ParseId(a[4], 0, &id)) return AppendError(c.out, kInvalidId);
  bool wrong;
  Entry* e = LiveOf(c.l(), a[2], Kind::kStream, &wrong);
  if (wrong) return AppendError(c.out, kWrongType);
  if (!e) {
    if (!mkstream)
      return AppendError(c.out, "ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use the MKSTREAM option to create an empty stream automatically.");
    // Made only after the options and the id were found valid, so a malformed command creates no
    // key.
    e = WritableOf(c.l(), a[2], Kind::kStream);
  }
  Stream& s = e->stream();
  // Read after the stream is found or made, since "$" means its last id: the group then sees only
  // entries added from now on.
  if (dollar) id = s.last_id;
  auto [it, inserted] = s.groups.try_emplace(std::string(a[3]));
  // try_emplace leaves an existing group untouched, so a repeated CREATE does not reset its
  // position or its pending entries.
  if (!inserted) return AppendError(c.out, "BUSYGROUP Consumer Group name already exists");
  it->second.last_delivered = id;
  // Without ENTRIESREAD the count is not known (XINFO estimates the lag).
  it->second.entries_read = entries_read >= -1 ? entries_read : -1;
  c.l().touched(a[2]);
  AppendSimple(c.out, "OK");
}

void XgroupDestroyCommand(Call& c) {
  bool wrong;
  Stream* s = ReadStream(c, c.l(), c.args[2], &wrong);
  if (wrong) return;
  if (!s)
    return AppendError(c.out, "ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use the MKSTREAM option to create an empty stream automatically.");
  // The group's consumers and pending entries go with it, while the stream's entries stay. A
  // missing group is answered with 0, not an error.
  bool gone = s->groups.erase(std::string(c.args[3])) > 0;
  if (gone) c.l().touched(c.args[2]);
  AppendInteger(c.out, gone ? 1 : 0);
}

// XGROUP SETID key group id|$ [ENTRIESREAD n].
void XgroupSetidCommand(Call& c) {
  const Args& a = c.args;
  // As in CREATE, -2 means not given, and the stored count then becomes unknown, since the old one
  // does not fit the new position.
  int64_t entries_read = -2;
  for (size_t i = 5; i < a.size(); i++) {
    if (Is(a[i], "entriesread") && i + 1 < a.size()) {
      if (!ParseRedisInt(a[++i], &entries_read) || entries_read < -1)
        return AppendError(c.out, "ERR value for ENTRIESREAD must be positive or -1");
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  StreamID id;
  bool dollar = a[4] == "$";
  if (!dollar && !ParseId(a[4], 0, &id)) return AppendError(c.out, kInvalidId);
  Stream* s = nullptr;
  StreamGroup* g = FindGroup(c, a[2], a[3], &s);
  if (!g) return;
  if (dollar) id = s->last_id;
  // May move the group forward or back. Pending entries are kept, so after moving back an entry
  // can be delivered while still pending, a case DeliverNew handles.
  g->last_delivered = id;
  g->entries_read = entries_read >= -1 ? entries_read : -1;
  c.l().touched(a[2]);
  AppendSimple(c.out, "OK");
}

void XgroupCreateconsumerCommand(Call& c) {
  // An existing consumer is left as it is, its seen time included, and answered with 0.
  StreamGroup* g = FindGroup(c, c.args[2], c.args[3], nullptr);
  if (!g) return;
  auto [it, inserted] = g->consumers.try_emplace(std::string(c.args[4]));
  if (inserted) {
    it->second.seen_ms = WallMillis();
    CountChanges(1);  // for the append-only file; WATCH does not see it
  }
  AppendInteger(c.out, inserted ? 1 : 0);
}

// XGROUP DELCONSUMER: the number of entries it had pending.
void XgroupDelconsumerCommand(Call& c) {
  StreamGroup* g = FindGroup(c, c.args[2], c.args[3], nullptr);
  if (!g) return;
  auto it = g->consumers.find(std::string(c.args[4]));
  if (it == g->consumers.end()) return AppendInteger(c.out, 0);
  // Counted before the consumer is erased, since its pending set goes with it.
  int64_t n = static_cast<int64_t>(it->second.pending.size());
  // Drops the entries from the group's side first; left there, they would name an owner that no
  // longer exists. They are not handed to anyone else.
  for (const auto& id : it->second.pending) g->pel.erase(id);
  g->consumers.erase(it);
  c.l().touched(c.args[2]);
  AppendInteger(c.out, n);
}

// XACK key group id ...: the number acknowledged.
void XackCommand(Call& c) {
  // As in XDEL, all ids are checked before any is acknowledged.
  std::vector<StreamID> ids;
  for (size_t i = 3; i < c.args.size(); i++) {
    StreamID id;
    if (!ParseId(c.args[i], 0, &id)) return AppendError(c.out, kInvalidId);
    ids.push_back(id);
  }
  bool wrong;
  Stream* s = ReadStream(c, c.l(), c.args[1], &wrong);
  if (wrong) return;
  int64_t n = 0;
  if (s) {
    auto it = s->groups.find(std::string(c.args[2]));
    if (it != s->groups.end()) {
      StreamGroup& g = it->second;
      for (const auto& id : ids) {
        auto p = g.pel.find(id);
        // An id that is not pending is passed over, so one given twice is counted once. A missing
        // key or group also ends in 0, not in an error.
        if (p == g.pel.end()) continue;
        // The owner's set is cleared first, because its name is read from the record that the next
        // line erases.
        g.consumers[p->second.consumer].pending.erase(id);
        g.pel.erase(p);
        n++;
      }
    }
  }
  if (n > 0) c.l().touched(c.args[1]);
  AppendInteger(c.out, n);
}

// XPENDING key group [[IDLE ms] start end count [consumer]].
void XpendingCommand(Call& c) {
  const Args& a = c.args;
  // With only a key and a group the reply is the summary; anything more asks for the list of
  // single entries.
  bool extended = a.size() > 3;
  int64_t min_idle = 0, count = 0;
  StreamID lo, hi;
  std::string consumer;
  if (extended) {
    size_t i = 3;
    if (Is(a[i], "idle")) {
      // Checks that the value exists before i moves past it, which also keeps the unsigned
      // subtraction below from wrapping.
      if (i + 1 >= a.size() || !ParseRedisInt(a[i + 1], &min_idle)) return AppendError(c.out, kNotInteger);
      i += 2;
    }
    // Start, end and count are required together, and the consumer may follow; three or four
    // arguments must remain.
    if (a.size() - i < 3 || a.size() - i > 4) return AppendError(c.out, kSyntaxError);
    if (!ParseRangeEnd(a[i], true, &lo, c.out) || !ParseRangeEnd(a[i + 1], false, &hi, c.out)) return;
    if (!ParseRedisInt(a[i + 2], &count)) return AppendError(c.out, kNotInteger);
    if (count < 0) count = 0;
    if (a.size() - i == 4) consumer = std::string(a[i + 3]);
  }
  bool wrong;
  Stream* s = ReadStream(c, c.l(), a[1], &wrong);
  if (wrong) return;
  StreamGroup* g = nullptr;
  if (s) {
    auto it = s->groups.find(std::string(a[2]));
    if (it != s->groups.end()) g = &it->second;
  }
  if (!g)
    return AppendError(c.out, "NOGROUP No such key '" + std::string(a[1]) + "' or consumer group '" +
                                  std::string(a[2]) + "'");
  if (!extended) {
    // An empty summary keeps its four elements, with nulls for the two ids and for the list of
    // consumers.
    if (g->pel.empty()) {
      AppendArrayHeader(c.out, 4);
      AppendInteger(c.out, 0);
      AppendNull(c.out);
      AppendNull(c.out);
      AppendNullArray(c.out);
      return;
    }
    AppendArrayHeader(c.out, 4);
    AppendInteger(c.out, static_cast<int64_t>(g->pel.size()));
    // The pel is ordered by id, so its two ends are the smallest and the largest pending id.
    AppendId(c.out, g->pel.begin()->first);
    AppendId(c.out, g->pel.rbegin()->first);
    // Consumers with nothing pending are left out, so they have to be counted before the array
    // header is written.
    size_t with = 0;
    for (const auto& [name, cons] : g->consumers) with += cons.pending.empty() ? 0 : 1;
    AppendArrayHeader(c.out, with);
    for (const auto& [name, cons] : g->consumers) {
      if (cons.pending.empty()) continue;
      AppendArrayHeader(c.out, 2);
      AppendBulk(c.out, name);
      // Sent as a bulk string, although the total above is an integer.
      AppendBulk(c.out, std::to_string(cons.pending.size()));
    }
    return;
  }
  int64_t now = WallMillis();
  std::string items;
  size_t n = 0;
  for (auto it = g->pel.lower_bound(lo); it != g->pel.end() && it->first <= hi; ++it) {
    // Only entries that pass the filters below count towards the limit, and a count of 0 stops
    // before the first.
    if (n >= static_cast<size_t>(count)) break;
    // An empty consumer name means no filter by owner.
    if (!consumer.empty() && it->second.consumer != consumer) continue;
    int64_t idle = now - it->second.delivered_ms;
    if (idle < min_idle) continue;
    AppendArrayHeader(items, 4);
    AppendId(items, it->first);
    AppendBulk(items, it->second.consumer);
    AppendInteger(items, idle < 0 ? 0 : idle);
    AppendInteger(items, static_cast<int64_t>(it->second.deliveries));
    n++;
  }
  AppendArrayHeader(c.out, n);
  c.out += items;
}

// Gives the pending entry id of g to consumer; true when the entry is
// still in the stream (else it leaves the PEL).
bool ClaimOne(Stream& s, StreamGroup& g, const StreamID& id, const std::string& consumer,
              int64_t now, bool count_delivery) {
  // Moves the entry between the two owners' sets and updates its record in the pel. Nothing is
  // recorded for the append-only file here: the callers do that, and as they set aside entries
  // gone from the stream beforehand, they don't use the result.
  auto p = g.pel.find(id);
  if (p == g.pel.end()) return false;
  // Erasing before inserting also works when the entry goes to the consumer that already holds it.
  g.consumers[p->second.consumer].pending.erase(id);
  if (!s.entries.contains(id)) {
    g.pel.erase(p);
    return false;
  }
  p->second.consumer = consumer;
  p->second.delivered_ms = now;
  // JUSTID passes false here, since handing over the ids alone does not count as a delivery.
  if (count_delivery) p->second.deliveries++;
  g.consumers[consumer].pending.insert(id);
  return true;
}

// XCLAIM key group consumer min-idle-time id ... [IDLE ms] [TIME ms]
// [RETRYCOUNT n] [FORCE] [JUSTID] [LASTID id].
void XclaimCommand(Call& c) {
  const Args& a = c.args;
  int64_t min_idle;
  if (!ParseRedisInt(a[4], &min_idle)) return AppendError(c.out, "ERR Invalid min-idle-time argument for XCLAIM");
  if (min_idle < 0) min_idle = 0;
  std::vector<StreamID> ids;
  size_t i = 5;
  for (; i < a.size(); i++) {
    StreamID id;
    // The ids end at the first argument that is not one; the option loop goes on from there and
    // refuses it if it is not an option either.
    if (!ParseId(a[i], 0, &id)) break;
    ids.push_back(id);
  }
  bool justid = false, force = false, has_last_id = false;
  StreamID last_id;
  // -1 marks TIME, IDLE and RETRYCOUNT as not given.
  int64_t now = WallMillis(), set_time = -1, retry = -1;
  for (; i < a.size(); i++) {
    size_t left = a.size() - i - 1;
    int64_t v;
    if (Is(a[i], "force")) force = true;
    else if (Is(a[i], "justid")) justid = true;
    else if (Is(a[i], "idle") && left) {
      if (!ParseRedisInt(a[++i], &v)) return AppendError(c.out, "ERR Invalid IDLE option argument for XCLAIM");
      // IDLE is stored as a delivery time in the past: at a clock of 10000, IDLE 3000 gives 7000.
      set_time = now - v;
    } else if (Is(a[i], "time") && left) {
      if (!ParseRedisInt(a[++i], &v)) return AppendError(c.out, "ERR Invalid TIME option argument for XCLAIM");
      set_time = v;
    } else if (Is(a[i], "retrycount") && left) {
      if (!ParseRedisInt(a[++i], &retry)) return AppendError(c.out, "ERR Invalid RETRYCOUNT option argument for XCLAIM");
    } else if (Is(a[i], "lastid") && left) {
      if (!ParseId(a[++i], 0, &last_id)) return AppendError(c.out, kInvalidId);
      has_last_id = true;
    } else {
      return AppendError(c.out, std::string("ERR Unrecognized XCLAIM option '") + std::string(a[i]) + "'");
    }
  }
  bool wrong;
  Stream* s = ReadStream(c, c.l(), a[1], &wrong);
  if (wrong) return;
  StreamGroup* g = nullptr;
  if (s) {
    auto it = s->groups.find(std::string(a[2]));
    if (it != s->groups.end()) g = &it->second;
  }
  if (!g)
    return AppendError(c.out, "NOGROUP No such key '" + std::string(a[1]) + "' or consumer group '" +
                                  std::string(a[2]) + "'");
  std::string consumer(a[3]);
  GroupEffects fx(a[1], a[2]);
  // LASTID moves the group's last delivered id forward, never back.
  bool moved = has_last_id && g->last_delivered < last_id;
  // Done before the claims, so that each recorded XCLAIM carries the new last id.
  if (moved) g->last_delivered = last_id;
  std::string items;
  size_t n = 0;
  for (const auto& id : ids) {
    auto p = g->pel.find(id);
    bool present = s->entries.contains(id);
    if (p == g->pel.end()) {
      // Without FORCE an id that is not pending is passed over; with it, the entry must still
      // exist in the stream.
      if (!force || !present) continue;
      // Starts at 0 deliveries, as ClaimOne adds the first one unless JUSTID is given. The idle
      // test does not apply to an entry that was not pending.
      g->pel[id] = StreamPending{consumer, now, 0};
      g->consumers[consumer].pending.insert(id);
      p = g->pel.find(id);
    } else if (now - p->second.delivered_ms < min_idle) {
      continue;
    }
    if (!present) {
      // Gone from the stream: it leaves the PEL, recorded as its owner's
      // claim, which drops it the same way on replay.
      fx.claim(p->second.consumer, id, p->second, *g);
      g->consumers[p->second.consumer].pending.erase(id);
      g->pel.erase(p);
      continue;
    }
    g->consumers[consumer].seen_ms = now;  // made by its first claim
    // A set_time below zero counts as not given, and the entry then starts its idle time from now.
    ClaimOne(*s, *g, id, consumer, set_time >= 0 ? set_time : now, !justid);
    StreamPending& claimed = g->pel[id];
    // Applied after ClaimOne, so RETRYCOUNT replaces the count it just raised and does not add to
    // it.
    if (retry >= 0) claimed.deliveries = static_cast<uint64_t>(retry);
    fx.claim(consumer, id, claimed, *g);
    if (justid) {
      AppendId(items, id);
    } else {
      AppendEntry(items, id, s->entries.find(id)->second);
    }
    n++;
  }
  // With no claim recorded, nothing in the file would carry the LASTID move, so it is written as a
  // SETID.
  if (moved && fx.empty()) fx.setId(*g);
  fx.note(c.server, c.client.db(), c.in_exec);
  c.l().touched(a[1]);
  AppendArrayHeader(c.out, n);
  c.out += items;
}

// XAUTOCLAIM key group consumer min-idle-time start [COUNT n] [JUSTID]:
// [next start, claimed entries, ids of deleted entries].
void XautoclaimCommand(Call& c) {
  const Args& a = c.args;
  int64_t min_idle, count = 100;
  if (!ParseRedisInt(a[4], &min_idle)) return AppendError(c.out, "ERR Invalid min-idle-time argument for XAUTOCLAIM");
  StreamID start;
  if (!ParseRangeEnd(a[5], true, &start, c.out)) return;
  bool justid = false;
  for (size_t i = 6; i < a.size(); i++) {
    if (Is(a[i], "count") && i + 1 < a.size()) {
      // The upper bound keeps count * 10 below from overflowing.
      if (!ParseRedisInt(a[++i], &count) || count < 1 || count > INT64_MAX / 10)
        return AppendError(c.out, "ERR COUNT must be > 0");
    } else if (Is(a[i], "justid")) {
      justid = true;
    } else {
      return AppendError(c.out, kSyntaxError);
    }
  }
  bool wrong;
  Stream* s = ReadStream(c, c.l(), a[1], &wrong);
  if (wrong) return;
  StreamGroup* g = nullptr;
  if (s) {
    auto it = s->groups.find(std::string(a[2]));
    if (it != s->groups.end()) g = &it->second;
  }
  if (!g)
    return AppendError(c.out, "NOGROUP No such key '" + std::string(a[1]) + "' or consumer group '" +
                                  std::string(a[2]) + "'");
  std::string consumer(a[3]);
  int64_t now = WallMillis();
  GroupEffects fx(a[1], a[2]);
  std::string items;
  std::vector<StreamID> deleted;
  size_t n = 0;
  // The ids looked at first: the PEL changes (and its iterators go) as
  // entries are claimed or dropped.
  std::vector<StreamID> candidates;
  // Stays 0-0 when the whole pel has been gone through, which tells the client that the scan is
  // complete.
  StreamID next{};
  for (auto it = g->pel.lower_bound(start); it != g->pel.end(); ++it) {
    // Limits the work of one call when many entries are too recently delivered to be claimed: the
    // default count of 100 looks at no more than 1000.
    if (static_cast<int64_t>(candidates.size()) >= count * 10) {
      next = it->first;
      break;
    }
    candidates.push_back(it->first);
  }
  size_t looked = 0;
  for (const StreamID& id : candidates) {
    if (static_cast<int64_t>(n) >= count) break;
    looked++;
    // The index finds an existing record, as the candidates are distinct and each step removes at
    // most its own id. An entry skipped here still counts as looked at, so the next call starts
    // past it.
    if (now - g->pel[id].delivered_ms < min_idle) continue;
    if (!s->entries.contains(id)) {
      // Recorded as its owner's claim, which drops it on replay too.
      fx.claim(g->pel[id].consumer, id, g->pel[id], *g);
      g->consumers[g->pel[id].consumer].pending.erase(id);
      g->pel.erase(id);
      deleted.push_back(id);
      continue;
    }
    g->consumers[consumer].seen_ms = now;  // made by its first claim
    ClaimOne(*s, *g, id, consumer, now, !justid);
    fx.claim(consumer, id, g->pel[id], *g);
    if (justid) AppendId(items, id);
    else AppendEntry(items, id, s->entries.find(id)->second);
    n++;
  }
  // When COUNT was reached early, the scan resumes at the first candidate not looked at, which
  // comes before any id found by the limit above.
  if (looked < candidates.size()) next = candidates[looked];
  fx.note(c.server, c.client.db(), c.in_exec);
  c.l().touched(a[1]);
  AppendArrayHeader(c.out, 3);
  AppendId(c.out, next);
  AppendArrayHeader(c.out, n);
  c.out += items;
  AppendArrayHeader(c.out, deleted.size());
  for (const auto& id : deleted) AppendId(c.out, id);
}

// ----------------------------------------------------------- XINFO ---

// The counts of redis-server's tree encoding: one node per 100 entries.
void AppendTreeFigures(std::string& o, const Stream& s) {
  // Rounds up: 250 entries give 3 nodes, 1 gives 1 and none gives 0. The second figure is one
  // higher, so an empty stream shows 0 and 1.
  size_t nodes = (s.entries.size() + 99) / 100;
  AppendBulk(o, "radix-tree-keys");
  AppendInteger(o, static_cast<int64_t>(nodes));
  AppendBulk(o, "radix-tree-nodes");
  AppendInteger(o, static_cast<int64_t>(nodes + 1));
}

// XINFO STREAM key FULL [COUNT count]: the stream with its first count
// entries, and each group with its first count pending entries and its
// consumers with theirs (count 10 by default, 0 or below for all).
void AppendStreamFull(std::string& o, const Stream& s, size_t count) {
  // Here 0 means no limit, which is what XinfoStreamCommand passes for a COUNT of 0 or below.
  auto upto = [&](size_t n) { return count == 0 ? n : std::min(n, count); };
  // The reply is a flat list of names and values, so the header is twice the number of fields: 18
  // for nine. Adding a field means raising it by 2, and the same holds for the headers 14 and 8
  // further down.
  AppendArrayHeader(o, 18);
  AppendBulk(o, "length");
  AppendInteger(o, static_cast<int64_t>(s.entries.size()));
  AppendTreeFigures(o, s);
  AppendBulk(o, "last-generated-id");
  AppendId(o, s.last_id);
  AppendBulk(o, "max-deleted-entry-id");
  AppendId(o, s.max_deleted);
  AppendBulk(o, "entries-added");
  AppendInteger(o, static_cast<int64_t>(s.entries_added));
  AppendBulk(o, "recorded-first-entry-id");
  AppendId(o, s.firstId());
  AppendBulk(o, "entries");
  size_t n = upto(s.entries.size());
  AppendArrayHeader(o, n);
  // n was cut to the number of entries, so counting it down also keeps the iterator from running
  // past the end.
  for (auto it = s.entries.begin(); n > 0; ++it, n--) AppendEntry(o, it->first, it->second);
  AppendBulk(o, "groups");
  AppendArrayHeader(o, s.groups.size());
  for (const auto& [name, g] : s.groups) {
    AppendArrayHeader(o, 14);
    AppendBulk(o, "name");
    AppendBulk(o, name);
    AppendBulk(o, "last-delivered-id");
    AppendId(o, g.last_delivered);
    AppendBulk(o, "entries-read");
    // An unknown count is kept as -1 inside and shown to the client as null; the lag below follows
    // the same rule.
    if (g.entries_read >= 0) AppendInteger(o, g.entries_read);
    else AppendNull(o);
    AppendBulk(o, "lag");
    if (int64_t lag = s.lag(g); lag >= 0) AppendInteger(o, lag);
    else AppendNull(o);
    AppendBulk(o, "pel-count");
    AppendInteger(o, static_cast<int64_t>(g.pel.size()));
    AppendBulk(o, "pending");
    size_t p = upto(g.pel.size());
    AppendArrayHeader(o, p);
    for (auto it = g.pel.begin(); p > 0; ++it, p--) {
      // Four values per entry here, the owner among them; the consumers' lists below have three,
      // as the owner is plain from where they stand.
      AppendArrayHeader(o, 4);
      AppendId(o, it->first);
      AppendBulk(o, it->second.consumer);
      AppendInteger(o, it->second.delivered_ms);
      AppendInteger(o, static_cast<int64_t>(it->second.deliveries));
    }
    AppendBulk(o, "consumers");
    AppendArrayHeader(o, g.consumers.size());
    for (const auto& [cname, cons] : g.consumers) {
      AppendArrayHeader(o, 8);
      AppendBulk(o, "name");
      AppendBulk(o, cname);
      AppendBulk(o, "seen-time");
      AppendInteger(o, cons.seen_ms);
      AppendBulk(o, "pel-count");
      AppendInteger(o, static_cast<int64_t>(cons.pending.size()));
      AppendBulk(o, "pending");
      size_t q = upto(cons.pending.size());
      AppendArrayHeader(o, q);
      for (auto it = cons.pending.begin(); q > 0; ++it, q--) {
        // The time and count are kept only in the group's pel, so they are looked up there by id.
        auto pe = g.pel.find(*it);
        AppendArrayHeader(o, 3);
        AppendId(o, *it);
        AppendInteger(o, pe == g.pel.end() ? 0 : pe->second.delivered_ms);
        AppendInteger(o, pe == g.pel.end() ? 0 : static_cast<int64_t>(pe->second.deliveries));
      }
    }
  }
}

// XINFO STREAM key [FULL [COUNT count]]; the key is looked up before the
// options are read, as redis-server does.
void XinfoStreamCommand(Call& c) {
  const Args& a = c.args;
  bool wrong;
  Stream* s = ReadStream(c, c.l(), a[2], &wrong);
  if (wrong) return;
  if (!s) return AppendError(c.out, "ERR no such key");
  if (a.size() > 3) {
    // Only the forms with 4 and 6 arguments pass: FULL alone, or FULL COUNT n. Five would be COUNT
    // without its value.
    if (!Is(a[3], "full") || a.size() == 5 || a.size() > 6 || (a.size() == 6 && !Is(a[4], "count")))
      return AppendError(c.out,
                         "ERR unknown subcommand or wrong number of arguments for 'stream'. Try "
                         "XINFO HELP.");
    int64_t count = 10;
    if (a.size() == 6 && !ParseRedisInt(a[5], &count)) return AppendError(c.out, kNotInteger);
    return AppendStreamFull(c.out, *s, count <= 0 ? 0 : static_cast<size_t>(count));
  }
  std::string& o = c.out;
  // Ten names with their values. The first and last entry are given whole, and are null for an
  // empty stream so that the reply keeps its length.
  AppendArrayHeader(o, 20);
  AppendBulk(o, "length");
  AppendInteger(o, static_cast<int64_t>(s->entries.size()));
  AppendTreeFigures(o, *s);
  AppendBulk(o, "last-generated-id");
  AppendId(o, s->last_id);
  AppendBulk(o, "max-deleted-entry-id");
  AppendId(o, s->max_deleted);
  AppendBulk(o, "entries-added");
  AppendInteger(o, static_cast<int64_t>(s->entries_added));
  AppendBulk(o, "recorded-first-entry-id");
  AppendId(o, s->firstId());
  AppendBulk(o, "groups");
  AppendInteger(o, static_cast<int64_t>(s->groups.size()));
  AppendBulk(o, "first-entry");
  if (s->entries.empty()) AppendNull(o);
  else AppendEntry(o, s->entries.begin()->first, s->entries.begin()->second);
  AppendBulk(o, "last-entry");
  if (s->entries.empty()) AppendNull(o);
  else AppendEntry(o, s->entries.rbegin()->first, s->entries.rbegin()->second);
}

void XinfoGroupsCommand(Call& c) {
  bool wrong;
  Stream* s = ReadStream(c, c.l(), c.args[2], &wrong);
  if (wrong) return;
  if (!s) return AppendError(c.out, "ERR no such key");
  AppendArrayHeader(c.out, s->groups.size());
  // One flat list of six names and values per group; an existing stream without groups gives an
  // empty array.
  for (const auto& [name, g] : s->groups) {
    AppendArrayHeader(c.out, 12);
    AppendBulk(c.out, "name");
    AppendBulk(c.out, name);
    AppendBulk(c.out, "consumers");
    AppendInteger(c.out, static_cast<int64_t>(g.consumers.size()));
    AppendBulk(c.out, "pending");
    AppendInteger(c.out, static_cast<int64_t>(g.pel.size()));
    AppendBulk(c.out, "last-delivered-id");
    AppendId(c.out, g.last_delivered);
    AppendBulk(c.out, "entries-read");
    if (g.entries_read >= 0) AppendInteger(c.out, g.entries_read);
    else AppendNull(c.out);
    AppendBulk(c.out, "lag");
    if (int64_t lag = s->lag(g); lag >= 0) AppendInteger(c.out, lag);
    else AppendNull(c.out);
  }
}

void XinfoConsumersCommand(Call& c) {
  Stream* s = nullptr;
  bool wrong;
  s = ReadStream(c, c.l(), c.args[2], &wrong);
  if (wrong) return;
  if (!s) return AppendError(c.out, "ERR no such key");
  auto it = s->groups.find(std::string(c.args[3]));
  if (it == s->groups.end())
    return AppendError(c.out, "NOGROUP No such consumer group '" + std::string(c.args[3]) +
                                  "' for key name '" + std::string(c.args[2]) + "'");
  // Read once before the loop, so that all idle times in a reply refer to the same moment.
  int64_t now = WallMillis();
  AppendArrayHeader(c.out, it->second.consumers.size());
  for (const auto& [name, cons] : it->second.consumers) {
    AppendArrayHeader(c.out, 6);
    AppendBulk(c.out, "name");
    AppendBulk(c.out, name);
    AppendBulk(c.out, "pending");
    AppendInteger(c.out, static_cast<int64_t>(cons.pending.size()));
    AppendBulk(c.out, "idle");
    // Time since the consumer was last seen by a read or a claim, or was created; it is held at 0
    // in case the clock went back.
    AppendInteger(c.out, std::max<int64_t>(0, now - cons.seen_ms));
  }
}

// Sends each line as a simple string, which can't hold a line break, so a text of several lines
// needs one element for each.
void HelpLines(Call& c, std::initializer_list<const char*> lines) {
  AppendArrayHeader(c.out, lines.size());
  for (const char* l : lines) AppendSimple(c.out, l);
}

void XgroupHelpCommand(Call& c) {
  HelpLines(c, {"XGROUP <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
                "CREATE <key> <groupname> <id|$> [option]",
                "    Create a new consumer group. Options are:",
                "    * MKSTREAM",
                "      Create the empty stream if it does not exist.",
                "    * ENTRIESREAD entries_read",
                "      Set the group's entries_read counter (internal use).",
                "CREATECONSUMER <key> <groupname> <consumer>",
                "    Create a new consumer in the specified group.",
                "DELCONSUMER <key> <groupname> <consumer>",
                "    Remove the specified consumer.",
                "DESTROY <key> <groupname>",
                "    Remove the specified group.",
                "SETID <key> <groupname> <id|$> [ENTRIESREAD entries_read]",
                "    Set the current group ID and entries_read counter.",
                "HELP",
                "    Prints this help."});
}

void XinfoHelpCommand(Call& c) {
  HelpLines(c, {"XINFO <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
                "CONSUMERS <key> <groupname>",
                "    Show consumers of <groupname>.",
                "GROUPS <key>",
                "    Show the stream consumer groups.",
                "STREAM <key> [FULL [COUNT <count>]",
                "    Show information about the stream.",
                "HELP",
                "    Prints this help."});
}

// Positions and arity count from the word XGROUP itself, so the key is argument 2. A negative
// arity is a minimum, as in Redis: the -5 of CREATE covers the a[4] that its handler reads without
// a test.
const Command kXgroupRows[] = {
    {.name = "create", .arity = -5, .handler = XgroupCreateCommand,
     .flags = kWrite | kDenyOom, .acl = kAclStream, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "destroy", .arity = 4, .handler = XgroupDestroyCommand, .flags = kWrite,
     .acl = kAclStream, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "setid", .arity = -5, .handler = XgroupSetidCommand, .flags = kWrite,
     .acl = kAclStream, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "createconsumer", .arity = 5, .handler = XgroupCreateconsumerCommand,
     .flags = kWrite | kDenyOom, .acl = kAclStream, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "delconsumer", .arity = 5, .handler = XgroupDelconsumerCommand,
     .flags = kWrite, .acl = kAclStream, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "help", .arity = 2, .handler = XgroupHelpCommand, .flags = kLoading | kStale,
     .acl = kAclStream},
};
const CommandFamily kXgroupSubcommands = {kXgroupRows, std::size(kXgroupRows)};

// The three subcommands that take a key only read it. STREAM has a minimum arity because of its
// FULL options, which the handler checks itself.
const Command kXinfoRows[] = {
    {.name = "stream", .arity = -3, .handler = XinfoStreamCommand, .flags = kReadonly,
     .acl = kAclStream, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "groups", .arity = 3, .handler = XinfoGroupsCommand, .flags = kReadonly,
     .acl = kAclStream, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "consumers", .arity = 4, .handler = XinfoConsumersCommand, .flags = kReadonly,
     .acl = kAclStream, .first_key = 2, .last_key = 2, .key_step = 1},
    {.name = "help", .arity = 2, .handler = XinfoHelpCommand, .flags = kLoading | kStale,
     .acl = kAclStream},
};
const CommandFamily kXinfoSubcommands = {kXinfoRows, std::size(kXinfoRows)};

// Handlers read their fixed arguments without testing the size, so an arity must cover the highest
// index used: XCLAIM and XAUTOCLAIM read a[5] and need at least 6. XREAD and XREADGROUP give
// get_keys in place of fixed positions, since their keys stand wherever STREAMS does. XREADGROUP
// is a write command because a delivery changes the group.
const Command kRows[] = {
    {.name = "xadd", .arity = -5, .handler = XaddCommand, .flags = kWrite | kDenyOom | kFast,
     .acl = kAclStream, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "xlen", .arity = 2, .handler = XlenCommand, .flags = kReadonly | kFast,
     .acl = kAclStream, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "xrange", .arity = -4, .handler = XrangeCommand, .flags = kReadonly,
     .acl = kAclStream, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "xrevrange", .arity = -4, .handler = XrevrangeCommand, .flags = kReadonly,
     .acl = kAclStream, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "xdel", .arity = -3, .handler = XdelCommand, .flags = kWrite | kFast,
     .acl = kAclStream, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "xtrim", .arity = -4, .handler = XtrimCommand, .flags = kWrite, .acl = kAclStream,
     .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "xread", .arity = -4, .handler = XreadCommand,
     .flags = kReadonly | kBlocking | kMovableKeys, .acl = kAclStream, .get_keys = XreadKeys},
    {.name = "xgroup", .arity = -2, .subcommands = &kXgroupSubcommands},
    {.name = "xreadgroup", .arity = -7, .handler = XreadgroupCommand,
     .flags = kWrite | kBlocking | kMovableKeys, .acl = kAclStream, .get_keys = XreadgroupKeys},
    {.name = "xack", .arity = -4, .handler = XackCommand, .flags = kWrite | kFast,
     .acl = kAclStream, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "xpending", .arity = -3, .handler = XpendingCommand, .flags = kReadonly,
     .acl = kAclStream, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "xclaim", .arity = -6, .handler = XclaimCommand, .flags = kWrite | kFast,
     .acl = kAclStream, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "xautoclaim", .arity = -6, .handler = XautoclaimCommand, .flags = kWrite | kFast,
     .acl = kAclStream, .first_key = 1, .last_key = 1, .key_step = 1},
    {.name = "xinfo", .arity = -2, .subcommands = &kXinfoSubcommands},
};

}  // namespace

// The one table outside the unnamed namespace; the XGROUP and XINFO tables are reached through
// their rows in it.
const CommandFamily kStreamCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
