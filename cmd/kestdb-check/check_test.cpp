// Runs the kestdb-check binary on fixture directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/data/kestdb/kestdb.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using vorn::testing::BinaryPath;
using vorn::testing::Process;
using vorn::testing::TempDir;

struct CheckRun {
  int status;
  std::string out, err;
};

CheckRun Check(std::vector<std::string> args) {
  args.insert(args.begin(), BinaryPath("kestdb-check"));
  Process p(args);
  int status = p.Wait();
  return {status, p.stdout_text(), p.stderr_text()};
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// 0.db of a store that stored "abc" under ID 1, then "de" as its second
// version: the record layout byte for byte.
const std::string kAbcThenDe = std::string(
    "\x00"
    "\x03\x00" "\xc2\x41\x24\x35" "\x00\x00\x00\x00\x00\x00" "abc"
    "\x02\x00" "\x8b\x29\x90\x7d" "\x00\x00\x00\x00\x00\x01" "de",
    30);

TEST(KestDBCheckTest, ListsRecordsAndChainsOfACleanStore) {
  std::string dir = TempDir("check");
  Spit(dir + "/0.db", kAbcThenDe);
  CheckRun r = Check({dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "0.db@1 len=3 crc=352441c2 ok prev=- v1 abc\n"
            "0.db@16 len=2 crc=7d90298b ok prev=0.db@1 v2 de\n"
            "chain 0.db@16: 2 versions: 0.db@16 <- 0.db@1\n"
            "1 file, 2 records, 1 chain: clean\n");
  EXPECT_EQ(r.err, "");
}

TEST(KestDBCheckTest, ReportsDamageWithItsOffset) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want_lines;
    std::string want_summary;
  };
  std::string bad_crc = kAbcThenDe;
  bad_crc[13] = 'A';  // "abc" -> "Abc"
  std::string bad_link = kAbcThenDe;
  bad_link[27] = 99;  // previous 0.db@1 -> 0.db@99
  const Case cases[] = {
      {"cut short",
       kAbcThenDe.substr(0, 29),
       {"0.db@1 len=3 crc=352441c2 ok prev=- v1 abc",
        "DAMAGE 0.db@16: record data cut short: 1 of 2 bytes (13 bytes from here to the end "
        "of the file)"},
       "1 file, 1 record, 1 chain: first damage at 0.db offset 16"},
      {"bad crc",
       bad_crc,
       {"0.db@1 len=3 crc=352441c2 BAD prev=- v1 Abc",
        "DAMAGE 0.db@1: CRC-32 mismatch: header says 352441c2, data has 0d690722",
        "0.db@16 len=2 crc=7d90298b ok prev=0.db@1 v2 de"},
       "1 file, 2 records, 1 chain: first damage at 0.db offset 1"},
      {"broken link",
       bad_link,
       {"0.db@16 len=2 crc=7d90298b ok prev=0.db@99 v? de",
        "chain 0.db@16: ? versions: 0.db@16",
        "DAMAGE 0.db@16: previous version 0.db@99 is not a record"},
       "1 file, 2 records, 2 chains: first damage at 0.db offset 16"},
      {"loop",
       // Two empty records naming each other as previous version, and a
       // third naming the first.
       std::string("\x00"
                   "\x00\x00" "\x00\x00\x00\x00" "\x00\x00\x00\x00\x00\x0d"
                   "\x00\x00" "\x00\x00\x00\x00" "\x00\x00\x00\x00\x00\x01"
                   "\x00\x00" "\x00\x00\x00\x00" "\x00\x00\x00\x00\x00\x01",
                   37),
       {"0.db@13 len=0 crc=00000000 ok prev=0.db@1 v? ",
        "chain 0.db@25: ? versions: 0.db@25 <- 0.db@1 <- 0.db@13",
        "DAMAGE 0.db@1: previous-version links loop back to this record"},
       "1 file, 3 records, 1 chain: first damage at 0.db offset 1"},
      {"not a data file",
       "hello",
       {"DAMAGE 0.db@0: first byte is 0x68, not 0x00 (5 bytes from here to the end of the "
        "file)"},
       "1 file, 0 records, 0 chains: first damage at 0.db offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = TempDir("check");
    Spit(dir + "/0.db", c.bytes);
    CheckRun r = Check({dir});
    EXPECT_EQ(r.status, 1);
    for (const auto& line : c.want_lines)
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n---\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(c.want_summary + "\n")) << r.out;
  }
}

TEST(KestDBCheckTest, ReadsWhatTheStoreWritesAfterCuttingATornTail) {
  std::string dir = TempDir("check");
  Spit(dir + "/0.db", kAbcThenDe.substr(0, 27));
  ASSERT_EQ(Check({dir}).status, 1);

  auto db = vorn::kestdb::New({16777215, 4096, 524288000, dir, false, false});
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->Set({1, "fresh"}));

  CheckRun r = Check({dir});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("0.db@16 len=5 crc="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ok prev=- v1 fresh\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("1 file, 2 records, 2 chains: clean\n")) << r.out;
}

TEST(KestDBCheckTest, JobHistoryAcrossFilesAsJSONLines) {
  std::string dir = TempDir("check");
  {
    auto db = vorn::kestdb::New({16777215, 4096, 200, dir, false, false});
    ASSERT_TRUE(db) << db.error().text();
    for (uint32_t id : {42u, 43u}) {
      for (const char* status : {"active", "done"}) {
        std::string job = fmt::format(
            R"({{"jobid":{},"topic":"mail","params":"","status":"{}","time_scheduled":1,)"
            R"("time_start":2,"time_end":3,"error":"","result":"Job {} processed successfully"}})",
            id, status, id);
        ASSERT_TRUE((*db)->Set({id, job}));
      }
    }
    ASSERT_TRUE((*db)->Set({5, std::string("\x01\x02\xff", 3)}));
  }
  ASSERT_TRUE(fs::exists(dir + "/1.db"));

  CheckRun text = Check({dir});
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("1.db@1 len="), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" v1 hex:0102ff\n"), std::string::npos) << text.out;

  CheckRun r = Check({"-json", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int records = 0, done = 0;
  nlohmann::json summary;
  std::map<int, int> chain_versions;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line);
    if (j["type"] == "record") {
      ++records;
      if (j.contains("data") && j["data"]["status"] == "done") {
        ++done;
        EXPECT_EQ(j["version"], 2);
        EXPECT_TRUE(j["previous"].is_object());
        EXPECT_EQ(j["crc_ok"], true);
      }
      if (j.contains("hex")) {
        EXPECT_EQ(j["hex"], "0102ff");
      }
    } else if (j["type"] == "chain") {
      chain_versions[j["versions"].get<int>()]++;
    } else if (j["type"] == "summary") {
      summary = j;
    }
  }
  EXPECT_EQ(records, 5);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(chain_versions[2], 2);
  EXPECT_EQ(chain_versions[1], 1);
  EXPECT_EQ(summary["files"], 3);  // 200-byte files hold one or two jobs
  EXPECT_EQ(summary["records"], 5);
  EXPECT_EQ(summary["damaged"], false);
}

TEST(KestDBCheckTest, UsageAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  std::string dir = TempDir("check");
  const Case cases[] = {
      {{}, 2, "missing DIR"},
      {{dir, dir}, 2, "only one DIR"},
      {{"-bogus", dir}, 2, "bogus"},
      {{"-h"}, 0, "Exit status: 0 clean, 1 damage found"},
      {{dir + "/missing"}, 2, "No such file or directory"},
      {{dir}, 0, ""},  // an empty store is clean
  };
  for (const auto& c : cases) {
    CheckRun r = Check(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  EXPECT_EQ(Check({dir}).out, "0 files, 0 records, 0 chains: clean\n");
}

}  // namespace
