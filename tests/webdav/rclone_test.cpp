// rclone copies a directory tree up to the agent's WebDAV server and back,
// and the three trees (local source, served directory, copy back) must
// agree byte for byte; then a sync with changes and deletions.
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "tests/webdav/dav_agent.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// Sends a generated tree through rclone to the agent and back, and compares the copies on disk,
// without relying on rclone's own verdict alone. Write and BuildTree make the source, Compare
// lists how two trees differ, and Rclone runs one command against the remote dav:. RoundTrip
// chains these for both tests: copy up, copy back, check, change the source, sync, list. Each
// stage builds on the remote directory left by the one before, so their order is fixed.
void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The generator's output for a given seed is set by the C++ standard, so every run sends the same
// bytes; the cast keeps the low 8 bits of each number.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void BuildTree(const fs::path& root) {
  Write(root / "empty", "");
  Write(root / "one", "1");
  Write(root / "docs/readme.txt", "A small text file.\n");
  // 1048589 bytes, 13 past 1 MiB, so the last piece of a transfer in power-of-two blocks is a
  // short one.
  Write(root / "docs/nested/deeper/blob.bin", RandomBytes((1 << 20) + 13, 1));
  Write(root / "big/random.bin", RandomBytes(8 << 20, 2));
  // Names that need escaping in a URL, in XML or in both. percent%20.txt holds a literal percent
  // sign and must not come back with a space. The letters c and d are written \x63 and \x64
  // because a hex escape would otherwise swallow them as further digits.
  for (const char* name : {"with space.txt", "\xc3\xbcn\xc3\xaf\x63\xc3\xb6\x64\xc3\xa9.txt",
                           "a&b<c>.txt", "hash#tag.txt", "percent%20.txt", "semi;colon.txt",
                           "quote'.txt", "plus+equals=.txt", "brackets[1].txt"})
    Write(root / "names" / name, std::string("content of ") + name);
  fs::create_directories(root / "empty-dir");
}

// Differences between two trees: missing or extra entries, other types,
// other bytes. The server's own reserved entries are not content.
std::vector<std::string> Compare(const fs::path& a, const fs::path& b) {
  auto entries = [](const fs::path& root) {
    std::map<std::string, fs::path> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root).string();
      // True only for names at the top of the tree that start with this prefix; the same name
      // deeper down would be reported as a difference.
      if (rel.rfind(".vorndav", 0) == 0) {
        // Without this the iterator would still descend and list the files inside the skipped
        // directory.
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      out[rel] = it->path();
    }
    return out;
  };
  auto ea = entries(a), eb = entries(b);
  std::vector<std::string> diffs;
  // Finds what b lacks or holds differently; the loop after it finds what only b has. Equal trees
  // give an empty list, and a file "one" present only in a gives "missing: one".
  for (const auto& [rel, pa] : ea) {
    auto it = eb.find(rel);
    if (it == eb.end()) {
      diffs.push_back("missing: " + rel);
      continue;
    }
    // Types are compared first, so that contents are read only when neither side is a directory.
    if (fs::is_directory(pa) != fs::is_directory(it->second)) {
      diffs.push_back("type differs: " + rel);
    } else if (!fs::is_directory(pa) && Read(pa) != Read(it->second)) {
      diffs.push_back("content differs: " + rel);
    }
  }
  for (const auto& [rel, pb] : eb)
    if (!ea.count(rel)) diffs.push_back("extra: " + rel);
  return diffs;
}

class RcloneTest : public ::testing::Test {
 protected:
  // Runs rclone with remote "dav:" pointing at the agent.
  std::string Rclone(const DavAgent& agent, const std::string& args, int* status,
                     const std::string& extra_env = "") {
    std::string conf = agent.tmp + "/rclone.conf";
    // An empty file of its own keeps the user's rclone settings out; the remote is defined wholly
    // by the RCLONE_CONFIG_DAV_ variables.
    if (!fs::exists(conf)) Write(conf, "");
    // One try at each level, so that a request that fails once fails the test and is not hidden by
    // a repeat. extra_env and args go into the shell command as they are, so callers quote them.
    std::string cmd = "RCLONE_CONFIG=" + ShellQuote(conf) +
                      " RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_VENDOR=other"
                      " RCLONE_CONFIG_DAV_URL=" + ShellQuote(agent.URL()) + " " + extra_env +
                      " rclone --retries 1 --low-level-retries 1 " + args + " 2>&1";
    return RunShell(cmd, status);
  }

  void RoundTrip(const DavAgent& agent, const std::string& extra_env, const std::string& flags) {
    fs::path src = TempDir("rclone-src"), back = TempDir("rclone-back");
    BuildTree(src);
    int st = -1;
    // Without --create-empty-src-dirs rclone would leave out empty-dir, and Compare would report
    // it missing.
    std::string out = Rclone(agent, flags + " copy --create-empty-src-dirs " + ShellQuote(src.string()) +
                                        " dav:up", &st, extra_env);
    ASSERT_EQ(st, 0) << out;
    // Reads the served directory straight from disk, so an error that upload and download both
    // make cannot cancel out.
    EXPECT_EQ(Compare(src, fs::path(agent.served) / "up"), std::vector<std::string>{});

    out = Rclone(agent, flags + " copy --create-empty-src-dirs dav:up " + ShellQuote(back.string()), &st,
                 extra_env);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(Compare(src, back), std::vector<std::string>{});

    out = Rclone(agent, flags + " check " + ShellQuote(src.string()) + " dav:up", &st, extra_env);
    EXPECT_EQ(st, 0) << out;

    // Change, add and delete locally, then sync up.
    Write(src / "docs/readme.txt", "Rewritten, and longer than it was before.\n");
    Write(src / "docs/new/added.bin", RandomBytes(70000, 3));
    fs::remove(src / "one");
    fs::remove_all(src / "names");
    // sync, unlike copy, also deletes on the remote what the source no longer has, here the file
    // one and the whole names directory.
    out = Rclone(agent, flags + " sync --create-empty-src-dirs " + ShellQuote(src.string()) + " dav:up", &st,
                 extra_env);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(Compare(src, fs::path(agent.served) / "up"), std::vector<std::string>{});

    out = Rclone(agent, flags + " lsf -R dav:up", &st, extra_env);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("docs/new/added.bin"), std::string::npos) << out;
    EXPECT_EQ(out.find("names/"), std::string::npos) << out;
    // The server's reserved entries must not show to clients, though Compare allows for them on
    // disk.
    EXPECT_EQ(out.find("vorndav"), std::string::npos) << out;
  }
};

TEST_F(RcloneTest, CopyUpAndBackOverHTTP) {
  DavAgent agent = StartDavAgent("rclone-http");
  RoundTrip(agent, "", "");
}

TEST_F(RcloneTest, CopyUpAndBackOverHTTPSWithAuthentication) {
  DavAgent agent = StartDavAgent(
      "rclone-https",
      {{"WEBDAV_HTTPS", "true"}, {"WEBDAV_AUTH", "true"}, {"WEBDAV_USERNAME", "rc"},
       {"WEBDAV_PASSWORD", "pa ss:word"}});
  int st = -1;
  // rclone expects a password in its configuration in obscured form, not as plain text. The line
  // break after the output must go, or it would become part of the value.
  std::string obscured = RunShell("rclone obscure 'pa ss:word'", &st);
  ASSERT_EQ(st, 0);
  while (!obscured.empty() && (obscured.back() == '\n' || obscured.back() == '\r')) obscured.pop_back();
  // The agent generates its own certificate, which no authority on this machine vouches for, hence
  // the flag.
  RoundTrip(agent, "RCLONE_CONFIG_DAV_USER=rc RCLONE_CONFIG_DAV_PASS=" + ShellQuote(obscured),
            "--no-check-certificate");
  // Without the password nothing is listed.
  std::string out = Rclone(agent, "--no-check-certificate lsf dav:up", &st);
  EXPECT_NE(st, 0) << out;
}

}  // namespace
}  // namespace vorn::testing
