// SUBSCRIBE UNSUBSCRIBE PSUBSCRIBE PUNSUBSCRIBE PUBLISH PUBSUB, and the
// registry they share (pubsub.h).
#include "pkg/servers/redisserver/pubsub.h"

#include <algorithm>

#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/glob.h"
#include "pkg/servers/redisserver/resp.h"

namespace vorn::redisserver {

std::shared_ptr<PubSub> NewPubSub() { return std::make_shared<PubSub>(); }

// ---------------------------------------------------------- mailbox ---

void Subscriber::Deliver(std::string_view bytes) {
  // The decision to wake is made under mu_, but wake_ runs after the lock is released, so a
  // callback that goes straight to Take does not deadlock on this mutex.
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    // Once set, overflow_ is not reset here or in Take, so later messages are dropped without
    // growing the mailbox.
    if (overflow_) return;
    // Three amounts count together: what is queued, the new bytes, and unsent_, which lives
    // outside the mailbox. A total exactly at the limit still fits.
    if (mailbox_.size() + bytes.size() + unsent_.load(std::memory_order_relaxed) >
        kPubsubHardLimit) {
      // Past the hard limit: what is queued is dropped and the client goes.
      overflow_ = true;
      // Swapping with a temporary gives the memory back at once; clear() would keep the capacity.
      std::string().swap(mailbox_);
    } else {
      mailbox_.append(bytes);
    }
    // Only the first delivery since the last Take wakes the owner: three messages in a row make
    // one wake_ call. An overflow takes this path too, so the owner comes to Take and learns of
    // it.
    if (!wake_pending_) wake = wake_pending_ = true;
  }
  if (wake && wake_) wake_();
}

std::string Subscriber::Take(bool* overflow) {
  std::lock_guard lk(mu_);
  // Cleared in the same critical section that empties the mailbox. A Deliver that comes later sees
  // false and wakes again; with a gap between the two steps, a message could sit in the mailbox
  // with no wake to follow.
  wake_pending_ = false;
  *overflow = overflow_;
  return std::exchange(mailbox_, {});
}

// --------------------------------------------------------- registry ---

namespace {
using Subscribers = std::vector<std::shared_ptr<Subscriber>>;

// Takes one subscriber out of a name's list, by a linear scan. The caller holds the registry lock
// exclusively.
void Drop(absl::flat_hash_map<std::string, Subscribers>& map, const std::string& name,
          const Subscriber* s) {
  auto it = map.find(name);
  if (it == map.end()) return;
  auto& v = it->second;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.get() == s; }),
          v.end());
  // An entry goes with its last subscriber, so the maps hold no empty lists. Channels and NumPat
  // rely on that, as they report entries without looking at the lists. The reference v is dead
  // after the erase.
  if (v.empty()) map.erase(it);
}
}  // namespace

// A null name is sent as a null element, for an unsubscribe that had nothing to leave.
void PubSub::AppendConfirm(std::string& out, std::string_view kind, const std::string* name,
                           size_t count) {
  AppendArrayHeader(out, 3);
  AppendBulk(out, kind);
  if (name) AppendBulk(out, *name);
  else AppendNull(out);
  AppendInteger(out, static_cast<int64_t>(count));
}

void PubSub::Subscribe(const std::shared_ptr<Subscriber>& s,
                       std::span<const std::string_view> names, bool pattern, std::string& out) {
  // The exclusive lock covers the subscriber's own sets as well as the maps, so the two sides
  // change together.
  std::unique_lock lk(mu_);
  auto& mine = pattern ? s->patterns : s->channels;
  auto& map = pattern ? patterns_ : channels_;
  for (auto n : names) {
    // An owned copy, since the set and the map outlive the arguments the view points into.
    std::string name(n);
    // The set decides whether the list grows. SUBSCRIBE a a gives two confirmations but one list
    // entry, so a message to a arrives once.
    if (mine.insert(name).second) map[name].push_back(s);
    AppendConfirm(out, pattern ? "psubscribe" : "subscribe", &name, s->count());
  }
}

void PubSub::Unsubscribe(const std::shared_ptr<Subscriber>& s,
                         std::span<const std::string_view> names, bool pattern,
                         std::string& out) {
  std::unique_lock lk(mu_);
  auto& mine = pattern ? s->patterns : s->channels;
  auto& map = pattern ? patterns_ : channels_;
  std::string_view kind = pattern ? "punsubscribe" : "unsubscribe";
  std::vector<std::string> which;
  // The names are copied because the loop below erases from this same set, which would invalidate
  // an iteration over it.
  if (names.empty()) which.assign(mine.begin(), mine.end());
  else which.assign(names.begin(), names.end());
  // A client with nothing to leave still gets one reply, so the command does not go unanswered.
  if (which.empty()) return AppendConfirm(out, kind, nullptr, s->count());
  for (const auto& name : which) {
    // A name the client was not subscribed to leaves the map alone but is still confirmed, keeping
    // one reply per name.
    if (mine.erase(name)) Drop(map, name, s.get());
    AppendConfirm(out, kind, &name, s->count());
  }
}

// Removes a subscriber from the whole registry, without replies. The maps hold shared pointers, so
// until this runs a subscriber with subscriptions stays alive and goes on receiving. The sets are
// cleared last because they name the entries to drop; a second call finds them empty and does
// nothing.
void PubSub::Forget(const std::shared_ptr<Subscriber>& s) {
  std::unique_lock lk(mu_);
  for (const auto& n : s->channels) Drop(channels_, n, s.get());
  for (const auto& n : s->patterns) Drop(patterns_, n, s.get());
  s->channels.clear();
  s->patterns.clear();
}

namespace {
// This thread's messages held back (HoldPublished): for each receiver, in
// the order first met, what it is to get.
struct Held {
  // Number of HoldPublished objects alive on this thread; above zero, messages are collected
  // instead of delivered.
  int depth = 0;
  // Position of each receiver in items. The raw pointer key stays valid because items owns a
  // reference to the same subscriber.
  absl::flat_hash_map<const Subscriber*, size_t> index;
  std::vector<std::pair<std::shared_ptr<Subscriber>, std::string>> items;
  std::vector<std::string> spare;  // emptied buffers, reused
};
// One per thread, so it needs no lock, and a hold on one thread does not delay what another
// publishes.
thread_local Held t_held;

void DeliverTo(const std::shared_ptr<Subscriber>& s, std::string_view bytes) {
  if (t_held.depth == 0) return s->Deliver(bytes);
  // The size before the insertion is the slot the new item will take: with two receivers held, a
  // third is given index 2, and its next message finds 2 and appends there.
  auto [it, fresh] = t_held.index.try_emplace(s.get(), t_held.items.size());
  if (fresh) {
    std::string buf;
    if (!t_held.spare.empty()) {
      buf = std::move(t_held.spare.back());
      t_held.spare.pop_back();
    }
    t_held.items.emplace_back(s, std::move(buf));
  }
  t_held.items[it->second].second.append(bytes);
}
}  // namespace

HoldPublished::HoldPublished() { t_held.depth++; }

HoldPublished::~HoldPublished() {
  // Only the outermost hold delivers: with two nested, the inner one brings the depth to 1 and
  // sends nothing, the outer one to 0.
  if (--t_held.depth == 0) DeliverHeld();
}

// Gives each receiver its collected bytes in one Deliver, so ten held messages cost one mailbox
// lock and at most one wake. The depth is not checked, so a call inside a hold sends what has
// gathered so far and the hold goes on.
void DeliverHeld() {
  if (t_held.items.empty()) return;
  for (auto& [s, bytes] : t_held.items) {
    s->Deliver(bytes);
    // A few small buffers are kept, no large one.
    if (bytes.capacity() <= 4096 && t_held.spare.size() < 256) {
      // clear() keeps the capacity, which is the point of the reuse. With at most 256 buffers of
      // up to 4096 bytes, a thread keeps no more than 1 MiB.
      bytes.clear();
      t_held.spare.push_back(std::move(bytes));
    }
  }
  t_held.items.clear();
  // Emptied together with items, as its positions would otherwise point at slots that are gone.
  t_held.index.clear();
}

// Returns the number of deliveries, not of clients: one subscribed to both news and n* gets two
// messages for news and counts as 2. Messages held back or dropped by an overflow count too.
int64_t PubSub::Publish(std::string_view channel, std::string_view message) {
  // Shared, so publishers run side by side. With no hold in place, wake_ is called under this
  // lock, so it must not call Subscribe, Unsubscribe or Forget, which need it exclusively.
  std::shared_lock lk(mu_);
  int64_t receivers = 0;
  auto it = channels_.find(absl::string_view(channel.data(), channel.size()));
  if (it != channels_.end()) {
    // Encoded once, and only when there is someone to receive it; the same bytes serve the whole
    // list.
    std::string bytes;
    AppendArrayHeader(bytes, 3);
    AppendBulk(bytes, "message");
    AppendBulk(bytes, channel);
    AppendBulk(bytes, message);
    for (const auto& s : it->second) DeliverTo(s, bytes);
    receivers += static_cast<int64_t>(it->second.size());
  }
  // Each pattern in use is tested against the channel, so the cost of a publish grows with their
  // number.
  for (const auto& [pattern, subs] : patterns_) {
    if (!GlobMatch(pattern, channel)) continue;
    std::string bytes;
    AppendArrayHeader(bytes, 4);
    AppendBulk(bytes, "pmessage");
    AppendBulk(bytes, pattern);
    AppendBulk(bytes, channel);
    AppendBulk(bytes, message);
    for (const auto& s : subs) DeliverTo(s, bytes);
    receivers += static_cast<int64_t>(subs.size());
  }
  return receivers;
}

std::vector<std::string> PubSub::Channels(const std::string* pattern) {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  // Names come out in hash map order, which is not sorted or stable. Channels reached only through
  // a pattern are not listed.
  for (const auto& [name, subs] : channels_)
    if (!pattern || GlobMatch(*pattern, name)) out.push_back(name);
  return out;
}

int64_t PubSub::NumSub(std::string_view channel) {
  std::shared_lock lk(mu_);
  auto it = channels_.find(absl::string_view(channel.data(), channel.size()));
  return it == channels_.end() ? 0 : static_cast<int64_t>(it->second.size());
}

// Counts distinct patterns: two clients on the same one add up to 1.
int64_t PubSub::NumPat() {
  std::shared_lock lk(mu_);
  return static_cast<int64_t>(patterns_.size());
}

// --------------------------------------------------------- commands ---

bool AllowedWhileSubscribed(const Command& cmd) {
  // An exact, lower-case comparison, matching how the command tables spell their names.
  std::string_view n = cmd.name;
  return n == "subscribe" || n == "unsubscribe" || n == "psubscribe" || n == "punsubscribe" ||
         n == "ssubscribe" || n == "sunsubscribe" || n == "ping" || n == "quit" || n == "reset";
}

namespace {

std::span<const std::string_view> Names(const Call& c) {
  // Drops the command's own name. A bare UNSUBSCRIBE leaves an empty span, which Unsubscribe takes
  // as every name.
  return std::span<const std::string_view>(c.args).subspan(1);
}

// SUBSCRIBE channel [channel ...]: one confirmation per channel; the
// client is in subscribed mode from then on.
void SubscribeCommand(Call& c) {
  c.server.pubsub().Subscribe(c.client.subscriber(), Names(c), false, c.out);
}
void PsubscribeCommand(Call& c) {
  c.server.pubsub().Subscribe(c.client.subscriber(), Names(c), true, c.out);
}
// UNSUBSCRIBE [channel ...]: without names, every channel.
void UnsubscribeCommand(Call& c) {
  c.server.pubsub().Unsubscribe(c.client.subscriber(), Names(c), false, c.out);
}
void PunsubscribeCommand(Call& c) {
  c.server.pubsub().Unsubscribe(c.client.subscriber(), Names(c), true, c.out);
}

void PublishCommand(Call& c) {
  AppendInteger(c.out, c.server.pubsub().Publish(c.args[1], c.args[2]));
}

// PUBSUB CHANNELS [pattern]: the channels with a subscriber.
void PubsubChannelsCommand(Call& c) {
  std::string pattern;
  if (c.args.size() > 2) pattern.assign(c.args[2]);
  // A null pointer asks for every channel; the presence of the argument decides, so an empty
  // pattern is still passed on as a pattern.
  ReplyStrings(c.out, c.server.pubsub().Channels(c.args.size() > 2 ? &pattern : nullptr));
}

// PUBSUB NUMSUB [channel ...]: channel, count, ...
void PubsubNumsubCommand(Call& c) {
  // PUBSUB NUMSUB a b has four arguments, hence (4 - 2) * 2 = 4 elements. The arity of -2 in the
  // table keeps the subtraction from wrapping.
  AppendArrayHeader(c.out, (c.args.size() - 2) * 2);
  for (size_t i = 2; i < c.args.size(); i++) {
    AppendBulk(c.out, c.args[i]);
    // Each count takes the lock anew, so the counts of one reply may come from different moments.
    AppendInteger(c.out, c.server.pubsub().NumSub(c.args[i]));
  }
}

void PubsubNumpatCommand(Call& c) { AppendInteger(c.out, c.server.pubsub().NumPat()); }

// Shard channels are one with the others on a server without a cluster:
// none is ever subscribed.
void PubsubShardchannelsCommand(Call& c) { AppendArrayHeader(c.out, 0); }
// Same shape as NUMSUB, with each name echoed and a count of 0.
void PubsubShardnumsubCommand(Call& c) {
  AppendArrayHeader(c.out, (c.args.size() - 2) * 2);
  for (size_t i = 2; i < c.args.size(); i++) {
    AppendBulk(c.out, c.args[i]);
    AppendInteger(c.out, 0);
  }
}

void PubsubHelpCommand(Call& c) {
  static const char* const kLines[] = {
      "PUBSUB <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "CHANNELS [<pattern>]",
      "    Return the currently active channels matching a <pattern> (default: '*').",
      "NUMPAT",
      "    Return number of subscriptions to patterns.",
      "NUMSUB [<channel> ...]",
      "    Return the number of subscribers for the specified channels, excluding",
      "    pattern subscriptions(default: no channels).",
      "SHARDCHANNELS [<pattern>]",
      "    Return the currently active shard level channels matching a <pattern> (default: '*').",
      "SHARDNUMSUB [<shardchannel> ...]",
      "    Return the number of subscribers for the specified shard level channel(s)",
      "HELP",
      "    Prints this help.",
  };
  AppendArrayHeader(c.out, std::size(kLines));
  // Simple strings cannot carry line breaks, so each entry of kLines must be a single line.
  for (const char* l : kLines) AppendSimple(c.out, l);
}

// Arity counts both words, so 2 means PUBSUB NUMPAT and nothing more, while -2 allows further
// arguments. Handlers find theirs from args[2] on.
const Command kPubsubRows[] = {
    {.name = "channels", .arity = -2, .handler = PubsubChannelsCommand,
     .flags = kPubsub | kLoading | kStale, .acl = kAclPubsub},
    {.name = "numsub", .arity = -2, .handler = PubsubNumsubCommand,
     .flags = kPubsub | kLoading | kStale, .acl = kAclPubsub},
    {.name = "numpat", .arity = 2, .handler = PubsubNumpatCommand,
     .flags = kPubsub | kLoading | kStale, .acl = kAclPubsub},
    {.name = "shardchannels", .arity = -2, .handler = PubsubShardchannelsCommand,
     .flags = kPubsub | kLoading | kStale, .acl = kAclPubsub},
    {.name = "shardnumsub", .arity = -2, .handler = PubsubShardnumsubCommand,
     .flags = kPubsub | kLoading | kStale, .acl = kAclPubsub},
    {.name = "help", .arity = 2, .handler = PubsubHelpCommand, .flags = kLoading | kStale,
     .acl = 0},
};
const CommandFamily kPubsubSubcommands = {kPubsubRows, std::size(kPubsubRows)};

// The unsubscribing commands have arity -1 because names are optional; the subscribing ones need
// at least one. The pubsub row has no handler of its own, just the table of subcommands.
const Command kRows[] = {
    {.name = "subscribe", .arity = -2, .handler = SubscribeCommand,
     .flags = kPubsub | kNoScript | kLoading | kStale, .acl = kAclPubsub},
    {.name = "unsubscribe", .arity = -1, .handler = UnsubscribeCommand,
     .flags = kPubsub | kNoScript | kLoading | kStale, .acl = kAclPubsub},
    {.name = "psubscribe", .arity = -2, .handler = PsubscribeCommand,
     .flags = kPubsub | kNoScript | kLoading | kStale, .acl = kAclPubsub},
    {.name = "punsubscribe", .arity = -1, .handler = PunsubscribeCommand,
     .flags = kPubsub | kNoScript | kLoading | kStale, .acl = kAclPubsub},
    {.name = "publish", .arity = 3, .handler = PublishCommand,
     .flags = kPubsub | kLoading | kStale | kFast | kMayWrite, .acl = kAclPubsub},
    {.name = "pubsub", .arity = -2, .subcommands = &kPubsubSubcommands},
};

}  // namespace

const CommandFamily kPubsubCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
