// The value of a stream key: entries in id order, each a flat list of
// field/value strings, and the consumer groups with their pending entries
// (PEL) and consumers. Ordered maps throughout, so every part is walked in
// id (or name) order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

namespace vorn::redisserver {

struct StreamID {
  uint64_t ms = 0, seq = 0;
  auto operator<=>(const StreamID&) const = default;
  std::string str() const { return std::to_string(ms) + "-" + std::to_string(seq); }
  // The next id after this one; false at the largest.
  bool next(StreamID* out) const {
    if (seq != UINT64_MAX) {
      *out = {ms, seq + 1};
      return true;
    }
    if (ms == UINT64_MAX) return false;
    *out = {ms + 1, 0};
    return true;
  }
  static constexpr StreamID Max() { return {UINT64_MAX, UINT64_MAX}; }
};

struct StreamPending {
  std::string consumer;
  int64_t delivered_ms = 0;  // wall clock
  uint64_t deliveries = 0;
};

struct StreamConsumer {
  int64_t seen_ms = 0;  // wall clock of its last read or claim
  absl::btree_set<StreamID> pending;
};

struct StreamGroup {
  StreamID last_delivered;
  int64_t entries_read = -1;  // -1: not known
  absl::btree_map<StreamID, StreamPending> pel;
  std::map<std::string, StreamConsumer> consumers;
};

struct Stream {
  absl::btree_map<StreamID, std::vector<std::string>> entries;
  StreamID last_id;
  StreamID max_deleted;
  uint64_t entries_added = 0;
  std::map<std::string, StreamGroup> groups;

  // The first id still in the stream, or 0-0.
  StreamID firstId() const { return entries.empty() ? StreamID{} : entries.begin()->first; }

  // How many entries were ever added up to and including id, where that
  // follows from what the stream keeps: at its end, or before or at its
  // first entry with no deleted entry among those left. -1 elsewhere.
  int64_t entriesAddedUpTo(const StreamID& id) const {
    if (entries_added == 0) return 0;
    if (entries.empty() && !(last_id < id)) return static_cast<int64_t>(entries_added);
    if (id == last_id) return static_cast<int64_t>(entries_added);
    if (last_id < id) return -1;
    StreamID first = firstId();
    if (max_deleted == StreamID{} || max_deleted < first) {
      int64_t before = static_cast<int64_t>(entries_added - entries.size());
      if (id < first) return before;
      if (id == first) return before + 1;
    }
    return -1;
  }

  // Whether an entry after id was deleted (so counting from entries read
  // would miss it).
  bool deletedAfter(const StreamID& id) const { return max_deleted != StreamID{} && id < max_deleted; }

  // The entries the group has still to read, or -1 when that is not known.
  int64_t lag(const StreamGroup& g) const {
    int64_t read = g.entries_read;
    if (read < 0 || deletedAfter(g.last_delivered)) read = entriesAddedUpTo(g.last_delivered);
    return read < 0 ? -1 : static_cast<int64_t>(entries_added) - read;
  }
};

}  // namespace vorn::redisserver
