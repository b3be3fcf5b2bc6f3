// A string of at most 4 GiB in 16 bytes: up to 15 bytes are kept inline,
// longer ones in a heap block of exactly their length. The members of sets
// and sorted sets are kept this way, so a short member costs no allocation
// of its own and a long one no capacity slack.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace vorn::redisserver {

class PackedString {
 public:
  static constexpr size_t kInline = 15;

  PackedString() { b_[kInline] = 0; }
  explicit PackedString(std::string_view s) { Set(s); }
  PackedString(const PackedString& o) : PackedString(o.view()) {}
  PackedString(PackedString&& o) noexcept {
    std::memcpy(b_, o.b_, sizeof b_);
    o.b_[kInline] = 0;
  }
  PackedString& operator=(const PackedString& o) {
    if (this != &o) {
      PackedString copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  PackedString& operator=(PackedString&& o) noexcept {
    if (this != &o) {
      Free();
      std::memcpy(b_, o.b_, sizeof b_);
      o.b_[kInline] = 0;
    }
    return *this;
  }
  ~PackedString() { Free(); }

  std::string_view view() const {
    if (!heap()) return {b_, static_cast<size_t>(b_[kInline])};
    const char* p;
    uint32_t n;
    std::memcpy(&p, b_, sizeof p);
    std::memcpy(&n, b_ + sizeof p, sizeof n);
    return {p, n};
  }
  operator std::string_view() const { return view(); }
  size_t size() const { return view().size(); }
  // Heap bytes beyond the 16 of the object itself.
  size_t heap_bytes() const { return heap() ? size() : 0; }

 private:
  static constexpr unsigned char kHeapTag = 0xff;
  bool heap() const { return static_cast<unsigned char>(b_[kInline]) == kHeapTag; }
  void Set(std::string_view s) {
    if (s.size() <= kInline) {
      std::memcpy(b_, s.data(), s.size());
      b_[kInline] = static_cast<char>(s.size());
      return;
    }
    char* p = static_cast<char*>(std::malloc(s.size()));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, s.data(), s.size());
    uint32_t n = static_cast<uint32_t>(s.size());
    std::memcpy(b_, &p, sizeof p);
    std::memcpy(b_ + sizeof p, &n, sizeof n);
    b_[kInline] = static_cast<char>(kHeapTag);
  }
  void Free() {
    if (heap()) {
      char* p;
      std::memcpy(&p, b_, sizeof p);
      std::free(p);
      b_[kInline] = 0;
    }
  }

  char b_[16];
};
static_assert(sizeof(PackedString) == 16);

}  // namespace vorn::redisserver
