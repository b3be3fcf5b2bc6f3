// The value of a set key, in one of three encodings chosen by what it holds:
//   kIntset  integers only (as redis-server reads them), at most 512: a
//            sorted array of 16-, 32- or 64-bit integers, as wide as the
//            widest member needs;
//   kSmall   at most 128 members of at most 64 bytes: one block of
//            length-prefixed members in insertion order;
//   kTable   anything else: the members in an array (PackedString each)
//            and a hash index of their positions. Removal moves the last
//            member into the hole.
// A set only grows into a wider encoding, never back. Members are visited
// and numbered in one order (ascending for kIntset, the array's otherwise);
// position i is valid while the set is unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "pkg/servers/redisserver/packed_string.h"

namespace vorn::redisserver {

class Set {
 public:
  enum class Encoding : uint8_t { kIntset, kSmall, kTable };
  static constexpr size_t kMaxIntsetEntries = 512;
  static constexpr size_t kMaxSmallEntries = 128;
  static constexpr size_t kMaxSmallValue = 64;

  Set() = default;
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  size_t size() const;
  bool empty() const { return size() == 0; }
  Encoding encoding() const { return enc_; }
  // OBJECT ENCODING's word for it.
  const char* encodingName() const;

  bool contains(std::string_view m) const;
  // True when m was not a member.
  bool add(std::string_view m);
  // True when m was a member.
  bool remove(std::string_view m);
  // The member at position i < size().
  std::string at(size_t i) const;
  // Removes the member at position i (the position then holds another
  // member, or the set is shorter).
  void removeAt(size_t i);
  // Calls f(std::string_view) for every member in position order.
  template <typename F>
  void forEach(F f) const {
    std::string buf;
    for (size_t i = 0, n = size(); i < n; i++) {
      if (enc_ == Encoding::kTable) {
        f(table_->members[i].view());
      } else {
        buf = at(i);
        f(std::string_view(buf));
      }
    }
  }
  // A copy with the same members (and encoding).
  std::unique_ptr<Set> clone() const;
  // Heap bytes the set holds, for memory reports.
  size_t memoryUsage() const;

 private:
  // kIntset.
  int64_t intAt(size_t i) const;
  bool findInt(int64_t v, size_t* pos) const;
  void insertInt(size_t pos, int64_t v);
  // kSmall: the offset of member i's length byte.
  size_t smallOffset(size_t i) const;
  bool findSmall(std::string_view m, size_t* offset) const;
  void eraseSmall(size_t offset);
  // Grows into kSmall or kTable so that m can be added.
  void convertFor(std::string_view m);
  void toTable();

  struct Table;
  struct IndexHash {
    using is_transparent = void;
    const Table* t;
    size_t operator()(std::string_view s) const {
      return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size()));
    }
    size_t operator()(uint32_t i) const;
  };
  struct IndexEq {
    using is_transparent = void;
    const Table* t;
    std::string_view K(std::string_view s) const { return s; }
    std::string_view K(uint32_t i) const;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const { return K(a) == K(b); }
  };
  struct Table {
    std::vector<PackedString> members;
    absl::flat_hash_set<uint32_t, IndexHash, IndexEq> index{0, IndexHash{this}, IndexEq{this}};
  };

  Encoding enc_ = Encoding::kIntset;
  uint8_t width_ = 2;       // kIntset: bytes per integer
  uint32_t count_ = 0;      // kIntset, kSmall: members
  uint8_t* bytes_ = nullptr;  // kIntset: count_ * width_; kSmall: bytes_len_
  size_t bytes_len_ = 0;
  std::unique_ptr<Table> table_;
};

}  // namespace vorn::redisserver
