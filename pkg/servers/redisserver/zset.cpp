/*
 * Keeps three structures over one set of heap nodes: a skip list giving order and rank, a hash
 * index giving lookup by member, and a slot array for walks. insert and erase change all three
 * together, while update touches only the skip list, since member and slot stay as they are.
 * Searches go from the top level down and right, with a null node pointer standing for the head.
 * Rank queries add up the spans of the links they follow, so link and unlink must keep the spans
 * exact at every level.
 */
#include "pkg/servers/redisserver/zset.h"

#include <cstdlib>
#include <new>
#include <random>

namespace vorn::redisserver {

// Comparison is by bytes, so an exclusive minimum of "b" rejects "b" but admits "ba".
bool LexRange::geMin(std::string_view v) const {
  switch (min.kind) {
    case LexBound::kMinusInf: return true;
    case LexBound::kPlusInf: return false;
    case LexBound::kValue: return min.exclusive ? v > min.value : v >= min.value;
  }
  return false;
}

bool LexRange::leMax(std::string_view v) const {
  switch (max.kind) {
    case LexBound::kMinusInf: return false;
    case LexBound::kPlusInf: return true;
    case LexBound::kValue: return max.exclusive ? v < max.value : v <= max.value;
  }
  return false;
}

namespace {
// (score, member) order.
bool Before(double s1, std::string_view m1, double s2, std::string_view m2) {
  return s1 < s2 || (s1 == s2 && m1 < m2);
}
}  // namespace

// One level exists even when the set is empty, so head_[0] can be read without a check.
ZSet::ZSet() : head_(1, Level{nullptr, 0}) {}

ZSet::~ZSet() {
  Node* n = head_[0].forward;
  while (n) {
    Node* next = n->levels()[0].forward;
    FreeNode(n);
    n = next;
  }
}

// Node and links share one block: levels() finds the links right behind the node. Raw memory is
// why the member needs placement new. slot_ is left unset here; insert fills it in.
ZSet::Node* ZSet::NewNode(int height, double score, std::string_view member) {
  void* mem = std::malloc(sizeof(Node) + sizeof(Level) * static_cast<size_t>(height));
  if (!mem) throw std::bad_alloc();
  Node* n = static_cast<Node*>(mem);
  n->score_ = score;
  new (&n->member_) PackedString(member);
  n->backward_ = nullptr;
  n->height_ = static_cast<uint32_t>(height);
  for (int i = 0; i < height; i++) n->levels()[i] = Level{nullptr, 0};
  return n;
}

// Mirrors NewNode: the member is destroyed by hand, then the block goes back to free, not delete.
// The node must already be out of the list, index and slots unless the whole set is going away.
void ZSet::FreeNode(Node* n) {
  n->member_.~PackedString();
  std::free(n);
}

int ZSet::RandomHeight() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  int h = 1;
  // Each level holds about a quarter of the one below.
  while (h < kMaxLevel && (rng() & 3) == 0) h++;
  // About 3/4 of nodes get height 1 and 3/16 height 2. The cap keeps levels within the update and
  // rank arrays of link and unlink.
  return h;
}

ZSet::Node* ZSet::insertNode(double score, std::string_view member) {
  Node* n = NewNode(RandomHeight(), score, member);
  link(n);
  return n;
}

void ZSet::link(Node* n) {
  const double score = n->score_;
  const std::string_view member = n->member();
  Node* update[kMaxLevel];
  uint64_t rank[kMaxLevel];
  int levels = static_cast<int>(head_.size());
  Node* x = nullptr;  // the head
  for (int i = levels - 1; i >= 0; i--) {
    // rank[i] counts the nodes up to and including update[i]. The search goes on from where the
    // level above stopped, so its count carries over.
    rank[i] = i == levels - 1 ? 0 : rank[i + 1];
    for (Node* f; (f = L(x)[i].forward) && Before(f->score_, f->member(), score, member);) {
      rank[i] += L(x)[i].span;
      x = f;
    }
    update[i] = x;
  }
  int h = static_cast<int>(n->height_);
  if (h > levels) {
    // A new head link leads to null and spans all length_ nodes, as a null link's span counts the
    // nodes behind it. The resize may move the head's links, which is why update holds null for
    // the head and not a pointer into them.
    head_.resize(static_cast<size_t>(h), Level{nullptr, length_});
    for (int i = levels; i < h; i++) {
      rank[i] = 0;
      update[i] = nullptr;
    }
    levels = h;
  }
  // Splits each link around the new node. With rank[0] = 5, rank[i] = 3 and an old span of 4, the
  // link to n gets 3 and n's own gets 2: together 5, one more than before.
  for (int i = 0; i < h; i++) {
    Level& u = L(update[i])[i];
    n->levels()[i].forward = u.forward;
    u.forward = n;
    n->levels()[i].span = u.span - (rank[0] - rank[i]);
    u.span = rank[0] - rank[i] + 1;
  }
  // Links above the node's height pass over it, so they only grow by one.
  for (int i = h; i < levels; i++) L(update[i])[i].span++;
  n->backward_ = update[0];
  if (Node* f = n->levels()[0].forward) f->backward_ = n;
  else tail_ = n;
  length_++;
}

ZSet::Node* ZSet::unlink(double score, std::string_view member) {
  Node* update[kMaxLevel];
  int levels = static_cast<int>(head_.size());
  Node* x = nullptr;
  for (int i = levels - 1; i >= 0; i--) {
    for (Node* f; (f = L(x)[i].forward) && Before(f->score_, f->member(), score, member);) x = f;
    update[i] = x;
  }
  Node* n = L(x)[0].forward;
  // The search stops just before the first node not below (score, member), which may be a
  // different one or none.
  if (!n || n->score_ != score || n->member() != member) return nullptr;
  for (int i = 0; i < levels; i++) {
    Level& u = L(update[i])[i];
    if (u.forward == n) {
      // Joins the two links and drops n itself: spans 3 and 2 become 4.
      u.span += n->levels()[i].span - 1;
      u.forward = n->levels()[i].forward;
    } else {
      u.span--;
    }
  }
  if (Node* f = n->levels()[0].forward) f->backward_ = n->backward_;
  else tail_ = n->backward_;
  while (head_.size() > 1 && head_.back().forward == nullptr) head_.pop_back();
  length_--;
  return n;
}

const ZSet::Node* ZSet::find(std::string_view member) const {
  auto it = index_.find(member);
  return it == index_.end() ? nullptr : *it;
}

// A member already present must go through update instead: nothing here checks, and the list would
// take a second node for it.
void ZSet::insert(std::string_view member, double score) {
  Node* n = insertNode(score, member);
  index_.insert(n);
  n->slot_ = static_cast<uint32_t>(slots_.size());
  slots_.push_back(n);
}

void ZSet::update(std::string_view member, double score) {
  if (const Node* n = find(member)) update(n, score);
}

void ZSet::update(const Node* node, double score) {
  Node* n = const_cast<Node*>(node);
  const std::string_view member = n->member();
  // Where the order stays, the score changes in place.
  Node* prev = n->backward_;
  Node* next = n->levels()[0].forward;
  if ((!prev || Before(prev->score_, prev->member(), score, member)) &&
      (!next || Before(score, member, next->score_, next->member()))) {
    // Both neighbours still compare strictly on their sides, so no link or span changes. Between
    // scores 1 and 9, going from 5 to 7 ends here; going to 10 does not.
    n->score_ = score;
    return;
  }
  // Otherwise the node moves: unlinked and linked again at its new place,
  // its member, height, slot and index entry staying as they are.
  unlink(n->score_, n->member());
  // Set only after unlink, which finds the node by its old score.
  n->score_ = score;
  link(n);
}

bool ZSet::erase(std::string_view member) {
  auto it = index_.find(member);
  if (it == index_.end()) return false;
  Node* n = *it;
  // The index hashes and compares through the node's member, so its entry goes before the node is
  // freed.
  index_.erase(it);
  unlink(n->score_, n->member());
  Node* last = slots_.back();
  // The last slot's node fills the gap. If n is itself last, this writes the same values back and
  // the pop removes it.
  slots_[n->slot_] = last;
  last->slot_ = n->slot_;
  slots_.pop_back();
  FreeNode(n);
  return true;
}

// Advances while the next node is not past the target, so the walk ends on it. r then counts the
// target too: the third node gives 3 and returns 2.
size_t ZSet::rankOf(const Node* target) const {
  uint64_t r = 0;
  const Node* x = nullptr;
  for (int i = static_cast<int>(head_.size()) - 1; i >= 0; i--) {
    for (const Node* f; (f = L(x)[i].forward) &&
                        !Before(target->score_, target->member(), f->score_, f->member());) {
      r += L(x)[i].span;
      x = f;
    }
    if (x == target) return r - 1;
  }
  return r - 1;
}

int64_t ZSet::rank(std::string_view member) const {
  const Node* n = find(member);
  return n ? static_cast<int64_t>(rankOf(n)) : -1;
}

const ZSet::Node* ZSet::at(size_t r) const {
  // Spans count from the head, so rank 0 is one step away. For r at or past the size the walk runs
  // out and null is returned.
  uint64_t want = r + 1, traversed = 0;
  const Node* x = nullptr;
  for (int i = static_cast<int>(head_.size()) - 1; i >= 0; i--) {
    while (L(x)[i].forward && traversed + L(x)[i].span <= want) {
      traversed += L(x)[i].span;
      x = L(x)[i].forward;
    }
    if (traversed == want) return x;
  }
  return nullptr;
}

const ZSet::Node* ZSet::firstIn(const ScoreRange& r) const {
  // Empty intervals such as (5, 5] leave early.
  if (r.min > r.max || (r.min == r.max && (r.minex || r.maxex))) return nullptr;
  const Node* x = nullptr;
  for (int i = static_cast<int>(head_.size()) - 1; i >= 0; i--)
    while (L(x)[i].forward && !r.geMin(L(x)[i].forward->score_)) x = L(x)[i].forward;
  // x is the last node below the minimum, or the head, so its successor is the only candidate; if
  // that lies past the maximum, nothing is in range.
  x = L(x)[0].forward;
  return x && r.leMax(x->score_) ? x : nullptr;
}

const ZSet::Node* ZSet::lastIn(const ScoreRange& r) const {
  if (r.min > r.max || (r.min == r.max && (r.minex || r.maxex))) return nullptr;
  const Node* x = nullptr;
  for (int i = static_cast<int>(head_.size()) - 1; i >= 0; i--)
    while (L(x)[i].forward && r.leMax(L(x)[i].forward->score_)) x = L(x)[i].forward;
  // x is null when even the first node lies above the maximum.
  return x && r.geMin(x->score_) ? x : nullptr;
}

const ZSet::Node* ZSet::firstIn(const LexRange& r) const {
  const Node* x = nullptr;
  for (int i = static_cast<int>(head_.size()) - 1; i >= 0; i--)
    while (L(x)[i].forward && !r.geMin(L(x)[i].forward->member())) x = L(x)[i].forward;
  x = L(x)[0].forward;
  return x && r.leMax(x->member()) ? x : nullptr;
}

const ZSet::Node* ZSet::lastIn(const LexRange& r) const {
  const Node* x = nullptr;
  for (int i = static_cast<int>(head_.size()) - 1; i >= 0; i--)
    while (L(x)[i].forward && r.leMax(L(x)[i].forward->member())) x = L(x)[i].forward;
  return x && r.geMin(x->member()) ? x : nullptr;
}

// Nodes are made anew with their own random heights, and slots follow ascending order rather than
// the source's slot order.
std::unique_ptr<ZSet> ZSet::clone() const {
  auto z = std::make_unique<ZSet>();
  z->index_.reserve(length_);
  z->slots_.reserve(length_);
  forEach([&](std::string_view m, double s) { z->insert(m, s); });
  return z;
}

// Visits every node, so the cost is linear in the size. The index is estimated at a pointer and
// one control byte per place.
size_t ZSet::memoryUsage() const {
  size_t n = sizeof(ZSet) + head_.capacity() * sizeof(Level) +
             index_.capacity() * (sizeof(Node*) + 1) + slots_.capacity() * sizeof(Node*);
  for (const Node* x = first(); x; x = next(x))
    n += sizeof(Node) + x->height_ * sizeof(Level) + x->member_.heap_bytes();
  return n;
}

}  // namespace vorn::redisserver
