#include "pkg/data/kestdb/store_reader.h"

#include <vector>

#include "pkg/data/kestdb/format.h"

namespace vorn::kestdb {

StoreReader::StoreReader(std::string dir, KeyFn key) : dir_(std::move(dir)), key_(std::move(key)) {}

const Record* StoreReader::Find(const std::string& key) const {
  auto it = latest_.find(key);
  return it == latest_.end() ? nullptr : &it->second;
}

Status StoreReader::Refresh() {
  auto files = ListDataFiles(dir_);
  if (!files) return std::unexpected(files.error());
  for (uint16_t nr : *files) {
    if (auto st = readFile(nr); !st) return st;
  }
  return Ok();
}

Status StoreReader::readFile(uint16_t nr) {
  const std::string path = JoinPath(dir_, DataFileName(nr));
  auto it = read_to_.find(nr);
  const uint64_t start = it == read_to_.end() ? kFirstRecordOffset : it->second;
  auto reader = RecordReader::Open(path, nr, start);
  if (!reader) return std::unexpected(reader.error());
  if ((*reader)->file_size() < start) {
    // Cut below what was read: something other than the store's own tail
    // cut happened to the file. Begin again from nothing.
    read_to_.clear();
    latest_.clear();
    records_read_ = records_skipped_ = 0;
    return Refresh();
  }
  if ((*reader)->file_size() == start) return Ok();

  std::vector<uint64_t> bad;  // offsets of records with a bad CRC or length 0
  for (;;) {
    auto rec = (*reader)->Next();
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) break;
    Record& r = **rec;
    if (!r.crc_ok() || r.header.length == 0) {
      bad.push_back(r.offset);
      continue;
    }
    records_read_++;
    auto key = key_(r.data);
    if (!key) continue;
    // Files are read in ascending number and each from front to back, so a
    // later read is a newer version.
    latest_[std::move(*key)] = std::move(r);
  }
  if (auto d = (*reader)->damage(); d && d->offset == 0) return Ok();  // not yet a data file
  uint64_t end = (*reader)->framed_end();
  if (auto tail = (*reader)->torn_tail()) end = tail->offset;
  for (uint64_t off : bad) {
    if (off >= end) break;
    records_skipped_++;
    records_read_++;
  }
  read_to_[nr] = end;
  return Ok();
}

}  // namespace vorn::kestdb
