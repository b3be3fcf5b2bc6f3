// Test support: kestdb stores opened and read back the way their tests and
// the tests of the programs on them need.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/data/kestdb/kestdb.h"
#include "pkg/data/kestdb/reader.h"

namespace vorn::testing {

// A store whose IDs the caller names (the job manager's settings): every ID
// of the largest key size, records up to 4096 bytes expected, data files of
// file_size bytes.
kestdb::KestDBConfig NamedStore(const std::string& dir, uint32_t file_size = 524288000);
// The same store handing out its IDs itself.
kestdb::KestDBConfig IncrementalStore(const std::string& dir);

// Opens a store; a failure fails the test and gives nullptr.
std::unique_ptr<kestdb::KestDB> OpenStore(const kestdb::KestDBConfig& config);

// Every record of one data file (file number nr), in order; a read error
// fails the test. damage, when given, receives what the reader found broken.
std::vector<kestdb::Record> ReadRecords(const std::string& path, uint16_t nr,
                                        std::optional<kestdb::Damage>* damage = nullptr);

}  // namespace vorn::testing
