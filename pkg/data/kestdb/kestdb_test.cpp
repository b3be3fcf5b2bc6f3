/*
 * Runs real stores in temporary directories and compares file bytes, record chains, table entries
 * and error or log text with worked values. The store tests share no state: each works in its own
 * directory, writes through Set, SetKeyed or SetKeyedMany, and mostly reads the data files back
 * with ReadRecords. Positions follow from one layout, a leading zero byte and then records of a
 * 12-byte header plus data, so the first record of a file sits at 1. Dropping a store without
 * Close leaves no newly saved table, which is how the tests imitate a crash. The recovery tests
 * also alter files on disk, then check that the next Set keeps the older bytes.
 */
#include "pkg/data/kestdb/kestdb.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/data/kestdb/format.h"
#include "pkg/data/kestdb/reader.h"
#include "pkg/testing/files.h"
#include "pkg/testing/kestdb.h"
#include "pkg/testing/process.h"

namespace vorn::kestdb {
namespace {

namespace fs = std::filesystem;
using vorn::testing::IncrementalStore;
using vorn::testing::NamedStore;
using vorn::testing::OpenStore;
using vorn::testing::ReadFile;
using vorn::testing::ReadRecords;

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char may be signed, and a byte such as c2 would then shift
  // to a negative index into the digits. As unsigned, c2 gives 12 and 2, so "c2".
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(KeySizeTest, ChoiceFollowsCountAndWrappedProduct) {
  struct Case {
    uint32_t nr, size;
    uint8_t want;
  };
  // The size depends on two rules, and the product rule wins over the count. 100 x 200000 is
  // 20,000,000, whose half is exactly 10,000,000, so the count decides and gives 2; 100 x 200001
  // has half 10,000,050 and gives 6. Since the product is taken in 32 bits, 65536 x 65536 becomes
  // 0 and the count alone gives 3.
  const Case cases[] = {
      {65535, 1, 2},    {65536, 1, 3},        {16777215, 1, 3}, {16777216, 1, 4},
      {0xffffffff, 1, 6},  // half of 2^32-1 is far above 10,000,000
      {100, 200000, 2},    // 10,000,000 exactly is not above
      {100, 200001, 6},
      {16777215, 4096, 6},  // the product wraps to 2^32 - 4096
      {65536, 65536, 3},    // the product wraps to 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseKeySize(c.nr, c.size), c.want) << c.nr << " x " << c.size;
}

TEST(KestDBTest, NewHoldsTheTableInMemoryAndCreatesNoDataFile) {
  std::string dir = testing::TempDir("kestdb") + "/deep/store";
  auto db = OpenStore(IncrementalStore(dir));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->lookup().key_size(), 6);
  EXPECT_EQ(db->lookup().data().size(), 16777215u * 6);
  // The counter holds the next ID to hand out. It starts at 1, so an incremental store never gives
  // out ID 0 as its first.
  EXPECT_EQ(db->lookup().incremental(), 1u);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

// Pins the on-disk format byte by byte, so a change here means existing data files no longer read
// the same. The first file is 1 leading byte, 12 header bytes and 3 data bytes, 16 in all, which
// puts the second version at offset 16.
TEST(KestDBTest, FirstAndSecondVersionAreByteExact) {
  std::string dir = testing::TempDir("kestdb");
  auto db = OpenStore(IncrementalStore(dir));
  auto id = db->Set({std::nullopt, "abc"});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(Hex(ReadFile(dir + "/0.db")),
            "00 03 00 c2 41 24 35 00 00 00 00 00 00 61 62 63");
  EXPECT_EQ(*db->lookup().Get(1), (Location{0, 1}));
  EXPECT_EQ(db->lookup().incremental(), 2u);

  // Naming an ID is allowed in incremental mode once that ID has been handed out: it adds a
  // version. The counter was 2 after the first Set, so 1 is accepted here, while SetErrors shows 5
  // refused with the counter still at 1.
  id = db->Set({1, "de"});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 1u);
  std::string bytes = ReadFile(dir + "/0.db");
  ASSERT_EQ(bytes.size(), 16u + 14u);
  // Length 2, CRC-32 of "de" (7D90298B) little-endian, previous 0:1.
  EXPECT_EQ(Hex(bytes.substr(16)), "02 00 8b 29 90 7d 00 00 00 00 00 01 64 65");
  EXPECT_EQ(*db->lookup().Get(1), (Location{0, 16}));
  auto recs = ReadRecords(dir + "/0.db", 0);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[1].crc_ok());
  EXPECT_EQ(recs[1].header.crc, Crc32("de"));
}

// Checks that a refused Set leaves no trace: the directory stays empty, so the checks run before
// the data file is created, and the counter stays at 1, so a refused insertion does not use up an
// ID.
TEST(KestDBTest, SetErrors) {
  std::string dir = testing::TempDir("kestdb");
  auto inc = OpenStore(IncrementalStore(dir + "/inc"));
  auto named = OpenStore(NamedStore(dir + "/named"));
  struct Case {
    KestDB* db;
    KestDBSetArgs args;
    std::string want;
  };
  // The table has 16777215 entries, so the highest ID is 16777214 and 16777215 is the first one
  // out of bounds. In incremental mode that ID also lies beyond the counter, and the bounds error
  // is the one reported. The length limit of 65535 is the largest value of the 2-byte length
  // field.
  const Case cases[] = {
      {inc.get(), {5, "x"}, "cannot set id for insertions when incremental mode is enabled"},
      {inc.get(), {16777215, "x"}, "index out of bounds"},
      {named.get(), {std::nullopt, "x"}, "id must be provided when incremental is disabled"},
      {named.get(), {16777215, "x"}, "index out of bounds"},
      {inc.get(), {std::nullopt, std::string(65536, 'x')},
       "record data too long: 65536 bytes (at most 65535)"},
      {named.get(), {3, std::string(70000, 'x')},
       "record data too long: 70000 bytes (at most 65535)"},
      {inc.get(), {std::nullopt, ""}, "record data is empty (a record holds at least 1 byte)"},
      {named.get(), {3, ""}, "record data is empty (a record holds at least 1 byte)"},
  };
  for (const auto& c : cases) {
    auto r = c.db->Set(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Nothing was written and no ID was used up.
  EXPECT_TRUE(fs::is_empty(dir + "/inc"));
  EXPECT_TRUE(fs::is_empty(dir + "/named"));
  EXPECT_EQ(inc->lookup().incremental(), 1u);
}

TEST(KestDBTest, LargestRecordFitsTheLengthField) {
  std::string dir = testing::TempDir("kestdb");
  auto db = OpenStore(NamedStore(dir));
  std::string data(65535, 'z');
  ASSERT_TRUE(db->Set({9, data}));
  auto recs = ReadRecords(dir + "/0.db", 0);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].header.length, 65535);
  EXPECT_TRUE(recs[0].crc_ok());
  EXPECT_EQ(recs[0].data, data);
}

TEST(KestDBTest, NamedIDsChainTheirVersions) {
  std::string dir = testing::TempDir("kestdb");
  auto db = OpenStore(NamedStore(dir));
  ASSERT_EQ(*db->Set({7, "first"}), 7u);
  ASSERT_EQ(*db->Set({0, "zero"}), 0u);
  ASSERT_EQ(*db->Set({7, "second"}), 7u);
  auto recs = ReadRecords(dir + "/0.db", 0);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].header.previous, (Location{0, 0}));
  EXPECT_EQ(recs[2].header.previous, recs[0].location());
  EXPECT_EQ(*db->lookup().Get(7), recs[2].location());
  EXPECT_EQ(*db->lookup().Get(0), recs[1].location());
}

// Shows which key sizes can address a second data file. Only the 6-byte key carries a file number;
// with 2, 3 or 4 bytes an entry holds a position alone, so a record in 1.db could not be found
// again and must be refused.
TEST(KestDBTest, RollOverWithEachKeySize) {
  struct Case {
    uint32_t nr_max, size_max;
    uint8_t keysize;
    const char* error;  // of the Set that lands in 1.db; null: it succeeds
  };
  // The last case reaches size 6 through the product: 100 x 1000000 is 100,000,000, and its half
  // is above 10,000,000. The 16777216 x 1 case stays at 4 because its half is only 8,388,608.
  const Case cases[] = {
      {100, 1, 2, "file_nr must be 0 for keysize=2"},
      {70000, 1, 3, "file_nr must be 0 for keysize=3"},
      {16777216, 1, 4, "file_nr must be 0 for keysize=4"},
      {100, 1000000, 6, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "keysize " << int(c.keysize));
    std::string dir = testing::TempDir("kestdb");
    auto db = OpenStore({c.nr_max, c.size_max, 100, dir, false, false});
    ASSERT_EQ(db->lookup().key_size(), c.keysize);
    const std::string data(40, 'r');  // 52 bytes a record
    ASSERT_TRUE(db->Set({1, data}));  // 0.db: 1 .. 53
    // At 53 bytes the file is still below the limit of 100, so the second record goes in whole and
    // takes it to 105. The limit is tested before an append and does not cap the size afterwards.
    ASSERT_TRUE(db->Set({2, data}));  // 0.db: 53 .. 105, now full
    const std::string first = ReadFile(dir + "/0.db");
    ASSERT_EQ(first.size(), 105u);

    auto r = db->Set({3, data});
    EXPECT_EQ(ReadFile(dir + "/0.db"), first);
    ASSERT_TRUE(fs::exists(dir + "/1.db"));
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*db->lookup().Get(3), (Location{1, 1}));
      EXPECT_EQ(fs::file_size(dir + "/1.db"), 53u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // Refused before the append: 1.db holds only its leading byte.
      EXPECT_EQ(ReadFile(dir + "/1.db"), std::string(1, '\0'));
      // An entry never set reads as 0:0. No record can sit there, because offset 0 is the file's
      // leading byte, so 0:0 can mean "no version".
      EXPECT_EQ(*db->lookup().Get(3), (Location{0, 0}));
    }
    EXPECT_EQ(db->last_used_file_nr(), 1);
  }
}

// A 2-byte key holds positions up to 65535. Each record takes 60012 bytes, so the second starts at
// 60013 and fits although it ends far beyond the range: only the start has to fit. The third would
// start at 120025. The 1 MiB file size keeps roll-over out of the picture.
TEST(KestDBTest, PositionBeyondKeySizeTwoIsRefusedBeforeTheAppend) {
  std::string dir = testing::TempDir("kestdb");
  auto db = OpenStore({100, 1, 1 << 20, dir, false, false});
  ASSERT_EQ(db->lookup().key_size(), 2);
  const std::string data(60000, 'p');
  ASSERT_TRUE(db->Set({1, data}));  // at 1
  ASSERT_TRUE(db->Set({2, data}));  // at 60013, below 65536
  const auto size = fs::file_size(dir + "/0.db");
  auto r = db->Set({3, data});      // at 120025
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "position exceeds max value for keysize=2 (max 65535)");
  EXPECT_EQ(fs::file_size(dir + "/0.db"), size);
}

// The key of a test record: its text up to the first blank.
std::optional<std::string> KeyOf(std::string_view data) {
  const size_t blank = data.find(' ');
  // Data without a blank has no key, so a store given this function leaves such a record out when
  // it rebuilds the keyed index.
  if (blank == std::string_view::npos) return std::nullopt;
  return std::string(data.substr(0, blank));
}

KestDBConfig KeyedStore(const std::string& dir) {
  KestDBConfig c = NamedStore(dir);
  c.Key = KeyOf;
  return c;
}

TEST(KestDBTest, KeyedVersionsChainPerKeyWhateverTheKey) {
  std::string dir = testing::TempDir("kestdb");
  auto db = OpenStore(KeyedStore(dir));
  // The same identifier under two topics, and the largest identifier.
  const std::vector<std::string> keys = {"g1:100", "g2:100", "g1:100", "t:4294967295",
                                         "g2:100", "t:4294967295"};
  // For each key, the Locations that SetKeyed returned, oldest first. The header of version n must
  // then name entry n-1, and the first version must name the empty Location, even though versions
  // of other keys lie between them in the file.
  std::map<std::string, std::vector<Location>> versions;
  for (const auto& k : keys) {
    auto loc = db->SetKeyed(k, k + " version " + std::to_string(versions[k].size() + 1));
    ASSERT_TRUE(loc) << loc.error().text();
    versions[k].push_back(*loc);
    EXPECT_EQ(db->Newest(k), *loc);
  }
  EXPECT_EQ(db->KeyCount(), 3u);
  auto recs = ReadRecords(dir + "/0.db", 0);
  ASSERT_EQ(recs.size(), keys.size());
  for (const auto& r : recs) {
    const auto& v = versions[*KeyOf(r.data)];
    auto at = std::find(v.begin(), v.end(), r.location());
    ASSERT_NE(at, v.end());
    EXPECT_EQ(r.header.previous, at == v.begin() ? Location{} : *(at - 1)) << r.data;
  }
  // An empty key is refused, although the data itself would be acceptable.
  auto empty = db->SetKeyed("", "x");
  ASSERT_FALSE(empty);
}

// Follows one store through three opens and then three spoiled tables. The first session writes
// six records, three by ID and three by key, and saves; the second adds a seventh without saving;
// so an open that has to read everything reads seven.
TEST(KestDBTest, CloseSavesTheTableAndTheNextOpenReadsNoRecord) {
  std::string dir = testing::TempDir("kestdb");
  Location one, a7, b7;
  {
    auto db = OpenStore(KeyedStore(dir));
    ASSERT_TRUE(db->Set({1, "one first"}));
    ASSERT_TRUE(db->Set({2, "two first"}));
    ASSERT_TRUE(db->Set({1, "one second"}));
    one = *db->lookup().Get(1);
    ASSERT_TRUE(db->SetKeyed("a:7", "a:7 first"));
    a7 = *db->SetKeyed("a:7", "a:7 second");
    b7 = *db->SetKeyed("b:7", "b:7 first");
    auto st = db->Close();
    ASSERT_TRUE(st) << st.error().text();
  }
  ASSERT_TRUE(fs::exists(dir + "/lookup_dump.db"));
  {
    auto db = OpenStore(KeyedStore(dir));
    EXPECT_TRUE(db->load_report().table_loaded);
    EXPECT_EQ(db->load_report().records_read, 0u);
    EXPECT_EQ(*db->lookup().Get(1), one);
    EXPECT_EQ(db->Newest("a:7"), a7);
    EXPECT_EQ(db->Newest("b:7"), b7);
    // Appended after the saved table, and no Close (a crash): the next open
    // reads just that record.
    auto third = db->SetKeyed("a:7", "a:7 third");
    ASSERT_TRUE(third);
    // "a:7 third" is 9 bytes behind a 12-byte header, so the record starts 21 bytes before the end
    // of the file.
    EXPECT_EQ(third->Position, static_cast<uint32_t>(fs::file_size(dir + "/0.db")) -
                                   (12 + 9));
    a7 = *third;
  }
  {
    auto db = OpenStore(KeyedStore(dir));
    EXPECT_TRUE(db->load_report().table_loaded);
    // Just one record is read because dropping the previous store did not save: the table on disk
    // still ends after the sixth record, and the open picks up the rest from there.
    EXPECT_EQ(db->load_report().records_read, 1u);
    EXPECT_EQ(db->Newest("a:7"), a7);
    EXPECT_EQ(db->Newest("b:7"), b7);
  }
  // A saved table that does not match the files (damaged, or a data file
  // cut below it) is passed over: every record is read, the keys rebuilt.
  const std::string saved = ReadFile(dir + "/lookup_dump.db");
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string why;
  };
  // Each case builds its file from the saved copy or from scratch, not from what the case before
  // left, so their order does not matter. None of the opens below calls Close, which would replace
  // the spoiled table with a good one.
  const Case cases[] = {
      {"flipped byte",
       [&] {
         std::string t = saved;
         t[12] ^= 1;
         testing::WriteFile(dir + "/lookup_dump.db", t);
       },
       "its CRC-32 fails"},
      {"cut short", [&] { testing::WriteFile(dir + "/lookup_dump.db", saved.substr(0, 20)); },
       "its CRC-32 fails"},
      {"not a table", [&] { testing::WriteFile(dir + "/lookup_dump.db", "x"); },
       "not a saved table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    ::testing::internal::CaptureStderr();
    // The message is logged while the store opens, so capturing has to begin before this call.
    auto db = OpenStore(KeyedStore(dir));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("saved table not used (" + c.why + "); reading every record"),
              std::string::npos)
        << log;
    EXPECT_FALSE(db->load_report().table_loaded);
    EXPECT_EQ(db->load_report().records_read, 7u);
    // The keyed index comes back from the records' data through KeyOf. The numeric entries are not
    // compared here, since without the table nothing tells which ID a record had.
    EXPECT_EQ(db->Newest("a:7"), a7);
    EXPECT_EQ(db->Newest("b:7"), b7);
  }
}

// Fifty threads each write 20 versions of their own key and 20 of their own numeric ID, 2000
// records in all. As no two threads share a key or an ID, each chain must hold its versions in
// that thread's order, however the groups were formed.
TEST(KestDBTest, ConcurrentSetsShareOneSync) {
  std::string dir = testing::TempDir("kestdb");
  auto db = OpenStore(KeyedStore(dir));
  constexpr int kThreads = 50, kEach = 20;
  std::vector<std::thread> threads;
  // Failures are counted in an atomic and checked after the join, when no other thread is running.
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "k" + std::to_string(t);
        if (!db->SetKeyed(key, key + " " + std::to_string(i))) failed++;
        if (!db->Set({static_cast<uint32_t>(t), "n " + std::to_string(i)})) failed++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  // With one commit per call there would be 2000. A lower count proves that at least one group
  // carried more than one record; how many were shared depends on timing, so no exact number is
  // expected.
  EXPECT_LT(db->commits(), uint64_t{2 * kThreads * kEach});
  // Every key's chain holds its versions in the order they were written.
  auto recs = ReadRecords(dir + "/0.db", 0);
  ASSERT_EQ(recs.size(), size_t{2 * kThreads * kEach});
  std::map<Location, const Record*> at;
  // The map points into recs, so recs must not be changed while the chains are walked.
  for (const auto& r : recs) at[r.location()] = &r;
  for (int t = 0; t < kThreads; ++t) {
    const std::string key = "k" + std::to_string(t);
    int want = kEach - 1;
    // Walks from the newest version back through the previous links, expecting 19, 18 and so on
    // down to 0. The counter ends at -1 only if the chain has exactly 20 versions; a chain that
    // breaks off early leaves it higher.
    for (Location l = db->Newest(key); !l.empty(); l = at[l]->header.previous, --want)
      ASSERT_EQ(at[l]->data, key + " " + std::to_string(want));
    EXPECT_EQ(want, -1) << key;
    want = kEach - 1;
    for (Location l = *db->lookup().Get(static_cast<uint32_t>(t)); !l.empty();
         l = at[l]->header.previous, --want)
      ASSERT_EQ(at[l]->data, "n " + std::to_string(want));
    EXPECT_EQ(want, -1) << t;
  }
}

// A million keyed records: with the saved table the open reads none of
// them; without it, every one. The times are printed, not asserted.
TEST(KestDBTest, MillionRecordStoreOpensFromItsSavedTable) {
  std::string dir = testing::TempDir("kestdb");
  constexpr int kRecords = 1000000;
  {
    auto db = OpenStore(KeyedStore(dir));
    std::vector<std::thread> threads;
    for (int t = 0; t < 100; ++t)
      threads.emplace_back([&, t] {
        std::vector<std::pair<std::string, std::string>> batch;
        // Thread t takes every hundredth number starting at t, so the threads cover 0 to 999999
        // without overlap, 10000 records each. Handing them over as one batch costs one sync per
        // batch at most, instead of one per record.
        for (int i = t; i < kRecords; i += 100) {
          const std::string key = "topic:" + std::to_string(i);
          batch.emplace_back(key, key + " r");
        }
        ASSERT_TRUE(db->SetKeyedMany(std::move(batch)));
      });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(db->Close());
  }
  // Measures the whole open, including loading the index, and hands the store on so that its
  // report can be checked after the clock has stopped.
  auto timed = [&](std::string_view what) {
    auto start = std::chrono::steady_clock::now();
    auto db = OpenStore(KeyedStore(dir));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    std::cout << "open " << what << ": " << ms << " ms\n";
    return db;
  };
  {
    auto db = timed("with the saved table");
    EXPECT_TRUE(db->load_report().table_loaded);
    EXPECT_EQ(db->load_report().records_read, 0u);
    EXPECT_EQ(db->KeyCount(), size_t{kRecords});
    EXPECT_FALSE(db->Newest("topic:999999").empty());
  }
  // The store opened above is gone by now, and it did not save, so the table stays removed and the
  // next open has to read all records.
  fs::remove(dir + "/lookup_dump.db");
  auto db = timed("without it");
  EXPECT_FALSE(db->load_report().table_loaded);
  EXPECT_EQ(db->load_report().records_read, uint64_t{kRecords});
  EXPECT_EQ(db->KeyCount(), size_t{kRecords});
}

// Checks both sides of Reset on a directory that also holds a subdirectory with a file, which the
// store did not make. Without it the data file survives a reopen; with it everything under the
// path goes, and the first Set starts again at 0.db.
TEST(KestDBTest, ResetRemovesTheDirectoryFirst) {
  std::string dir = testing::TempDir("kestdb") + "/store";
  {
    auto db = OpenStore(NamedStore(dir));
    ASSERT_TRUE(db->Set({1, "old"}));
  }
  fs::create_directory(dir + "/sub");
  std::ofstream(dir + "/sub/junk") << "x";

  // Without Reset everything stays.
  OpenStore(NamedStore(dir));
  EXPECT_TRUE(fs::exists(dir + "/0.db"));

  KestDBConfig c = NamedStore(dir);
  c.Reset = true;
  auto db = OpenStore(c);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  ASSERT_TRUE(db->Set({1, "new"}));
  auto recs = ReadRecords(dir + "/0.db", 0);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].data, "new");
}

// ---- existing files: restart, torn tails, failures ------------------------

TEST(KestDBRecoveryTest, RestartAppendsToAFileWithRoomWithoutTruncatingIt) {
  std::string dir = testing::TempDir("kestdb");
  {
    auto db = OpenStore(NamedStore(dir));
    ASSERT_TRUE(db->Set({1, "one"}));
    ASSERT_TRUE(db->Set({1, "two"}));
  }
  const std::string before = ReadFile(dir + "/0.db");
  auto db = OpenStore(NamedStore(dir));
  ASSERT_TRUE(db->Set({1, "three"}));
  const std::string after = ReadFile(dir + "/0.db");
  ASSERT_EQ(after.substr(0, before.size()), before);
  auto recs = ReadRecords(dir + "/0.db", 0);
  ASSERT_EQ(recs.size(), 3u);
  // The new process's table starts empty: the chain starts afresh.
  EXPECT_EQ(recs[2].header.previous, (Location{0, 0}));
  EXPECT_EQ(recs[2].offset, before.size());
}

// With a limit of 100 and 52 bytes a record, four records fill 0.db and 1.db with two each. A new
// process has no memory of that and must judge by the files' sizes: it passes over both and writes
// its first record to 2.db at 1.
TEST(KestDBRecoveryTest, RestartPassesOverFullFiles) {
  std::string dir = testing::TempDir("kestdb");
  const std::string data(40, 'f');
  {
    auto db = OpenStore(NamedStore(dir, 100));
    for (uint32_t id = 1; id <= 4; ++id) ASSERT_TRUE(db->Set({id, data}));
  }
  // 0.db and 1.db hold two records each and are both full.
  const std::string zero = ReadFile(dir + "/0.db"), one = ReadFile(dir + "/1.db");
  ASSERT_EQ(zero.size(), 105u);
  ASSERT_EQ(one.size(), 105u);
  // A full file does not bring the next one into being; that happens at the next Set.
  ASSERT_FALSE(fs::exists(dir + "/2.db"));

  auto db = OpenStore(NamedStore(dir, 100));
  ASSERT_TRUE(db->Set({1, "after restart"}));
  EXPECT_EQ(ReadFile(dir + "/0.db"), zero);
  EXPECT_EQ(ReadFile(dir + "/1.db"), one);
  EXPECT_EQ(*db->lookup().Get(1), (Location{2, 1}));
  auto recs = ReadRecords(dir + "/2.db", 2);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].data, "after restart");
}

TEST(KestDBRecoveryTest, FileNumberWrapsOntoExistingFilesWithoutEmptyingThem) {
  // Every file number but the last taken by a full file, through hard links
  // to two full files (an inode holds at most 65000 links on ext4).
  std::string dir = testing::TempDir("kestdb-wrap");
  const std::string data(40, 'w');
  {
    auto db = OpenStore({100, 1000000, 100, dir + "/template", false, false});
    ASSERT_TRUE(db->Set({1, data}));
    ASSERT_TRUE(db->Set({2, data}));
  }
  const std::string full = ReadFile(dir + "/template/0.db");
  ASSERT_EQ(full.size(), 105u);
  fs::copy_file(dir + "/template/0.db", dir + "/template/full-b");
  const std::string store = dir + "/store";
  fs::create_directory(store);
  // Hard links make 65535 full files out of two inodes. The first takes numbers 0 to 32767 and the
  // second 32768 to 65534, which keeps both below the link limit. Number 65535 stays free, so the
  // first Set has exactly one place to go.
  for (uint32_t nr = 0; nr < 65535; ++nr) {
    const std::string from = dir + (nr < 32768 ? "/template/0.db" : "/template/full-b");
    const std::string to = store + "/" + DataFileName(static_cast<uint16_t>(nr));
    ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to;
  }

  auto db = OpenStore({100, 1000000, 100, store, false, false});
  ASSERT_EQ(db->lookup().key_size(), 6);
  ASSERT_TRUE(db->Set({1, data}));  // every file up to 65534 is full
  EXPECT_EQ(*db->lookup().Get(1), (Location{65535, 1}));
  ASSERT_TRUE(db->Set({2, data}));  // 65535.db is full now too

  // Meanwhile 7.db has room again (as if a file had been restored short).
  fs::remove(store + "/7.db");
  // The link has to be removed before this write. Opening the path as it was would truncate the
  // shared inode and so shorten half of the store's files at once. The new file holds the leading
  // byte and one record, 53 bytes, which is below the limit of 100.
  std::ofstream(store + "/7.db", std::ios::binary) << full.substr(0, 53);

  ASSERT_TRUE(db->Set({3, data}));  // wraps past 0 and appends to 7.db
  EXPECT_EQ(*db->lookup().Get(3), (Location{7, 53}));
  EXPECT_EQ(db->last_used_file_nr(), 7);
  const std::string seven = ReadFile(store + "/7.db");
  ASSERT_EQ(seven.size(), 105u);
  EXPECT_EQ(seven.substr(0, 53), full.substr(0, 53));

  // 7.db has grown to 105 bytes, so the search for a file with room goes through all numbers
  // without finding one. It must end in an error instead of going round for ever.
  auto r = db->Set({4, data});  // now every file is full
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), store + ": every data file is full");

  // The template files share their inodes with the linked data files, so comparing these two also
  // shows that nothing was appended to or cut from any file still linked to them.
  EXPECT_EQ(ReadFile(dir + "/template/0.db"), full);
  EXPECT_EQ(ReadFile(dir + "/template/full-b"), full);
  EXPECT_EQ(ReadRecords(store + "/65535.db", 65535).size(), 2u);
  fs::remove_all(dir);
}

// Writes three records with IDs 1..3 and returns the 0.db offsets.
std::vector<uint64_t> WriteThree(const std::string& dir) {
  auto db = OpenStore(NamedStore(dir));
  // Each record is 12 + 15 = 27 bytes, so the offsets are 1, 28 and 55. EXPECT is used because
  // ASSERT returns without a value and cannot be used in a function that returns one.
  for (uint32_t id = 1; id <= 3; ++id)
    EXPECT_TRUE(db->Set({id, "record number " + std::to_string(id)}));
  std::vector<uint64_t> offsets;
  for (const auto& r : ReadRecords(dir + "/0.db", 0)) offsets.push_back(r.offset);
  return offsets;
}

TEST(KestDBRecoveryTest, TornTailIsCutAndLaterRecordsStayReadable) {
  struct Case {
    const char* name;
    uint64_t keep_of_last;  // bytes of the third record that survive
    const char* what;
  };
  // The third record has 27 bytes. Keeping 5 leaves part of the header; keeping 14 leaves the
  // header and 2 data bytes; keeping 26 loses only the last byte, which the length in the header
  // still reveals.
  const Case cases[] = {
      {"header", 5, "record header cut short: 5 of 12 bytes"},
      {"data", 14, "record data cut short: 2 of 15 bytes"},
      {"last byte", 26, "record data cut short: 14 of 15 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = testing::TempDir("kestdb");
    auto offsets = WriteThree(dir);
    ASSERT_EQ(offsets.size(), 3u);
    const std::string path = dir + "/0.db";
    const std::string whole = ReadFile(path);
    fs::resize_file(path, offsets[2] + c.keep_of_last);

    // Earlier records read intact; the reader says where and why it stopped.
    std::optional<Damage> damage;
    auto recs = ReadRecords(path, 0, &damage);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].data, "record number 2");
    ASSERT_TRUE(damage);
    EXPECT_EQ(damage->offset, offsets[2]);
    EXPECT_EQ(damage->what, c.what);

    ::testing::internal::CaptureStderr();
    auto db = OpenStore(NamedStore(dir));
    auto id = db->Set({4, "after the crash"});
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(id) << id.error().text();
    // The number of bytes dropped equals what was kept of the third record, and the offset is
    // where that record began, so the cut takes nothing from the second one.
    EXPECT_NE(log.find(fmt::format("dropped {} bytes of a torn tail at offset {}",
                                   c.keep_of_last, offsets[2])),
              std::string::npos)
        << log;

    recs = ReadRecords(path, 0, &damage);
    // The variable still held the damage from the first read, so this passes only because
    // ReadRecords clears it when a file reads through to its end.
    EXPECT_FALSE(damage);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(ReadFile(path).substr(0, offsets[2]), whole.substr(0, offsets[2]));
    EXPECT_EQ(recs[2].offset, offsets[2]);
    EXPECT_EQ(recs[2].data, "after the crash");
    EXPECT_EQ(*db->lookup().Get(4), (Location{0, static_cast<uint32_t>(offsets[2])}));
  }
}

// A crash between creating a file and writing its zero byte leaves it with no bytes. The store
// must then supply that byte before the first record; otherwise the record would start at 0 and
// not at 1.
TEST(KestDBRecoveryTest, EmptyFileGetsItsLeadingByte) {
  std::string dir = testing::TempDir("kestdb");
  std::ofstream(dir + "/0.db").close();  // created, then the crash
  auto db = OpenStore(NamedStore(dir));
  ASSERT_TRUE(db->Set({1, "abc"}));
  EXPECT_EQ(Hex(ReadFile(dir + "/0.db")), "00 03 00 c2 41 24 35 00 00 00 00 00 00 61 62 63");
}

// The open is expected to go through, and the refusal comes from the Set that would append. The
// leading byte is what gives the file away: "n" is 0x6e where a data file has 0x00.
TEST(KestDBRecoveryTest, ForeignFileIsNeitherTruncatedNorAppendedTo) {
  std::string dir = testing::TempDir("kestdb");
  std::ofstream(dir + "/0.db") << "not a kestdb file";
  auto db = OpenStore(NamedStore(dir));
  auto r = db->Set({1, "abc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), dir + "/0.db: not a data file: first byte is 0x6e, not 0x00");
  EXPECT_EQ(ReadFile(dir + "/0.db"), "not a kestdb file");
}

// Damage inside a record's data leaves the framing whole: the length still leads to the third
// record, which is valid. This is therefore no torn tail, and cutting here would lose a good
// record. The reader reports no damage span, only a record whose checksum fails.
TEST(KestDBRecoveryTest, RecordWithBadChecksumIsKeptAndAppendedAfter) {
  std::string dir = testing::TempDir("kestdb");
  auto offsets = WriteThree(dir);
  const std::string path = dir + "/0.db";
  {
    // Opening for both reading and writing keeps the content; opening for output alone would empty
    // the file before the byte is changed.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offsets[1] + kRecordHeaderSize));
    f.put('R');  // "record number 2" -> "Record number 2"
  }
  const std::string damaged = ReadFile(path);
  auto db = OpenStore(NamedStore(dir));
  ASSERT_TRUE(db->Set({4, "four"}));
  EXPECT_EQ(ReadFile(path).substr(0, damaged.size()), damaged);
  std::optional<Damage> damage;
  auto recs = ReadRecords(path, 0, &damage);
  EXPECT_FALSE(damage);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_FALSE(recs[1].crc_ok());
  EXPECT_TRUE(recs[2].crc_ok());
  EXPECT_EQ(recs[3].data, "four");
}

TEST(KestDBRecoveryTest, FailedWriteIsTakenBackOff) {
  std::string dir = testing::TempDir("kestdb");
  auto db = OpenStore(NamedStore(dir));
  ASSERT_TRUE(db->Set({1, "before"}));
  const std::string before = ReadFile(dir + "/0.db");

  // Writes past 64 bytes fail with EFBIG: the record is cut mid-way.
  struct sigaction ignore {}, old {};
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, the write returns EFBIG and the store gets to handle the failure.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit lim, saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  lim = saved;
  // The file holds 19 bytes and the new record needs 112, so at most 45 of them fit below 64. Only
  // the soft limit is lowered, which lets the process raise it again. It applies to the whole
  // process, so it is restored before the first assertion that could leave the test.
  lim.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto r = db->Set({2, std::string(100, 'x')});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("File too large"), std::string::npos) << r.error().text();
  EXPECT_EQ(ReadFile(dir + "/0.db"), before);
  EXPECT_EQ(*db->lookup().Get(2), (Location{0, 0}));

  // The same store must go on working after the failure. The new record starts exactly where the
  // failed one did, so neither leftover bytes nor a stale idea of the file's end got in the way.
  ASSERT_TRUE(db->Set({2, "after"}));
  std::optional<Damage> damage;
  auto recs = ReadRecords(dir + "/0.db", 0, &damage);
  EXPECT_FALSE(damage);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].data, "after");
  EXPECT_EQ(recs[1].offset, before.size());
}

// The two stores take turns on one file, so each append finds the file longer than that store left
// it. Each has to look up the current end before it writes; going by its own last position would
// overwrite the other's record.
TEST(KestDBRecoveryTest, TwoStoresOnOneDirectoryDoNotOverwriteEachOther) {
  std::string dir = testing::TempDir("kestdb");
  auto a = OpenStore(NamedStore(dir));
  auto b = OpenStore(NamedStore(dir));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a->Set({1, fmt::format("a{}", i)}));
    ASSERT_TRUE(b->Set({1, fmt::format("b{}", i)}));
  }
  std::optional<Damage> damage;
  auto recs = ReadRecords(dir + "/0.db", 0, &damage);
  EXPECT_FALSE(damage);
  ASSERT_EQ(recs.size(), 10u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(recs[2 * i].data, fmt::format("a{}", i));
    EXPECT_EQ(recs[2 * i + 1].data, fmt::format("b{}", i));
  }
  // Each store's chain links its own versions.
  EXPECT_EQ(recs[2].header.previous, recs[0].location());
  // Both stores use ID 1, but each looks it up in its own table, so a link skips over the record
  // the other store wrote in between.
  EXPECT_EQ(recs[3].header.previous, recs[1].location());
}

}  // namespace
}  // namespace vorn::kestdb
