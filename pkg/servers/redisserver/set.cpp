/*
 * Stores a set's members as a sorted integer array, a block of length-prefixed text or a hash
 * table, with enc_ telling which one is live. bytes_ and count_ serve the first two forms and
 * table_ the third, and toTable empties the former as it fills the latter. An add first looks the
 * member up, then lets convertFor settle the encoding, and only then switches on enc_ to store it.
 * Removals find a position or offset and close the gap without changing the encoding, so an
 * emptied set keeps the one it had.
 */
#include "pkg/servers/redisserver/set.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pkg/servers/redisserver/commands.h"

namespace vorn::redisserver {

namespace {
uint8_t WidthFor(int64_t v) {
  if (v >= INT16_MIN && v <= INT16_MAX) return 2;
  if (v >= INT32_MIN && v <= INT32_MAX) return 4;
  return 8;
}

std::string IntText(int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

uint8_t* Resize(uint8_t* p, size_t n) {
  // Size zero is handled apart because realloc's result for it varies by platform. An empty block
  // is therefore a null pointer, which realloc later accepts as a fresh start.
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  void* q = std::realloc(p, n);
  if (!q) throw std::bad_alloc();
  return static_cast<uint8_t*>(q);
}
}  // namespace

// Hashes the text at position i, so a position and a string_view of the same text hash alike and
// lookups need no stored key. A position must therefore name a live member whenever the index
// hashes it.
size_t Set::IndexHash::operator()(uint32_t i) const { return (*this)(t->members[i].view()); }
std::string_view Set::IndexEq::K(uint32_t i) const { return t->members[i].view(); }

Set::~Set() { std::free(bytes_); }

size_t Set::size() const { return enc_ == Encoding::kTable ? table_->members.size() : count_; }

const char* Set::encodingName() const {
  // redis-server 7.0 has no small encoding of strings: it names both tables.
  return enc_ == Encoding::kIntset ? "intset" : "hashtable";
}

// ------------------------------------------------------------ intset ---

int64_t Set::intAt(size_t i) const {
  const uint8_t* p = bytes_ + i * width_;
  switch (width_) {
    case 2: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

bool Set::findInt(int64_t v, size_t* pos) const {
  // Binary search; on a miss *pos is where v belongs. In {-32768, 1}, a search for 5 reads 1 at
  // mid 1, sets lo to 2 and stops there, which is the end.
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int64_t m = intAt(mid);
    if (m == v) {
      *pos = mid;
      return true;
    }
    if (m < v) lo = mid + 1;
    else hi = mid;
  }
  *pos = lo;
  return false;
}

void Set::insertInt(size_t pos, int64_t v) {
  uint8_t w = WidthFor(v);
  if (w > width_) {
    // Widened in place from the back, so no value is overwritten before
    // it has moved.
    bytes_ = Resize(bytes_, (count_ + 1) * size_t{w});
    for (size_t i = count_; i-- > 0;) {
      // intAt reads with the old width_, so width_ may change only after this loop.
      int64_t x = intAt(i);
      uint8_t* p = bytes_ + i * w;
      if (w == 4) {
        int32_t y = static_cast<int32_t>(x);
        std::memcpy(p, &y, 4);
      } else {
        std::memcpy(p, &x, 8);
      }
    }
    width_ = w;
  } else {
    bytes_ = Resize(bytes_, (count_ + 1) * size_t{width_});
  }
  // Opens a gap at pos, using the final width. A value that forced widening lies outside the old
  // range, so it lands at one end: 40000 goes after all 16-bit members.
  std::memmove(bytes_ + (pos + 1) * width_, bytes_ + pos * width_, (count_ - pos) * width_);
  uint8_t* p = bytes_ + pos * width_;
  if (width_ == 2) {
    int16_t y = static_cast<int16_t>(v);
    std::memcpy(p, &y, 2);
  } else if (width_ == 4) {
    int32_t y = static_cast<int32_t>(v);
    std::memcpy(p, &y, 4);
  } else {
    std::memcpy(p, &v, 8);
  }
  count_++;
}

// ------------------------------------------------------------- small ---

size_t Set::smallOffset(size_t i) const {
  // Walks the length bytes from the start. With "ab" and "c" stored as 2 a b 1 c, member 1 is at
  // offset 3. Visiting all members by position is thus quadratic, bounded by the 128-entry limit.
  size_t off = 0;
  for (size_t k = 0; k < i; k++) off += 1 + bytes_[off];
  return off;
}

bool Set::findSmall(std::string_view m, size_t* offset) const {
  size_t off = 0;
  for (size_t k = 0; k < count_; k++) {
    size_t len = bytes_[off];
    if (len == m.size() && std::memcmp(bytes_ + off + 1, m.data(), len) == 0) {
      *offset = off;
      return true;
    }
    off += 1 + len;
  }
  return false;
}

void Set::eraseSmall(size_t off) {
  size_t n = 1 + bytes_[off];
  std::memmove(bytes_ + off, bytes_ + off + n, bytes_len_ - off - n);
  bytes_len_ -= n;
  bytes_ = Resize(bytes_, bytes_len_);
  count_--;
}

// ------------------------------------------------------- conversions ---

void Set::toTable() {
  auto t = std::make_unique<Table>();
  t->members.reserve(size() + 1);
  // Copies through the old encoding, so enc_, count_ and bytes_ must stay untouched until this is
  // done. The index is filled afterwards because inserting a position hashes the member there.
  forEach([&](std::string_view m) { t->members.emplace_back(m); });
  t->index.reserve(t->members.size() + 1);
  for (uint32_t i = 0; i < t->members.size(); i++) t->index.insert(i);
  std::free(bytes_);
  bytes_ = nullptr;
  bytes_len_ = 0;
  count_ = 0;
  table_ = std::move(t);
  enc_ = Encoding::kTable;
}

void Set::convertFor(std::string_view m) {
  if (enc_ == Encoding::kTable) return;
  bool short_member = m.size() <= kMaxSmallValue;
  if (enc_ == Encoding::kIntset) {
    int64_t v;
    if (ParseRedisInt(m, &v) && count_ < kMaxIntsetEntries) return;
    // The limit counts the member about to be added: 127 integers plus one short string become
    // kSmall, while 128 plus one go straight to kTable. So does a 513th integer.
    if (!short_member || count_ + 1 > kMaxSmallEntries) return toTable();
    // The integers, as text, fit the small encoding.
    std::string block;
    for (size_t i = 0; i < count_; i++) {
      std::string s = IntText(intAt(i));
      block.push_back(static_cast<char>(s.size()));
      block += s;
    }
    std::free(bytes_);
    bytes_ = Resize(nullptr, block.size());
    if (!block.empty()) std::memcpy(bytes_, block.data(), block.size());
    bytes_len_ = block.size();
    enc_ = Encoding::kSmall;
    return;
  }
  if (!short_member || count_ + 1 > kMaxSmallEntries) toTable();
}

// ------------------------------------------------------------ access ---

bool Set::contains(std::string_view m) const {
  switch (enc_) {
    case Encoding::kIntset: {
      int64_t v;
      size_t pos;
      return ParseRedisInt(m, &v) && findInt(v, &pos);
    }
    case Encoding::kSmall: {
      size_t off;
      return findSmall(m, &off);
    }
    case Encoding::kTable: return table_->index.contains(m);
  }
  return false;
}

bool Set::add(std::string_view m) {
  // Checked before convertFor, so adding a member again never changes the encoding.
  if (contains(m)) return false;
  convertFor(m);
  switch (enc_) {
    case Encoding::kIntset: {
      int64_t v;
      // The result needs no check: convertFor leaves kIntset in place only when m parses as an
      // integer.
      ParseRedisInt(m, &v);
      size_t pos;
      findInt(v, &pos);
      insertInt(pos, v);
      return true;
    }
    case Encoding::kSmall:
      bytes_ = Resize(bytes_, bytes_len_ + 1 + m.size());
      // The length fits one byte because convertFor sends anything over 64 bytes to kTable.
      bytes_[bytes_len_] = static_cast<uint8_t>(m.size());
      std::memcpy(bytes_ + bytes_len_ + 1, m.data(), m.size());
      bytes_len_ += 1 + m.size();
      count_++;
      return true;
    case Encoding::kTable: {
      Table& t = *table_;
      t.members.emplace_back(m);
      t.index.insert(static_cast<uint32_t>(t.members.size() - 1));
      return true;
    }
  }
  return false;
}

bool Set::remove(std::string_view m) {
  switch (enc_) {
    case Encoding::kIntset: {
      int64_t v;
      size_t pos;
      if (!ParseRedisInt(m, &v) || !findInt(v, &pos)) return false;
      removeAt(pos);
      return true;
    }
    case Encoding::kSmall: {
      size_t off;
      if (!findSmall(m, &off)) return false;
      eraseSmall(off);
      return true;
    }
    case Encoding::kTable: {
      auto it = table_->index.find(m);
      if (it == table_->index.end()) return false;
      removeAt(*it);
      return true;
    }
  }
  return false;
}

std::string Set::at(size_t i) const {
  switch (enc_) {
    case Encoding::kIntset: return IntText(intAt(i));
    case Encoding::kSmall: {
      size_t off = smallOffset(i);
      return std::string(reinterpret_cast<const char*>(bytes_) + off + 1, bytes_[off]);
    }
    case Encoding::kTable: return std::string(table_->members[i].view());
  }
  return {};
}

void Set::removeAt(size_t i) {
  switch (enc_) {
    case Encoding::kIntset:
      std::memmove(bytes_ + i * width_, bytes_ + (i + 1) * width_, (count_ - i - 1) * width_);
      count_--;
      bytes_ = Resize(bytes_, count_ * size_t{width_});
      return;
    case Encoding::kSmall: return eraseSmall(smallOffset(i));
    case Encoding::kTable: {
      Table& t = *table_;
      uint32_t last = static_cast<uint32_t>(t.members.size() - 1);
      // Erasing hashes members[i], so both index entries go while their texts are still in place.
      // Removing position 1 of 5 erases 1 and 4, moves member 4 into slot 1, drops the tail and
      // inserts 1 again.
      t.index.erase(static_cast<uint32_t>(i));
      if (i != last) {
        // The last member moves into the hole; its index entry follows.
        t.index.erase(last);
        t.members[i] = std::move(t.members[last]);
        t.members.pop_back();
        t.index.insert(static_cast<uint32_t>(i));
      } else {
        t.members.pop_back();
      }
      // Gives memory back only well below capacity, so small swings in size don't reallocate: at
      // capacity 128 it happens once 31 members remain. The index holds positions, not pointers,
      // so it survives the move.
      if (t.members.capacity() > 64 && t.members.size() < t.members.capacity() / 4)
        t.members.shrink_to_fit();
      return;
    }
  }
}

std::unique_ptr<Set> Set::clone() const {
  auto s = std::make_unique<Set>();
  s->enc_ = enc_;
  s->width_ = width_;
  s->count_ = count_;
  s->bytes_len_ = bytes_len_;
  // An intset does not maintain bytes_len_, so its length comes from the count and width.
  size_t n = enc_ == Encoding::kIntset ? count_ * size_t{width_} : bytes_len_;
  if (enc_ != Encoding::kTable && n > 0) {
    s->bytes_ = Resize(nullptr, n);
    std::memcpy(s->bytes_, bytes_, n);
  }
  if (enc_ == Encoding::kTable) {
    s->table_ = std::make_unique<Table>();
    s->table_->members = table_->members;
    s->table_->index.reserve(table_->members.size());
    // The index is rebuilt rather than copied, since its hash and equality objects point at the
    // Table they belong to.
    for (uint32_t i = 0; i < s->table_->members.size(); i++) s->table_->index.insert(i);
  }
  return s;
}

size_t Set::memoryUsage() const {
  if (enc_ == Encoding::kIntset) return sizeof(Set) + count_ * size_t{width_};
  if (enc_ == Encoding::kSmall) return sizeof(Set) + bytes_len_;
  // Counts capacity rather than size, as spare slots take memory too. The extra byte per index
  // slot is flat_hash_set's control byte.
  size_t n = sizeof(Set) + sizeof(Table) + table_->members.capacity() * sizeof(PackedString) +
             table_->index.capacity() * (sizeof(uint32_t) + 1);
  for (const auto& m : table_->members) n += m.heap_bytes();
  return n;
}

}  // namespace vorn::redisserver
