/*
 * Builds, rewrites and frees single-block entries: a shared allocator lays down header and key,
 * each factory fills the space after the key, and the deleter undoes both by kind.
 */
#include "pkg/servers/redisserver/entry.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace vorn::redisserver {

// Leaves the extra bytes after the key uninitialised; the calling factory must fill them.
Entry* Entry::Allocate(std::string_view key, size_t extra, Kind kind, int64_t expire_at) {
  void* mem = std::malloc(sizeof(Entry) + key.size() + extra);
  if (!mem) throw std::bad_alloc();
  Entry* e = new (mem) Entry();
  e->key_len_ = static_cast<uint32_t>(key.size());
  e->kind_ = kind;
  e->expire_at_ = expire_at;
  std::memcpy(e->bytes(), key.data(), key.size());
  return e;
}

Entry* Entry::NewString(std::string_view key, std::string_view value, int64_t expire_at) {
  Entry* e = Allocate(key, value.size(), Kind::kString, expire_at);
  e->val_len_ = static_cast<uint32_t>(value.size());
  std::memcpy(e->bytes() + key.size(), value.data(), value.size());
  return e;
}

Entry* Entry::NewHash(std::string_view key, int64_t expire_at) {
  Entry* e = Allocate(key, sizeof(void*), Kind::kHash, expire_at);
  void* obj = new Hash();
  // Copied bytewise because the key's length can leave this slot unaligned; object() reads it back
  // likewise.
  std::memcpy(e->bytes() + key.size(), &obj, sizeof obj);
  return e;
}

Entry* Entry::NewList(std::string_view key, int64_t expire_at) {
  Entry* e = Allocate(key, sizeof(void*), Kind::kList, expire_at);
  void* obj = new List();
  std::memcpy(e->bytes() + key.size(), &obj, sizeof obj);
  return e;
}

bool Entry::AssignInPlace(std::string_view value) {
  if (kind_ != Kind::kString) return false;
  // With a 24-byte header, a 5-byte key and 40 usable bytes, values up to 11 bytes fit.
  if (value.size() > val_len_ &&
      sizeof(Entry) + key_len_ + value.size() > ::malloc_usable_size(this))
    return false;
  std::memcpy(bytes() + key_len_, value.data(), value.size());
  val_len_ = static_cast<uint32_t>(value.size());
  return true;
}

void Entry::Delete(Entry* e) {
  if (!e) return;
  // The object goes first, since its only pointer lies inside the block.
  if (e->kind_ == Kind::kHash) delete &e->hash();
  if (e->kind_ == Kind::kList) delete &e->list();
  e->~Entry();
  std::free(e);
}

}  // namespace vorn::redisserver
