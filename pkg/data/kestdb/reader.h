// Reading kestdb data files record by record, for the store's own tail check,
// for kestdb-check and for tests.
//
//   auto r = RecordReader::Open(dir + "/0.db", 0);
//   while (auto rec = (*r)->Next()) { if (!*rec) break; ... (**rec).data ... }
//   if ((*r)->damage()) ... the framing broke at damage()->offset
//
// A record whose CRC-32 does not match its data is still framed by its length
// field, so reading goes on after it (Record::crc_ok says so). Reading stops
// for good where the framing breaks: a header or data cut short by the end of
// the file, or a file that does not start with its zero byte.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/data/kestdb/file_util.h"
#include "pkg/data/kestdb/format.h"
#include "pkg/data/kestdb/location.h"

namespace vorn::kestdb {

struct Record {
  uint16_t file_nr = 0;
  uint64_t offset = 0;     // of the header's first byte
  RecordHeader header;     // as stored
  uint32_t data_crc = 0;   // CRC-32 of the data as read
  std::string data;

  bool crc_ok() const { return data_crc == header.crc; }
  // The record's own Location (offsets above 32 bits cannot be one).
  Location location() const { return {file_nr, static_cast<uint32_t>(offset)}; }
  uint64_t end() const { return offset + kRecordHeaderSize + header.length; }
};

// Where and why the framing of a file broke.
struct Damage {
  uint64_t offset = 0;  // first byte that is not part of a whole record
  std::string what;     // "record header cut short: 5 of 12 bytes", ...
};

// The end of a file that a crash can leave behind an append that never
// returned: from offset on, nothing but a torn piece (framing cut short, or a
// last record whose CRC-32 fails), a run of records of length 0 (what zero
// bytes frame as; Set never writes one), or both, the run before the piece.
struct TornTail {
  uint64_t offset = 0;  // first byte of the tail
  std::string what;     // "CRC-32 mismatch in the last record", ...
};

class RecordReader {
 public:
  // Opens a data file for reading. start is where the first record to read
  // begins; at kFirstRecordOffset the leading zero byte is checked too.
  static Result<std::unique_ptr<RecordReader>> Open(const std::string& path,
                                                    uint16_t file_nr,
                                                    uint64_t start = kFirstRecordOffset);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The next record, or nullopt once no whole record follows (at the end of
  // the file, or where the framing broke: see damage()).
  Result<std::optional<Record>> Next();

  // Set once Next has met broken framing.
  const std::optional<Damage>& damage() const { return damage_; }
  // Once Next has returned nullopt: the file's torn tail, if it has one.
  // Records in it were returned by Next all the same.
  std::optional<TornTail> torn_tail() const;
  // Offset just past the last whole record read so far.
  uint64_t framed_end() const { return pos_; }
  // The file's size when it was opened; bytes appended later are not read.
  uint64_t file_size() const { return size_; }

 private:
  RecordReader(UniqueFd fd, std::string path, uint16_t file_nr, uint64_t size,
               uint64_t start);
  // Makes n bytes at pos_ available in buf_; fewer only at the end of file.
  Result<size_t> fill(size_t n);

  UniqueFd fd_;
  std::string path_;
  uint16_t file_nr_;
  uint64_t size_;
  uint64_t pos_;
  bool check_lead_;
  std::optional<Damage> damage_;
  // For torn_tail(): the run of length-0 records ending at pos_ (its start
  // and count), the last record of another length, and the run before it.
  std::optional<uint64_t> zero_run_start_;
  uint64_t zero_run_count_ = 0;
  struct Last {
    uint64_t offset = 0, end = 0;
    bool crc_ok = true;
    std::optional<uint64_t> zero_run_start;
    uint64_t zero_run_count = 0;
  };
  std::optional<Last> last_;
  std::vector<uint8_t> buf_;
  uint64_t buf_off_ = 0;  // file offset of buf_[0]
  size_t buf_len_ = 0;
};

// The numbers of the data files ("N.db", N without leading zeros, at most
// 65535) in dir, ascending.
Result<std::vector<uint16_t>> ListDataFiles(const std::string& dir);

// dir + "/" + name ("name" alone for an empty dir).
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace vorn::kestdb
