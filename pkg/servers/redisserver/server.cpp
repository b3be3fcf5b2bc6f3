// NewServer: the keyspace, the expiry sweeper and the two listeners.
#include "pkg/servers/redisserver/server.h"

#include <cerrno>
#include <thread>

#include "pkg/common/log.h"
#include "pkg/netio/netio.h"
#include "pkg/servers/redisserver/connection.h"

namespace vorn::redisserver {

namespace {

// Accepts connections for the life of the process, one thread each. Running
// out of descriptors or memory is waited out; any other failure ends the
// listener.
void AcceptLoop(std::shared_ptr<ConnectionLoops> loops, netio::Socket listener) {
  for (;;) {
    auto conn = netio::Accept(listener, nullptr);
    if (!conn) {
      int err = conn.error().sys_errno();
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      Logf("Error starting Redis server: {}", conn.error());
      return;
    }
    loops->Add(std::move(*conn));
  }
}

// Binds one listener now and serves it on a thread of its own.
void StartListener(const std::shared_ptr<ConnectionLoops>& loops, const std::string& addr,
                   const std::string& network_type) {
  bool unix_socket = network_type == "unix";
  const char* description = unix_socket ? "Unix socket" : "TCP";
  Logf("Starting Redis-like server on {} ({})", addr, description);
  auto listener = netio::Listen(unix_socket ? "unix" : "tcp", addr);
  if (!listener) {
    Logf("Error starting Redis server: {}", listener.error());
    return;
  }
  std::thread(AcceptLoop, loops, std::move(*listener)).detach();
}

}  // namespace

std::shared_ptr<Server> NewServer(const ServerConfig& config) {
  auto server = std::make_shared<Server>();

  // The sweeper: first tick one second after start, then once a second.
  std::thread([server] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += std::chrono::seconds(1);
      // A walk that took longer than a period does not queue up ticks.
      if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
      std::this_thread::sleep_until(next);
      server->cleanupExpiredKeys();
    }
  }).detach();

  auto loops = std::make_shared<ConnectionLoops>(server);
  if (config.TCPPort != 0) StartListener(loops, ":" + std::to_string(config.TCPPort), "");
  std::string path = config.UnixSocketPath.empty() ? kDefaultUnixSocketPath : config.UnixSocketPath;
  StartListener(loops, path, "unix");
  return server;
}

}  // namespace vorn::redisserver
