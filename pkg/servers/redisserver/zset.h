// The value of a sorted-set key: a skip list ordered by (score, member
// bytes) whose links carry spans, so that a member's rank and the member at
// a rank are found in O(log n), and a hash index from member to node for
// score lookups. Nodes stay where they are until removed; a score change
// that moves a member relinks its node. Every node also has a slot in a
// dense array (a removed member's slot takes the last one's), which ZSCAN
// walks from the top down: slots only ever move down, so a member present
// for a whole walk is met by it whatever is added or removed meanwhile.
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

// A score interval; min/max may be infinite.
struct ScoreRange {
  double min, max;
  bool minex = false, maxex = false;  // exclusive ends
  bool geMin(double v) const { return minex ? v > min : v >= min; }
  bool leMax(double v) const { return maxex ? v < max : v <= max; }
};

// A member interval in byte order; each end is a member (inclusive or
// not), or "-" (below every member) or "+" (above every member).
struct LexBound {
  enum Kind : uint8_t { kMinusInf, kPlusInf, kValue };
  Kind kind = kValue;
  bool exclusive = false;
  std::string value;
};
struct LexRange {
  LexBound min, max;
  bool geMin(std::string_view v) const;
  bool leMax(std::string_view v) const;
};

class ZSet {
 public:
  static constexpr int kMaxLevel = 32;

  class Node {
   public:
    double score() const { return score_; }
    std::string_view member() const { return member_.view(); }

   private:
    friend class ZSet;
    struct Level {
      Node* forward;
      uint64_t span;
    };
    Level* levels() { return reinterpret_cast<Level*>(this + 1); }
    const Level* levels() const { return reinterpret_cast<const Level*>(this + 1); }
    double score_;
    PackedString member_;
    Node* backward_;
    uint32_t height_;
    uint32_t slot_;  // index in ZSet::slots_
  };

  ZSet();
  ~ZSet();
  ZSet(const ZSet&) = delete;
  ZSet& operator=(const ZSet&) = delete;

  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }

  // The member's node, or nullptr.
  const Node* find(std::string_view member) const;
  // Adds a member that is not in the set.
  void insert(std::string_view member, double score);
  // Changes the score of a member that is in the set (of n, a node of
  // this set, which stays valid).
  void update(std::string_view member, double score);
  void update(const Node* n, double score);
  // True when member was in the set.
  bool erase(std::string_view member);

  // 0-based rank in ascending order, or -1 for a non-member.
  int64_t rank(std::string_view member) const;
  // The node at 0-based ascending rank r < size().
  const Node* at(size_t r) const;
  const Node* first() const { return head_[0].forward; }
  const Node* last() const { return tail_; }
  static const Node* next(const Node* n) { return n->levels()[0].forward; }
  static const Node* prev(const Node* n) { return n->backward_; }
  // The member in slot i < size() (see above).
  const Node* slot(size_t i) const { return slots_[i]; }

  // The first and last node within a range, or nullptr.
  const Node* firstIn(const ScoreRange& r) const;
  const Node* lastIn(const ScoreRange& r) const;
  const Node* firstIn(const LexRange& r) const;
  const Node* lastIn(const LexRange& r) const;
  // 0-based rank of a node of this set.
  size_t rankOf(const Node* n) const;

  // Calls f(member, score) in ascending order.
  template <typename F>
  void forEach(F f) const {
    for (const Node* n = first(); n; n = next(n)) f(n->member(), n->score());
  }
  std::unique_ptr<ZSet> clone() const;
  size_t memoryUsage() const;

 private:
  using Level = Node::Level;
  static Node* NewNode(int height, double score, std::string_view member);
  static void FreeNode(Node* n);
  Level* L(Node* n) { return n ? n->levels() : head_.data(); }
  const Level* L(const Node* n) const { return n ? n->levels() : head_.data(); }
  Node* insertNode(double score, std::string_view member);
  // Links n (unlinked, of its height) at the place of its score and member.
  void link(Node* n);
  // Unlinks the node of (score, member) and returns it (not freed).
  Node* unlink(double score, std::string_view member);
  int RandomHeight();

  struct NodeHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size()));
    }
    size_t operator()(const Node* n) const { return (*this)(n->member()); }
  };
  struct NodeEq {
    using is_transparent = void;
    static std::string_view K(std::string_view s) { return s; }
    static std::string_view K(const Node* n) { return n->member(); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const { return K(a) == K(b); }
  };

  // The head's links, one per level in use (grown and shrunk as the
  // tallest node comes and goes).
  std::vector<Level> head_;
  Node* tail_ = nullptr;
  size_t length_ = 0;
  absl::flat_hash_set<Node*, NodeHash, NodeEq> index_;
  std::vector<Node*> slots_;
};

}  // namespace vorn::redisserver
