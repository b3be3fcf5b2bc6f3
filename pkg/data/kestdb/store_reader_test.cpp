#include "pkg/data/kestdb/store_reader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/data/kestdb/format.h"
#include "pkg/data/kestdb/kestdb.h"
#include "pkg/testing/files.h"
#include "pkg/testing/kestdb.h"
#include "pkg/testing/process.h"

namespace vorn::kestdb {
namespace {

namespace fs = std::filesystem;
using vorn::testing::AppendFile;
using vorn::testing::NamedStore;
using vorn::testing::OpenStore;
using vorn::testing::ReadFile;

// Records "<key>=<value>"; the key is what comes before '='.
StoreReader KeyedReader(const std::string& dir) {
  return StoreReader(dir, [](std::string_view data) -> std::optional<std::string> {
    auto eq = data.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::string(data.substr(0, eq));
  });
}

std::map<std::string, std::string> Values(const StoreReader& r) {
  std::map<std::string, std::string> out;
  for (const auto& [k, rec] : r.Latest()) out[k] = rec.data;
  return out;
}

TEST(StoreReaderTest, NewestVersionPerKeyAcrossFilesAndRefreshes) {
  std::string dir = testing::TempDir("storereader");
  auto db = OpenStore(NamedStore(dir, 64));  // a few records per file
  auto reader = KeyedReader(dir);
  ASSERT_TRUE(reader.Refresh());  // no data file yet
  EXPECT_TRUE(reader.Latest().empty());

  ASSERT_TRUE(db->Set({1, "a=1"}));
  ASSERT_TRUE(db->Set({2, "b=1"}));
  ASSERT_TRUE(db->Set({1, "a=2"}));
  ASSERT_TRUE(db->Set({3, "no key here"}));
  ASSERT_TRUE(reader.Refresh());
  EXPECT_EQ(Values(reader), (std::map<std::string, std::string>{{"a", "a=2"}, {"b", "b=1"}}));
  EXPECT_EQ(reader.records_read(), 4u);

  // Later versions, some in files that did not exist at the last refresh.
  for (int i = 3; i <= 12; i++) ASSERT_TRUE(db->Set({1, "a=" + std::to_string(i)}));
  ASSERT_TRUE(db->Set({2, "b=2"}));
  ASSERT_GT(db->last_used_file_nr(), 1);
  ASSERT_TRUE(reader.Refresh());
  EXPECT_EQ(Values(reader), (std::map<std::string, std::string>{{"a", "a=12"}, {"b", "b=2"}}));
  EXPECT_EQ(reader.records_read(), 15u);
  ASSERT_TRUE(reader.Refresh());  // nothing new: nothing read twice
  EXPECT_EQ(reader.records_read(), 15u);
  const Record* b = reader.Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->file_nr, db->last_used_file_nr());
  EXPECT_EQ(reader.Find("c"), nullptr);
}

// What the writer will cut (a record being appended, a torn tail) is held
// back and read again once whole records follow; a bad record in the middle
// is skipped. The reader changes no byte of the files.
TEST(StoreReaderTest, HoldsBackTornTailsAndSkipsDamageInTheMiddle) {
  std::string dir = testing::TempDir("storereader");
  const std::string path = dir + "/0.db";
  auto db = OpenStore(NamedStore(dir));
  ASSERT_TRUE(db->Set({1, "a=1"}));
  ASSERT_TRUE(db->Set({2, "b=1"}));
  auto reader = KeyedReader(dir);

  struct Case {
    const char* name;
    std::string tail;
  };
  // A header with length 3 whose data does not match its CRC, ending the file.
  auto bad_crc = EncodeRecordHeader({3, Crc32("a=9") ^ 1, {}});
  const Case cases[] = {
      {"partial header", std::string("\x05\x00\x01", 3)},
      {"partial data", [] {
         auto h = EncodeRecordHeader({5, Crc32("a=999"), {}});
         return std::string(h.begin(), h.end()) + "a=9";
       }()},
      {"bad CRC last", std::string(bad_crc.begin(), bad_crc.end()) + "a=9"},
      {"zero run 4", std::string(4, '\0')},
      {"zero run 4096", std::string(4096, '\0')},
  };
  std::string want_a = "a=1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t whole = fs::file_size(path);
    AppendFile(path, c.tail);
    const std::string bytes = ReadFile(path);
    const auto mtime = fs::last_write_time(path);
    ASSERT_TRUE(reader.Refresh());
    EXPECT_EQ(Values(reader).at("a"), want_a);
    EXPECT_EQ(ReadFile(path), bytes);
    EXPECT_EQ(fs::last_write_time(path), mtime);
    // The writer's restart cuts the tail, then appends where it began.
    fs::resize_file(path, whole);
    ASSERT_TRUE(db->Set({1, std::string("a=") + c.name}));
    ASSERT_TRUE(reader.Refresh());
    want_a = std::string("a=") + c.name;
    EXPECT_EQ(Values(reader).at("a"), want_a);
    EXPECT_EQ(reader.records_skipped(), 0u);
  }

  // A bad CRC with whole records after it: skipped, and reading goes on.
  auto good = EncodeRecordHeader({3, Crc32("c=1"), {}});
  AppendFile(path, std::string(bad_crc.begin(), bad_crc.end()) + "a=9" +
                   std::string(good.begin(), good.end()) + "c=1");
  ASSERT_TRUE(db->Set({2, "b=2"}));
  ASSERT_TRUE(reader.Refresh());
  EXPECT_EQ(reader.records_skipped(), 1u);
  EXPECT_EQ(Values(reader).at("b"), "b=2");
  EXPECT_EQ(Values(reader).at("c"), "c=1");
  EXPECT_NE(Values(reader).at("a"), "a=9");
}

TEST(StoreReaderTest, MissingDirectoryFailsAndKeepsWhatWasRead) {
  std::string dir = testing::TempDir("storereader");
  {
    auto db = OpenStore(NamedStore(dir));
    ASSERT_TRUE(db->Set({1, "a=1"}));
  }
  auto reader = KeyedReader(dir);
  ASSERT_TRUE(reader.Refresh());
  fs::rename(dir, dir + ".moved");
  EXPECT_FALSE(reader.Refresh());
  EXPECT_EQ(Values(reader).at("a"), "a=1");
  // A store that only allows reading is read all the same.
  fs::rename(dir + ".moved", dir);
  ::chmod((dir + "/0.db").c_str(), 0444);
  auto fresh = KeyedReader(dir);
  ASSERT_TRUE(fresh.Refresh());
  EXPECT_EQ(Values(fresh).at("a"), "a=1");
}

}  // namespace
}  // namespace vorn::kestdb
