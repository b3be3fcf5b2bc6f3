// One key of the keyspace and its value, kept in a single heap block: a
// small header, the key's bytes and, for a string, the value's bytes right
// after them. Hashes, lists, sets and sorted sets live in objects of their
// own that the block points to (set.h, zset.h). Keeping key and string value together makes a small string key
// cost one allocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "pkg/servers/redisserver/ordered_hash.h"

#include "pkg/servers/redisserver/set.h"
#include "pkg/servers/redisserver/stream.h"
#include "pkg/servers/redisserver/zset.h"

namespace vorn::redisserver {

using Hash = OrderedHash;
using List = std::deque<std::string>;  // index 0 is the head

enum class Kind : uint8_t { kString, kHash, kList, kSet, kZSet, kStream };

// TYPE's word for a kind.
const char* KindName(Kind kind);

class Entry {
 public:
  // Expiration instants are steady-clock nanoseconds; 0 means never.
  static Entry* NewString(std::string_view key, std::string_view value, int64_t expire_at);
  static Entry* NewHash(std::string_view key, int64_t expire_at);
  static Entry* NewList(std::string_view key, int64_t expire_at);
  static Entry* NewSet(std::string_view key, int64_t expire_at);
  static Entry* NewZSet(std::string_view key, int64_t expire_at);
  // An empty value of any kind but kString.
  static Entry* NewOf(Kind kind, std::string_view key, int64_t expire_at);
  // A new entry under key that takes over e's value (a string is copied);
  // e is left holding an empty value of its kind. For RENAME and MOVE.
  static Entry* TakeValue(std::string_view key, Entry* e, int64_t expire_at);
  // A new entry under key with a copy of e's value. For COPY.
  static Entry* CopyValue(std::string_view key, const Entry* e, int64_t expire_at);
  static void Delete(Entry* e);

  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  std::string_view key() const { return {bytes(), key_len_}; }
  Kind kind() const { return kind_; }
  // The value of a string entry.
  std::string_view str() const { return {bytes() + key_len_, val_len_}; }
  Hash& hash() const { return *static_cast<Hash*>(object()); }
  List& list() const { return *static_cast<List*>(object()); }
  Set& set() const { return *static_cast<Set*>(object()); }
  ZSet& zset() const { return *static_cast<ZSet*>(object()); }
  Stream& stream() const { return *static_cast<Stream*>(object()); }

  // Replaces a string entry's value in place when its block has room for
  // the new one (the allocator's block is often a little larger than was
  // asked for), which counts as a use of the key; false, and nothing
  // changed, otherwise. The caller holds the entry's shard for writing.
  bool AssignInPlace(std::string_view value);

  int64_t expire_at() const { return expire_at_; }
  void set_expire_at(int64_t t) { expire_at_ = t; }
  bool Expired(int64_t now) const { return expire_at_ != 0 && now > expire_at_; }

  // The key's access clock: the steady-clock second (see AccessSecond) of
  // the last command that used it, set when the entry is made and by
  // Touch. Commands that only look at a key's metadata (TTL, TYPE, EXISTS,
  // OBJECT) leave it alone. Readers holding a shard shared touch entries
  // side by side, so the clock is written atomically, and only when the
  // second changed.
  static uint32_t AccessSecond(int64_t mono_ns) {
    return static_cast<uint32_t>(mono_ns / 1'000'000'000);
  }
  void Touch(int64_t mono_ns) {
    uint32_t s = AccessSecond(mono_ns);
    std::atomic_ref<uint32_t> clock(access_s_);
    if (clock.load(std::memory_order_relaxed) != s) clock.store(s, std::memory_order_relaxed);
  }
  uint32_t access_second() const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(access_s_)).load(std::memory_order_relaxed);
  }
  // Sets the access clock to idle seconds before mono_ns (RESTORE IDLETIME).
  void SetIdleSeconds(int64_t mono_ns, int64_t idle) {
    int64_t s = static_cast<int64_t>(AccessSecond(mono_ns)) - idle;
    std::atomic_ref<uint32_t>(access_s_).store(s < 0 ? 0 : static_cast<uint32_t>(s), std::memory_order_relaxed);
  }
  // Whole seconds since the last access, at mono_ns.
  int64_t IdleSeconds(int64_t mono_ns) const {
    int64_t idle = static_cast<int64_t>(AccessSecond(mono_ns)) - access_second();
    return idle < 0 ? 0 : idle;
  }

 private:
  Entry() = default;
  static Entry* Allocate(std::string_view key, size_t extra, Kind kind, int64_t expire_at);
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  void* object() const {
    void* p;
    std::memcpy(&p, bytes() + key_len_, sizeof p);
    return p;
  }
  void set_object(void* p) { std::memcpy(bytes() + key_len_, &p, sizeof p); }
  static void DeleteObject(Kind kind, void* obj);

  int64_t expire_at_ = 0;
  uint32_t key_len_ = 0;
  uint32_t val_len_ = 0;
  Kind kind_ = Kind::kString;
  // In the header's padding after kind_: the clock costs no memory.
  alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t access_s_ = 0;
};
static_assert(sizeof(Entry) == 24, "an entry's header is 24 bytes");

// The keyspace table: a flat set of entry pointers, hashed and compared by
// the entries' keys, looked up directly with a string_view.
struct EntryKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(k.data(), k.size()));
  }
  size_t operator()(const Entry* e) const { return (*this)(e->key()); }
};
struct EntryKeyEq {
  using is_transparent = void;
  static std::string_view K(std::string_view k) { return k; }
  static std::string_view K(const Entry* e) { return e->key(); }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const { return K(a) == K(b); }
};
using Table = absl::flat_hash_set<Entry*, EntryKeyHash, EntryKeyEq>;

// The same entries in ascending byte order of their keys, for prefix
// lookups (KEYS "prefix*") and for SCAN's sorted walk.
struct EntryKeyLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const { return EntryKeyEq::K(a) < EntryKeyEq::K(b); }
};
using SortedKeys = absl::btree_set<Entry*, EntryKeyLess>;

}  // namespace vorn::redisserver
