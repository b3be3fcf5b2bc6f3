#include "cmd/letterfill/generate.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/letterfill/tables.h"

namespace vorn::letterfill {
namespace {

using ::testing::Contains;

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

TEST(LetterfillTables, SendersHaveTheFormTheDisplayNameNeeds) {
  for (auto s : senders) {
    auto at = s.find('@');
    ASSERT_NE(at, std::string_view::npos) << s;
    EXPECT_EQ(s.substr(at), "@example.com");
    std::string_view local = s.substr(0, at);
    EXPECT_EQ(std::count(local.begin(), local.end(), '.'), 1) << s;
  }
  for (auto r : recipients) EXPECT_TRUE(r.ends_with("@example.com")) << r;
  for (auto a : accounts) {
    EXPECT_EQ(a.size(), 3u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
  }
  for (auto m : messages) EXPECT_TRUE(m.ends_with("\n%s")) << m;
}

TEST(LetterfillGenerate, DisplayName) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"ann.lee@example.com", "Ann Lee"},
      {"john.smith@example.com", "John Smith"},
      {"mary-jane.o'neil@example.com", "Mary-Jane O'Neil"},
      {"snake_case.x9y@example.com", "Snake_case X9y"},
      {"ann..lee@a@b", "Ann  Lee"},
      {"no-at-sign", "No-At-Sign"},
      {"\xc3\xa9lan.b@example.com", "\xc3\xa9lan B"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(displayName(tc.address), tc.want) << tc.address;
}

TEST(LetterfillGenerate, EmailInvariants) {
  Generator g(12345);
  std::map<size_t, int> recipient_counts;
  int with_attachment = 0;
  constexpr int kRuns = 20000;
  for (int i = 0; i < kRuns; i++) {
    mail::Email e = generateRandomEmail(g);
    ASSERT_THAT(senders, Contains(e.From));

    ASSERT_GE(e.To.size(), 1u);
    ASSERT_LE(e.To.size(), 3u);
    std::set<std::string> distinct(e.To.begin(), e.To.end());
    ASSERT_EQ(distinct.size(), e.To.size()) << "duplicate recipient";
    for (const auto& to : e.To) ASSERT_THAT(recipients, Contains(to));
    recipient_counts[e.To.size()]++;

    ASSERT_THAT(subjects, Contains(e.Subject));

    // The body is one template, signed on its last line with the sender's
    // display name in place of the %s.
    std::string name = displayName(e.From);
    ASSERT_TRUE(e.Message.ends_with("\n" + name)) << e.Message;
    std::string tmpl = e.Message.substr(0, e.Message.size() - name.size()) + "%s";
    ASSERT_THAT(messages, Contains(tmpl));
    ASSERT_EQ(e.Message.find("%s"), std::string::npos);

    ASSERT_LE(e.Attachments.size(), 1u);
    if (!e.Attachments.empty()) {
      ASSERT_EQ(e.Attachments[0], fixedAttachment());
      with_attachment++;
    }
  }
  // Two or three recipients arise only when the draws differ; one recipient
  // also comes from a count of 2 or 3 whose draws all collided.
  EXPECT_GT(recipient_counts[1], 0);
  EXPECT_GT(recipient_counts[2], 0);
  EXPECT_GT(recipient_counts[3], 0);
  // One message in five carries the attachment (seeded, so this is exact
  // for the seed; the bounds only say "about a fifth").
  EXPECT_GT(with_attachment, kRuns * 15 / 100);
  EXPECT_LT(with_attachment, kRuns * 25 / 100);
}

TEST(LetterfillGenerate, FolderPathsFollowTheTable) {
  Generator g(777);
  std::set<std::string> seen;
  std::map<std::string, int> tops;
  constexpr int kRuns = 20000;
  for (int i = 0; i < kRuns; i++) {
    std::string path = generateRandomFolder(g);
    auto parts = Split(path);
    ASSERT_GE(parts.size(), 1u);
    ASSERT_LE(parts.size(), 3u);
    ASSERT_NE(findFolder(parts[0]), nullptr) << path;
    for (size_t k = 1; k < parts.size(); k++) {
      const FolderEntry* parent = findFolder(parts[k - 1]);
      ASSERT_NE(parent, nullptr) << path;
      auto subs = std::span(parent->subfolders).first(parent->count);
      ASSERT_THAT(subs, Contains(parts[k])) << path;
    }
    if (parts[0] == "drafts") { ASSERT_EQ(path, "drafts"); }
    // Whatever follows "archive" is one of its years, and ends the path.
    auto archive = std::find(parts.begin(), parts.end(), "archive");
    if (archive != parts.end() && archive + 1 != parts.end()) {
      ASSERT_THAT((std::vector<std::string>{"2023", "2024", "2025"}), Contains(parts.back()))
          << path;
    }
    seen.insert(path);
    tops[parts[0]]++;
  }
  // Every path the table allows, and nothing else: 50 of them.
  EXPECT_EQ(seen.size(), 50u);
  for (const char* p : {"drafts", "inbox", "inbox/work/reports", "sent/personal/finance",
                        "sent/archive/2024", "work/projects/projectB", "reports/annual"})
    EXPECT_THAT(seen, Contains(p));
  // The top-level folder is equally likely to be any of the eight.
  ASSERT_EQ(tops.size(), 8u);
  for (const auto& [top, n] : tops) {
    EXPECT_GT(n, kRuns / 8 * 8 / 10) << top;
    EXPECT_LT(n, kRuns / 8 * 12 / 10) << top;
  }
}

TEST(LetterfillGenerate, SameSeedSameMessages) {
  Generator a(42), b(42);
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(generateRandomEmail(a), generateRandomEmail(b));
    EXPECT_EQ(generateRandomFolder(a), generateRandomFolder(b));
  }
}

TEST(LetterfillGenerate, DrawBelowStaysInRange) {
  Generator g(1);
  std::set<int> seen;
  for (int i = 0; i < 1000; i++) {
    int v = drawBelow(g, 3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(drawBelow(g, 1), 0);
}

}  // namespace
}  // namespace vorn::letterfill
