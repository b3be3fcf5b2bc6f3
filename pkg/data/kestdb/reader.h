// Reading kestdb data files record by record, for the store's own tail check,
// for kestdb-check and for tests.
//
//   auto r = RecordReader::Open(dir + "/0.db", 0);
//   while (auto rec = (*r)->Next()) { if (!*rec) break; ... (**rec).data ... }
//   if ((*r)->damage()) ... the framing broke at damage()->offset
//
// Wherever the bytes at the read position are no whole, valid record (framing
// cut short, a CRC-32 that fails, a length of 0, which is what zero bytes
// frame as and the store never writes), the reader looks further on for the
// next valid record: a header whose length fits the file, whose previous
// version lies before it, and whose data passes its CRC-32.
//  - One is found right where the broken record's length field says it ends:
//    the record is returned with Record::crc_ok false (its data is damaged).
//  - One is found elsewhere: the bytes up to it are a damaged span (spans()),
//    skipped, and reading goes on there. Nothing after damage is lost.
//  - None follows: the rest of the file is its torn tail (torn_tail()), and
//    reading stops; a last record whose CRC fails is still returned.
// A file that does not start with its zero byte is read no further.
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
  uint64_t end = 0;     // for a span in the middle: where the next valid record begins
};

// The end of a file that a crash can leave behind an append that never
// returned: from offset on, no valid record follows (framing cut short, a
// last record whose CRC-32 fails, zero bytes, or any mix of them).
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

  // Set once Next has met broken framing that no valid record follows.
  const std::optional<Damage>& damage() const { return damage_; }
  // Damaged spans with valid records after them, in file order.
  const std::vector<Damage>& spans() const { return spans_; }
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
  // n bytes at off through the search window, or nullptr past the end.
  Result<const uint8_t*> view(uint64_t off, size_t n);
  // The offset of the first valid record at or after from, if any.
  Result<std::optional<uint64_t>> findValid(uint64_t from);

  UniqueFd fd_;
  std::string path_;
  uint16_t file_nr_;
  uint64_t size_;
  uint64_t pos_;
  bool check_lead_;
  std::optional<Damage> damage_;
  std::vector<Damage> spans_;
  std::optional<TornTail> tail_;
  std::vector<uint8_t> buf_;
  uint64_t buf_off_ = 0;  // file offset of buf_[0]
  size_t buf_len_ = 0;
  std::vector<uint8_t> win_;  // the search window of findValid
  uint64_t win_off_ = 0;
  size_t win_len_ = 0;
};

// The numbers of the data files ("N.db", N without leading zeros, at most
// 65535) in dir, ascending.
Result<std::vector<uint16_t>> ListDataFiles(const std::string& dir);

// dir + "/" + name ("name" alone for an empty dir).
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace vorn::kestdb
