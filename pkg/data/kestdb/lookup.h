// LookupTable: the index of a kestdb store, from record ID to the Location of
// the record's newest version, with an optional next-ID counter.
//
// The table is a flat array of fixed-size entries (the key size: 2, 3, 4 or
// 6 bytes), entry i belonging to ID i, each a Location packed as
// Location::ToLookupBytes describes. It lives either in memory (LookupPath
// empty) or in a lookup directory as two files:
//   "data"  Size x KeySize bytes, entry i at offset i x KeySize
//   ".inc"  the next ID of incremental mode as decimal digits, nothing else
//
// The in-memory array is mapped anonymously, so untouched (all-empty) parts of
// a large table cost no resident memory.
//
// A table has no lock: all calls must come from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pkg/common/error.h"
#include "pkg/data/kestdb/location.h"

namespace vorn::kestdb {

struct LookupConfig {
  uint32_t Size = 0;       // number of entries (IDs 0 ... Size-1)
  uint8_t KeySize = 0;     // bytes per entry: 2, 3, 4 or 6
  std::string LookupPath;  // lookup directory; empty: held in memory
  bool IncrementalMode = false;
};

class LookupTable;

// Builds a table: checks the key size, creates the lookup directory (with
// parents, 0755), starts the counter (in memory: 1; file form: ".inc",
// created holding "1" when missing) and creates "data" zero-filled when
// missing (an existing "data" is used unchanged). A table whose byte length
// Size x KeySize would not fit in 32 bits is refused.
Result<LookupTable> NewLookup(const LookupConfig& config);

class LookupTable {
 public:
  LookupTable(LookupTable&& other) noexcept;
  LookupTable& operator=(LookupTable&& other) noexcept;
  LookupTable(const LookupTable&) = delete;
  LookupTable& operator=(const LookupTable&) = delete;
  ~LookupTable();

  uint8_t key_size() const { return key_size_; }
  const std::string& lookup_path() const { return lookup_path_; }
  // The entries of the in-memory form; empty in the file form.
  std::span<const uint8_t> data() const { return {data_, data_len_}; }
  // The next ID to hand out; absent when not in incremental mode.
  std::optional<uint32_t> incremental() const { return incremental_; }

  // Reads entry id. An entry never written is Location{0, 0}.
  Result<Location> Get(uint32_t id) const;
  // Writes entry id. In incremental mode an id equal to the counter first
  // moves the counter on, and an id beyond it is refused; the counter stays
  // moved even when the write then fails.
  Status Set(uint32_t id, Location location);
  // The ID the next insertion takes; does not move the counter.
  Result<uint32_t> GetNextID() const;
  // Puts the counter at id (a saved table's); in incremental mode only.
  Status SetNextID(uint32_t id);
  // Adds one to the counter and, in the file form, rewrites ".inc".
  Status IncrementIndex();
  // Decodes an entry of this table's key size (see DecodeLookupBytes).
  Result<Location> LocationNew(std::span<const uint8_t> bytes) const;

 private:
  friend Result<LookupTable> NewLookup(const LookupConfig& config);
  LookupTable() = default;
  void release();
  std::string dataPath() const;
  std::string incPath() const;
  Result<uint64_t> tableBytes() const;  // length of "data" or of data_

  uint8_t key_size_ = 0;
  std::string lookup_path_;
  uint8_t* data_ = nullptr;  // anonymous mapping of data_len_ bytes, or null
  size_t data_len_ = 0;
  std::optional<uint32_t> incremental_;
};

}  // namespace vorn::kestdb
