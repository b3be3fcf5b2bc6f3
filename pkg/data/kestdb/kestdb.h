// KestDB: a directory of numbered, append-only data files ("0.db", "1.db",
// ...; format in format.h) indexed by an in-memory LookupTable.
//
// Set appends a new version of a record, with a header carrying its length,
// CRC-32 and the Location of its previous version, forces it to stable
// storage and only then points the record's ID at it. A record is never
// overwritten in place. In incremental mode the store hands out IDs itself;
// otherwise every Set names its ID.
//
// Existing data files are never emptied or overwritten: a file is created
// only where none exists, and before the store first appends to a file it
// already finds, it checks that file's records and cuts off a tail that a
// crash left torn (logging how many bytes it dropped): framing cut short, a
// last record whose CRC-32 fails, and runs of zero bytes reaching the end
// (see TornTail in reader.h). Damage with whole records after it is kept. A file that is
// full is passed over on roll-over, also when it was written by an earlier
// process. Appends take an exclusive flock on the data file, so two
// processes sharing a directory do not interleave their records.
//
// The table is held in memory only: after a restart IDs start afresh and
// records already on disk are not indexed.
//
// A KestDB has no lock: its owner must serialise every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/data/kestdb/file_util.h"
#include "pkg/data/kestdb/location.h"
#include "pkg/data/kestdb/lookup.h"

namespace vorn::kestdb {

struct KestDBConfig {
  uint32_t RecordNrMax = 0;    // number of IDs (0 ... RecordNrMax-1)
  uint32_t RecordSizeMax = 0;  // expected largest record; only picks the key size
  uint32_t FileSize = 0;       // size at which a data file counts as full
  std::string Path;            // the database directory
  bool IncrementalMode = false;
  bool Reset = false;          // remove Path and all it holds first
};

struct KestDBSetArgs {
  std::optional<uint32_t> ID;  // absent: the store hands one out
  std::string Data;            // stored unchanged; 1 to 65535 bytes
};

// Key size for a table of record_nr_max entries: 2 below 65536, 3 below
// 16777216, else 4; 6 instead when half the 32-bit (wrapping) product
// record_nr_max x record_size_max exceeds 10,000,000.
uint8_t ChooseKeySize(uint32_t record_nr_max, uint32_t record_size_max);

class KestDB;

// Creates or reopens a database: builds the in-memory table, removes the
// directory first when Reset is set, creates it (with parents, 0755), and
// runs Load. No data file is created until the first Set.
Result<std::unique_ptr<KestDB>> New(const KestDBConfig& config);

class KestDB {
 public:
  ~KestDB();
  KestDB(const KestDB&) = delete;
  KestDB& operator=(const KestDB&) = delete;

  // Stores a record and returns its ID. Returns only once the record is on
  // stable storage; a failed call leaves the table as it was. Empty data is
  // refused ("record data is empty ...") and nothing is written: a record of
  // length 0 could not be told from zero bytes a crash left behind.
  Result<uint32_t> Set(const KestDBSetArgs& args);
  // Checks that the store can take the next record: the data file that
  // receives it is opened for writing (created when missing), its records
  // are checked as before an append (a torn tail is cut, a file that is not
  // a data file is an error), and a scratch file is written, synced and
  // removed in the directory. Writes no record.
  Status Verify();
  // Picks up a saved lookup table: fails with "import sparse not implemented
  // yet" when "lookup_dump.db" exists, else succeeds.
  Status Load();
  // Always fails with "export sparse not implemented yet"; writes nothing.
  Status Save();
  // Saves, then closes the open data file; since Save fails, Close returns
  // its failure and the file stays open (it is closed with the object).
  Status Close();
  // Closes the open data file without saving the table, for an owner that
  // is done with the store (every record is on stable storage already once
  // its Set returned). Returns the failure of closing, if any; a later Set
  // opens the file again.
  Status CloseDataFile() { return close_(); }

  const LookupTable& lookup() const { return lookup_; }
  const std::string& path() const { return path_; }
  uint16_t file_nr() const { return file_nr_; }
  uint16_t last_used_file_nr() const { return last_used_file_nr_; }

 private:
  friend Result<std::unique_ptr<KestDB>> New(const KestDBConfig& config);
  KestDB(LookupTable lookup, const KestDBConfig& config);

  // Appends one version and points id at it.
  Status set_(uint32_t id, Location previous, std::string_view data);
  // The number of the data file that receives the next record.
  Result<uint16_t> getFileNr();
  // Makes that file the open one.
  Status dbFileSelect(uint16_t nr);
  // Creates data file nr holding its zero byte, unless it exists already.
  Status createNewDbFile(uint16_t nr);
  std::string lookupDumpPath() const;
  Status close_();

  std::string dataPath(uint16_t nr) const;
  bool isFull(uint64_t size) const;
  // Checks the open file's records from verified_end_ (or from its start)
  // to its end, cuts an incomplete tail, and returns the end offset.
  Result<uint64_t> checkTail(uint64_t end);

  LookupTable lookup_;
  std::string path_;
  bool incremental_mode_;
  uint32_t file_size_;
  UniqueFd file_;  // the data file open for writing, or none
  uint16_t file_nr_ = 0;
  uint16_t last_used_file_nr_ = 0;
  // End of the open file's records known to be whole; absent until checked.
  std::optional<uint64_t> verified_end_;
};

}  // namespace vorn::kestdb
