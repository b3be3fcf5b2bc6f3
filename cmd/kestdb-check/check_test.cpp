// Runs the kestdb-check binary on fixture directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/common/json.h"
#include "pkg/data/kestdb/kestdb.h"
#include "pkg/testing/files.h"
#include "pkg/testing/kestdb.h"
#include "pkg/testing/process.h"

namespace {

namespace fs = std::filesystem;
using vorn::testing::BinaryPath;
using vorn::testing::NamedStore;
using vorn::testing::Process;
using vorn::testing::ReadFile;
using vorn::testing::TempDir;
using vorn::testing::WriteFile;

struct CheckRun {
  int status;
  std::string out, err;
};

// Runs kestdb-check as a process of its own. args is taken by value because the program's path is
// put in front of it; callers give only flags and the directory. Wait comes before the texts are
// read, so they belong to a run that has ended.
CheckRun Check(std::vector<std::string> args) {
  args.insert(args.begin(), BinaryPath("kestdb-check"));
  Process p(args);
  int status = p.Wait();
  return {status, p.stdout_text(), p.stderr_text()};
}

// 0.db of a store that stored "abc" under ID 1, then "de" as its second
// version: the record layout byte for byte.
const std::string kAbcThenDe = std::string(
    "\x00"
    "\x03\x00" "\xc2\x41\x24\x35" "\x00\x00\x00\x00\x00\x00" "abc"
    "\x02\x00" "\x8b\x29\x90\x7d" "\x00\x00\x00\x00\x00\x01" "de",
    30);

// Compares the whole output, which also fixes the order of lines: records by offset, then chains,
// then the summary. The offsets follow from the layout: after byte 0 the first record takes 12
// header bytes and 3 data bytes, offsets 1 to 15, so the second begins at 16. CRC bytes are stored
// lowest first: c2 41 24 35 prints as 352441c2.
TEST(KestDBCheckTest, ListsRecordsAndChainsOfACleanStore) {
  std::string dir = TempDir("check");
  WriteFile(dir + "/0.db", kAbcThenDe);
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
       // Two records naming each other as previous version, and a third
       // naming the first.
       std::string("\x00"
                   "\x01\x00" "\x83\x16\xdc\x8c" "\x00\x00\x00\x00\x00\x0e" "x"
                   "\x01\x00" "\x83\x16\xdc\x8c" "\x00\x00\x00\x00\x00\x01" "x"
                   "\x01\x00" "\x83\x16\xdc\x8c" "\x00\x00\x00\x00\x00\x01" "y",
                   40),
       {"0.db@14 len=1 crc=8cdc1683 ok prev=0.db@1 v? x",
        "chain 0.db@27: ? versions: 0.db@27 <- 0.db@1 <- 0.db@14",
        "DAMAGE 0.db@1: previous-version links loop back to this record"},
       "1 file, 3 records, 1 chain: first damage at 0.db offset 1"},
      {"zero bytes between records",
       // Twelve zero bytes frame as a record of length 0, which the store
       // never writes: damage, even with whole records after it.
       kAbcThenDe.substr(0, 16) + std::string(12, '\0') + kAbcThenDe.substr(16),
       {"0.db@1 len=3 crc=352441c2 ok prev=- v1 abc",
        "DAMAGE 0.db@16: damaged span of 12 bytes before the valid record at offset 28 "
        "(record of length 0 (zero bytes))",
        "0.db@28 len=2 crc=7d90298b ok prev=0.db@1 v2 de"},
       "1 file, 2 records, 1 chain: first damage at 0.db offset 16"},
      {"not a data file",
       "hello",
       {"DAMAGE 0.db@0: first byte is 0x68, not 0x00 (5 bytes from here to the end of the "
        "file)"},
       "1 file, 0 records, 0 chains: first damage at 0.db offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = TempDir("check");
    WriteFile(dir + "/0.db", c.bytes);
    CheckRun r = Check({dir});
    EXPECT_EQ(r.status, 1);
    for (const auto& line : c.want_lines)
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n---\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(c.want_summary + "\n")) << r.out;
  }
}

// The 27 bytes hold 11 of the second record's 12 header bytes, so the store cuts at 16 and writes
// the new record there. It shows prev=- although ID 1 was used before: records carry no ID, so a
// newly opened store starts a new chain, and "abc" and "fresh" make 2 chains.
TEST(KestDBCheckTest, ReadsWhatTheStoreWritesAfterCuttingATornTail) {
  std::string dir = TempDir("check");
  WriteFile(dir + "/0.db", kAbcThenDe.substr(0, 27));
  ASSERT_EQ(Check({dir}).status, 1);

  auto db = vorn::kestdb::New(NamedStore(dir));
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->Set({1, "fresh"}));

  // The store is still open here, so what Set wrote must already be visible to another process.
  CheckRun r = Check({dir});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("0.db@16 len=5 crc="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ok prev=- v1 fresh\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("1 file, 2 records, 2 chains: clean\n")) << r.out;
}

// What a crash leaves at the end of the data file, as kestdb-check sees it
// and as the store cuts it when it appends after a restart. The store held
// three records; the third is the one a crash can tear.
TEST(KestDBCheckTest, TornTailsOnRestartAndInTheCheck) {
  struct Case {
    const char* name;
    // Damages 0.db; r3 and n3 are the offset and length of the third record.
    std::function<void(const std::string& path, uint64_t r3, uint64_t n3)> damage;
    uint64_t tail_from_r3;  // where the tail begins, from the third record's offset
    std::string what;       // as the tail is described
    std::string also;       // one more DAMAGE line the check prints, if any
  };
  auto zero = [](const std::string& path, uint64_t off, uint64_t n) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(off));
    f << std::string(n, '\0');
  };
  auto append = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  };
  const Case cases[] = {
      {"torn data, header intact (last 100 bytes zero)",
       [&](auto& p, uint64_t r3, uint64_t n3) { zero(p, r3 + n3 - 100, 100); }, 0,
       "CRC-32 mismatch in the last record", "CRC-32 mismatch: header says"},
      {"zero run of 4 bytes", [&](auto& p, auto, auto) { append(p, std::string(4, '\0')); },
       130, "record header cut short: 4 of 12 bytes", ""},
      {"zero run of 4096 bytes",
       [&](auto& p, auto, auto) { append(p, std::string(4096, '\0')); }, 130,
       "record of length 0 (zero bytes)", ""},
      {"zero run of whole headers",
       [&](auto& p, auto, auto) { append(p, std::string(36, '\0')); }, 130,
       "record of length 0 (zero bytes)", ""},
      {"zeroed header", [&](auto& p, uint64_t r3, auto) { zero(p, r3, 12); }, 0,
       "record of length 0 (zero bytes)", ""},
      {"partial header", [&](auto& p, uint64_t r3, auto) { fs::resize_file(p, r3 + 7); }, 0,
       "record header cut short: 7 of 12 bytes", ""},
      {"partial data", [&](auto& p, uint64_t r3, auto) { fs::resize_file(p, r3 + 40); }, 0,
       "record data cut short: 28 of 118 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = TempDir("check");
    const std::string path = dir + "/0.db";
    auto job = [](uint32_t id, const char* status) {
      return fmt::format(R"({{"jobid":{},"topic":"s","params":"{}","status":"{}"}})", id,
                         std::string(65, 'p'), status);
    };
    {
      auto db = vorn::kestdb::New(NamedStore(dir));
      ASSERT_TRUE(db) << db.error().text();
      for (uint32_t id = 1; id <= 3; id++) ASSERT_TRUE((*db)->Set({id, job(id, "active")}));
    }
    const uint64_t n3 = 12 + job(3, "active").size();
    ASSERT_EQ(n3, 130u);
    const uint64_t r3 = fs::file_size(path) - n3;
    c.damage(path, r3, n3);
    const uint64_t tail = r3 + c.tail_from_r3;
    const uint64_t dropped = fs::file_size(path) - tail;

    CheckRun before = Check({dir});
    EXPECT_EQ(before.status, 1) << before.out;
    EXPECT_NE(before.out.find(fmt::format("DAMAGE 0.db@{}: torn tail of {} bytes ({}): the store "
                                          "cuts it before its next append\n",
                                          tail, dropped, c.what)),
              std::string::npos)
        << before.out;
    if (!c.also.empty()) { EXPECT_NE(before.out.find(c.also), std::string::npos) << before.out; }

    // The restart: the first append cuts the tail (saying so, and keeping
    // its bytes beside the file), and two more records follow the third
    // one's predecessors directly.
    const std::string damaged = ReadFile(path);
    const std::string kept = damaged.substr(0, tail);
    ::testing::internal::CaptureStderr();
    {
      auto db = vorn::kestdb::New(NamedStore(dir));
      ASSERT_TRUE(db) << db.error().text();
      ASSERT_TRUE((*db)->Set({4, job(4, "active")}));
      ASSERT_TRUE((*db)->Set({5, job(5, "active")}));
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(fmt::format("kestdb: {}: dropped {} bytes of a torn tail at offset {} ({})",
                                   path, dropped, tail, c.what)),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadFile(path).substr(0, tail), kept);
    EXPECT_EQ(fs::file_size(path), tail + 2 * n3);
    EXPECT_EQ(ReadFile(fmt::format("{}.torn-{}", path, tail)), damaged.substr(tail));

    CheckRun after = Check({dir});
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_NE(after.out.find(fmt::format("0.db@{} len=118 crc=", tail)), std::string::npos)
        << after.out;
    EXPECT_TRUE(after.out.ends_with("clean\n")) << after.out;
  }
}

// Two jobs stored twice and one binary value make 5 records in 3 chains, two of 2 versions and one
// of 1. The small size given to NamedStore spreads them over several files.
TEST(KestDBCheckTest, JobHistoryAcrossFilesAsJSONLines) {
  std::string dir = TempDir("check");
  {
    auto db = vorn::kestdb::New(NamedStore(dir, 200));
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
  vorn::Json summary;
  std::map<int, int> chain_versions;
  while (std::getline(lines, line)) {
    auto j = vorn::Json::parse(line);
    if (j["type"] == "record") {
      ++records;
      // The binary record has no "data", so its presence is tested before the status is read. A
      // done record is the second stored under its ID, hence version 2 and a previous link.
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

// Help and complaints are both looked for on standard error, and -h still exits with 0.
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

// Every bit of the header fields (length, CRC-32, previous version) of a
// record in the middle (the 11th of 20) and of the last one, flipped one at
// a time: kestdb-check reports damage, the store's start logs it, and after
// the next append every valid record is still there, byte for byte. Only a
// damaged last record may be cut, and its bytes are kept beside the file.
TEST(KestDBCheckTest, BitFlipsInHeadersNeverLoseAValidRecord) {
  const std::string pristine_dir = TempDir("flips");
  std::vector<uint64_t> offsets, ends;
  {
    auto db = vorn::kestdb::New(NamedStore(pristine_dir));
    ASSERT_TRUE(db) << db.error().text();
    // One chain of 20 versions, of lengths that differ from each other.
    for (int i = 0; i < 20; i++)
      ASSERT_TRUE((*db)->Set({7, fmt::format(R"({{"jobid":7,"topic":"t","result":"{}"}})",
                                             std::string(static_cast<size_t>(3 + 7 * i), 'r'))}));
  }
  const std::string pristine = ReadFile(pristine_dir + "/0.db");
  for (const auto& r : vorn::testing::ReadRecords(pristine_dir + "/0.db", 0)) {
    offsets.push_back(r.offset);
    ends.push_back(r.end());
  }
  ASSERT_EQ(offsets.size(), 20u);
  const std::set<uint64_t> starts(offsets.begin(), offsets.end());
  for (size_t victim : {size_t{10}, size_t{19}}) {
    for (int bit = 0; bit < 96; bit++) {
      const std::string field = bit < 16 ? "length" : bit < 48 ? "crc" : "previous";
      SCOPED_TRACE(fmt::format("record {} bit {} ({})", victim + 1, bit, field));
      std::string bytes = pristine;
      bytes[offsets[victim] + static_cast<size_t>(bit / 8)] ^= static_cast<char>(1 << (bit % 8));
      const std::string dir = TempDir("flip");
      const std::string path = dir + "/0.db";
      WriteFile(path, bytes);

      CheckRun before = Check({dir});
      // A flipped link may happen to name another record; it is then still a
      // record's version, and nothing else is wrong.
      bool link_to_record = false;
      if (field == "previous") {
        vorn::kestdb::Location prev = vorn::testing::ReadRecords(path, 0)[victim].header.previous;
        link_to_record = prev.FileNr == 0 && starts.count(prev.Position) > 0;
      }
      EXPECT_EQ(before.status, link_to_record ? 0 : 1) << before.out;

      ::testing::internal::CaptureStderr();
      {
        auto db = vorn::kestdb::New(NamedStore(dir));
        ASSERT_TRUE(db) << db.error().text();
        ASSERT_TRUE((*db)->Set({8, "after"}));
      }
      const std::string log = ::testing::internal::GetCapturedStderr();
      const std::string after = ReadFile(path);
      if (field != "previous") {
        EXPECT_NE(log.find("kestdb: " + path + ": "), std::string::npos) << log;
      }
      if (victim == 10) {
        // Kept whole, damage and all, with the new record behind it.
        EXPECT_EQ(after.substr(0, bytes.size()), bytes);
        if (field != "previous") {
          EXPECT_NE(log.find("DAMAGED"), std::string::npos) << log;
        }
        EXPECT_EQ(Check({dir}).status, link_to_record ? 0 : 1);
      } else if (field == "previous") {
        EXPECT_EQ(after.substr(0, bytes.size()), bytes);
      } else {
        // The last record, now invalid, is the torn tail.
        EXPECT_EQ(after.substr(0, offsets[19]), bytes.substr(0, offsets[19]));
        EXPECT_EQ(ReadFile(fmt::format("{}.torn-{}", path, offsets[19])),
                  bytes.substr(offsets[19]));
      }
      // Every record that was valid reads back unchanged, then the new one.
      std::vector<std::string> got;
      auto reader = vorn::kestdb::RecordReader::Open(path, 0);
      ASSERT_TRUE(reader);
      for (;;) {
        auto rec = (*reader)->Next();
        ASSERT_TRUE(rec);
        if (!*rec) break;
        if ((*rec)->crc_ok())
          got.push_back(after.substr((*rec)->offset, (*rec)->end() - (*rec)->offset));
      }
      std::vector<std::string> want;
      for (size_t i = 0; i < 20; i++)
        if (i != victim || field == "previous")
          want.push_back(bytes.substr(offsets[i], ends[i] - offsets[i]));
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().substr(12), "after");
      got.pop_back();
      EXPECT_EQ(got, want);
    }
  }
}
