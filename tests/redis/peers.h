// Test-only: what the Redis tests talk to their servers with (the agent and
// redis-server of pkg/testing/redis_server.h): hiredis helpers that turn
// replies into short comparable texts, and a raw RESP connection.
#pragma once

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "pkg/testing/hiredis.h"
#include "pkg/testing/process.h"
#include "pkg/testing/redis_server.h"

namespace vorn::testing {

// ShowCmd for a reply that is an array in no fixed order: its elements
// sorted (HVALS), or its name/value pairs (CONFIG GET).
inline std::string CmdSorted(redisContext* c, const std::vector<std::string>& args,
                             bool pairs) {
  ReplyPtr reply = Command(c, args);
  if (!reply) return "connection error: " + std::string(c->errstr);
  const redisReply* r = reply.get();
  std::string s;
  size_t step = pairs ? 2 : 1;
  if (r->type != REDIS_REPLY_ARRAY || r->elements % step != 0) {
    s = Show(r);
  } else {
    std::vector<std::string> items;
    for (size_t i = 0; i < r->elements; i += step)
      items.push_back(Show(r->element[i]) + (pairs ? ", " + Show(r->element[i + 1]) : ""));
    std::sort(items.begin(), items.end());
    s = "[";
    for (size_t i = 0; i < items.size(); i++) s += (i ? ", " : "") + items[i];
    s += "]";
  }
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
  std::string operator()(const std::vector<std::string>& args) { return ShowCmd(c_, args); }

 private:
  redisContext* c_;
};

// A connection that speaks RESP itself, so that replies are shown exactly:
// a null array ("nil-array") is told from a null bulk string ("nil"),
// which hiredis folds together. Otherwise as Show.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return ok_; }

  // Sends one command and shows its reply.
  std::string operator()(const std::vector<std::string>& args) {
    Send(args);
    return Read();
  }
  // True when a reply (or the end of the connection) has arrived within
  // timeout_ms.
  bool Ready(int timeout_ms) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  void Send(const std::vector<std::string>& args) {
    std::string req = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) req += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  // Reads and shows one reply; "connection closed" or "timeout" when none.
  std::string Read() {
    std::string line;
    if (!Line(&line)) return error_;
    char type = line[0];
    std::string rest = line.substr(1);
    switch (type) {
      case '+': return "+" + rest;
      case '-': return "-" + rest;
      case ':': return ":" + rest;
      case '$': {
        long n = std::stol(rest);
        if (n < 0) return "nil";
        std::string data;
        if (!Bytes(static_cast<size_t>(n) + 2, &data)) return error_;
        return "\"" + data.substr(0, static_cast<size_t>(n)) + "\"";
      }
      case '*': {
        long n = std::stol(rest);
        if (n < 0) return "nil-array";
        std::string s = "[";
        for (long i = 0; i < n; i++) s += (i ? ", " : "") + Read();
        return s + "]";
      }
    }
    return "unexpected reply " + line;
  }

 private:
  bool Fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A server that closes with a request still unread resets the
      // connection: closed all the same.
      error_ = n == 0 || errno == ECONNRESET ? "connection closed" : "timeout";
      return false;
    }
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool Line(std::string* line) {
    size_t at;
    while ((at = buf_.find("\r\n")) == std::string::npos)
      if (!Fill()) return false;
    *line = buf_.substr(0, at);
    buf_.erase(0, at + 2);
    return !line->empty();
  }
  bool Bytes(size_t n, std::string* out) {
    while (buf_.size() < n)
      if (!Fill()) return false;
    *out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
  std::string error_;
};

// Debian's redis-server with its defaults (16 databases, as the agent).
class RedisServerPeer : public RedisServerProcess {
 public:
  explicit RedisServerPeer(std::vector<std::string> extra = {}, bool loopback_only = true)
      : RedisServerProcess(std::move(extra), loopback_only) {}
};

}  // namespace vorn::testing
