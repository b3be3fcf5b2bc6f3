// Test services for the OpenRPC console's calls: a scripted JSON-RPC peer on
// a Unix socket or on a loopback TCP port speaking just enough HTTP/1.1. It
// records every request it receives and answers with whatever bytes the
// test gives it, so malformed, slow and never-closing services can be
// played as well as good ones.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/netio/netio.h"

namespace vorn::testing {

class ScriptedService {
 public:
  struct Reply {
    Reply(std::string b = "", bool c = true, std::string s = "200 OK", std::string h = "")
        : body(std::move(b)), close(c), status(std::move(s)), headers(std::move(h)) {}
    std::string body;     // bytes of the answer (the HTTP body in HTTP mode)
    bool close = true;    // false: keep the connection open after answering
    // HTTP mode only: the status line after the version ("200 OK").
    std::string status = "200 OK";
    // HTTP mode only: more header lines, each ending in CRLF.
    std::string headers;
  };
  using Script = std::function<Reply(const std::string& request_body)>;

  // Listens on the Unix socket path (replacing a stale file).
  static std::unique_ptr<ScriptedService> Unix(const std::string& path, Script script);
  // Listens on 127.0.0.1 at a free port; url() gives "http://127.0.0.1:PORT/rpc".
  static std::unique_ptr<ScriptedService> HTTP(Script script);

  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  std::string url() const;
  // The request bodies received so far, in order; in HTTP mode also the
  // request heads (request line and header fields).
  std::vector<std::string> bodies() const;
  std::vector<std::string> heads() const;

 private:
  ScriptedService(netio::Socket listener, bool http, Script script, int port);
  void Serve();
  void Handle(netio::Socket conn);

  netio::Socket listener_;
  bool http_;
  Script script_;
  int port_;
  std::string path_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_, heads_;
  std::vector<netio::Socket> held_;  // connections kept open on purpose
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  bool stopping_ = false;
};

}  // namespace vorn::testing
