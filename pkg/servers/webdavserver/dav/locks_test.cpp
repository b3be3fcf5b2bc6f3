/*
 * Exercises the lock table through its public calls: conflicts between scopes, token format,
 * expiry and refresh, and lookups and removal by tree. Times are offsets from one clock reading
 * passed in as arguments, so expiry is tested without sleeping.
 */
#include "pkg/servers/webdavserver/dav/locks.h"

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

namespace vorn::webdavserver::dav {
namespace {

using namespace std::chrono_literals;
using Clock = LockSystem::Clock;

// The default timeout of zero gets the longest one, so locks made without a timeout do not expire
// during a test.
LockDetails Details(std::string root, bool deep, bool exclusive,
                    std::chrono::seconds timeout = 0s) {
  LockDetails d;
  d.root = std::move(root);
  d.deep = deep;
  d.exclusive = exclusive;
  d.timeout = timeout;
  return d;
}

// Each row takes the first lock, then asks for the second; the flag says whether the second must
// be refused. Rows come in both orders where the order matters, since Create compares the scopes
// in both directions.
TEST(LockSystem, Conflicts) {
  struct Case {
    LockDetails held, wanted;
    bool conflict;
  } cases[] = {
      {Details("a", false, true), Details("a", false, true), true},
      {Details("a", false, true), Details("a", false, false), true},
      {Details("a", false, false), Details("a", false, true), true},
      {Details("a", false, false), Details("a", false, false), false},  // shared + shared
      {Details("a", false, true), Details("a/b", false, true), false},  // depth 0 covers a alone
      {Details("a", true, true), Details("a/b", false, true), true},    // infinity covers a/b
      {Details("a", true, false), Details("a/b/c", true, false), false},
      {Details("a/b", false, true), Details("a", true, true), true},    // new tree lock over it
      {Details("a/b", false, true), Details("a", false, true), false},
      {Details("ab", false, true), Details("a", true, true), false},    // "ab" is not in a's tree
      {Details("", true, true), Details("x", false, false), true},      // the whole tree
  };
  for (const auto& c : cases) {
    // A new system for each row keeps the locks of one case from blocking the next.
    LockSystem ls;
    auto now = Clock::now();
    ASSERT_TRUE(ls.Create(c.held, now));
    auto got = ls.Create(c.wanted, now);
    EXPECT_EQ(!got, c.conflict) << c.held.root << " vs " << c.wanted.root;
    if (!got) {
      // The errno tells a conflict from a refusal over one of the limits, which would also leave
      // got empty.
      EXPECT_EQ(got.error().sys_errno(), EAGAIN);
    }
  }
}

TEST(LockSystem, TokensAreUniqueUUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string t = NewLockToken();
    // The prefix is 16 characters and the UUID 36, so a token has 52.
    ASSERT_EQ(t.size(), std::string("opaquelocktoken:").size() + 36) << t;
    EXPECT_EQ(t.rfind("opaquelocktoken:", 0), 0u);
    // Within the UUID the version digit follows 8 digits, a dash, 4 digits and a dash, which puts
    // it at index 14.
    EXPECT_EQ(t[16 + 14], '4');  // version 4
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(LockSystem, ExpiryRefreshAndUnlock) {
  LockSystem ls;
  auto t0 = Clock::now();
  auto l = ls.Create(Details("f", false, true, 10s), t0);
  ASSERT_TRUE(l);
  // 10 s less 2.5 s leaves 7.5 s, rounded up to 8.
  EXPECT_EQ(l->SecondsLeft(t0 + 2500ms), 8);
  EXPECT_TRUE(ls.Find(l->token, t0 + 9s));
  // Refreshed at 9 s for another 10 s: alive at 18 s, gone at 19 s.
  ASSERT_TRUE(ls.Refresh(l->token, 10s, t0 + 9s));
  EXPECT_TRUE(ls.Find(l->token, t0 + 18s));
  // Expiry is inclusive: 9 s + 10 s = 19 s is the first moment at which the lock is gone.
  EXPECT_FALSE(ls.Find(l->token, t0 + 19s));
  EXPECT_FALSE(ls.Refresh(l->token, 10s, t0 + 19s));
  // An expired lock no longer blocks.
  EXPECT_TRUE(ls.Create(Details("f", false, true), t0 + 19s));

  // Infinite (zero) and anything longer get the longest timeout, a day.
  for (auto asked : {0s, std::chrono::seconds(1000000h)}) {
    auto inf = ls.Create(Details("g", false, true, asked), t0);
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->details.timeout, std::chrono::seconds(24h));
    EXPECT_EQ(inf->SecondsLeft(t0), 86400);
    EXPECT_TRUE(ls.Find(inf->token, t0 + 24h - 1s));
    // Removing the lock lets the same root be locked again below; a second removal finds nothing.
    EXPECT_TRUE(ls.Unlock(inf->token));
    EXPECT_FALSE(ls.Unlock(inf->token));
    inf = ls.Create(Details("g", false, true, asked), t0);
    ASSERT_TRUE(inf);
    // This lookup also sweeps the expired lock out, so the next round can lock "g" again although
    // it starts from t0.
    EXPECT_FALSE(ls.Find(inf->token, t0 + 24h));
  }
}

TEST(LockSystem, AffectingAndRemoveTree) {
  LockSystem ls;
  auto now = Clock::now();
  auto deep = ls.Create(Details("a", true, false), now);
  // Both this lock and the deep one above it are shared, otherwise the second Create would be
  // refused.
  auto leaf = ls.Create(Details("a/b/c", false, false), now);
  auto other = ls.Create(Details("x", false, true), now);
  ASSERT_TRUE(deep && leaf && other);
  EXPECT_EQ(ls.Affecting("a/b", false, now).size(), 1u);  // only the tree lock covers a/b
  EXPECT_EQ(ls.Affecting("a/b", true, now).size(), 2u);   // its tree holds a/b/c's lock
  EXPECT_EQ(ls.Affecting("x", true, now).size(), 1u);
  EXPECT_EQ(ls.Affecting("y", true, now).size(), 0u);
  // Removal goes by where a lock is rooted, not by what it covers: the one at "a/b/c" goes, while
  // the one at "a" stays although it covers "a/b".
  ls.RemoveTree("a/b");
  EXPECT_FALSE(ls.Find(leaf->token, now));
  EXPECT_TRUE(ls.Find(deep->token, now));
}

}  // namespace
}  // namespace vorn::webdavserver::dav
