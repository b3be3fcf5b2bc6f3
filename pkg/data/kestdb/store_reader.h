// StoreReader: follows a kestdb store directory read-only, for a process
// that shows what a store holds while its owner (the agent's job manager)
// keeps appending to it. It opens the data files read-only, never writes,
// truncates or locks them, so it is never a second writer.
//
// Records carry no ID on disk, so the caller says what identifies a record
// by a key function of its data (for job records: the job's identifier). A
// record for which the key function gives nullopt is counted but not kept.
//
//   kestdb::StoreReader reader("data/kestdb", [](std::string_view data) {
//     auto job = vornjobs::UnmarshalJob(data);
//     return job ? std::optional(std::to_string(job->JobID)) : std::nullopt;
//   });
//   if (auto st = reader.Refresh(); !st) ...           // before each look
//   for (const auto& [key, rec] : reader.Latest()) ... rec.data ...
//
// Refresh reads only what was appended since its last call: new records at
// the end of files already read, then files that appeared since. The newest
// version of a key is the one written last, which is the one latest in
// (file number, offset) order: the store appends to one file at a time and
// moves to higher numbers only.
//
// What the reader skips: a record whose CRC-32 fails with whole records
// after it (damage in the middle, which the writer leaves as it is). What it
// holds back and reads again at the next Refresh: everything from the first
// place where no whole, valid record follows up to the file's end — a record
// being appended right now, or a torn tail the writer cuts before its next
// append (framing cut short, a bad CRC in the last record, a run of zero
// bytes). A file that shrank below what was read is read again from its
// start.
//
// Not safe for concurrent use; one reader per thread, or a lock around it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/data/kestdb/reader.h"

namespace vorn::kestdb {

class StoreReader {
 public:
  using KeyFn = std::function<std::optional<std::string>(std::string_view data)>;

  StoreReader(std::string dir, KeyFn key);
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  // Reads what was appended since the last call. Fails when the directory
  // cannot be listed or a data file cannot be read; what was read before
  // stays available.
  Status Refresh();

  // The newest record per key, as of the last Refresh.
  const std::map<std::string, Record>& Latest() const { return latest_; }
  // The newest record of one key, or nullptr.
  const Record* Find(const std::string& key) const;

  // Records read so far (kept or not), and those skipped for a bad CRC.
  uint64_t records_read() const { return records_read_; }
  uint64_t records_skipped() const { return records_skipped_; }

 private:
  Status readFile(uint16_t nr);

  std::string dir_;
  KeyFn key_;
  std::map<uint16_t, uint64_t> read_to_;  // file number -> offset read up to
  std::map<std::string, Record> latest_;
  uint64_t records_read_ = 0;
  uint64_t records_skipped_ = 0;
};

}  // namespace vorn::kestdb
