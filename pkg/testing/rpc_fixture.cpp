/*
 * Plays a peer that answers each request with what the test's script returns. One thread accepts
 * connections and gives each its own worker, which reads a single request, records it, runs the
 * script and writes the reply. The mutex guards the recorded requests, the held connections and
 * the stopping flag. The script runs outside that lock, so it may read the recordings, but workers
 * can call it concurrently.
 */
#include "pkg/testing/rpc_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include "pkg/common/json.h"
#include "pkg/common/rawjson.h"
#include "pkg/common/strconv.h"
#include "pkg/testing/process.h"

namespace vorn::testing {

std::unique_ptr<ScriptedService> ScriptedService::Unix(const std::string& path, Script script) {
  ::unlink(path.c_str());
  auto l = netio::Listen("unix", path);
  if (!l) return nullptr;
  auto s = std::unique_ptr<ScriptedService>(new ScriptedService(std::move(*l), false, std::move(script), 0));
  s->path_ = path;
  return s;
}

std::unique_ptr<ScriptedService> ScriptedService::HTTP(Script script) {
  // Another process can take the port between FreePort's check and this bind, so a failed listen
  // is retried with a new port.
  for (int attempt = 0; attempt < 10; attempt++) {
    int port = FreePort();
    auto l = netio::Listen("tcp", "127.0.0.1:" + std::to_string(port));
    if (l)
      return std::unique_ptr<ScriptedService>(
          new ScriptedService(std::move(*l), true, std::move(script), port));
  }
  return nullptr;
}

ScriptedService::ScriptedService(netio::Socket listener, bool http, Script script, int port)
    : listener_(std::move(listener)), http_(http), script_(std::move(script)), port_(port) {
  // Started in the body because stopping_ is declared after acceptor_ and would not be initialized
  // yet in the initializer list.
  acceptor_ = std::thread([this] { Serve(); });
}

ScriptedService::~ScriptedService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& s : held_) ::shutdown(s.fd(), SHUT_RDWR);
  }
  ::shutdown(listener_.fd(), SHUT_RDWR);
  // The acceptor is joined first: only it adds to workers_, so the loop below can walk the vector
  // without the lock.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string ScriptedService::url() const {
  return http_ ? "http://127.0.0.1:" + std::to_string(port_) + "/rpc" : path_;
}

std::vector<std::string> ScriptedService::bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

std::vector<std::string> ScriptedService::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void ScriptedService::Serve() {
  for (;;) {
    auto conn = netio::Accept(listener_, nullptr);
    if (!conn) return;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    workers_.emplace_back([this, c = std::move(*conn)]() mutable { Handle(std::move(c)); });
  }
}

void ScriptedService::Handle(netio::Socket conn) {
  // Unblocks this worker when the service is torn down mid-request.
  (void)netio::SetTimeouts(conn, std::chrono::seconds(30), std::chrono::seconds(30));
  std::string in, head, body;
  char buf[16 * 1024];
  auto more = [&]() {
    auto n = netio::ReadSome(conn.fd(), buf, sizeof buf);
    if (!n || *n == 0) return false;
    in.append(buf, *n);
    return true;
  };
  if (http_) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return;
    head = in.substr(0, end);
    size_t length = 0;
    for (size_t pos = 0; pos < head.size();) {
      size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      // The prefix is 15 characters long; for "Content-Length: 42" stoul gets " 42", skips the
      // space and gives 42. Without the header, length stays 0 and the body is empty.
      if (line.size() > 15 && EqualFold(line.substr(0, 15), "content-length:"))
        length = std::stoul(line.substr(15));
      if (eol == std::string::npos) break;
      pos = eol + 2;
    }
    in.erase(0, end + 4);
    while (in.size() < length)
      if (!more()) return;
    body = in.substr(0, length);
  } else {
    // The client does not half-close: the request ends where its JSON does.
    while (in.empty() || !rawjson::Validate(in))
      if (!more()) break;
    // Input that ends before the JSON is complete is still recorded and answered, whereas a
    // truncated HTTP request is dropped.
    body = in;
  }
  {
    // Recorded before the reply is sent, so a client that has its answer finds the request in
    // bodies().
    std::lock_guard lock(mu_);
    bodies_.push_back(body);
    heads_.push_back(head);
  }
  Reply reply = script_(body);
  std::string out = reply.body;
  if (http_)
    out = "HTTP/1.1 " + reply.status + "\r\n" + reply.headers + "Content-Type: application/json\r\nContent-Length: " +
          std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
  (void)netio::WriteFull(conn.fd(), out);
  if (!reply.close) {
    std::lock_guard lock(mu_);
    if (!stopping_) held_.push_back(std::move(conn));
  }
}

}  // namespace vorn::testing
