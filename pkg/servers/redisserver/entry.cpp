/*
 * Makes, copies, overwrites and frees keyspace entries. Each new entry comes from Allocate, which
 * writes the header and key and leaves the tail to its caller: value bytes for a string, otherwise
 * a pointer to a heap object the entry owns. The kind tells how to read that tail, so creating,
 * copying and deleting must agree on it. Blocks come from malloc, so they are released through
 * Delete.
 */
#include "pkg/servers/redisserver/entry.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <new>

namespace vorn::redisserver {

namespace {
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Entry* Entry::Allocate(std::string_view key, size_t extra, Kind kind, int64_t expire_at) {
  // A 5-byte key with a 3-byte string value asks for 24 + 5 + 3 = 32 bytes. The tail stays
  // uninitialised until the caller writes it.
  void* mem = std::malloc(sizeof(Entry) + key.size() + extra);
  if (!mem) throw std::bad_alloc();
  Entry* e = new (mem) Entry();
  e->key_len_ = static_cast<uint32_t>(key.size());
  e->kind_ = kind;
  e->expire_at_ = expire_at;
  e->access_s_ = AccessSecond(SteadyNanos());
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
  return NewOf(Kind::kHash, key, expire_at);
}

Entry* Entry::NewList(std::string_view key, int64_t expire_at) {
  return NewOf(Kind::kList, key, expire_at);
}

Entry* Entry::NewSet(std::string_view key, int64_t expire_at) {
  return NewOf(Kind::kSet, key, expire_at);
}

Entry* Entry::NewZSet(std::string_view key, int64_t expire_at) {
  return NewOf(Kind::kZSet, key, expire_at);
}

namespace {
void* NewObject(Kind kind) {
  switch (kind) {
    case Kind::kHash: return new Hash();
    case Kind::kList: return new List();
    case Kind::kSet: return new Set();
    case Kind::kZSet: return new ZSet();
    case Kind::kStream: return new Stream();
    case Kind::kString: break;
  }
  return nullptr;
}
}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kString: return "string";
    case Kind::kHash: return "hash";
    case Kind::kList: return "list";
    case Kind::kSet: return "set";
    case Kind::kZSet: return "zset";
    case Kind::kStream: return "stream";
  }
  return "none";
}

Entry* Entry::NewOf(Kind kind, std::string_view key, int64_t expire_at) {
  Entry* e = Allocate(key, sizeof(void*), kind, expire_at);
  // The pointer lands right after the key, at whatever alignment the key's length gives, so it is
  // stored and read with memcpy.
  e->set_object(NewObject(kind));
  return e;
}

Entry* Entry::TakeValue(std::string_view key, Entry* e, int64_t expire_at) {
  if (e->kind_ == Kind::kString) return NewString(key, e->str(), expire_at);
  Entry* moved = Allocate(key, sizeof(void*), e->kind_, expire_at);
  moved->set_object(e->object());
  // Without a fresh object here both entries would own the same one, and deleting both would free
  // it twice.
  e->set_object(NewObject(e->kind_));
  return moved;
}

Entry* Entry::CopyValue(std::string_view key, const Entry* e, int64_t expire_at) {
  if (e->kind_ == Kind::kString) return NewString(key, e->str(), expire_at);
  Entry* c = Allocate(key, sizeof(void*), e->kind_, expire_at);
  switch (e->kind_) {
    case Kind::kHash: c->set_object(new Hash(e->hash())); break;
    case Kind::kList: c->set_object(new List(e->list())); break;
    case Kind::kSet: c->set_object(e->set().clone().release()); break;
    case Kind::kZSet: c->set_object(e->zset().clone().release()); break;
    case Kind::kStream: c->set_object(new Stream(e->stream())); break;
    case Kind::kString: break;
  }
  return c;
}

// The kind must be the one the object was created with: it picks the type whose destructor runs.
void Entry::DeleteObject(Kind kind, void* obj) {
  switch (kind) {
    case Kind::kHash: delete static_cast<Hash*>(obj); break;
    case Kind::kList: delete static_cast<List*>(obj); break;
    case Kind::kSet: delete static_cast<Set*>(obj); break;
    case Kind::kZSet: delete static_cast<ZSet*>(obj); break;
    case Kind::kStream: delete static_cast<Stream*>(obj); break;
    case Kind::kString: break;
  }
}

bool Entry::AssignInPlace(std::string_view value) {
  if (kind_ != Kind::kString) return false;
  // A value no longer than the current one fits without asking the allocator. A longer one may use
  // the block's slack: with a 5-byte key and 40 usable bytes, up to 40 - 24 - 5 = 11 bytes fit.
  if (value.size() > val_len_ &&
      sizeof(Entry) + key_len_ + value.size() > ::malloc_usable_size(this))
    return false;
  std::memcpy(bytes() + key_len_, value.data(), value.size());
  val_len_ = static_cast<uint32_t>(value.size());
  Touch(SteadyNanos());
  return true;
}

void Entry::Delete(Entry* e) {
  if (!e) return;
  // The object goes first because its pointer is stored inside the block freed below.
  if (e->kind_ != Kind::kString) DeleteObject(e->kind_, e->object());
  e->~Entry();
  std::free(e);
}

}  // namespace vorn::redisserver
