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

// Three failures are free; then each failure makes the address wait twice
// as long as the last (250 ms, 500 ms, ...); the tenth locks it for 15
// minutes, after which one more failure locks it again; a success clears
// it; other addresses are not affected.
TEST(AuthThrottle, GrowingDelaysThenLockout) {
  using namespace std::chrono_literals;
  AuthThrottle t;
  auto now = AuthThrottle::Clock::now();
  const std::string a = "192.0.2.1";
  struct Step {
    int failures;                      // after this failure
    std::chrono::milliseconds wait;    // what the address must then wait
  };
  const Step steps[] = {{1, 0ms}, {2, 0ms}, {3, 250ms}, {4, 500ms}, {5, 1000ms},
                        {6, 2000ms}, {7, 4000ms}, {8, 8000ms}, {9, 8000ms}, {10, 15min}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.failures);
    EXPECT_EQ(t.Wait(a, now), 0ms);
    EXPECT_EQ(t.Record(a, false, now), st.failures);
    EXPECT_EQ(t.Wait(a, now), st.wait);
    EXPECT_EQ(t.Wait("192.0.2.2", now), 0ms);
    now += st.wait;
  }
  EXPECT_EQ(t.Wait(a, now), 0ms);  // the lockout has passed: one more try
  EXPECT_EQ(t.Record(a, false, now), 10);
  EXPECT_EQ(t.Wait(a, now), std::chrono::milliseconds(15min));
  now += 15min;
  EXPECT_EQ(t.Record(a, true, now), 0);
  EXPECT_EQ(t.Record(a, false, now), 1);
  EXPECT_EQ(t.Wait(a, now), 0ms);
}

TEST(ClientAddress, WithoutThePort) {
  EXPECT_EQ(ClientAddress("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(ClientAddress("[::1]:5000"), "::1");
  EXPECT_EQ(ClientAddress("host"), "host");
}

}  // namespace
}  // namespace vorn::webdavserver
