// KestDB: a directory of numbered, append-only data files ("0.db", "1.db",
// ...; format in format.h) indexed by an in-memory LookupTable.
//
// Set appends a new version of a record, with a header carrying its length,
// CRC-32 and the Location of its previous version, forces it to stable
// storage and only then points the record's ID at it. A record is never
// overwritten in place. In incremental mode the store hands out IDs itself;
// otherwise every Set names its ID. SetKeyed does the same for a record
// named by a text key instead of a number (no bound on the keys); a store
// given a key function (KestDBConfig::Key) can tell each record's key from
// its data, and so rebuild that index from the data files.
//
// Concurrent Set and SetKeyed calls are committed in groups: one caller
// writes every record waiting at that moment with one write and one
// fdatasync, and each returns once its record is on stable storage.
//
// Opening: Load reads the table Save wrote ("lookup_dump.db": numeric
// entries, keyed entries, and how far each data file was indexed), then
// reads only the records after those ends; without a saved table (or with
// one that no longer matches the files) every record is read. Whatever is
// read is checked, and damage is logged at once: a record whose CRC-32
// fails, and a damaged span with valid records after it ("DAMAGED"), which
// is kept as it is. Numeric IDs of records after the saved table are not
// known (records carry no ID); keys are, through the key function.
//
// Existing data files are never emptied or overwritten: a file is created
// only where none exists, and before the store first appends to a file it
// already finds, it cuts off a tail after which no valid record follows (a
// crash's torn append: framing cut short, a last record whose CRC-32 fails,
// zero bytes; see TornTail in reader.h), copying the cut bytes to
// "<file>.torn-<offset>" first and logging it. Damage with valid records
// after it is kept. A file that is full is passed over on roll-over, also
// when it was written by an earlier process. Appends take an exclusive
// flock on the data file, so two processes sharing a directory do not
// interleave their records.
//
// Set, SetKeyed, Newest, Verify, Save and Close are safe for concurrent use;
// lookup() is not (for tests and single-threaded owners).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>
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
  // The key of a record from its data, for stores written with SetKeyed;
  // nullopt for data that has none. Without it the keyed index is only
  // what the saved table holds.
  std::function<std::optional<std::string>(std::string_view data)> Key;
};

// What Load found in the data files it read.
struct LoadReport {
  uint64_t records_read = 0;  // records read from the data files
  bool table_loaded = false;  // a saved table was used
  uint64_t bad_crc = 0;       // records whose CRC-32 fails, kept
  uint64_t damaged_spans = 0; // damaged spans with valid records after them, kept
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
  // Stores a version of the record named key, linked to the key's newest
  // version, and returns its Location; as Set otherwise.
  Result<Location> SetKeyed(const std::string& key, std::string data);
  // Stores many keyed records as one group (one write, one fdatasync), in
  // order; fails, storing none, when one of them is refused.
  Status SetKeyedMany(std::vector<std::pair<std::string, std::string>> records);
  // The newest version of key; an empty Location when there is none.
  Location Newest(const std::string& key) const;
  // Number of keys in the keyed index.
  size_t KeyCount() const;
  // Checks that the store can take the next record: the data file that
  // receives it is opened for writing (created when missing), its records
  // are checked as before an append (a torn tail is cut, a file that is not
  // a data file is an error), and a scratch file is written, synced and
  // removed in the directory. Writes no record.
  Status Verify();
  // Builds the index from the saved table and the data files (see above).
  // A saved table that cannot be read is logged and passed over. Fails only
  // when the directory or a data file cannot be read.
  Status Load();
  // Writes the table, the keyed index and how far each data file is
  // indexed to "lookup_dump.db" (through a renamed temporary file).
  Status Save();
  // Saves, then closes the open data file (also when saving failed, whose
  // failure it then returns).
  Status Close();
  // Closes the open data file without saving the table, for an owner that
  // is done with the store (every record is on stable storage already once
  // its Set returned). Returns the failure of closing, if any; a later Set
  // opens the file again.
  Status CloseDataFile();

  const LookupTable& lookup() const { return lookup_; }
  const LoadReport& load_report() const { return report_; }
  // Groups committed so far (one write and one fdatasync each).
  uint64_t commits() const {
    std::lock_guard io(io_mu_);
    return commits_;
  }
  const std::string& path() const { return path_; }
  uint16_t file_nr() const { return file_nr_; }
  uint16_t last_used_file_nr() const { return last_used_file_nr_; }

 private:
  friend Result<std::unique_ptr<KestDB>> New(const KestDBConfig& config);
  KestDB(LookupTable lookup, const KestDBConfig& config);

  // One Set or SetKeyed waiting to be committed.
  struct Pending {
    bool keyed = false;
    uint32_t id = 0;
    std::string key;
    std::string data;
    bool done = false;
    Status result;
    Location location;
  };
  // Commits p, in a group with whatever else waits.
  Status commit(Pending& p);
  // Appends the records of a group with one write and one fdatasync, and
  // points their IDs and keys at them; sets each one's result.
  void writeGroup(std::vector<Pending*>& group);
  Status set_(uint32_t id, Location previous, std::string_view data);
  Status loadDump(std::map<uint16_t, uint64_t>* ends);
  Status scanFile(uint16_t nr, uint64_t from);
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
  std::function<std::optional<std::string>(std::string_view)> key_fn_;
  std::unordered_map<std::string, Location> keyed_;
  // Per data file, how far its records are indexed and checked.
  std::map<uint16_t, uint64_t> indexed_;
  LoadReport report_;
  uint64_t commits_ = 0;

  mutable std::mutex io_mu_;  // the files, the table and the keyed index
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Pending*> queue_;
  bool committing_ = false;  // under queue_mu_
};

}  // namespace vorn::kestdb
