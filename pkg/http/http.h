// The HTTP/1.1 server layer shared by the WebDAV server and the web console.
//
// A Handler is a plain function from a Request to a ResponseWriter, the same
// for plain TCP and for TLS. The Server waits for requests on all its
// connections at once with epoll, so an idle or header-reading connection
// costs a small buffer and no thread. A request's body is read the same way,
// as it arrives, into a spool (memory for a small one, an unnamed file for a
// larger one), so a slow upload costs a descriptor and no thread either; only
// a request whose body is all there is served on one of a bounded pool of
// handler threads, where the handler reads the body without waiting on the
// network and writes as if blocking, and a kept-alive connection goes back to
// waiting afterwards. It has keep-alive, the configured read and write time
// limits, a cap on connections, and TLS (lowest version TLS 1.2) when a
// certificate and key are given. A screen (ServerOptions::screen) may refuse
// a request from its header alone, before a byte of its body is read.
//
// Nothing of Beast or Asio is visible here; Beast stays inside wire.cpp.
// Besides the server: client.h (a small client for calling services).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/error.h"

namespace vorn::http {

// "content-type" -> "Content-Type": the first letter of each hyphen-separated
// word upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);
// Whether s is an RFC 7230 token (a field name, a method).
bool IsToken(std::string_view s);

// Header fields with case-insensitive names, kept in the order added.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Fields as stored: canonical names, in insertion order.
  const std::vector<std::pair<std::string, std::string>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The body of a request, read in pieces.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; 0 means the body has ended.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The length the request declared, -1 when unknown (chunked).
  virtual int64_t declared_length() const { return -1; }
  // A file that holds the whole body and nothing else (read and write,
  // unnamed, in ServerOptions::spool_dir), or -1 when the body is held
  // otherwise. A handler may give it a name with linkat(2) through
  // /proc/self/fd instead of copying the bytes; the descriptor stays the
  // server's and is closed after the handler.
  virtual int file() const { return -1; }
};

// Reads the rest of a body into memory. More than limit bytes fails with
// "request body too large" (kind TooLarge, code 413), at once, before a
// byte is read (and so before "100 Continue"), when the declared length
// already exceeds it.
Result<std::string> ReadAll(BodyReader& body, size_t limit);

// The server's handler threads as a handler sees them.
class HandlerThreads {
 public:
  virtual ~HandlerThreads() = default;
  // For a handler about to wait on something slow (a call to another
  // service): this thread steps out of the handler threads, and when its
  // set of threads would have none left, another takes its place at once,
  // so that no request of another connection waits behind this one; once
  // the handler has returned and its connection is looked after, the
  // thread serves again where a set is short of threads, else waits as a
  // spare. At most
  // ServerOptions::max_stepped_out threads are out at once: false when
  // that many are (or the server is stopping), and the handler stays a
  // handler thread. True again on a thread that stepped out already.
  virtual bool StepOut() = 0;
};

struct Request {
  std::string method;       // exactly as sent ("GET", "PROPFIND", ...)
  std::string target;       // the request-target as sent ("/a%20b?x=1")
  std::string raw_path;     // path part of target, still percent-encoded
  std::string path;         // raw_path percent-decoded
  std::string raw_query;    // after the first '?', without it
  std::string proto;        // "HTTP/1.1" or "HTTP/1.0"
  std::string host;         // the Host header
  std::string remote_addr;  // "127.0.0.1:50312"
  bool tls = false;
  int64_t content_length = -1;  // -1 when unknown (chunked)
  Headers headers;
  BodyReader* body = nullptr;   // never null while the handler runs
  HandlerThreads* threads = nullptr;  // the server's, while the handler runs; null elsewhere
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after the header is written are lost.
  virtual Headers& header() = 0;
  // Sends the status line and header fields; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first if no status was written.
  // Without a Content-Length field the layer frames the body itself.
  virtual Status Write(std::string_view data) = 0;
  // Sends what was written so far now instead of when the buffer fills or
  // the handler returns (an event of a stream that the client waits for).
  virtual Status Flush() { return Ok(); }
  // The status written so far, 0 before WriteHeader or Write.
  virtual int status() const = 0;
  // Writes length bytes of the open file fd, from offset on, as Write would.
  // The server's own writer hands large pieces to sendfile(2) on plain TCP,
  // so the bytes are not copied through the process, and what the socket
  // does not take at once is sent from the event loop after the handler
  // returns (from its own duplicate of fd), so a slow reader holds no
  // handler thread; this default reads them with pread and calls Write.
  // Fails if the file ends early.
  virtual Status SendFile(int fd, int64_t offset, int64_t length);
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The plain-text error reply: the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the
// text followed by a line feed. Fields set earlier stay.
void ReplyError(ResponseWriter& w, std::string_view text, int status);

// "Not Found" for 404 and so on; "" for an unknown code.
std::string_view StatusText(int status);

// An error that is answered with an HTTP status: code() is the status and
// the kind follows from it (KindForStatus), so that code deciding by kind
// and code answering by status read the same error.
Error StatusError(int status, std::string message);
// 404 and 410 NotFound, 409 and 412 Exists, 413 414 431 TooLarge, 408 and
// 504 Timeout, 502 and 503 Unavailable, any other 4xx InvalidArgument, any
// other 5xx Internal; Unknown for the rest.
ErrorKind KindForStatus(int status);

// Percent-decoding of a path ("%2F" stays decoded as "/"); fails on a
// malformed escape. Query decoding also turns '+' into a blank.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Percent-encodes the bytes of a path that are not unreserved or "/".
std::string PathEscape(std::string_view s);

// "Tue, 22 Dec 2026 04:05:06 GMT"
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Parses the three date forms of HTTP; nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

struct ServerOptions {
  // "host:port"; an empty host listens on every interface.
  std::string address;
  // Further "host:port" addresses served as well (the second of a loopback
  // pair, "[::1]:port"; hosts.h makes them from a bind value). One this
  // machine does not have (no IPv6: EADDRNOTAVAIL, EAFNOSUPPORT) is left
  // out with a log line; any other failure fails Listen. Port 0 stands for
  // the port address was bound to. At most 7 are bound.
  std::vector<std::string> also_addresses;
  // read_timeout bounds the TLS handshake and the reading of a request's
  // header as a whole, and each wait for more request body; write_timeout
  // bounds each wait to send more of a response. Waits that make progress
  // start again, so a large upload or download is not cut off while it
  // moves. Zero: no limit (the header then gets idle_timeout).
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  // How long a kept-alive connection may wait for its next request (zero:
  // read_timeout).
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(120)};
  // A request line and header fields longer than this are answered 431, and
  // so is a header of more than max_header_fields fields (0: no limit).
  size_t max_header_bytes = 64 * 1024;
  size_t max_header_fields = 0;
  // Each wait for more of a request body ends after body_timeout without a
  // byte (zero: read_timeout), and a body must arrive at min_body_rate
  // bytes a second or more, averaged over each body_rate_window (0: any
  // rate); a body that does neither is answered 408 and its connection
  // closed.
  std::chrono::nanoseconds body_timeout{0};
  size_t min_body_rate = 0;
  std::chrono::nanoseconds body_rate_window{std::chrono::seconds(60)};
  // Request bodies are read whole before the handler runs: up to
  // spool_memory bytes in memory, a longer one (or one that declares more)
  // in an unnamed file in spool_dir (empty: $TMPDIR, else /tmp).
  std::string spool_dir;
  size_t spool_memory = 64 * 1024;
  // Called when a request with a body has its header complete, before the
  // body is read (and before "100 Continue"), on a thread that serves other
  // connections as well: it must not block. An answer it writes (a status)
  // is the request's answer, and the body is then not read; leaving the
  // writer untouched lets the body be read and the handler run. Its
  // Request::body fails every read. Unset: every request is read.
  Handler screen;
  // Both set: serve HTTPS from these PEM files.
  std::string cert_file;
  std::string key_file;
  // Connections held at once; a connection beyond is closed as soon as it
  // is accepted, and near the cap connections that have sent nothing yet
  // are shed. The process's open-file limit caps it as well.
  size_t max_connections = 65536;
  // Connections held at once from one client address; 0: no limit.
  size_t max_connections_per_address = 0;
  // Threads that run handlers; 0: one per processor, 8 to 64.
  size_t handler_threads = 0;
  // Handler threads that may be stepped out at once (HandlerThreads), each
  // replaced by another thread while it waits: the threads of the server
  // number at most handler_threads plus this.
  size_t max_stepped_out = 16;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener (and loads the TLS files) without serving yet.
  Status Listen();
  // Accepts and serves connections until Stop or until the listener fails;
  // calls Listen first if it has not run. Returns success after Stop.
  Status Serve();
  // Closes the listener and every connection, ends the requests in progress
  // (their reads and writes fail), and waits until Serve has joined every
  // thread it started. Not from a handler. Also done by the destructor.
  void Stop();
  // Stop with a grace: closes the listener and the connections that wait
  // (idle, kept alive, reading a header) at once, lets the requests in
  // progress finish their answers (each connection then closes) for up to
  // grace, and then does what Stop does. Not from a handler. A Stop from
  // another thread meanwhile ends the grace.
  void Shutdown(std::chrono::milliseconds grace);
  // The bound address, after Listen.
  std::string address() const;
  // Connections held open now.
  size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::http
