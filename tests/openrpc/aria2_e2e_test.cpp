// The OpenRPC console against a real JSON-RPC 2.0 service nobody here wrote:
// Debian's aria2 (aria2c --enable-rpc, loopback only, with a secret), called
// through the console's execute route with the shipped aria2 document, which
// says that aria2 takes its parameters by position.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "pkg/http/client.h"
#include "pkg/testing/console_agent.h"
#include "pkg/testing/console_session.h"
#include "pkg/testing/process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kSecret = "s3cret-for-the-test";

std::string Aria2Binary() {
  for (const char* p : {"/usr/bin/aria2c", "/usr/local/bin/aria2c"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

class Aria2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Aria2Binary().empty()) return;
    aria2_port_ = FreePort();
    dir_ = TempDir("aria2");
    // --rpc-listen-all is off by default: aria2 listens on loopback only.
    aria2_ = new Process({Aria2Binary(), "--enable-rpc", "--rpc-listen-port=" + std::to_string(aria2_port_),
                          "--rpc-secret=" + std::string(kSecret), "--no-conf", "--dir=" + dir_,
                          "--quiet=true", "--disable-ipv6=true", "--rpc-listen-all=false"},
                         {}, dir_);
    EXPECT_TRUE(WaitForPort(aria2_port_)) << aria2_->stderr_text();
    port_ = FreePort();
    // aria2 listens on a port of its own, not the document's 6800: the
    // console is told it may call it.
    agent_ = StartConsole(port_, SourceDir(), {{"RPC_ALLOW", URL()}}).release();
    EXPECT_TRUE(WaitForPort(port_)) << agent_->stderr_text();
    session_ = new ConsoleSession(port_);
    session_->Get("/rpcui");
  }
  static void TearDownTestSuite() {
    delete session_;
    delete agent_;
    delete aria2_;
  }
  void SetUp() override {
    if (Aria2Binary().empty()) GTEST_SKIP() << "aria2c is not installed (scripts/setup.sh test installs it)";
  }

  static std::string URL() { return "http://127.0.0.1:" + std::to_string(aria2_port_) + "/jsonrpc"; }

  struct Answer {
    int status;
    Json body;
  };
  // POST /api/rpcui/execute for the aria2 document; params as JSON text or
  // none.
  static Answer Execute(const std::string& method, const std::string& params = "") {
    std::string body = EncodeJSON(Json{{"spec", "aria2"}, {"method", method}, {"socketPath", URL()}});
    if (!params.empty()) body = body.substr(0, body.size() - 1) + ",\"params\":" + params + "}";
    auto r = session_->Send("POST", "/api/rpcui/execute", body, "application/json");
    EXPECT_NE(r.status_code, 0);
    return {r.status_code, Json::parse(r.body.empty() ? "null" : r.body)};
  }

  static int port_, aria2_port_;
  static std::string dir_;
  static Process* aria2_;
  static Process* agent_;
  static ConsoleSession* session_;
};

int Aria2::port_ = 0, Aria2::aria2_port_ = 0;
std::string Aria2::dir_;
Process* Aria2::aria2_ = nullptr;
Process* Aria2::agent_ = nullptr;
ConsoleSession* Aria2::session_ = nullptr;

const std::string kToken = std::string("\"token:") + kSecret + "\"";

TEST_F(Aria2, GetVersionGlobalStatAndListMethods) {
  Answer a = Execute("aria2.getVersion", "[" + kToken + "]");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.body["result"]["version"].is_string()) << a.body;
  EXPECT_FALSE(a.body["result"]["version"].get<std::string>().empty());
  EXPECT_TRUE(a.body["result"]["enabledFeatures"].is_array());

  // The page's editor may hold the parameters by name: the document says
  // aria2 takes them by position, so they go as a list.
  a = Execute("aria2.getGlobalStat", R"({"secret":)" + kToken + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  for (const char* k : {"downloadSpeed", "uploadSpeed", "numActive", "numWaiting", "numStopped"})
    EXPECT_TRUE(a.body["result"][k].is_string()) << k << ": " << a.body;

  // No parameters: aria2 gets [] (never null, which it refuses).
  for (const std::string& none : {std::string(), std::string("null"), std::string("[]")}) {
    a = Execute("system.listMethods", none);
    ASSERT_EQ(a.status, 200) << none << ": " << a.body;
    ASSERT_TRUE(a.body["result"].is_array()) << a.body;
    const auto& names = a.body["result"];
    EXPECT_NE(std::find(names.begin(), names.end(), Json("aria2.getVersion")), names.end()) << a.body;
    EXPECT_NE(std::find(names.begin(), names.end(), Json("aria2.getGlobalStat")), names.end());
  }
}

// aria2 answers errors with HTTP 400 or 500 and a JSON-RPC error body (its
// "Unauthorized" with 200 or 400): the console shows that error object as
// it is, with aria2's real status beside it.
TEST_F(Aria2, ServiceErrorsShownInFull) {
  Answer a = Execute("aria2.getVersion", R"(["token:wrong"])");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["outcome"], "error") << a.body;
  EXPECT_EQ(a.body["error"], Json({{"code", 1}, {"message", "Unauthorized"}})) << a.body;
  EXPECT_EQ(a.body["transport"]["via"], "http");
  EXPECT_TRUE(a.body["transport"]["status"].is_number()) << a.body;
  a = Execute("aria2.tellStatus", "[" + kToken + R"(, "0123456789abcdef"])");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["outcome"], "error") << a.body;
  EXPECT_EQ(a.body["error"]["code"], 1);
  EXPECT_TRUE(a.body["error"]["message"].get<std::string>().starts_with("GID 0123456789abcdef is not found")) << a.body;
  // What the document rules out is refused before anything is sent: a
  // name that is not a parameter, a required secret left out.
  a = Execute("aria2.getVersion", R"({"password":"x"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Json({{"outcome", "refused"},
                          {"failure", "aria2.getVersion takes its parameters by position, and password is not one of them"}}));
  a = Execute("aria2.getGlobalStat");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["failure"], "aria2.getGlobalStat needs its parameter secret (1 by position)") << a.body;
  // Another port of the same host is not a target.
  std::string body = R"({"spec":"aria2","method":"system.listMethods","socketPath":"http://127.0.0.1:1/jsonrpc"})";
  auto r = session_->Send("POST", "/api/rpcui/execute", body, "application/json");
  EXPECT_EQ(r.status_code, 403) << r.body;
}

}  // namespace
}  // namespace vorn::testing
