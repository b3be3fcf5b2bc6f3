// Basic authentication: every outcome of the header check, and the
// decoder beneath it.
#include <gtest/gtest.h>

#include "pkg/servers/webdavserver/auth.h"

namespace vorn::webdavserver {
namespace {

TEST(BasicAuth, Outcomes) {
  struct Case {
    std::string header;
    std::string password;  // configured; user is always "admin"
    AuthOutcome want;
    std::string user;
  };
  // "admin:secret", "admin:se:cr:et", "admin", "admin:", "bob:secret", ":secret"
  const Case cases[] = {
      {"", "secret", AuthOutcome::kMissing, ""},
      {"Bearer abc", "secret", AuthOutcome::kNotBasic, ""},
      {"basic YWRtaW46c2VjcmV0", "secret", AuthOutcome::kNotBasic, ""},
      {"Basic  YWRtaW46c2VjcmV0", "secret", AuthOutcome::kBadBase64, ""},  // two blanks
      {"BasicYWRtaW46c2VjcmV0", "secret", AuthOutcome::kNotBasic, ""},
      {"Basic !!!!", "secret", AuthOutcome::kBadBase64, ""},
      {"Basic YWRtaW46c2VjcmV0=", "secret", AuthOutcome::kBadBase64, ""},
      {"Basic YWRtaW4=", "secret", AuthOutcome::kNoColon, ""},
      {"Basic YWRtaW46c2VjcmV0", "secret", AuthOutcome::kOK, "admin"},
      {"Basic YWRtaW46c2U6Y3I6ZXQ=", "se:cr:et", AuthOutcome::kOK, "admin"},
      {"Basic YWRtaW46c2U6Y3I6ZXQ=", "se", AuthOutcome::kWrongCredentials, "admin"},
      {"Basic YWRtaW46c2VjcmV0", "Secret", AuthOutcome::kWrongCredentials, "admin"},
      {"Basic Ym9iOnNlY3JldA==", "secret", AuthOutcome::kWrongCredentials, "bob"},
      {"Basic OnNlY3JldA==", "secret", AuthOutcome::kWrongCredentials, ""},
      // No password configured: nothing matches, not even an empty one.
      {"Basic YWRtaW46", "", AuthOutcome::kWrongCredentials, "admin"},
      {"Basic YWRtaW46c2VjcmV0", "", AuthOutcome::kWrongCredentials, "admin"},
  };
  for (const auto& c : cases) {
    AuthResult r = CheckBasicAuth(c.header, "admin", c.password);
    EXPECT_EQ(r.outcome, c.want) << c.header << " / " << c.password;
    EXPECT_EQ(r.user, c.user) << c.header;
  }
  EXPECT_EQ(CheckBasicAuth("Basic !!!!", "admin", "x").decode_error,
            "illegal base64 data at input byte 0");
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: fails
  };
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YWJj\r\nZGVm", "abcdef"},
      {"YQ", nullptr},      // padding missing
      {"YQ=", nullptr},
      {"YQ===", nullptr},
      {"Y===", nullptr},
      {"YQ==YQ==", nullptr},  // data after padding
      {"-_-_", nullptr},      // URL alphabet
      {"YW Jj", nullptr},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("same", "same"));
  EXPECT_FALSE(ConstantTimeEqual("same", "same "));
  EXPECT_FALSE(ConstantTimeEqual("a", "b"));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace vorn::webdavserver
