// The protocol handler's safety and persistence through the real agent,
// driven with curl: requests that try to leave the served directory, XML
// bodies that try entity tricks, and dead properties across a restart.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/webdav/dav_agent.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// Sends hostile or malformed requests to a real agent and judges them twice: by the reply and by
// what is on disk afterwards. The fixture starts a new agent for each test and lays out a secret
// file next to the served directory, links that lead out and one that stays inside. Curl carries
// each request and returns status and body in a CurlReply, with status 0 when no HTTP reply came,
// which the status checks treat as a failure. The restart test starts a second agent over the same
// directory and must address that one from then on.
struct CurlReply {
  int status = 0;
  std::string body;
};

// curl with the request path sent exactly as given.
CurlReply Curl(const DavAgent& agent, const std::string& args, const std::string& path,
               const std::string& body = "") {
  std::string out = agent.tmp + "/curl.out";
  std::string data;
  // The body goes through a file because one test sends over 1 MiB, too long for a command-line
  // argument; --data-binary keeps its bytes as they are.
  if (!body.empty()) {
    std::string in = agent.tmp + "/curl.in";
    std::ofstream(in, std::ios::binary) << body;
    data = " --data-binary @" + ShellQuote(in);
  }
  // --path-as-is stops curl from folding /../ away before sending, and -g stops it from reading
  // brackets and braces as patterns. The body goes to the file, so standard output holds the
  // status code alone.
  std::string cmd = "curl -s -g --path-as-is -o " + ShellQuote(out) + " -w '%{http_code}' " + args +
                    data + " " + ShellQuote("http://127.0.0.1:" + std::to_string(agent.port) + path);
  int st = -1;
  std::string code = RunShell(cmd, &st);
  CurlReply r;
  r.status = std::atoi(code.c_str());
  std::ifstream in(out, std::ios::binary);
  r.body.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

class DavSafetyTest : public ::testing::Test {
 protected:
  // The order matters: the agent must have made its directory before links can be put in it, as
  // create_symlink throws when the parent is missing.
  void SetUp() override {
    agent_ = StartDavAgent("dav-safety");
    // A secret beside the served directory, and links pointing at it.
    secret_ = agent_.tmp + "/secret.txt";
    std::ofstream(secret_) << "TOP-SECRET";
    // Waits at most 100 times 20 ms, 2 s in all.
    for (int i = 0; i < 100 && !fs::exists(agent_.served); i++) usleep(20000);
    // The target is relative to the link's own directory, so up leads to the agent's TMPDIR and
    // /up/secret.txt names the secret.
    fs::create_symlink("..", agent_.served + "/up");
    fs::create_symlink(secret_, agent_.served + "/abs");
    fs::create_directories(agent_.served + "/dir");
    std::ofstream(agent_.served + "/dir/inside.txt") << "inside";
    // Its target is relative and stays inside, the counterpart that must go on working.
    fs::create_symlink("dir/inside.txt", agent_.served + "/good-link");
  }

  DavAgent agent_;
  std::string secret_;
};

TEST_F(DavSafetyTest, ReadsNeverLeaveTheServedDirectory) {
  // Plain and percent-encoded dots and slashes, encoded backslashes (%5c), a NUL (%00) and the two
  // links. /up/vornagent/dir/inside.txt goes out and comes back to a served file, and must be
  // refused all the same.
  const char* paths[] = {
      "/../secret.txt",       "/dir/../../secret.txt", "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",   "/.%2e/secret.txt",      "/..%2fsecret.txt",
      "/%2e%2e%2fsecret.txt", "/dir%2f..%2f..%2fsecret.txt", "/up/secret.txt",
      "/abs",                 "/up/vornagent/dir/inside.txt", "/dir/..%5c..%5csecret.txt",
      "/secret.txt%00.html",
  };
  for (const char* p : paths) {
    for (const char* method : {"GET", "PROPFIND"}) {
      CurlReply r = Curl(agent_, std::string("-X ") + method + " -H 'Depth: 1'", p);
      EXPECT_GE(r.status, 400) << method << " " << p;
      // The upper bound demands a deliberate refusal: a 5xx would mean the handler failed on the
      // path.
      EXPECT_LT(r.status, 500) << method << " " << p;
      EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << method << " " << p;
    }
  }
  // A link that stays inside is served.
  CurlReply good = Curl(agent_, "", "/good-link");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "inside");
  // The listing of the root names neither the escaping links' targets nor
  // anything of the handler's own.
  CurlReply list = Curl(agent_, "-X PROPFIND -H 'Depth: 1'", "/");
  EXPECT_EQ(list.status, 207);
  // The slash after up matches the form a collection's address takes in a listing.
  EXPECT_EQ(list.body.find("/up/"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("/abs"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("/good-link"), std::string::npos) << list.body;
}

TEST_F(DavSafetyTest, WritesNeverLeaveTheServedDirectory) {
  std::string base = "http://127.0.0.1:" + std::to_string(agent_.port);
  // Covers both ends of a request: the path written to or removed, and the Destination header as a
  // full URL or a bare path. The moves and copies out of the links would bring the secret inside.
  struct Case {
    std::string args, path;
  } cases[] = {
      {"-X PUT --data-binary x", "/up/planted.txt"},
      {"-X PUT --data-binary x", "/../planted.txt"},
      {"-X PUT --data-binary x", "/%2e%2e/planted.txt"},
      {"-X MKCOL", "/up/planted.txt"},
      {"-X DELETE", "/up/secret.txt"},
      {"-X COPY -H 'Destination: " + base + "/up/planted.txt'", "/dir/inside.txt"},
      {"-X COPY -H 'Destination: " + base + "/%2e%2e/planted.txt'", "/dir/inside.txt"},
      {"-X COPY -H 'Destination: /../planted.txt'", "/dir/inside.txt"},
      {"-X MOVE -H 'Destination: " + base + "/up/planted.txt'", "/dir/inside.txt"},
      {"-X MOVE -H 'Destination: /dir/moved.txt'", "/up/secret.txt"},
      {"-X COPY -H 'Destination: /dir/copied.txt'", "/abs"},
      {"-X PROPPATCH", "/up/secret.txt"},
      {"-X LOCK", "/up/planted.txt"},
  };
  for (const auto& c : cases) {
    CurlReply r = Curl(agent_, c.args, c.path);
    EXPECT_GE(r.status, 400) << c.args << " " << c.path;
  }
  // A refusal in the status does not prove that nothing happened, so the disk is checked for each
  // file the cases could have made, and for the two they could have removed.
  EXPECT_FALSE(fs::exists(agent_.tmp + "/planted.txt"));
  EXPECT_FALSE(fs::exists(agent_.served + "/dir/copied.txt"));
  EXPECT_FALSE(fs::exists(agent_.served + "/dir/moved.txt"));
  std::ifstream in(secret_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "TOP-SECRET");
  EXPECT_TRUE(fs::exists(agent_.served + "/dir/inside.txt"));
  // Deleting a link that points out removes the link alone.
  EXPECT_EQ(Curl(agent_, "-X DELETE", "/abs").status, 204);
  EXPECT_FALSE(fs::is_symlink(agent_.served + "/abs"));
  EXPECT_TRUE(fs::exists(secret_));
  // up points to the parent of the served directory, so a delete that followed it would take the
  // served tree along; inside.txt must still be there.
  EXPECT_EQ(Curl(agent_, "-X DELETE", "/up").status, 204);
  EXPECT_TRUE(fs::exists(agent_.tmp + "/vornagent/dir/inside.txt"));
}

TEST_F(DavSafetyTest, XmlBodiesCannotExpandOrFetchEntities) {
  std::string lol = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  std::string prev = "lol";
  // Each entity holds ten references to the one before: lol2 is 10 copies of lol, lol3 is 100, and
  // lol9 is 100 million, some 300 MB of text from a small body.
  for (int i = 2; i <= 9; i++) {
    std::string name = "lol" + std::to_string(i);
    lol += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; k++) lol += "&" + prev + ";";
    lol += "\">";
    prev = name;
  }
  lol += "]><propfind xmlns='DAV:'><prop><x>&lol9;</x></prop></propfind>";
  // An external entity naming the secret file; if it were resolved, the secret would become a
  // property value that a later PROPFIND returns.
  std::string xxe = "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY x SYSTEM \"file://" + secret_ +
                    "\">]><D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><z xmlns='urn:z'>&x;</z>"
                    "</D:prop></D:set></D:propertyupdate>";
  // The first two bodies declare entities, the next two are cut off, and the last is well formed
  // but over 1 MiB because of its padding, hence 413 and not 400.
  struct Case {
    std::string method, body;
    int status;
  } cases[] = {
      {"PROPFIND", lol, 400},
      {"PROPPATCH", xxe, 400},
      {"PROPFIND", "<propfind xmlns='DAV:'><prop>", 400},
      {"LOCK", "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lock", 400},
      {"PROPFIND", "<propfind xmlns='DAV:'>" + std::string(1 << 20, ' ') + "<allprop/></propfind>", 413},
  };
  for (const auto& c : cases) {
    CurlReply r = Curl(agent_, "-X " + c.method + " -H 'Depth: 0' -H 'Content-Type: text/xml'",
                       "/dir/inside.txt", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos);
  }
  // Nothing was stored from the refused PROPPATCH.
  CurlReply pf = Curl(agent_, "-X PROPFIND -H 'Depth: 0'", "/dir/inside.txt",
                      "<propfind xmlns='DAV:'><prop><z xmlns='urn:z'/></prop></propfind>");
  EXPECT_EQ(pf.status, 207);
  // The 207 covers the request as a whole; the 404 inside it is for the one property asked for.
  EXPECT_NE(pf.body.find("404 Not Found"), std::string::npos) << pf.body;
  EXPECT_EQ(pf.body.find("TOP-SECRET"), std::string::npos);
}

TEST_F(DavSafetyTest, DeadPropertiesSurviveARestart) {
  CurlReply set = Curl(agent_, "-X PROPPATCH -H 'Content-Type: text/xml'", "/dir/inside.txt",
                       "<?xml version='1.0'?><D:propertyupdate xmlns:D='DAV:' xmlns:Z='urn:z'>"
                       "<D:set><D:prop><Z:colour>dark &amp; stormy</Z:colour></D:prop></D:set>"
                       "</D:propertyupdate>");
  ASSERT_EQ(set.status, 207) << set.body;
  ASSERT_NE(set.body.find("200 OK"), std::string::npos) << set.body;

  // The old process has to be gone before the new one opens the same directory, and the value then
  // cannot come from its memory.
  agent_.proc->Kill();
  agent_.proc->Wait();
  DavAgent again = StartDavAgent("dav-safety", {}, agent_.tmp);
  CurlReply got = Curl(again, "-X PROPFIND -H 'Depth: 0'", "/dir/inside.txt",
                       "<propfind xmlns='DAV:'><prop><colour xmlns='urn:z'/></prop></propfind>");
  EXPECT_EQ(got.status, 207);
  // The ampersand was decoded on the way in, so it must be escaped again on the way out.
  EXPECT_NE(got.body.find(">dark &amp; stormy</colour>"), std::string::npos) << got.body;
  // Moved with its resource, through the restarted agent.
  CurlReply mv = Curl(again, "-X MOVE -H 'Destination: /moved.txt'", "/dir/inside.txt");
  // 201 because the destination did not exist before. The property must follow the file to its new
  // name.
  EXPECT_EQ(mv.status, 201);
  CurlReply moved = Curl(again, "-X PROPFIND -H 'Depth: 0'", "/moved.txt",
                         "<propfind xmlns='DAV:'><prop><colour xmlns='urn:z'/></prop></propfind>");
  EXPECT_NE(moved.body.find(">dark &amp; stormy</colour>"), std::string::npos) << moved.body;
}

}  // namespace
}  // namespace vorn::testing
