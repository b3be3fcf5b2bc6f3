// The value of a hash key: field/value pairs kept in the order their fields
// were first set, as redis-server keeps a small hash (its listpack), so that
// HKEYS, HVALS, HGETALL and HSCAN answer in that order. A hash of more than
// kIndexAfter fields also keeps an index from field to position; removing a
// field from such a hash moves the last pair into its place (redis-server
// gives up the order of a large hash too).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

namespace vorn::redisserver {

class OrderedHash {
 public:
  using value_type = std::pair<std::string, std::string>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  // Past this many fields, lookups go through the index.
  static constexpr size_t kIndexAfter = 128;

  OrderedHash() = default;
  OrderedHash(const OrderedHash& o) : items_(o.items_) { Reindex(); }
  OrderedHash(OrderedHash&& o) noexcept : items_(std::move(o.items_)) {
    o.index_.clear();
    Reindex();
  }
  OrderedHash& operator=(const OrderedHash& o) {
    items_ = o.items_;
    Reindex();
    return *this;
  }
  OrderedHash& operator=(OrderedHash&& o) noexcept {
    items_ = std::move(o.items_);
    o.items_.clear();
    o.index_.clear();
    Reindex();
    return *this;
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(size_t n) { items_.reserve(n); }
  // Whether the pairs are still in the order their fields were set.
  bool indexed() const { return !index_.empty(); }

  iterator find(std::string_view field) {
    size_t i = Position(field);
    return i == kNone ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(i);
  }
  const_iterator find(std::string_view field) const {
    size_t i = Position(field);
    return i == kNone ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(i);
  }
  bool contains(std::string_view field) const { return Position(field) != kNone; }

  // Adds field with value unless it is there; the pair and whether it was
  // added.
  template <typename V>
  std::pair<iterator, bool> try_emplace(std::string_view field, V&& value) {
    if (auto it = find(field); it != end()) return {it, false};
    return {Append(std::string(field), std::string(std::forward<V>(value))), true};
  }
  std::pair<iterator, bool> emplace(std::string field, std::string value) {
    if (auto it = find(field); it != end()) return {it, false};
    return {Append(std::move(field), std::move(value)), true};
  }
  std::pair<iterator, bool> insert_or_assign(std::string field, std::string value) {
    if (auto it = find(field); it != end()) {
      it->second = std::move(value);
      return {it, false};
    }
    return {Append(std::move(field), std::move(value)), true};
  }
  // Removes the pair at it; the iterator of what follows (in an indexed
  // hash, the pair moved into its place).
  iterator erase(iterator it) {
    size_t i = static_cast<size_t>(it - items_.begin());
    if (index_.empty()) return items_.erase(it);
    index_.erase(i);
    size_t last = items_.size() - 1;
    if (i != last) {
      index_.erase(last);
      items_[i] = std::move(items_[last]);
      items_.pop_back();
      index_.insert(i);
    } else {
      items_.pop_back();
    }
    return items_.begin() + static_cast<std::ptrdiff_t>(i);
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  // The index holds positions, hashed and compared by their pair's field
  // (looked up by a field directly). The functors point back at the pairs.
  struct FieldHash {
    using is_transparent = void;
    const std::vector<value_type>* items;
    size_t operator()(size_t i) const { return (*this)(std::string_view((*items)[i].first)); }
    size_t operator()(std::string_view f) const {
      return absl::Hash<absl::string_view>{}(absl::string_view(f.data(), f.size()));
    }
  };
  struct FieldEq {
    using is_transparent = void;
    const std::vector<value_type>* items;
    std::string_view F(size_t i) const { return (*items)[i].first; }
    std::string_view F(std::string_view f) const { return f; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const { return F(a) == F(b); }
  };
  using Index = absl::flat_hash_set<size_t, FieldHash, FieldEq>;

  size_t Position(std::string_view field) const {
    if (!index_.empty()) {
      auto it = index_.find(field);
      return it == index_.end() ? kNone : *it;
    }
    for (size_t i = 0; i < items_.size(); i++)
      if (items_[i].first == field) return i;
    return kNone;
  }
  iterator Append(std::string field, std::string value) {
    items_.emplace_back(std::move(field), std::move(value));
    size_t i = items_.size() - 1;
    if (!index_.empty()) index_.insert(i);
    else if (items_.size() > kIndexAfter) Reindex();
    return items_.begin() + static_cast<std::ptrdiff_t>(i);
  }
  void Reindex() {
    index_ = Index(0, FieldHash{&items_}, FieldEq{&items_});
    if (items_.size() <= kIndexAfter) return;
    index_.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); i++) index_.insert(i);
  }

  std::vector<value_type> items_;
  Index index_{0, FieldHash{&items_}, FieldEq{&items_}};
};

// Whether redis-server would keep h as a listpack (at most 512 fields, none
// of them or their values longer than 64 bytes): its OBJECT ENCODING, and
// whether HSCAN answers it whole.
inline bool HashIsSmall(const OrderedHash& h) {
  if (h.size() > 512) return false;
  for (const auto& [f, v] : h)
    if (f.size() > 64 || v.size() > 64) return false;
  return true;
}

}  // namespace vorn::redisserver
