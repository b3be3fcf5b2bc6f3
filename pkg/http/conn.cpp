#include "pkg/http/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vorn::http {

int Deadline::WaitMillis() const {
  using namespace std::chrono;
  nanoseconds left = nanoseconds::max();
  if (at != Clock::time_point::max()) left = std::max(nanoseconds(0), at - Clock::now());
  if (idle.count() > 0) left = std::min(left, idle);
  if (left == nanoseconds::max()) return -1;
  auto ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1)).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

std::string OpenSSLErrorText(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

namespace {

Error TimeoutError() { return Error("i/o timeout", ETIMEDOUT); }

// Picks HTTP/1.1 when the client offers it; otherwise no protocol is agreed
// and the client falls back to HTTP/1.1 all the same.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kHTTP11, sizeof kHTTP11, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

SSLContext Own(SSL_CTX* ctx) { return SSLContext(ctx, SSL_CTX_free); }

}  // namespace

Result<SSLContext> NewServerTLS(const std::string& cert_file, const std::string& key_file) {
  ERR_clear_error();
  SSLContext ctx = Own(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Failf("tls: {}", OpenSSLErrorText("cannot create context"));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                             SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
  // Whole records (and what follows them) in one read instead of a header
  // read and a body read.
  SSL_CTX_set_read_ahead(c, 1);
  if (SSL_CTX_use_certificate_chain_file(c, cert_file.c_str()) != 1)
    return Failf("tls: load certificate {}: {}", cert_file, OpenSSLErrorText("failed"));
  if (SSL_CTX_use_PrivateKey_file(c, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return Failf("tls: load private key {}: {}", key_file, OpenSSLErrorText("failed"));
  if (SSL_CTX_check_private_key(c) != 1)
    return Failf("tls: private key does not match public key: {}", OpenSSLErrorText("mismatch"));
  SSL_CTX_set_alpn_select_cb(c, SelectALPN, nullptr);
  return ctx;
}

Result<SSLContext> NewClientTLS() {
  ERR_clear_error();
  SSLContext ctx = Own(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Failf("tls: {}", OpenSSLErrorText("cannot create context"));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(c) != 1)
    return Failf("tls: {}", OpenSSLErrorText("cannot load trusted roots"));
  return ctx;
}

Conn::Conn(netio::Socket socket, SSLContext ctx, bool blocking)
    : socket_(std::move(socket)), ctx_(std::move(ctx)), blocking_(blocking && !ctx_) {
  if (!blocking_) {
    int flags = fcntl(socket_.fd(), F_GETFL);
    if (flags >= 0) fcntl(socket_.fd(), F_SETFL, flags | O_NONBLOCK);
  }
  if (ctx_) {
    ssl_ = SSL_new(ctx_.get());
    if (ssl_) SSL_set_fd(ssl_, socket_.fd());
  }
}

Conn::~Conn() {
  if (!closed_) {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
  }
}

Status Conn::Limit(int option, Deadline d, long* current_ms) {
  if (d.at != Clock::time_point::max() && Clock::now() >= d.at)
    return std::unexpected(TimeoutError());
  // The idle limit stays the same from call to call, so it is set once; the
  // moment `at` was checked above.
  long ms = d.idle.count() > 0
                ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d.idle).count())
                : d.WaitMillis();
  if (d.idle.count() > 0 && ms == 0) ms = 1;
  if (ms < 0) ms = 0;  // no limit
  if (ms == *current_ms) return Ok();
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (setsockopt(socket_.fd(), SOL_SOCKET, option, &tv, sizeof tv) < 0)
    return FailErrno("setsockopt", errno);
  *current_ms = ms;
  return Ok();
}

Status Conn::Wait(Want want, Deadline d) {
  // In blocking mode the call itself waited as long as it may.
  if (blocking_) return std::unexpected(TimeoutError());
  pollfd p{socket_.fd(), static_cast<short>(want == Want::kRead ? POLLIN : POLLOUT), 0};
  for (;;) {
    // A deadline already passed still looks once (poll with 0): "is there
    // input now?" is a question callers ask that way.
    int ms = d.WaitMillis();
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return Ok();
    if (rc == 0) return std::unexpected(TimeoutError());
    if (errno != EINTR) return FailErrno("poll", errno);
  }
}

Status Conn::Handshake(bool server, Deadline d) {
  if (!ctx_) return Ok();
  if (!ssl_) return Failf("tls: {}", OpenSSLErrorText("cannot create session"));
  for (;;) {
    ERR_clear_error();
    int rc = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
    if (rc == 1) return Ok();
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto st = Wait(err == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, d);
      if (!st) return st;
      continue;
    }
    if (!server) {
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        return Failf("tls: failed to verify certificate: {}",
                     X509_verify_cert_error_string(verify));
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return FailErrno("tls: handshake", errno);
    return Failf("tls: handshake: {}", OpenSSLErrorText("connection closed"));
  }
}

Status Conn::Accept(Deadline d) { return Handshake(true, d); }

Status Conn::Connect(const std::string& server_name, Deadline d) {
  if (!ctx_) return Ok();
  if (!ssl_) return Failf("tls: {}", OpenSSLErrorText("cannot create session"));
  SSL_set_tlsext_host_name(ssl_, server_name.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // Names come from the subject alternative names only, as browsers do.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                             X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // An address is checked against the IP names of the certificate.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
    ERR_clear_error();
    X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
  }
  return Handshake(false, d);
}

// Read-ahead keeps raw bytes inside OpenSSL too: SSL_has_pending counts them.
bool Conn::HasBuffered() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

bool Conn::WaitReadable(Deadline d) {
  if (HasBuffered()) return true;
  return static_cast<bool>(Wait(Want::kRead, d));
}

Result<size_t> Conn::Read(char* buf, size_t n, Deadline d) {
  if (n == 0) return 0;
  if (!ssl_) {
    if (blocking_)
      if (auto st = Limit(SO_RCVTIMEO, d, &rcv_ms_); !st) return std::unexpected(st.error());
    for (;;) {
      ssize_t r = ::recv(socket_.fd(), buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = Wait(Want::kRead, d); !st) return std::unexpected(st.error());
        continue;
      }
      if (errno == ECONNRESET) return 0;
      return FailErrno("read", errno);
    }
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) return static_cast<size_t>(r);
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto st = Wait(err == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, d);
      if (!st) return std::unexpected(st.error());
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET)) return 0;
    if (err == SSL_ERROR_SYSCALL) return FailErrno("read", errno);
    return Failf("tls: read: {}", OpenSSLErrorText("failed"));
  }
}

Status Conn::WritePlain(std::string_view a, std::string_view b, Deadline d, bool more) {
  if (blocking_)
    if (auto st = Limit(SO_SNDTIMEO, d, &snd_ms_); !st) return st;
  while (!a.empty() || !b.empty()) {
    iovec iov[2];
    int cnt = 0;
    if (!a.empty()) iov[cnt++] = {const_cast<char*>(a.data()), a.size()};
    if (!b.empty()) iov[cnt++] = {const_cast<char*>(b.data()), b.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(cnt);
    ssize_t w = ::sendmsg(socket_.fd(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = Wait(Want::kWrite, d); !st) return st;
        continue;
      }
      return FailErrno("write", errno);
    }
    size_t done = static_cast<size_t>(w);
    size_t from_a = std::min(done, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(done - from_a);
  }
  return Ok();
}

Status Conn::Write(std::string_view a, std::string_view b, Deadline d, bool more) {
  if (!ssl_) return WritePlain(a, b, d, more);
  // A small header and body go out as one TLS record (one system call)
  // rather than two.
  thread_local std::string joined;
  if (!a.empty() && !b.empty() && a.size() + b.size() <= 16 * 1024) {
    joined.assign(a);
    joined.append(b);
    a = joined;
    b = {};
  }
  for (std::string_view part : {a, b}) {
    while (!part.empty()) {
      ERR_clear_error();
      int w = SSL_write(ssl_, part.data(), static_cast<int>(std::min<size_t>(part.size(), 1 << 30)));
      if (w > 0) {
        part.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      int err = SSL_get_error(ssl_, w);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto st = Wait(err == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, d);
        if (!st) return st;
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && errno != 0) return FailErrno("write", errno);
      return Failf("tls: write: {}", OpenSSLErrorText("failed"));
    }
  }
  return Ok();
}

Status Conn::SendFile(int fd, int64_t offset, int64_t length, Deadline d) {
  if (blocking_)
    if (auto st = Limit(SO_SNDTIMEO, d, &snd_ms_); !st) return st;
  off_t off = static_cast<off_t>(offset);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, 1 << 30));
    ssize_t n = ::sendfile(socket_.fd(), fd, &off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = Wait(Want::kWrite, d); !st) return st;
        continue;
      }
      return FailErrno("sendfile", errno);
    }
    if (n == 0) return Fail("file shrank while being sent");
    length -= n;
  }
  return Ok();
}

Result<Conn::Step> Conn::TrySendFile(int fd, int64_t* offset, int64_t* left) {
  while (*left > 0) {
    off_t off = static_cast<off_t>(*offset);
    ssize_t n = ::sendfile(socket_.fd(), fd, &off, static_cast<size_t>(std::min<int64_t>(*left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kWantWrite;
      return FailErrno("sendfile", errno);
    }
    if (n == 0) return Fail("file shrank while being sent");
    *offset += n;
    *left -= n;
  }
  return Step::kDone;
}

Result<Conn::Step> Conn::AcceptStep() {
  if (!ctx_) return Step::kDone;
  if (!ssl_) return Failf("tls: {}", OpenSSLErrorText("cannot create session"));
  ERR_clear_error();
  int rc = SSL_accept(ssl_);
  if (rc == 1) return Step::kDone;
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (err == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  if (err == SSL_ERROR_SYSCALL && errno != 0) return FailErrno("tls: handshake", errno);
  return Failf("tls: handshake: {}", OpenSSLErrorText("connection closed"));
}

Result<Conn::Step> Conn::TryRead(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (!ssl_) {
    for (;;) {
      ssize_t r = ::recv(socket_.fd(), buf, n, 0);
      if (r >= 0) {
        *got = static_cast<size_t>(r);
        return Step::kDone;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kWantRead;
      if (errno == ECONNRESET) return Step::kDone;
      return FailErrno("read", errno);
    }
  }
  ERR_clear_error();
  int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  if (r > 0) {
    *got = static_cast<size_t>(r);
    return Step::kDone;
  }
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_ZERO_RETURN) return Step::kDone;
  if (err == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (err == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  if (err == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET)) return Step::kDone;
  if (err == SSL_ERROR_SYSCALL) return FailErrno("read", errno);
  return Failf("tls: read: {}", OpenSSLErrorText("failed"));
}

void Conn::HalfClose() {
  if (closed_ || !socket_.valid()) return;
  closed_ = true;
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // sends close_notify; the peer's answer is not awaited
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ::shutdown(socket_.fd(), SHUT_WR);
}

bool Conn::DropInput() {
  char buf[16 * 1024];
  for (;;) {
    ssize_t r = ::recv(socket_.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

void Conn::Close() {
  if (closed_ || !socket_.valid()) return;
  HalfClose();
  // Read and drop what the peer still sends until it closes, for at most half
  // a second, so that closing with unread input does not reset the
  // connection before the peer has read our answer.
  auto until = Clock::now() + std::chrono::milliseconds(500);
  char buf[16 * 1024];
  for (;;) {
    pollfd p{socket_.fd(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t r = ::recv(socket_.fd(), buf, sizeof buf, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
  }
  socket_.Close();
}

}  // namespace vorn::http
