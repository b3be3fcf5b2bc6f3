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
    agent_ = StartConsole(port_, SourceDir()).release();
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

// aria2 answers errors with HTTP 400 or 500 and a JSON-RPC error body: the
// console shows that error in full.
TEST_F(Aria2, ServiceErrorsShownInFull) {
  Answer a = Execute("aria2.getVersion", R"(["token:wrong"])");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Json({{"error", "RPC error: map[code:1 message:Unauthorized]"}}));
  a = Execute("aria2.getGlobalStat");  // no secret at all
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Json({{"error", "RPC error: map[code:1 message:Unauthorized]"}}));
  a = Execute("aria2.tellStatus", "[" + kToken + R"(, "0123456789abcdef"])");
  EXPECT_EQ(a.status, 500);
  ASSERT_TRUE(a.body["error"].is_string());
  EXPECT_TRUE(a.body["error"].get<std::string>().starts_with("RPC error: map[code:1 message:GID 0123456789abcdef is not found"))
      << a.body;
  // A name that is not one of the method's parameters is refused before
  // anything is sent.
  a = Execute("aria2.getVersion", R"({"password":"x"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Json({{"error", "aria2.getVersion takes its parameters by position, and password is not one of them"}}));
  EXPECT_TRUE(agent_->WaitForStderr("Error executing RPC: RPC error: map[code:1 message:Unauthorized]"));
}

}  // namespace
}  // namespace vorn::testing
