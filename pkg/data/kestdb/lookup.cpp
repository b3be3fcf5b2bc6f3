/*
 * Stores and fetches fixed-size table entries, either in an anonymous memory mapping or in a file
 * opened again for each access. NewLookup picks the form by whether the path is empty, and the
 * entry and counter methods repeat that test. An ID becomes a byte offset by multiplying it by the
 * key size, so that size must stay fixed for a table's life. GetNextID only reports an ID; Set
 * with that ID moves the counter, and calling IncrementIndex after that would skip one.
 */
#include "pkg/data/kestdb/lookup.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "pkg/common/strconv.h"
#include "pkg/data/kestdb/file_util.h"
#include "pkg/data/kestdb/format.h"

namespace vorn::kestdb {

// ---- construction ---------------------------------------------------------

LookupTable::LookupTable(LookupTable&& other) noexcept
    : key_size_(other.key_size_),
      lookup_path_(std::move(other.lookup_path_)),
      data_(std::exchange(other.data_, nullptr)),
      data_len_(std::exchange(other.data_len_, 0)),
      incremental_(other.incremental_) {}

LookupTable& LookupTable::operator=(LookupTable&& other) noexcept {
  // Releasing first unmaps the table held so far, which would leak once data_ is overwritten. The
  // self check matters because release() would otherwise destroy the very mapping being moved.
  if (this != &other) {
    release();
    key_size_ = other.key_size_;
    lookup_path_ = std::move(other.lookup_path_);
    data_ = std::exchange(other.data_, nullptr);
    data_len_ = std::exchange(other.data_len_, 0);
    incremental_ = other.incremental_;
  }
  return *this;
}

LookupTable::~LookupTable() { release(); }

void LookupTable::release() {
  // Null covers the file form, a table of no entries and a moved-from object, none of which own a
  // mapping.
  if (data_ != nullptr) ::munmap(data_, data_len_);
  data_ = nullptr;
  data_len_ = 0;
}

std::string LookupTable::dataPath() const { return lookup_path_ + "/" + kLookupDataName; }
std::string LookupTable::incPath() const { return lookup_path_ + "/" + kLookupIncName; }

Result<LookupTable> NewLookup(const LookupConfig& config) {
  if (!ValidKeySize(config.KeySize)) return Fail("keysize must be 2, 3, 4 or 6");
  // The product is taken in 64 bits because it can pass 32: 1,000,000,000 entries of 6 bytes are
  // 6,000,000,000 bytes, refused below, where a 32-bit product would wrap to 1,705,032,704 and
  // pass.
  const uint64_t bytes = uint64_t{config.Size} * config.KeySize;
  if (bytes > UINT32_MAX)
    return Failf("lookup table too large: {} entries of {} bytes exceed {} bytes",
                 config.Size, config.KeySize, UINT32_MAX);

  LookupTable t;
  t.key_size_ = config.KeySize;
  t.lookup_path_ = config.LookupPath;
  const bool file_form = !config.LookupPath.empty();

  if (file_form) {
    if (auto st = MkdirAll(config.LookupPath, 0755); !st) return std::unexpected(st.error());
  }

  // Counter start: in memory always 1; in the file form whatever ".inc"
  // holds, "1" when it is missing.
  if (config.IncrementalMode) {
    if (!file_form) {
      t.incremental_ = 1;
    } else {
      const std::string inc = t.incPath();
      if (!PathExists(inc)) {
        if (auto st = ReplaceFile(inc, "1"); !st)
          return Wrap("failed to write .inc file", st.error());
      }
      auto text = ReadWholeFile(inc);
      if (!text) return Wrap("failed to read .inc file", text.error());
      auto v = ParseUint32(*text);
      if (!v) return Wrap("failed to parse incremental value", v.error());
      t.incremental_ = *v;
    }
  }

  if (file_form) {
    // "data" is created zero-filled (sparse) when missing; O_EXCL so that an
    // existing table is never truncated.
    const std::string data = t.dataPath();
    int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // EEXIST is the normal case of reopening a table; the limits in Get and GetNextID then come
      // from the file's real length, not from config.Size.
      if (errno != EEXIST) return FailErrno("open " + data, errno);
    } else {
      UniqueFd closer(fd);
      if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0)
        return FailErrno("truncate " + data, errno);
    }
    return t;
  }

  // mmap refuses a length of 0, so a table of no entries keeps data_ null, and Get and Set report
  // out of bounds.
  if (bytes > 0) {
    // Anonymous pages read as zero and take memory only once written.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
      return FailErrno(fmt::format("allocate lookup table of {} bytes", bytes), errno);
    t.data_ = static_cast<uint8_t*>(p);
    t.data_len_ = bytes;
  }
  return t;
}

// ---- entries --------------------------------------------------------------

Result<Location> LookupTable::LocationNew(std::span<const uint8_t> bytes) const {
  return DecodeLookupBytes(key_size_, bytes);
}

Result<Location> LookupTable::Get(uint32_t id) const {
  // Offsets in 64 bits, so that no id wraps onto another entry.
  const uint64_t off = uint64_t{id} * key_size_;
  const uint64_t end = off + key_size_;
  if (lookup_path_.empty()) {
    // Testing the start is enough, since off and data_len_ are both multiples of the key size:
    // with 10 entries of 4 bytes, ID 9 starts at 36 and is read whole, while ID 10 starts at 40
    // and fails.
    if (off >= data_len_) return Fail("index out of bounds");
    return LocationNew({data_ + off, key_size_});
  }

  const std::string path = dataPath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FailErrno("stat " + path, errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (end > size)
    return Failf("invalid read for get in lut: {}: {} would exceed file size {}",
                 lookup_path_, end, size);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + path, errno);
  UniqueFd closer(fd);
  uint8_t buf[6];
  auto got = ReadFullAt(fd, buf, key_size_, static_cast<off_t>(off), path);
  if (!got) return std::unexpected(got.error());
  if (*got < key_size_)
    return Failf("incomplete read: expected {} bytes but got {}", key_size_, *got);
  return LocationNew({buf, key_size_});
}

Status LookupTable::Set(uint32_t id, Location location) {
  if (incremental_) {
    // With the counter at 5, Set(5) moves it to 6 and goes on, Set(3) overwrites an entry and
    // leaves the counter alone, and Set(7) is refused because it would leave gaps.
    if (id == *incremental_) {
      // The counter moves before the entry is written, so a failure further down skips an ID
      // instead of letting it be handed out twice. Setting the same ID again then counts as an
      // overwrite.
      if (auto st = IncrementIndex(); !st) return st;
    }
    if (id > *incremental_)
      return Fail("cannot set id for insertions when incremental mode is enabled");
  }
  auto bytes = location.ToLookupBytes(key_size_);
  if (!bytes) return std::unexpected(bytes.error());

  const uint64_t off = uint64_t{id} * key_size_;
  const uint64_t end = off + key_size_;
  if (lookup_path_.empty()) {
    if (end > data_len_) return Fail("index out of bounds");
    std::memcpy(data_ + off, bytes->data(), bytes->size());
    return Ok();
  }

  const std::string path = dataPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + path, errno);
  UniqueFd closer(fd);
  return WriteAllAt(fd, bytes->data(), bytes->size(), static_cast<off_t>(off), path);
}

// ---- counter --------------------------------------------------------------

Result<uint64_t> LookupTable::tableBytes() const {
  if (lookup_path_.empty()) return uint64_t{data_len_};
  const std::string path = dataPath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FailErrno("stat " + path, errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<uint32_t> LookupTable::GetNextID() const {
  if (!incremental_) return Fail("lookup table not in incremental mode");
  auto size = tableBytes();
  if (!size) return std::unexpected(size.error());
  // The table is full once the counter's entry would start at its end: 100 entries of 4 bytes make
  // 400 bytes, so 99 (offset 396) is returned and 100 (offset 400) is not.
  if (uint64_t{*incremental_} * key_size_ < *size) return *incremental_;
  return Fail("lookup table is full");
}

Status LookupTable::SetNextID(uint32_t id) {
  if (!incremental_) return Fail("lookup table not in incremental mode");
  incremental_ = id;
  if (lookup_path_.empty()) return Ok();
  return ReplaceFile(incPath(), std::to_string(id));
}

Status LookupTable::IncrementIndex() {
  if (!incremental_) return Fail("lookup table not in incremental mode");
  // The counter is 32 bits wide; at its top it cannot move on.
  if (*incremental_ == UINT32_MAX) return Fail("lookup table is full");
  ++*incremental_;
  if (lookup_path_.empty()) return Ok();
  return ReplaceFile(incPath(), std::to_string(*incremental_));
}

}  // namespace vorn::kestdb
