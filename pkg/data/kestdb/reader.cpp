/*
 * Walks one data file record by record, checks each against its CRC-32 and finds its way past
 * damaged stretches. Next frames the record at pos_ from the buffer that fill loads; when the
 * record is bad, findValid searches onward through view's separate window, which leaves pos_ and
 * that buffer untouched. Findings are kept in spans_, tail_ and damage_, and once tail_ or damage_
 * is set Next returns nothing more. A torn tail is therefore known only after reading to the end.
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

// Only a reader that starts at the first record tests the leading byte; one that starts elsewhere
// leaves it unread. size_ is the length at opening, so bytes appended later are not read.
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

// Makes n bytes from pos_ on available in buf_ and returns how many there are, fewer than n only
// when the file ends sooner. A refill may reallocate buf_, so pointers into it must be computed
// anew after each call.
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

// Null means the file does not hold n bytes at off; a failed read is an error instead. The pointer
// holds only until the next call, which may reload win_.
Result<const uint8_t*> RecordReader::view(uint64_t off, size_t n) {
  if (off + n > size_) return static_cast<const uint8_t*>(nullptr);
  if (off >= win_off_ && off + n <= win_off_ + win_len_) return win_.data() + (off - win_off_);
  const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(n, 4 * kReadChunk), size_ - off);
  win_.resize(std::max<size_t>(win_.size(), want));
  auto got = ReadFullAt(fd_.get(), win_.data(), want, static_cast<off_t>(off), path_);
  if (!got) return std::unexpected(got.error());
  win_off_ = off;
  win_len_ = *got;
  if (*got < n) return static_cast<const uint8_t*>(nullptr);
  return win_.data();
}

// Lengths cannot be trusted after damage, so successive offsets are each tried as a header. The
// cheap tests on length and back link come first, and the CRC-32 over the data decides.
Result<std::optional<uint64_t>> RecordReader::findValid(uint64_t from) {
  for (uint64_t q = from; q + kRecordHeaderSize < size_; ++q) {
    auto head = view(q, kRecordHeaderSize);
    if (!head) return std::unexpected(head.error());
    if (!*head) break;
    const RecordHeader h =
        DecodeRecordHeader(std::span<const uint8_t, kRecordHeaderSize>(*head, kRecordHeaderSize));
    // The CRC-32 of no data is 0, so without the length test a run of zero bytes would pass as a
    // valid record.
    if (h.length == 0 || q + kRecordHeaderSize + h.length > size_) continue;
    // A version links to an older one: in this file, one before it.
    if (!h.previous.empty() && h.previous.FileNr == file_nr_ && h.previous.Position >= q) continue;
    auto data = view(q + kRecordHeaderSize, h.length);
    if (!data) return std::unexpected(data.error());
    if (!*data) continue;
    if (Crc32({reinterpret_cast<const char*>(*data), h.length}) == h.crc)
      return std::optional<uint64_t>(q);
  }
  return std::optional<uint64_t>();
}

// A returned record may still have a wrong checksum, so callers must test crc_ok().
Result<std::optional<Record>> RecordReader::Next() {
  if (damage_ || tail_) return std::nullopt;
  if (check_lead_) {
    check_lead_ = false;
    if (size_ == 0) {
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
  for (;;) {
    if (pos_ >= size_) return std::nullopt;
    // What lies at pos_: a whole record (framed), or why not.
    Record rec;
    rec.file_nr = file_nr_;
    rec.offset = pos_;
    bool framed = false;
    std::string what;
    const uint64_t left = size_ - pos_;
    auto got = left < kRecordHeaderSize ? Result<size_t>(left) : fill(kRecordHeaderSize);
    if (!got) return std::unexpected(got.error());
    if (*got < kRecordHeaderSize) {
      what = fmt::format("record header cut short: {} of {} bytes", *got, kRecordHeaderSize);
    } else {
      rec.header = DecodeRecordHeader(std::span<const uint8_t, kRecordHeaderSize>(
          buf_.data() + (pos_ - buf_off_), kRecordHeaderSize));
      const size_t total = kRecordHeaderSize + rec.header.length;
      got = left < total ? Result<size_t>(left) : fill(total);
      if (!got) return std::unexpected(got.error());
      if (*got < total) {
        what = fmt::format("record data cut short: {} of {} bytes", *got - kRecordHeaderSize,
                           rec.header.length);
      } else {
        const char* data =
            reinterpret_cast<const char*>(buf_.data() + (pos_ - buf_off_) + kRecordHeaderSize);
        rec.data.assign(data, rec.header.length);
        rec.data_crc = Crc32(rec.data);
        framed = true;
        if (rec.header.length == 0)
          what = "record of length 0 (zero bytes)";
        else if (!rec.crc_ok())
          what = fmt::format("CRC-32 mismatch: header says {:08x}, data has {:08x}",
                             rec.header.crc, rec.data_crc);
      }
    }
    if (framed && what.empty()) {
      pos_ = rec.end();
      return rec;
    }
    auto next = findValid(pos_ + 1);
    if (!next) return std::unexpected(next.error());
    const bool whole = framed && rec.header.length > 0;
    if (*next) {
      // For a bad record at 100 that ends at 150, a valid one found at exactly 150 confirms its
      // length, and it is returned with its checksum mismatch. A valid one found at 170 instead
      // makes 100 to 170 a damaged span, and reading resumes at 170.
      if (whole && rec.end() == **next) {
        // The framing holds; only the data (or its checksum) is damaged.
        pos_ = rec.end();
        return rec;
      }
      spans_.push_back(Damage{pos_, what, **next});
      pos_ = **next;
      continue;
    }
    // Nothing valid follows, so the file counts as torn from pos_ on. A record whose length ends
    // exactly at the end of the file is still returned, and the next call stops on tail_;
    // otherwise damage_ is set as well.
    tail_ = TornTail{pos_, whole && rec.end() == size_ ? "CRC-32 mismatch in the last record" : what};
    if (whole && rec.end() == size_) {
      pos_ = rec.end();
      return rec;
    }
    damage_ = Damage{pos_, what};
    return std::nullopt;
  }
}

std::optional<TornTail> RecordReader::torn_tail() const {
  if (damage_ && damage_->offset == 0) return std::nullopt;  // not a data file: nothing to cut
  return tail_;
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
    // Leading zeros are refused so that each number has one spelling: "7" and "0" pass, "07" does
    // not. Five digits can still reach 99999, hence the test against 0xffff below.
    if (digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) continue;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    unsigned v = 0;
    for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xffff) continue;
    out.push_back(static_cast<uint16_t>(v));
  }
  ::closedir(d);
  // readdir gives names in no set order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorn::kestdb
