/*
 * Exercises the lookup table through NewLookup, Set, Get and GetNextID, first with entries held in
 * memory, then with entries kept in a directory. The in-memory tests inspect raw bytes through
 * data(); the file tests inspect the "data" and ".inc" files, or plant them before opening. Both
 * groups cover incremental mode, where a counter that starts at 1 decides which IDs Set accepts.
 * Failures are compared by error text, so rewording a message breaks tests here.
 */
#include "pkg/data/kestdb/lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/testing/files.h"
#include "pkg/testing/process.h"

namespace vorn::kestdb {
namespace {

namespace fs = std::filesystem;
using vorn::testing::ReadFile;
using vorn::testing::WriteFile;

// Records a failure with EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns
// a value. The result is dereferenced either way, so pass only configs that must succeed.
LookupTable MustNew(const LookupConfig& c) {
  auto t = NewLookup(c);
  EXPECT_TRUE(t) << t.error().text();
  return std::move(*t);
}

TEST(LookupTest, RefusesOtherKeySizes) {
  for (uint8_t ks : {0, 1, 5, 7, 8}) {
    auto t = NewLookup({10, ks, "", false});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "keysize must be 2, 3, 4 or 6");
  }
}

TEST(LookupTest, RefusesATableOf4GiBOrMore) {
  // 4294967295 entries of 2 bytes need 8589934590 bytes. Multiplied in 32 bits, that would wrap to
  // 4294967294 and look like less than 4 GiB.
  auto t = NewLookup({0xffffffff, 2, "", false});
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().text().find("lookup table too large"), std::string::npos);
}

TEST(LookupTest, InMemoryIncrementalCounter) {
  LookupTable t = MustNew({3, 2, "", true});
  EXPECT_EQ(t.data().size(), 6u);
  EXPECT_EQ(t.incremental(), 1u);
  EXPECT_EQ(*t.GetNextID(), 1u);

  ASSERT_TRUE(t.Set(1, {0, 10}));
  EXPECT_EQ(*t.GetNextID(), 2u);

  // Beyond the counter: refused, counter unchanged.
  auto st = t.Set(5, {0, 11});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cannot set id for insertions when incremental mode is enabled");
  EXPECT_EQ(t.incremental(), 2u);

  // Below the counter: rewritten, counter unchanged.
  ASSERT_TRUE(t.Set(1, {0, 12}));
  EXPECT_EQ(t.incremental(), 2u);
  EXPECT_EQ(*t.Get(1), (Location{0, 12}));

  // IDs count from 0, so ID 2 is the last slot of a table of 3. The counter moves to 3, the table
  // size, and no ID is left.
  ASSERT_TRUE(t.Set(2, {0, 13}));
  auto next = t.GetNextID();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "lookup table is full");
}

TEST(LookupTest, CounterMovesEvenWhenTheWriteFails) {
  LookupTable t = MustNew({3, 2, "", true});
  auto st = t.Set(1, {1, 10});  // file number does not fit key size 2
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "file_nr must be 0 for keysize=2");
  // ID 1 is used up although nothing was stored, so a later Set(1) counts as a rewrite.
  EXPECT_EQ(t.incremental(), 2u);
  EXPECT_EQ(*t.Get(1), (Location{0, 0}));  // entry unchanged
}

TEST(LookupTest, InMemoryBoundsAndEmptyEntries) {
  LookupTable t = MustNew({4, 6, "", false});
  auto loc = t.Get(3);
  ASSERT_TRUE(loc);
  EXPECT_EQ(*loc, (Location{0, 0}));
  EXPECT_TRUE(loc->empty());

  // 4 is the first ID past the end. For 0xffffffff, the end of the entry, id * 6 + 6, wraps to 0
  // in 32 bits, so a bounds check computed that way would let it through.
  for (uint32_t id : {4u, 0xffffffffu}) {
    auto g = t.Get(id);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), "index out of bounds");
    auto s = t.Set(id, {1, 1});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "index out of bounds");
  }

  // Not incremental: any ID below Size, ID 0 too.
  ASSERT_TRUE(t.Set(0, {7, 9}));
  ASSERT_TRUE(t.Set(3, {258, 0x03040506}));
  EXPECT_EQ(*t.Get(0), (Location{7, 9}));
  // Entry 3 covers bytes 18 to 23: file number 258 as 01 02, then the offset as 03 04 05 06, high
  // byte first in both.
  EXPECT_EQ(t.data()[18], 0x01);
  EXPECT_EQ(t.data()[23], 0x06);

  for (auto r : {t.GetNextID().error(), t.IncrementIndex().error()})
    EXPECT_EQ(r.text(), "lookup table not in incremental mode");
}

TEST(LookupTest, LocationNewUsesTheTableKeySize) {
  LookupTable t = MustNew({4, 6, "", false});
  const uint8_t two[] = {0x01, 0x02};
  // Two bytes are taken as an offset alone, 0x0102 = 258 in file 0, although the table's own
  // entries are 6 bytes wide.
  EXPECT_EQ(*t.LocationNew(two), (Location{0, 258}));
  const uint8_t seven[] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(t.LocationNew(seven).error().text(), "input bytes exceed keysize");
}

// Resident set size of this process in bytes.
uint64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  // statm counts in pages, so the page size turns the figure into bytes.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(LookupTest, LargeEmptyTableCostsNoResidentMemory) {
  const uint64_t before = ResidentBytes();
  LookupTable t = MustNew({16777215, 6, "", false});
  ASSERT_EQ(t.data().size(), 16777215u * 6);
  // Entries at both ends and in between touch a few pages only.
  for (uint32_t id = 1; id < 100; ++id) ASSERT_TRUE(t.Set(id, {0, id}));
  // A step of 1048576 IDs puts the writes 6 MiB apart, 16 in all. The first one replaces what the
  // loop above stored for ID 1.
  for (uint32_t id = 1; id < 16777215; id += 1 << 20) ASSERT_TRUE(t.Set(id, {1, id}));
  ASSERT_TRUE(t.Set(16777214, {0, 1}));
  EXPECT_EQ(*t.Get(16777214), (Location{0, 1}));
  EXPECT_EQ(*t.Get(99), (Location{0, 99}));
  const uint64_t after = ResidentBytes();
  // The min keeps the unsigned subtraction from wrapping if resident memory fell during the test.
  EXPECT_LT(after - std::min(after, before), 8u << 20)
      << "a 96 MiB table took " << (after - before) << " resident bytes";
}

// ---- file form --------------------------------------------------------------

TEST(LookupFileTest, CreatesDirectoryCounterAndZeroFilledTable) {
  std::string dir = testing::TempDir("lookup") + "/a/b/lut";
  LookupTable t = MustNew({10, 3, dir, true});
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(ReadFile(dir + "/.inc"), "1");
  EXPECT_EQ(ReadFile(dir + "/data"), std::string(30, '\0'));
  EXPECT_TRUE(t.data().empty());
  EXPECT_EQ(t.lookup_path(), dir);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/data").c_str(), &st), 0);
  // Group and other write bits are masked out, so a file created as 0664 passes as well as 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST(LookupFileTest, EntriesAndCounterSurviveReopen) {
  std::string dir = testing::TempDir("lookup");
  {
    LookupTable t = MustNew({8, 6, dir, true});
    ASSERT_TRUE(t.Set(1, {0, 1}));
    ASSERT_TRUE(t.Set(2, {258, 0x03040506}));
    ASSERT_TRUE(t.Set(1, {0, 40}));  // rewrite below the counter
    EXPECT_EQ(ReadFile(dir + "/.inc"), "3");
  }
  std::string data = ReadFile(dir + "/data");
  ASSERT_EQ(data.size(), 48u);
  EXPECT_EQ(data.substr(12, 6), std::string("\x01\x02\x03\x04\x05\x06", 6));

  LookupTable t = MustNew({8, 6, dir, true});
  EXPECT_EQ(t.incremental(), 3u);
  EXPECT_EQ(*t.GetNextID(), 3u);
  EXPECT_EQ(*t.Get(1), (Location{0, 40}));
  EXPECT_EQ(*t.Get(2), (Location{258, 0x03040506}));
  EXPECT_EQ(*t.Get(7), (Location{0, 0}));
  EXPECT_FALSE(fs::exists(dir + "/.inc.tmp"));
}

TEST(LookupFileTest, ExistingDataIsUsedUnchanged) {
  std::string dir = testing::TempDir("lookup");
  // The explicit length keeps the zero bytes of the literal. In 2-byte entries this is offset 5
  // for ID 0 and offset 9 for ID 1.
  WriteFile(dir + "/data", std::string("\x00\x05\x00\x09", 4));
  LookupTable t = MustNew({10, 2, dir, false});
  EXPECT_EQ(fs::file_size(dir + "/data"), 4u);
  EXPECT_EQ(*t.Get(1), (Location{0, 9}));
  auto g = t.Get(2);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(),
            "invalid read for get in lut: " + dir + ": 6 would exceed file size 4");
  // The file form does not bound Set by the file's length.
  ASSERT_TRUE(t.Set(5, {0, 3}));
  // Entry 5 covers bytes 10 and 11, so the write grows the file from 4 to 12 bytes.
  EXPECT_EQ(fs::file_size(dir + "/data"), 12u);
  EXPECT_EQ(*t.Get(5), (Location{0, 3}));
}

TEST(LookupFileTest, CounterFileIsReadStrictly) {
  struct Case {
    std::string inc;
    bool ok;
    uint32_t counter;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"42", true, 42, ""},
      {"0042", true, 42, ""},
      {"4294967295", true, 4294967295u, ""},
      {"42\n", false, 0, "failed to parse incremental value: "},
      {" 42", false, 0, "failed to parse incremental value: "},
      {"+42", false, 0, "failed to parse incremental value: "},
      {"", false, 0, "failed to parse incremental value: "},
      {"4294967296", false, 0, "failed to parse incremental value: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inc);
    std::string dir = testing::TempDir("lookup");
    WriteFile(dir + "/.inc", c.inc);
    auto t = NewLookup({10, 2, dir, true});
    if (c.ok) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(t->incremental(), c.counter);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text().rfind(c.error_prefix, 0), 0u) << t.error().text();
    }
  }
}

TEST(LookupFileTest, CounterFileFailures) {
  // ".inc" that cannot be read.
  std::string dir = testing::TempDir("lookup");
  // A directory can be opened for reading but not read, so the failure shows up at the read step.
  fs::create_directory(dir + "/.inc");
  auto t = NewLookup({10, 2, dir, true});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "failed to read .inc file: read " + dir + "/.inc: Is a directory");

  // ".inc" that cannot be written (its temporary file's name is taken by a
  // directory).
  dir = testing::TempDir("lookup");
  fs::create_directory(dir + "/.inc.tmp");
  t = NewLookup({10, 2, dir, true});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(),
            "failed to write .inc file: open " + dir + "/.inc.tmp: Is a directory");
  // The counter is written before the table is created, so this failure leaves no data file
  // behind.
  EXPECT_FALSE(fs::exists(dir + "/data"));
}

TEST(LookupFileTest, GetNextIDMeasuresTheDataFile) {
  std::string dir = testing::TempDir("lookup");
  WriteFile(dir + "/.inc", "2");
  LookupTable t = MustNew({3, 2, dir, true});
  EXPECT_EQ(*t.GetNextID(), 2u);
  ASSERT_TRUE(t.Set(2, {0, 5}));
  EXPECT_EQ(t.GetNextID().error().text(), "lookup table is full");
  // With the file gone, GetNextID fails at its stat, and Set reports the error instead of creating
  // the file again.
  fs::remove(dir + "/data");
  EXPECT_EQ(t.GetNextID().error().text(),
            "stat " + dir + "/data: No such file or directory");
  EXPECT_EQ(t.Set(1, {0, 5}).error().text(),
            "open " + dir + "/data: No such file or directory");
}

}  // namespace
}  // namespace vorn::kestdb
