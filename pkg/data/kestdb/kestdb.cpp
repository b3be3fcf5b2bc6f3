#include "pkg/data/kestdb/kestdb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "pkg/common/log.h"
#include "pkg/data/kestdb/format.h"
#include "pkg/data/kestdb/reader.h"

namespace vorn::kestdb {

namespace {

// Holds an exclusive flock on a file for one append.
class AppendLock {
 public:
  explicit AppendLock(int fd) : fd_(fd) {}
  ~AppendLock() {
    if (locked_) ::flock(fd_, LOCK_UN);
  }
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;

  Status Lock(const std::string& path) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return FailErrno("lock " + path, errno);
    }
    locked_ = true;
    return Ok();
  }

 private:
  int fd_;
  bool locked_ = false;
};

// The size of the file at path; nullopt when it does not exist.
Result<std::optional<uint64_t>> SizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<uint64_t>();
    return FailErrno("stat " + path, errno);
  }
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

uint8_t ChooseKeySize(uint32_t record_nr_max, uint32_t record_size_max) {
  uint8_t keysize = record_nr_max < 65536 ? 2 : record_nr_max < 16777216 ? 3 : 4;
  // The product wraps modulo 2^32 on purpose: that is the rule the format
  // was laid down with.
  const uint32_t product = record_nr_max * record_size_max;
  if (static_cast<double>(product) * 0.5 > 10000000.0) keysize = 6;
  return keysize;
}

// ---- New, Load, Save, Close -----------------------------------------------

KestDB::KestDB(LookupTable lookup, const KestDBConfig& config)
    : lookup_(std::move(lookup)),
      path_(config.Path),
      incremental_mode_(config.IncrementalMode),
      file_size_(config.FileSize) {}

KestDB::~KestDB() = default;

Result<std::unique_ptr<KestDB>> New(const KestDBConfig& config) {
  const uint8_t keysize = ChooseKeySize(config.RecordNrMax, config.RecordSizeMax);
  auto table = NewLookup(LookupConfig{config.RecordNrMax, keysize, "", config.IncrementalMode});
  if (!table) return std::unexpected(table.error());

  if (config.Reset && !config.Path.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(config.Path, ignored);
  }
  // An empty Path keeps the files in the working directory.
  if (!config.Path.empty()) {
    if (auto st = MkdirAll(config.Path, 0755); !st) return std::unexpected(st.error());
    (void)SyncDir(ParentDir(config.Path));
  }

  std::unique_ptr<KestDB> db(new KestDB(std::move(*table), config));
  if (auto st = db->Load(); !st) return std::unexpected(st.error());
  return db;
}

std::string KestDB::lookupDumpPath() const { return JoinPath(path_, kLookupDumpName); }
std::string KestDB::dataPath(uint16_t nr) const { return JoinPath(path_, DataFileName(nr)); }

Status KestDB::Load() {
  if (PathExists(lookupDumpPath())) return Fail("import sparse not implemented yet");
  return Ok();
}

Status KestDB::Save() { return Fail("export sparse not implemented yet"); }

Status KestDB::Close() {
  if (auto st = Save(); !st) return st;
  return close_();
}

Status KestDB::close_() {
  verified_end_.reset();
  return file_.Close(dataPath(file_nr_));
}

// ---- Set ------------------------------------------------------------------

Result<uint32_t> KestDB::Set(const KestDBSetArgs& args) {
  // The header's length field holds 16 bits; longer data is refused before
  // anything (an ID, a file) is taken for it.
  if (args.Data.size() > kMaxDataLength)
    return Failf("record data too long: {} bytes (at most {})", args.Data.size(),
                 kMaxDataLength);
  // A header of length 0 with CRC 0 and no previous version is twelve zero
  // bytes, which is also what a file system leaves after a crash: refusing
  // empty data keeps every run of zero bytes recognisable as damage.
  if (args.Data.empty()) return Fail("record data is empty (a record holds at least 1 byte)");

  if (incremental_mode_) {
    if (!args.ID) {
      auto id = lookup_.GetNextID();
      if (!id) return std::unexpected(id.error());
      if (auto st = set_(*id, Location{}, args.Data); !st) return std::unexpected(st.error());
      return *id;
    }
    auto prev = lookup_.Get(*args.ID);
    if (!prev) return std::unexpected(prev.error());
    if (prev->Position == 0)
      return Fail("cannot set id for insertions when incremental mode is enabled");
    if (auto st = set_(*args.ID, *prev, args.Data); !st) return std::unexpected(st.error());
    return *args.ID;
  }

  if (!args.ID) return Fail("id must be provided when incremental is disabled");
  auto prev = lookup_.Get(*args.ID);
  if (!prev) return std::unexpected(prev.error());
  if (auto st = set_(*args.ID, *prev, args.Data); !st) return std::unexpected(st.error());
  return *args.ID;
}

Status KestDB::Verify() {
  auto nr = getFileNr();
  if (!nr) return std::unexpected(nr.error());
  if (auto st = dbFileSelect(*nr); !st) return st;
  const std::string path = dataPath(file_nr_);
  {
    AppendLock lock(file_.get());
    if (auto st = lock.Lock(path); !st) return st;
    off_t e = ::lseek(file_.get(), 0, SEEK_END);
    if (e < 0) return FailErrno("seek " + path, errno);
    if (!verified_end_ || *verified_end_ != static_cast<uint64_t>(e)) {
      if (auto checked = checkTail(static_cast<uint64_t>(e)); !checked)
        return std::unexpected(checked.error());
    }
  }
  // Opening for writing succeeds for root on a file without write
  // permission, and a full or read-only file system shows only on writing.
  const std::string scratch = JoinPath(path_, ".write-check");
  int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FailErrno("open " + scratch, errno);
  UniqueFd file(fd);
  Status st = WriteAllAt(fd, &kFileLeadByte, 1, 0, scratch);
  if (st && ::fdatasync(fd) != 0) st = FailErrno("sync " + scratch, errno);
  Status closed = file.Close(scratch);
  ::unlink(scratch.c_str());
  if (!st) return st;
  if (!closed) return closed;
  // The data file itself: a write of no bytes at its end reaches the file
  // system's checks for immutable and read-only files.
  if (::pwrite(file_.get(), "", 0, 0) < 0) return FailErrno("write " + path, errno);
  return Ok();
}

Status KestDB::set_(uint32_t id, Location previous, std::string_view data) {
  auto nr = getFileNr();
  if (!nr) return std::unexpected(nr.error());
  if (auto st = dbFileSelect(*nr); !st) return st;
  const int fd = file_.get();
  const std::string path = dataPath(file_nr_);

  AppendLock lock(fd);
  if (auto st = lock.Lock(path); !st) return st;

  off_t e = ::lseek(fd, 0, SEEK_END);
  if (e < 0) return FailErrno("seek " + path, errno);
  uint64_t end = static_cast<uint64_t>(e);
  if (!verified_end_ || *verified_end_ != end) {
    auto checked = checkTail(end);
    if (!checked) return std::unexpected(checked.error());
    end = *checked;
  }
  if (end > UINT32_MAX)
    return Failf("{}: offset {} does not fit a record location", path, end);

  // The location must fit the table's key size; finding out before the
  // append keeps a refused record out of the data file.
  const Location location{file_nr_, static_cast<uint32_t>(end)};
  if (auto enc = location.ToLookupBytes(lookup_.key_size()); !enc)
    return std::unexpected(enc.error());

  RecordHeader header{static_cast<uint16_t>(data.size()), Crc32(data), previous};
  auto head = EncodeRecordHeader(header);
  std::string record;
  record.reserve(head.size() + data.size());
  record.append(reinterpret_cast<const char*>(head.data()), head.size());
  record.append(data);

  Status st = WriteAllAt(fd, record.data(), record.size(), static_cast<off_t>(end), path);
  if (st && ::fdatasync(fd) != 0) st = FailErrno("sync " + path, errno);
  if (!st) {
    // Take the unacknowledged bytes back off, so that the next record does
    // not land behind a broken one; if that fails too, the next append
    // checks the tail again.
    if (::ftruncate(fd, static_cast<off_t>(end)) == 0 && ::fdatasync(fd) == 0)
      verified_end_ = end;
    else
      verified_end_.reset();
    return st;
  }
  verified_end_ = end + record.size();
  return lookup_.Set(id, location);
}

Result<uint64_t> KestDB::checkTail(uint64_t end) {
  const int fd = file_.get();
  const std::string path = dataPath(file_nr_);
  if (end == 0) {
    // Created, but its leading byte never reached the disk.
    if (auto st = WriteAllAt(fd, &kFileLeadByte, 1, 0, path); !st)
      return std::unexpected(st.error());
    if (::fdatasync(fd) != 0) return FailErrno("sync " + path, errno);
    verified_end_ = kFirstRecordOffset;
    return kFirstRecordOffset;
  }

  const uint64_t start =
      verified_end_ && *verified_end_ <= end ? *verified_end_ : kFirstRecordOffset;
  auto reader = RecordReader::Open(path, file_nr_, start);
  if (!reader) return std::unexpected(reader.error());
  for (;;) {
    auto rec = (*reader)->Next();
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) break;
  }
  uint64_t good_end = (*reader)->framed_end();
  if (const auto& damage = (*reader)->damage(); damage && damage->offset == 0)
    return Failf("{}: not a data file: {}", path, damage->what);
  if (auto tail = (*reader)->torn_tail()) {
    // Only the last append can be torn: every earlier record was on stable
    // storage before the next was written, and the torn one's Set never
    // returned success. Zero bytes a crash left behind it go with it.
    const uint64_t dropped = (*reader)->file_size() - tail->offset;
    if (::ftruncate(fd, static_cast<off_t>(tail->offset)) != 0)
      return FailErrno("truncate " + path, errno);
    if (::fdatasync(fd) != 0) return FailErrno("sync " + path, errno);
    Logf("kestdb: {}: dropped {} bytes of a torn tail at offset {} ({})", path, dropped,
         tail->offset, tail->what);
    good_end = tail->offset;
  }
  verified_end_ = good_end;
  return good_end;
}

// ---- data files -----------------------------------------------------------

bool KestDB::isFull(uint64_t size) const {
  // Compared in 64 bits: a file past 4 GiB is full, never small again.
  return size >= file_size_ || size > UINT32_MAX;
}

Result<uint16_t> KestDB::getFileNr() {
  uint64_t size = 0;
  if (file_.valid() && file_nr_ == last_used_file_nr_ && verified_end_) {
    // The end this process last wrote; appends by others are found under
    // the append lock, and at worst make this file one record longer.
    size = *verified_end_;
  } else if (file_.valid() && file_nr_ == last_used_file_nr_) {
    struct stat st;
    if (::fstat(file_.get(), &st) != 0)
      return FailErrno("stat " + dataPath(file_nr_), errno);
    size = static_cast<uint64_t>(st.st_size);
  } else {
    auto s = SizeOf(dataPath(last_used_file_nr_));
    if (!s) return std::unexpected(s.error());
    if (!*s) {
      if (auto st = createNewDbFile(last_used_file_nr_); !st) return std::unexpected(st.error());
      return last_used_file_nr_;
    }
    size = **s;
  }
  if (!isFull(size)) return last_used_file_nr_;

  // Roll over. A later number may hold a file already (written before a
  // restart, or before the 16-bit number wrapped): one with room left takes
  // the record, a full one is passed over.
  for (uint32_t step = 1; step < 0x10000; ++step) {
    const uint16_t nr = static_cast<uint16_t>(last_used_file_nr_ + step);
    auto s = SizeOf(dataPath(nr));
    if (!s) return std::unexpected(s.error());
    if (!*s) {
      if (auto st = createNewDbFile(nr); !st) return std::unexpected(st.error());
      last_used_file_nr_ = nr;
      return nr;
    }
    if (!isFull(**s)) {
      last_used_file_nr_ = nr;
      return nr;
    }
  }
  return Failf("{}: every data file is full", path_);
}

Status KestDB::dbFileSelect(uint16_t nr) {
  // The open file stays open between calls; only a change of file reopens.
  if (file_.valid() && file_nr_ == nr) return Ok();
  file_.reset();
  verified_end_.reset();
  const std::string path = dataPath(nr);
  if (!PathExists(path)) {
    if (auto st = createNewDbFile(nr); !st) return st;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + path, errno);
  file_ = UniqueFd(fd);
  file_nr_ = nr;
  return Ok();
}

Status KestDB::createNewDbFile(uint16_t nr) {
  const std::string path = dataPath(nr);
  // O_EXCL: a file that exists already is kept as it is, never emptied.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return Ok();
    return FailErrno("open " + path, errno);
  }
  UniqueFd file(fd);
  if (auto st = WriteAllAt(fd, &kFileLeadByte, 1, 0, path); !st) return st;
  if (::fdatasync(fd) != 0) return FailErrno("sync " + path, errno);
  if (auto st = file.Close(path); !st) return st;
  // The new name must survive a crash as well as the bytes behind it.
  return SyncDir(path_.empty() ? "." : path_);
}

}  // namespace vorn::kestdb
