// Test support: one Redis command on a hiredis connection, binary-safe, and
// its reply as a short text that a test compares with what it expects.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

namespace vorn::testing {

struct FreeReply {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, FreeReply>;

// Sends args as one command (each argument binary-safe) and waits for the
// reply; null when none came (c->errstr says why).
inline ReplyPtr Command(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

// A reply in the protocol's terms: +OK, -ERR ..., :1, "bulk", nil, [a, b].
inline std::string Show(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STATUS: return "+" + std::string(r->str, r->len);
    case REDIS_REPLY_ERROR: return "-" + std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER: return ":" + std::to_string(r->integer);
    case REDIS_REPLY_NIL: return "nil";
    case REDIS_REPLY_STRING: return "\"" + std::string(r->str, r->len) + "\"";
    case REDIS_REPLY_ARRAY: {
      std::string s = "[";
      for (size_t i = 0; i < r->elements; i++) s += (i ? ", " : "") + Show(r->element[i]);
      return s + "]";
    }
  }
  return "?";
}

// One command; its reply as Show gives it, "connection error: ..." when
// none came.
inline std::string ShowCmd(redisContext* c, const std::vector<std::string>& args) {
  ReplyPtr r = Command(c, args);
  return r ? Show(r.get()) : "connection error: " + std::string(c->errstr);
}

// One command; its reply as plain text: "nil", an integer in decimal, a
// string, status or error as is (arrays as ""), "!conn" when none came.
inline std::string Cmd(redisContext* c, const std::vector<std::string>& args) {
  ReplyPtr r = Command(c, args);
  if (!r) return "!conn";
  return r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
         : r->type == REDIS_REPLY_NIL   ? "nil"
         : r->str                       ? std::string(r->str, r->len)
                                        : "";
}

}  // namespace vorn::testing
