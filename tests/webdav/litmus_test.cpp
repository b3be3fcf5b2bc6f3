// litmus, the standard WebDAV test suite, against the real agent: every
// suite (basic, copymove, props, locks, http) must pass without a single
// failure, over plain HTTP, over HTTPS with the certificate the agent
// generates, and behind Basic authentication. Warnings are allowed.
#include <set>

#include <gtest/gtest.h>

#include "tests/webdav/dav_agent.h"
#include "pkg/testing/regex.h"

namespace vorn::testing {
namespace {

struct LitmusRun {
  int status = -1;
  std::string output;
};

LitmusRun RunLitmus(const DavAgent& agent, const std::string& creds = "") {
  // litmus writes debug.log and child.log into its working directory.
  std::string dir = TempDir("litmus-run");
  std::string cmd = "cd " + ShellQuote(dir) + " && TESTS='basic copymove props locks http' "
                    "litmus " + ShellQuote(agent.URL()) + " " + creds + " 2>&1";
  LitmusRun r;
  r.output = RunShell(cmd, &r.status);
  return r;
}

// Checks that all five suites ran and none had a failure (litmus stops at
// the first suite that fails, with a non-zero status).
void ExpectAllPassed(const LitmusRun& r) {
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> suites;
  for (const auto& m :
       RegexAll(r.output, R"(<- summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed)")) {
    suites.insert(m[1]);
    EXPECT_EQ(m[4], "0") << "suite " << m[1] << " had failures:\n" << r.output;
    EXPECT_EQ(m[2], m[3]) << "suite " << m[1] << ":\n" << r.output;
    EXPECT_GT(std::stoi(m[2]), 0) << m[1];
  }
  EXPECT_EQ(suites, (std::set<std::string>{"basic", "copymove", "props", "locks", "http"}))
      << r.output;
  EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
}

TEST(Litmus, AllSuitesOverHTTP) {
  DavAgent agent = StartDavAgent("litmus-http");
  ExpectAllPassed(RunLitmus(agent));
  EXPECT_TRUE(agent.proc->running());
}

TEST(Litmus, AllSuitesOverHTTPSWithAGeneratedCertificate) {
  DavAgent agent = StartDavAgent("litmus-https", {{"WEBDAV_HTTPS", "true"}});
  ExpectAllPassed(RunLitmus(agent));
  EXPECT_TRUE(agent.proc->running());
}

TEST(Litmus, AllSuitesBehindBasicAuthentication) {
  DavAgent agent = StartDavAgent(
      "litmus-auth",
      {{"WEBDAV_AUTH", "true"}, {"WEBDAV_USERNAME", "tester"}, {"WEBDAV_PASSWORD", "s3cret:pw"}});
  ExpectAllPassed(RunLitmus(agent, "tester 's3cret:pw'"));
  // The wrong password gets nowhere: litmus cannot even create its
  // collection.
  LitmusRun wrong = RunLitmus(agent, "tester wrong");
  EXPECT_NE(wrong.status, 0) << wrong.output;
  EXPECT_NE(wrong.output.find("FAIL"), std::string::npos) << wrong.output;
  EXPECT_NE(wrong.output.find("rejected Basic challenge"), std::string::npos) << wrong.output;
}

}  // namespace
}  // namespace vorn::testing
