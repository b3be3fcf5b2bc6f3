// Test-only: the two Redis servers the Redis tests talk to, each a real
// process on a free port (the agent with only its Redis server on, and
// Debian's redis-server), and hiredis helpers that turn replies into short
// comparable texts.
#pragma once

#include <hiredis/hiredis.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vorn::testing {

// A short text form of a reply: +OK, -ERR ..., :1, "bulk", nil, [a, b].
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

// Sends one command (binary-safe) and shows its reply; a broken connection
// shows as "connection error: ...".
inline std::string Cmd(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (!r) return "connection error: " + std::string(c->errstr);
  std::string s = Show(r);
  freeReplyObject(r);
  return s;
}

// The same for a reply that is an array of name/value pairs in no fixed
// order (CONFIG GET, HGETALL): the pairs sorted.
inline std::string CmdPairsSorted(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (!r) return "connection error: " + std::string(c->errstr);
  std::string s;
  if (r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0) {
    s = Show(r);
  } else {
    std::vector<std::string> pairs;
    for (size_t i = 0; i < r->elements; i += 2)
      pairs.push_back(Show(r->element[i]) + ", " + Show(r->element[i + 1]));
    std::sort(pairs.begin(), pairs.end());
    s = "[";
    for (size_t i = 0; i < pairs.size(); i++) s += (i ? ", " : "") + pairs[i];
    s += "]";
  }
  freeReplyObject(r);
  return s;
}

// One hiredis connection, freed with the object.
class Conn {
 public:
  explicit Conn(int port) : c_(redisConnect("127.0.0.1", port)) {}
  ~Conn() {
    if (c_) redisFree(c_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return c_ && !c_->err; }
  redisContext* get() { return c_; }
  std::string operator()(const std::vector<std::string>& args) { return Cmd(c_, args); }

 private:
  redisContext* c_;
};

// The agent serving Redis only, on a free port; extra flags and environment
// as given (for example {"-redis-protected=false"} or REDIS_PASSWORD).
class AgentPeer {
 public:
  explicit AgentPeer(std::vector<std::string> flags = {},
                     std::map<std::string, std::string> env = {})
      : port_(FreePort()) {
    std::vector<std::string> argv = {BinaryPath("vornagent"), "-webdav=false", "-ui=false",
                                     "-jobs=false", "-redisport", std::to_string(port_)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc_ = std::make_unique<Process>(std::move(argv), std::move(env));
    ready_ = WaitForPort(port_);
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }
  Process& proc() { return *proc_; }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

// Debian's redis-server with nothing persisted and one database, the way
// the agent is; extra arguments such as {"--requirepass", "pw"}. With
// loopback_only false it binds every interface (redis-server's default).
class RedisServerPeer {
 public:
  explicit RedisServerPeer(std::vector<std::string> extra = {}, bool loopback_only = true)
      : port_(FreePort()), dir_(TempDir("redis-server")) {
    std::vector<std::string> argv = {"/usr/bin/redis-server", "--port", std::to_string(port_),
                                     "--save", "", "--appendonly", "no", "--databases", "1",
                                     "--dir", dir_};
    if (loopback_only) argv.insert(argv.end(), {"--bind", "127.0.0.1"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(std::move(argv));
    ready_ = WaitForPort(port_);
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  int port_;
  std::string dir_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

}  // namespace vorn::testing
