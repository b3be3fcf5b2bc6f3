// What the server remembers about one client connection between its
// requests: its id and name, whether it has authenticated, and whether it
// asked for the connection to be closed. One Client lives inside each
// connection and is touched only by the loop thread that serves it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::redisserver {

struct ServerConfig;

class Client {
 public:
  // A client of a server configured with config (which must outlive it);
  // ids are unique within the process and start at 1.
  explicit Client(const ServerConfig* config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  uint64_t id() const { return id_; }
  const ServerConfig& config() const { return *config_; }

  const std::string& name() const { return name_; }
  void set_name(std::string_view name) { name_.assign(name); }

  // True when no password is configured, or after a successful AUTH.
  bool authenticated() const { return authenticated_; }
  void set_authenticated() { authenticated_ = true; }

  // Set by QUIT: the connection closes once the replies so far have left,
  // and nothing after it in the same read is run.
  bool close_after_reply() const { return close_after_reply_; }
  void request_close() { close_after_reply_ = true; }

 private:
  const ServerConfig* config_;
  uint64_t id_;
  std::string name_;
  bool authenticated_;
  bool close_after_reply_ = false;
};

// Compares a password with the configured one in time independent of where
// they differ.
bool PasswordMatches(std::string_view given, std::string_view configured);

// Protected mode: true when a TCP client at fd is to be refused because no
// password is set, protected mode is on and the peer is not a loopback
// address. The Unix socket and loopback peers are always served.
bool RefusedByProtectedMode(const ServerConfig& config, int fd);

// The answer a refused client gets before its connection is closed.
extern const std::string_view kProtectedModeDenied;

}  // namespace vorn::redisserver
