/*
 * Builds kestdb settings, opens stores and reads data files back, turning failures into gtest
 * failures that name the path.
 */
#include "pkg/testing/kestdb.h"

#include <gtest/gtest.h>

namespace vorn::testing {

kestdb::KestDBConfig NamedStore(const std::string& dir, uint32_t file_size) {
  // Filled by position, so the values must follow the field order of KestDBConfig.
  return {16777215, 4096, file_size, dir, false, false};
}

kestdb::KestDBConfig IncrementalStore(const std::string& dir) {
  return {16777215, 4096, 524288000, dir, true, false};
}

std::unique_ptr<kestdb::KestDB> OpenStore(const kestdb::KestDBConfig& config) {
  auto db = kestdb::New(config);
  EXPECT_TRUE(db) << config.Path << ": " << db.error().text();
  return db ? std::move(*db) : nullptr;
}

std::vector<kestdb::Record> ReadRecords(const std::string& path, uint16_t nr,
                                        std::optional<kestdb::Damage>* damage) {
  std::vector<kestdb::Record> out;
  auto r = kestdb::RecordReader::Open(path, nr);
  EXPECT_TRUE(r) << path << ": " << r.error().text();
  if (!r) return out;
  // An error fails the test and ends the loop; an empty result ends it quietly. Either way the
  // records read so far are returned.
  for (;;) {
    auto rec = (*r)->Next();
    EXPECT_TRUE(rec) << path << ": " << rec.error().text();
    if (!rec || !*rec) break;
    out.push_back(std::move(**rec));
  }
  if (damage) *damage = (*r)->damage();
  return out;
}

}  // namespace vorn::testing
