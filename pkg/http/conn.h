// One connection of the server or the client: a non-blocking socket, with
// TLS on top when an SSL context is given, read and written with waits that
// are bounded by a Deadline. Not thread-safe: one connection, one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/netio/netio.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vorn::http {

using Clock = std::chrono::steady_clock;

// When a wait gives up: at a fixed moment, or after `idle` without progress,
// whichever comes first. The default waits forever.
struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  std::chrono::nanoseconds idle{0};

  static Deadline At(Clock::time_point t) { return {t, {}}; }
  static Deadline Idle(std::chrono::nanoseconds d) { return {Clock::time_point::max(), d}; }
  // Already passed: a wait fails at once, so only what is there is taken.
  static Deadline Passed() { return {Clock::time_point{}, {}}; }
  // Milliseconds left from now for one wait (-1: no limit).
  int WaitMillis() const;
};

// Shared SSL contexts; every connection made from one holds a reference.
using SSLContext = std::shared_ptr<SSL_CTX>;

// A server context serving the certificate chain and key of these PEM
// files, TLS 1.2 lowest, offering HTTP/1.1 only over ALPN.
Result<SSLContext> NewServerTLS(const std::string& cert_file, const std::string& key_file);
// A client context that checks the server's certificate against the
// system's trusted roots.
Result<SSLContext> NewClientTLS();

// The text of OpenSSL's latest error on this thread, or fallback.
std::string OpenSSLErrorText(std::string_view fallback);

class Conn {
 public:
  // Takes the socket; a non-null ctx runs TLS over it. A plain connection
  // may stay in blocking mode, where a wait is one blocking call bounded by
  // SO_RCVTIMEO/SO_SNDTIMEO (set to the deadline's idle limit, or what is
  // left of `at`) instead of poll and a call: one system call less per
  // read. The fixed moment `at` is then checked before each wait.
  Conn(netio::Socket socket, SSLContext ctx, bool blocking = false);
  ~Conn();  // closes the socket; see Close
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The TLS handshake (server side, or client side with the name to check);
  // nothing to do on a plain connection.
  Status Accept(Deadline d);
  Status Connect(const std::string& server_name, Deadline d);

  // Reads up to n bytes: 0 at the end of the stream. A wait past the
  // deadline fails with "i/o timeout" (errno ETIMEDOUT).
  Result<size_t> Read(char* buf, size_t n, Deadline d);
  // Writes a then b, all of them. more: further bytes follow at once, so
  // a plain connection may hold these back to fill a packet (MSG_MORE).
  Status Write(std::string_view a, std::string_view b, Deadline d, bool more = false);
  Status Write(std::string_view a, Deadline d) { return Write(a, {}, d); }
  // Sends length bytes of file fd from offset with sendfile(2); plain
  // connections only (tls() false).
  Status SendFile(int fd, int64_t offset, int64_t length, Deadline d);
  bool tls() const { return ctx_ != nullptr; }
  // Waits until input is there; false at the deadline or on an error.
  bool WaitReadable(Deadline d);
  // Bytes that TLS has decrypted but not yet handed out.
  bool HasBuffered() const;

  // Steps for an event loop, none of which waits. kDone: the step is
  // complete; kWantRead/kWantWrite: call again once the socket is readable
  // (or writable).
  enum class Step { kDone, kWantRead, kWantWrite };
  // Advances the server side of the TLS handshake (kDone at once on a plain
  // connection).
  Result<Step> AcceptStep();
  // Reads what is there: kDone with *got bytes (0: the stream ended).
  Result<Step> TryRead(char* buf, size_t n, size_t* got);
  // Sends what the socket takes of *left bytes of file fd from *offset
  // (sendfile(2); plain connections only), advancing both: kDone once all
  // are sent, kWantWrite when the socket is full.
  Result<Step> TrySendFile(int fd, int64_t* offset, int64_t* left);
  // Ends our side politely (TLS close_notify, then a half-close) and returns
  // at once; DropInput then reads and drops what the peer still sends until
  // it closes, so that unread input does not reset the connection before the
  // peer has read our answer. DropInput is true when the peer has gone.
  void HalfClose();
  bool DropInput();

  // Ends the connection politely: TLS close_notify, then a half-close, then
  // a short wait for the peer to go so that an answer already written is
  // not lost to a reset from unread input.
  void Close();
  int fd() const { return socket_.fd(); }

 private:
  enum class Want { kRead, kWrite };
  Status Wait(Want want, Deadline d);
  Status Handshake(bool server, Deadline d);
  Status WritePlain(std::string_view a, std::string_view b, Deadline d, bool more);

  // Blocking mode: sets the socket's time limit for the next wait.
  Status Limit(int option, Deadline d, long* current_ms);

  netio::Socket socket_;
  SSLContext ctx_;
  bool blocking_ = false;
  long rcv_ms_ = 0, snd_ms_ = 0;  // the limits set on the socket (0: none)
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

}  // namespace vorn::http
