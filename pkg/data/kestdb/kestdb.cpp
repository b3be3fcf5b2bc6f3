#include "pkg/data/kestdb/kestdb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pkg/common/files.h"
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
      file_size_(config.FileSize),
      key_fn_(config.Key) {}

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

namespace {

// The saved table, all numbers little-endian:
//   "kestlut1"  u8 key size  u32 entries  u8 incremental  u32 next ID
//   u32 files,   each u16 file number, u64 end of its indexed records
//   u32 entries, each u32 ID, 6 bytes Location (Location::ToBytes)
//   u32 keys,    each u16 key length, the key, 6 bytes Location
//   u32 CRC-32 of everything before it
constexpr std::string_view kDumpMagic = "kestlut1";

void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void PutLocation(std::string& out, Location l) {
  auto b = l.ToBytes();
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

// Reads the saved table's fields in order; any read past the end fails.
class DumpReader {
 public:
  explicit DumpReader(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  uint64_t Get(int bytes) {
    if (!ok_ || pos_ + static_cast<size_t>(bytes) > s_.size()) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= uint64_t{static_cast<unsigned char>(s_[pos_ + static_cast<size_t>(i)])} << (8 * i);
    pos_ += static_cast<size_t>(bytes);
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (!ok_ || pos_ + n > s_.size()) {
      ok_ = false;
      return {};
    }
    auto v = s_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  Location GetLocation() {
    auto b = Bytes(6);
    if (!ok_) return {};
    return LocationFromBytes(std::span<const uint8_t, 6>(reinterpret_cast<const uint8_t*>(b.data()), 6));
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

Status KestDB::loadDump(std::map<uint16_t, uint64_t>* ends) {
  auto text = ReadWholeFile(lookupDumpPath());
  if (!text) return std::unexpected(text.error());
  const std::string& s = *text;
  if (s.size() < kDumpMagic.size() + 4 || !std::string_view(s).starts_with(kDumpMagic))
    return Fail("not a saved table");
  DumpReader tail(std::string_view(s).substr(s.size() - 4));
  if (Crc32(std::string_view(s).substr(0, s.size() - 4)) != tail.Get(4))
    return Fail("its CRC-32 fails");
  DumpReader r(std::string_view(s).substr(kDumpMagic.size(), s.size() - 4 - kDumpMagic.size()));
  const uint64_t keysize = r.Get(1), entries = r.Get(4), has_inc = r.Get(1), inc = r.Get(4);
  if (!r.ok()) return Fail("cut short");
  if (keysize != lookup_.key_size() || entries * keysize != lookup_.data().size() ||
      (has_inc != 0) != lookup_.incremental().has_value())
    return Fail("it was saved with other settings");
  std::map<uint16_t, uint64_t> files;
  for (uint64_t n = r.Get(4); r.ok() && n > 0; --n) {
    const auto nr = static_cast<uint16_t>(r.Get(2));
    files[nr] = r.Get(8);
  }
  std::vector<std::pair<uint32_t, Location>> numeric;
  for (uint64_t n = r.Get(4); r.ok() && n > 0; --n) {
    const auto id = static_cast<uint32_t>(r.Get(4));
    numeric.emplace_back(id, r.GetLocation());
  }
  std::unordered_map<std::string, Location> keyed;
  uint64_t nkeys = r.Get(4);
  if (r.ok()) keyed.reserve(nkeys);
  for (; r.ok() && nkeys > 0; --nkeys) {
    auto key = r.Bytes(r.Get(2));
    keyed[std::string(key)] = r.GetLocation();
  }
  if (!r.ok() || !r.AtEnd()) return Fail("cut short");
  // The files must still hold what the table points into.
  for (const auto& [nr, end] : files) {
    auto size = SizeOf(dataPath(nr));
    if (!size) return std::unexpected(size.error());
    if (!*size || **size < end)
      return Failf("{} is shorter than when the table was saved", DataFileName(nr));
  }
  if (has_inc) {
    if (auto st = lookup_.SetNextID(static_cast<uint32_t>(inc)); !st) return st;
  }
  for (const auto& [id, loc] : numeric)
    if (auto st = lookup_.Set(id, loc); !st) return st;
  keyed_ = std::move(keyed);
  *ends = std::move(files);
  return Ok();
}

Status KestDB::scanFile(uint16_t nr, uint64_t from) {
  const std::string path = dataPath(nr);
  auto reader = RecordReader::Open(path, nr, from);
  if (!reader) return std::unexpected(reader.error());
  std::vector<Record> bad;
  for (;;) {
    auto rec = (*reader)->Next();
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) break;
    report_.records_read++;
    if (!(*rec)->crc_ok()) {
      bad.push_back(std::move(**rec));
      continue;
    }
    if (key_fn_) {
      if (auto key = key_fn_((*rec)->data)) keyed_[std::move(*key)] = (*rec)->location();
    }
  }
  if (const auto& d = (*reader)->damage(); d && d->offset == 0) {
    Logf("kestdb: {}: not a data file ({}); nothing is read from it or written to it", path,
         d->what);
    return Ok();
  }
  const auto tail = (*reader)->torn_tail();
  for (const auto& r : bad) {
    if (tail && r.offset >= tail->offset) break;
    report_.bad_crc++;
    Logf("kestdb: {}: DAMAGED record at offset {} ({} bytes): CRC-32 mismatch: header says {:08x}, "
         "data has {:08x}; kept as it is",
         path, r.offset, r.header.length, r.header.crc, r.data_crc);
  }
  for (const auto& span : (*reader)->spans()) {
    report_.damaged_spans++;
    Logf("kestdb: {}: DAMAGED: {} bytes at offsets {} to {} are no valid record ({}); valid "
         "records follow, so nothing is cut: kestdb-check {} shows the damage",
         path, span.end - span.offset, span.offset, span.end, span.what,
         path_.empty() ? "." : path_);
  }
  if (tail)
    Logf("kestdb: {}: torn tail of {} bytes at offset {} ({}), no valid record after it; it is "
         "cut (and kept in {}.torn-{}) before the next append to this file",
         path, (*reader)->file_size() - tail->offset, tail->offset, tail->what, path,
         tail->offset);
  indexed_[nr] = tail ? tail->offset : (*reader)->framed_end();
  return Ok();
}

Status KestDB::Load() {
  std::lock_guard io(io_mu_);
  report_ = LoadReport{};
  indexed_.clear();
  std::map<uint16_t, uint64_t> ends;
  if (PathExists(lookupDumpPath())) {
    if (auto st = loadDump(&ends); st) {
      report_.table_loaded = true;
    } else {
      Logf("kestdb: {}: saved table not used ({}); reading every record", lookupDumpPath(),
           st.error());
      ends.clear();
    }
  }
  auto files = ListDataFiles(path_);
  if (!files) return std::unexpected(files.error());
  for (uint16_t nr : *files) {
    auto it = ends.find(nr);
    const uint64_t from = it == ends.end() ? kFirstRecordOffset : it->second;
    if (auto st = scanFile(nr, from); !st) return st;
  }
  return Ok();
}

Status KestDB::Save() {
  std::lock_guard io(io_mu_);
  std::string out(kDumpMagic);
  const uint8_t ks = lookup_.key_size();
  const auto table = lookup_.data();
  Put(out, ks, 1);
  Put(out, table.size() / ks, 4);
  Put(out, lookup_.incremental() ? 1 : 0, 1);
  Put(out, lookup_.incremental().value_or(0), 4);
  Put(out, indexed_.size(), 4);
  for (const auto& [nr, end] : indexed_) {
    Put(out, nr, 2);
    Put(out, end, 8);
  }
  // Only the entries in use: a large table is mostly empty.
  const size_t count_at = out.size();
  Put(out, 0, 4);
  uint32_t used = 0;
  static const uint8_t kZero[6] = {};
  for (size_t off = 0; off + ks <= table.size(); off += ks) {
    if (std::memcmp(table.data() + off, kZero, ks) == 0) continue;
    auto loc = lookup_.LocationNew(table.subspan(off, ks));
    if (!loc) return std::unexpected(loc.error());
    Put(out, off / ks, 4);
    PutLocation(out, *loc);
    used++;
  }
  for (int i = 0; i < 4; ++i) out[count_at + static_cast<size_t>(i)] = static_cast<char>((used >> (8 * i)) & 0xff);
  Put(out, keyed_.size(), 4);
  for (const auto& [key, loc] : keyed_) {
    if (key.size() > 0xffff) return Failf("key of {} bytes cannot be saved", key.size());
    Put(out, key.size(), 2);
    out += key;
    PutLocation(out, loc);
  }
  Put(out, Crc32(out), 4);
  if (auto st = ReplaceFile(lookupDumpPath(), out); !st)
    return Wrap("failed to save the lookup table", st.error());
  return Ok();
}

Status KestDB::Close() {
  Status saved = Save();
  std::lock_guard io(io_mu_);
  Status closed = close_();
  return saved ? closed : saved;
}

Status KestDB::CloseDataFile() {
  std::lock_guard io(io_mu_);
  return close_();
}

Status KestDB::close_() {
  verified_end_.reset();
  return file_.Close(dataPath(file_nr_));
}

// ---- Set ------------------------------------------------------------------

namespace {
Status CheckData(std::string_view data) {
  // The header's length field holds 16 bits; longer data is refused before
  // anything (an ID, a file) is taken for it.
  if (data.size() > kMaxDataLength)
    return Failf("record data too long: {} bytes (at most {})", data.size(), kMaxDataLength);
  // A header of length 0 with CRC 0 and no previous version is twelve zero
  // bytes, which is also what a file system leaves after a crash: refusing
  // empty data keeps every run of zero bytes recognisable as damage.
  if (data.empty()) return Fail("record data is empty (a record holds at least 1 byte)");
  return Ok();
}
}  // namespace

Result<uint32_t> KestDB::Set(const KestDBSetArgs& args) {
  if (auto st = CheckData(args.Data); !st) return std::unexpected(st.error());

  if (incremental_mode_) {
    // Handing out IDs takes the counter's order: one record at a time.
    std::lock_guard io(io_mu_);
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
  {
    // An ID the table cannot hold is refused before any file is touched.
    std::lock_guard io(io_mu_);
    if (auto prev = lookup_.Get(*args.ID); !prev) return std::unexpected(prev.error());
  }
  Pending p;
  p.id = *args.ID;
  p.data = args.Data;
  if (auto st = commit(p); !st) return std::unexpected(st.error());
  return *args.ID;
}

Result<Location> KestDB::SetKeyed(const std::string& key, std::string data) {
  if (auto st = CheckData(data); !st) return std::unexpected(st.error());
  if (key.empty() || key.size() > 0xffff) return Failf("invalid record key of {} bytes", key.size());
  Pending p;
  p.keyed = true;
  p.key = key;
  p.data = std::move(data);
  if (auto st = commit(p); !st) return std::unexpected(st.error());
  return p.location;
}

Status KestDB::SetKeyedMany(std::vector<std::pair<std::string, std::string>> records) {
  std::vector<Pending> pending(records.size());
  std::vector<Pending*> group;
  group.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    auto& [key, data] = records[i];
    if (auto st = CheckData(data); !st) return st;
    if (key.empty() || key.size() > 0xffff) return Failf("invalid record key of {} bytes", key.size());
    pending[i].keyed = true;
    pending[i].key = std::move(key);
    pending[i].data = std::move(data);
    group.push_back(&pending[i]);
  }
  if (group.empty()) return Ok();
  {
    std::lock_guard io(io_mu_);
    writeGroup(group);
  }
  for (const Pending& p : pending)
    if (!p.result) return p.result;
  return Ok();
}

Location KestDB::Newest(const std::string& key) const {
  std::lock_guard io(io_mu_);
  auto it = keyed_.find(key);
  return it == keyed_.end() ? Location{} : it->second;
}

size_t KestDB::KeyCount() const {
  std::lock_guard io(io_mu_);
  return keyed_.size();
}

Status KestDB::commit(Pending& p) {
  std::unique_lock lock(queue_mu_);
  queue_.push_back(&p);
  while (!p.done) {
    if (committing_) {
      queue_cv_.wait(lock);
      continue;
    }
    // Whoever finds no commit running writes every record waiting.
    committing_ = true;
    std::vector<Pending*> group(queue_.begin(), queue_.end());
    queue_.clear();
    lock.unlock();
    {
      std::lock_guard io(io_mu_);
      writeGroup(group);
    }
    lock.lock();
    for (Pending* g : group) g->done = true;
    committing_ = false;
    queue_cv_.notify_all();
  }
  return p.result;
}

Status KestDB::Verify() {
  std::lock_guard io(io_mu_);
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

Status KestDB::set_(uint32_t id, Location, std::string_view data) {
  Pending p;
  p.id = id;
  p.data = std::string(data);
  std::vector<Pending*> group{&p};
  writeGroup(group);
  return p.result;
}

void KestDB::writeGroup(std::vector<Pending*>& group) {
  auto fail_all = [&](const Error& e) {
    for (Pending* p : group) p->result = std::unexpected(e);
  };
  auto nr = getFileNr();
  if (!nr) return fail_all(nr.error());
  if (auto st = dbFileSelect(*nr); !st) return fail_all(st.error());
  const int fd = file_.get();
  const std::string path = dataPath(file_nr_);

  AppendLock lock(fd);
  if (auto st = lock.Lock(path); !st) return fail_all(st.error());

  off_t e = ::lseek(fd, 0, SEEK_END);
  if (e < 0) return fail_all(Error::FromErrno("seek " + path, errno));
  uint64_t end = static_cast<uint64_t>(e);
  if (!verified_end_ || *verified_end_ != end) {
    auto checked = checkTail(end);
    if (!checked) return fail_all(checked.error());
    end = *checked;
  }

  // Each record's place and previous version, the group's own earlier
  // records included.
  std::string buf;
  std::vector<std::pair<Pending*, Location>> placed;
  std::unordered_map<std::string, Location> key_prev;
  std::unordered_map<uint32_t, Location> id_prev;
  uint64_t off = end;
  for (Pending* p : group) {
    if (off > UINT32_MAX) {
      p->result = Failf("{}: offset {} does not fit a record location", path, off);
      continue;
    }
    const Location location{file_nr_, static_cast<uint32_t>(off)};
    Location previous;
    if (p->keyed) {
      if (auto it = key_prev.find(p->key); it != key_prev.end())
        previous = it->second;
      else if (auto k = keyed_.find(p->key); k != keyed_.end())
        previous = k->second;
    } else {
      // The location must fit the table's key size; finding out before the
      // append keeps a refused record out of the data file.
      if (auto enc = location.ToLookupBytes(lookup_.key_size()); !enc) {
        p->result = std::unexpected(enc.error());
        continue;
      }
      if (auto it = id_prev.find(p->id); it != id_prev.end()) {
        previous = it->second;
      } else {
        auto prev = lookup_.Get(p->id);
        if (!prev) {
          p->result = std::unexpected(prev.error());
          continue;
        }
        previous = *prev;
      }
    }
    RecordHeader header{static_cast<uint16_t>(p->data.size()), Crc32(p->data), previous};
    auto head = EncodeRecordHeader(header);
    buf.append(reinterpret_cast<const char*>(head.data()), head.size());
    buf.append(p->data);
    if (p->keyed)
      key_prev[p->key] = location;
    else
      id_prev[p->id] = location;
    placed.emplace_back(p, location);
    off += head.size() + p->data.size();
  }
  if (placed.empty()) return;

  Status st = WriteAllAt(fd, buf.data(), buf.size(), static_cast<off_t>(end), path);
  if (st && ::fdatasync(fd) != 0) st = FailErrno("sync " + path, errno);
  if (!st) {
    // Take the unacknowledged bytes back off, so that the next record does
    // not land behind a broken one; if that fails too, the next append
    // checks the tail again.
    if (::ftruncate(fd, static_cast<off_t>(end)) == 0 && ::fdatasync(fd) == 0)
      verified_end_ = end;
    else
      verified_end_.reset();
    for (auto& [p, loc] : placed) p->result = std::unexpected(st.error());
    return;
  }
  verified_end_ = off;
  indexed_[file_nr_] = off;
  commits_++;
  for (auto& [p, loc] : placed) {
    p->location = loc;
    if (p->keyed) {
      keyed_[p->key] = loc;
      p->result = Ok();
    } else {
      p->result = lookup_.Set(p->id, loc);
    }
  }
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
    indexed_[file_nr_] = kFirstRecordOffset;
    return kFirstRecordOffset;
  }

  uint64_t start = kFirstRecordOffset;
  if (verified_end_ && *verified_end_ <= end)
    start = *verified_end_;
  else if (auto it = indexed_.find(file_nr_); it != indexed_.end() && it->second <= end)
    start = it->second;
  auto reader = RecordReader::Open(path, file_nr_, start);
  if (!reader) return std::unexpected(reader.error());
  for (;;) {
    auto rec = (*reader)->Next();
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) break;
    if (key_fn_ && (*rec)->crc_ok()) {
      // Appended by another process since this one last looked.
      if (auto key = key_fn_((*rec)->data)) keyed_[std::move(*key)] = (*rec)->location();
    }
  }
  uint64_t good_end = (*reader)->framed_end();
  if (const auto& damage = (*reader)->damage(); damage && damage->offset == 0)
    return Failf("{}: not a data file: {}", path, damage->what);
  for (const auto& span : (*reader)->spans())
    Logf("kestdb: {}: DAMAGED: {} bytes at offsets {} to {} are no valid record ({}); valid "
         "records follow, so nothing is cut",
         path, span.end - span.offset, span.offset, span.end, span.what);
  if (auto tail = (*reader)->torn_tail()) {
    // Nothing valid follows: the last append was torn (every earlier record
    // was on stable storage before the next was written, and the torn one's
    // Set never returned success). Its bytes are kept beside the file.
    const uint64_t dropped = (*reader)->file_size() - tail->offset;
    const std::string copy = fmt::format("{}.torn-{}", path, tail->offset);
    std::string bytes(dropped, '\0');
    auto got = ReadFullAt(fd, bytes.data(), bytes.size(), static_cast<off_t>(tail->offset), path);
    if (!got) return std::unexpected(got.error());
    bytes.resize(*got);
    if (auto st = ReplaceFile(copy, bytes); !st)
      return Wrap("failed to keep the torn tail", st.error());
    if (::ftruncate(fd, static_cast<off_t>(tail->offset)) != 0)
      return FailErrno("truncate " + path, errno);
    if (::fdatasync(fd) != 0) return FailErrno("sync " + path, errno);
    Logf("kestdb: {}: dropped {} bytes of a torn tail at offset {} ({}); they are kept in {}",
         path, dropped, tail->offset, tail->what, copy);
    good_end = tail->offset;
  }
  verified_end_ = good_end;
  indexed_[file_nr_] = good_end;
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
