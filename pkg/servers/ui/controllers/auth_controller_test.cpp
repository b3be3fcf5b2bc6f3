/*
 * Tests the parts beneath the console login one by one: comparing secrets, telling whether
 * credentials demand or allow a login, and the life of session tokens from creation to removal,
 * expiry and eviction.
 */
#include "pkg/servers/ui/controllers/auth_controller.h"

#include <gtest/gtest.h>

#include <set>

namespace vorn::ui::controllers {
namespace {

TEST(AuthTest, SecretsEqual) {
  struct Case {
    std::string a, b;
    bool eq;
  };
  // The pair with a NUL inside is built with an explicit length of 3; a comparison that stopped at
  // the NUL would see "a" twice and call the two equal.
  const Case cases[] = {
      {"admin", "admin", true},   {"admin", "Admin", false}, {"admin", "admin ", false},
      {"", "", true},             {"", "x", false},          {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"pässwörd", "pässwörd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SecretsEqual(c.a, c.b), c.eq) << c.a << " vs " << c.b;
}

TEST(AuthTest, Credentials) {
  EXPECT_FALSE((Credentials{"", ""}).Required());
  EXPECT_TRUE((Credentials{"u", ""}).Required());
  EXPECT_FALSE((Credentials{"u", ""}).Complete());
  EXPECT_TRUE((Credentials{"u", "p"}).Complete());
}

TEST(AuthTest, Sessions) {
  SessionStore store;
  std::set<std::string> tokens;
  for (int i = 0; i < 100; i++) {
    std::string t = store.Create();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(t);
  }
  EXPECT_EQ(tokens.size(), 100u);
  std::string t = *tokens.begin();
  EXPECT_TRUE(store.Valid(t));
  EXPECT_FALSE(store.Valid(""));
  EXPECT_FALSE(store.Valid(t.substr(1)));
  store.Remove(t);
  EXPECT_FALSE(store.Valid(t));

  // With a lifetime of zero a token has run out by the time it is checked, so expiry is tested
  // without waiting.
  SessionStore expired(std::chrono::seconds(0));
  EXPECT_FALSE(expired.Valid(expired.Create()));

  // A full store drops the oldest session for a new one.
  SessionStore small(std::chrono::hours(1), 2);
  std::string a = small.Create(), b = small.Create(), c = small.Create();
  EXPECT_FALSE(small.Valid(a));
  EXPECT_TRUE(small.Valid(b));
  EXPECT_TRUE(small.Valid(c));
}

}  // namespace
}  // namespace vorn::ui::controllers
