/*
 * Frames a data file into records, and lists the data files of a directory. Next checks the lead
 * byte if asked to, then uses fill to buffer first a header and then the whole record, and moves
 * pos_ past it. Along the way it notes broken framing, runs of length-0 records and the last
 * non-empty record. torn_tail works from those notes alone, so its answer is meaningful only after
 * Next has returned nullopt.
 */
#include "pkg/data/kestdb/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace vorn::kestdb {

namespace {
constexpr size_t kReadChunk = 1 << 20;  // larger than any record
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A reader that resumes at a later offset skips the lead byte check, because only a start at the
// first record sets check_lead_.
RecordReader::RecordReader(UniqueFd fd, std::string path, uint16_t file_nr,
                           uint64_t size, uint64_t start)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      file_nr_(file_nr),
      size_(size),
      pos_(start),
      check_lead_(start == kFirstRecordOffset) {}

Result<std::unique_ptr<RecordReader>> RecordReader::Open(const std::string& path,
                                                         uint16_t file_nr,
                                                         uint64_t start) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + path, errno);
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return FailErrno("stat " + path, errno);
  return std::unique_ptr<RecordReader>(new RecordReader(
      std::move(file), path, file_nr, static_cast<uint64_t>(st.st_size), start));
}

// Serves the request from buf_ if it already covers pos_ to pos_ + n. Otherwise it reads a new
// chunk starting at pos_, capped at the size seen on opening. That moves buf_off_, so callers must
// work out their pointer into buf_ again after each call.
Result<size_t> RecordReader::fill(size_t n) {
  const uint64_t have_end = buf_off_ + buf_len_;
  if (pos_ >= buf_off_ && pos_ + n <= have_end) return n;
  const uint64_t want = std::min<uint64_t>(std::max(n, kReadChunk),
                                           size_ > pos_ ? size_ - pos_ : 0);
  buf_.resize(std::max<size_t>(buf_.size(), want));
  auto got = ReadFullAt(fd_.get(), buf_.data(), want, static_cast<off_t>(pos_), path_);
  if (!got) return std::unexpected(got.error());
  buf_off_ = pos_;
  buf_len_ = *got;
  return std::min(n, *got);
}

Result<std::optional<Record>> RecordReader::Next() {
  if (damage_) return std::nullopt;
  if (check_lead_) {
    check_lead_ = false;
    if (size_ == 0) {
      // Offset 0 marks a file that is not a data file at all; torn_tail and StoreReader::readFile
      // both test for it.
      pos_ = 0;
      damage_ = Damage{0, "missing leading zero byte (empty file)"};
      return std::nullopt;
    }
    uint8_t lead = 0;
    auto got = ReadFullAt(fd_.get(), &lead, 1, 0, path_);
    if (!got) return std::unexpected(got.error());
    if (*got != 1 || lead != kFileLeadByte) {
      pos_ = 0;
      damage_ = Damage{0, fmt::format("first byte is 0x{:02x}, not 0x00", lead)};
      return std::nullopt;
    }
  }
  // Open does not compare start with the file size, so pos_ may lie beyond it. Stopping here also
  // keeps the subtraction below from wrapping.
  if (pos_ >= size_) return std::nullopt;

  const uint64_t left = size_ - pos_;
  if (left < kRecordHeaderSize) {
    damage_ = Damage{pos_, fmt::format("record header cut short: {} of {} bytes", left,
                                       kRecordHeaderSize)};
    return std::nullopt;
  }
  auto got = fill(kRecordHeaderSize);
  if (!got) return std::unexpected(got.error());
  if (*got < kRecordHeaderSize) {
    // The file shrank since it was opened.
    damage_ = Damage{pos_, fmt::format("record header cut short: {} of {} bytes", *got,
                                       kRecordHeaderSize)};
    return std::nullopt;
  }
  Record rec;
  rec.file_nr = file_nr_;
  rec.offset = pos_;
  rec.header = DecodeRecordHeader(
      std::span<const uint8_t, kRecordHeaderSize>(buf_.data() + (pos_ - buf_off_),
                                                  kRecordHeaderSize));
  const size_t total = kRecordHeaderSize + rec.header.length;
  // Checked before fill, so that a corrupt length cannot make the buffer grow beyond what the file
  // holds.
  if (left < total) {
    damage_ = Damage{pos_, fmt::format("record data cut short: {} of {} bytes",
                                       left - kRecordHeaderSize, rec.header.length)};
    return std::nullopt;
  }
  got = fill(total);
  if (!got) return std::unexpected(got.error());
  if (*got < total) {
    damage_ = Damage{pos_, fmt::format("record data cut short: {} of {} bytes",
                                       *got - kRecordHeaderSize, rec.header.length)};
    return std::nullopt;
  }
  const char* data =
      reinterpret_cast<const char*>(buf_.data() + (pos_ - buf_off_) + kRecordHeaderSize);
  rec.data.assign(data, rec.header.length);
  rec.data_crc = Crc32(rec.data);
  pos_ += total;
  if (rec.header.length == 0) {
    if (!zero_run_start_) zero_run_start_ = rec.offset;
    zero_run_count_++;
  } else {
    // Saves the zero run before this record, which the next lines reset, so that torn_tail can
    // start the tail at that run if this record turns out to be bad.
    last_ = Last{rec.offset, pos_, rec.crc_ok(), zero_run_start_, zero_run_count_};
    zero_run_start_.reset();
    zero_run_count_ = 0;
  }
  return rec;
}

namespace {
std::string ZeroRunText(uint64_t n) {
  return n == 1 ? "1 record of length 0" : fmt::format("{} records of length 0", n);
}
}  // namespace

std::optional<TornTail> RecordReader::torn_tail() const {
  if (damage_) {
    if (damage_->offset == 0) return std::nullopt;  // not a data file: nothing to cut
    // With 12-byte headers, 4096 zero bytes after the last good record frame as 341 records of
    // length 0 and leave 4 bytes over. The tail then starts at the first of those records, not at
    // the cut header.
    if (zero_run_start_)
      return TornTail{*zero_run_start_,
                      fmt::format("{}, then {}", ZeroRunText(zero_run_count_), damage_->what)};
    return TornTail{damage_->offset, damage_->what};
  }
  if (pos_ != size_) return std::nullopt;  // not read to the end
  if (zero_run_start_) return TornTail{*zero_run_start_, ZeroRunText(zero_run_count_)};
  if (last_ && !last_->crc_ok && last_->end == size_) {
    if (last_->zero_run_start)
      return TornTail{*last_->zero_run_start,
                      fmt::format("{}, then CRC-32 mismatch in the last record",
                                  ZeroRunText(last_->zero_run_count))};
    return TornTail{last_->offset, "CRC-32 mismatch in the last record"};
  }
  return std::nullopt;
}

Result<std::vector<uint16_t>> ListDataFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return FailErrno("open " + dir, errno);
  std::vector<uint16_t> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() < 4 || !name.ends_with(kDataFileSuffix)) continue;
    std::string_view digits = name.substr(0, name.size() - 3);
    // "0.db" passes but "00.db" and "01.db" do not, so no number is listed twice. Five digits at
    // most keep v at 99999 or less, and the check below drops what exceeds 16 bits.
    if (digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) continue;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    unsigned v = 0;
    for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xffff) continue;
    out.push_back(static_cast<uint16_t>(v));
  }
  ::closedir(d);
  // readdir promises no order, and StoreReader::Refresh needs ascending numbers for newer versions
  // of a key to replace older ones.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorn::kestdb
