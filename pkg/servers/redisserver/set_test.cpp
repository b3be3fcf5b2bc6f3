// The set and sorted-set values against plain standard containers through
// random changes: every encoding change of a set, and the skip list's
// ranks, order and ranges.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "pkg/servers/redisserver/set.h"
#include "pkg/servers/redisserver/zset.h"

namespace vorn::redisserver {
namespace {

// Gathers the members in text order, so results compare equal whatever the encoding's own order
// is. Duplicates would collapse here, so this alone does not prove that members are unique.
std::set<std::string> Members(const Set& s) {
  std::set<std::string> out;
  s.forEach([&](std::string_view m) { out.emplace(m); });
  return out;
}

TEST(SetValue, EncodingsFollowTheMembers) {
  Set s;
  EXPECT_TRUE(s.add("1"));
  // The lowest 16-bit value, so the array still has its narrowest width.
  EXPECT_TRUE(s.add("-32768"));
  EXPECT_FALSE(s.add("1"));
  EXPECT_EQ(s.encoding(), Set::Encoding::kIntset);
  EXPECT_TRUE(s.add("9223372036854775807"));  // widens to 64 bits
  EXPECT_EQ(s.encoding(), Set::Encoding::kIntset);
  // Positions follow numeric order, not the order of the adds: -32768, 1, then the 64-bit maximum.
  EXPECT_EQ(s.at(0), "-32768");
  EXPECT_EQ(s.at(2), "9223372036854775807");
  EXPECT_FALSE(s.contains("01"));  // not an integer as redis-server reads one
  EXPECT_TRUE(s.add("01"));
  EXPECT_EQ(s.encoding(), Set::Encoding::kSmall);
  EXPECT_TRUE(s.contains("1") && s.contains("01") && s.contains("9223372036854775807"));
  // One byte over the 64-byte limit for kSmall, which forces the table.
  EXPECT_TRUE(s.add(std::string(65, 'x')));
  EXPECT_EQ(s.encoding(), Set::Encoding::kTable);
  EXPECT_EQ(Members(s), (std::set<std::string>{"1", "-32768", "9223372036854775807", "01",
                                               std::string(65, 'x')}));
  auto copy = s.clone();
  EXPECT_EQ(Members(*copy), Members(s));
}

TEST(SetValue, RandomChangesMatchAStdSet) {
  // The fixed seed makes failures repeatable, while one generator across the rounds gives each a
  // different sequence.
  std::mt19937 rng(7);
  for (int round = 0; round < 3; round++) {
    Set s;
    std::set<std::string> model;
    for (int i = 0; i < 5000; i++) {
      // Integers first, then short strings, then long ones.
      std::string m = i < 1500 ? std::to_string(rng() % 800)
                      : i < 3000 ? "m" + std::to_string(rng() % 800)
                                 : std::string(20, 'x') + std::to_string(rng() % 800);
      // Half of the steps add and half remove, by name or by position. With 800 possible names per
      // phase, both hits and misses come up for add and remove.
      switch (rng() % 4) {
        case 0:
        case 1: EXPECT_EQ(s.add(m), model.insert(m).second); break;
        case 2: EXPECT_EQ(s.remove(m), model.erase(m) == 1); break;
        case 3:
          if (!model.empty()) {
            // The sizes were asserted equal after the previous step, so a non-empty model means
            // the modulus is not zero.
            size_t p = rng() % s.size();
            // Read before removeAt, since afterwards the position may hold another member.
            std::string gone = s.at(p);
            s.removeAt(p);
            EXPECT_EQ(model.erase(gone), 1u);
          }
          break;
      }
      ASSERT_EQ(s.size(), model.size());
      EXPECT_EQ(s.contains(m), model.count(m) == 1);
    }
    EXPECT_EQ(Members(s), model);
  }
}

TEST(ZSetValue, RanksAndRangesMatchASortedModel) {
  std::mt19937 rng(11);
  ZSet z;
  std::map<std::string, double> model;
  for (int i = 0; i < 4000; i++) {
    std::string m = "m" + std::to_string(rng() % 1000);
    // Only 50 scores for up to 1000 members, so ties are common and the order among equal scores
    // is exercised too.
    double score = static_cast<double>(rng() % 50);
    if (rng() % 3 == 0) {
      EXPECT_EQ(z.erase(m), model.erase(m) == 1);
    } else if (model.count(m)) {
      // By member or by node; either way the member keeps its node.
      const ZSet::Node* before = z.find(m);
      if (i % 2) z.update(m, score);
      else z.update(before, score);
      EXPECT_EQ(z.find(m), before);
      model[m] = score;
    } else {
      z.insert(m, score);
      model[m] = score;
    }
  }
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [m, s] : model) order.emplace_back(s, m);
  // Pairs sort by score and then by member, which is the order the ZSet is expected to keep.
  std::sort(order.begin(), order.end());
  ASSERT_EQ(z.size(), order.size());
  for (size_t r = 0; r < order.size(); r++) {
    const ZSet::Node* n = z.at(r);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->member(), order[r].second);
    EXPECT_EQ(n->score(), order[r].first);
    EXPECT_EQ(z.rank(order[r].second), static_cast<int64_t>(r));
  }
  // Walking backwards from the last node gives the reverse order.
  size_t r = order.size();
  // r counts down with each node, so ending at 0 shows that the walk met exactly as many nodes as
  // the model holds.
  for (const ZSet::Node* n = z.last(); n; n = ZSet::prev(n)) EXPECT_EQ(n->member(), order[--r].second);
  EXPECT_EQ(r, 0u);
  ScoreRange range{10, 20, true, false};  // (10, 20]
  size_t in = 0;
  for (const auto& [s, m] : order) in += s > 10 && s <= 20 ? 1 : 0;
  const ZSet::Node* first = z.firstIn(range);
  const ZSet::Node* last = z.lastIn(range);
  ASSERT_TRUE(first && last);
  EXPECT_GT(first->score(), 10);
  EXPECT_LE(last->score(), 20);
  // Both ends are included, hence the + 1: ranks 3 to 7 cover 5 members.
  EXPECT_EQ(z.rankOf(last) - z.rankOf(first) + 1, in);
  auto copy = z.clone();
  EXPECT_EQ(copy->size(), z.size());
  EXPECT_EQ(copy->at(0)->member(), z.at(0)->member());
}

}  // namespace
}  // namespace vorn::redisserver
