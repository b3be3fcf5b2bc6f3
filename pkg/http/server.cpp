// The HTTP/1.1 server: connections wait in a few epoll sets (spread over
// them in turn at accept), each watched by its own few threads of the pool of
// handler threads; a thread takes one ready connection at a time (one-shot
// events), reads what has arrived, and once a request's header and body are
// complete (the body spooled as it arrives, the connection parked between
// reads) serves the request itself, with writes bounded by the time limits.
// A loop thread accepts and ends connections whose wait ran out. Requests are parsed by wire::Parser, responses framed here
// (Content-Length when the length is known by the end of the handler or
// declared by it, chunked otherwise).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/common/log.h"
#include "pkg/common/strconv.h"
#include "pkg/common/unique_fd.h"
#include "pkg/common/thread_name.h"
#include "pkg/http/conn.h"
#include "pkg/http/http.h"
#include "pkg/http/wire.h"
#include "pkg/netio/accept.h"

namespace vorn::http {

namespace {

// ThreadSanitizer orders epoll_wait after an EPOLL_CTL_ADD on the same set
// but not after EPOLL_CTL_MOD (GCC 12's runtime), so a connection re-armed
// by one thread and taken up by the thread that gets its next event would
// look unordered. Under TSan the re-arm and the taking up of an event pass
// through one mutex, which states the order the kernel gives; in other
// builds this is nothing.
class RearmOrder {
#if defined(__SANITIZE_THREAD__)
 public:
  RearmOrder() : lock_(Mutex()) {}

 private:
  static std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
  }
  std::lock_guard<std::mutex> lock_;
#endif
};

}  // namespace

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Body bytes held back before the header is sent, so that small answers get
// a Content-Length; also the size at which buffered output is flushed.
constexpr size_t kResponseBuffer = 32 * 1024;
// A handler that left more request body unread than this costs the
// connection instead of a drain.
constexpr uint64_t kMaxDrain = 256 * 1024;

// Bytes read from the connection and not yet consumed. The storage is
// reused from request to request and never zero-filled.
class InputBuffer {
 public:
  std::string_view data() const { return {buf_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for n more bytes at the end; returns where they go. Commit says
  // how many of them were filled.
  char* Grow(size_t n) {
    if (cap_ - end_ < n) {
      size_t used = end_ - begin_;
      if (begin_ > 0 && cap_ - used >= n) {
        std::memmove(buf_.get(), buf_.get() + begin_, used);
      } else {
        size_t cap = std::max(cap_ * 2, used + n);
        std::unique_ptr<char[]> bigger(new char[cap]);
        if (used) std::memcpy(bigger.get(), buf_.get() + begin_, used);
        buf_ = std::move(bigger);
        cap_ = cap;
      }
      begin_ = 0;
      end_ = used;
    }
    return buf_.get() + end_;
  }
  void Commit(size_t n) { end_ += n; }
  void Reset() { begin_ = end_ = 0; }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// Reads more bytes into in; 0 at the end of the stream.
Result<size_t> Fill(Conn& conn, InputBuffer& in, Deadline d) {
  char* p = in.Grow(kReadChunk);
  auto n = conn.Read(p, kReadChunk, d);
  if (n) in.Commit(*n);
  return n;
}

// True when a comma-separated header value lists token (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// "[::ffff:127.0.0.1]:5000" -> "127.0.0.1:5000": an IPv4 peer of a
// dual-stack listener is shown as the IPv4 address it is.
std::string PeerText(std::string remote) {
  constexpr std::string_view kMapped = "[::ffff:";
  if (remote.compare(0, kMapped.size(), kMapped) == 0) {
    auto close = remote.find(']');
    if (close != std::string::npos) {
      std::string v4 = remote.substr(kMapped.size(), close - kMapped.size());
      if (v4.find('.') != std::string::npos) return v4 + remote.substr(close + 1);
    }
  }
  return remote;
}

// The Date field's text, formatted once a second per thread.
const std::string& CurrentDate() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

struct Shared {
  ServerOptions options;
  Handler handler;
  SSLContext tls;
  // Shutdown has begun: answers in progress say "Connection: close" and
  // nothing is kept alive.
  std::atomic<bool> draining{false};
};

// The answer to a request the server could not read; the connection closes
// after it.
void WriteRawError(Conn& conn, const Shared& s, int status, std::string_view detail) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  if (!detail.empty()) body += fmt::format(": {}", detail);
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  (void)conn.Write(msg, Deadline::Idle(s.options.write_timeout));
}

// ---------------------------------------------------------------- bodies

// What a response needs to know of its request's body.
class ServerBody : public BodyReader {
 public:
  virtual bool done() const = 0;
  virtual bool failed() const = 0;
  virtual bool waiting_for_continue() const = 0;
  virtual void set_header_sent() = 0;
  // Reads and drops the rest of the body, up to limit bytes, as far as it
  // has arrived: it never waits for more. True when the body ended within
  // them; otherwise the connection must close, and an answer goes out at
  // once instead of after a body the client may still be sending (or never
  // send).
  virtual bool Drain(uint64_t limit) = 0;
};

// The body of a request refused by the screen: what has arrived of it is
// only ever dropped (Drain), and the screen's own reads fail.
class Body : public ServerBody {
 public:
  Body(Conn& conn, InputBuffer& in, wire::Parser& parser, const Shared& s, bool expect_continue)
      : conn_(conn), in_(in), parser_(parser), shared_(s), expect_continue_(expect_continue) {
    chunked_ = parser.chunked();
    remaining_ = parser.content_length().value_or(0);
    done_ = parser.done() || (!chunked_ && remaining_ == 0);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!no_wait_) return std::unexpected(Error("http: request body read before the screen passed"));
    if (failed_) return std::unexpected(*failed_);
    if (done_ || n == 0) return 0;
    if (expect_continue_ && !continue_sent_ && !header_sent_) {
      continue_sent_ = true;
      auto st = conn_.Write("HTTP/1.1 100 Continue\r\n\r\n",
                            Deadline::Idle(shared_.options.write_timeout));
      if (!st) return Failed(st.error());
    }
    auto r = chunked_ ? ReadChunked(buf, n) : ReadFixed(buf, n);
    if (!r) return Failed(r.error());
    return r;
  }

  int64_t declared_length() const override {
    return chunked_ ? -1 : static_cast<int64_t>(parser_.content_length().value_or(0));
  }
  bool done() const override { return done_; }
  bool failed() const override { return failed_.has_value(); }
  bool waiting_for_continue() const override { return expect_continue_ && !continue_sent_ && !done_; }
  void set_header_sent() override { header_sent_ = true; }

  bool Drain(uint64_t limit) override {
    char buf[16 * 1024];
    uint64_t total = 0;
    no_wait_ = true;
    while (!done_ && total <= limit) {
      auto n = Read(buf, sizeof buf);
      if (!n) break;
      if (*n == 0) break;
      total += *n;
    }
    no_wait_ = false;
    return done_;
  }

 private:
  std::unexpected<Error> Failed(Error e) {
    failed_ = e;
    return std::unexpected(std::move(e));
  }

  Deadline ReadDeadline() const {
    if (no_wait_) return Deadline::Passed();
    return Deadline::Idle(shared_.options.read_timeout);
  }

  Result<size_t> ReadFixed(char* buf, size_t n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
    size_t got = 0;
    if (!in_.empty()) {
      auto d = in_.data();
      got = std::min(want, d.size());
      std::copy_n(d.data(), got, buf);
      in_.Consume(got);
    } else {
      auto r = conn_.Read(buf, want, ReadDeadline());
      if (!r) return r;
      if (*r == 0) return Fail("unexpected EOF in request body");
      got = *r;
    }
    remaining_ -= got;
    if (remaining_ == 0) done_ = true;
    return got;
  }

  Result<size_t> ReadChunked(char* buf, size_t n) {
    for (;;) {
      if (pending_off_ < pending_.size()) {
        size_t got = std::min(n, pending_.size() - pending_off_);
        std::copy_n(pending_.data() + pending_off_, got, buf);
        pending_off_ += got;
        if (pending_off_ == pending_.size()) {
          pending_.clear();
          pending_off_ = 0;
        }
        return got;
      }
      if (parser_.done()) {
        done_ = true;
        return 0;
      }
      if (!in_.empty()) {
        auto used = parser_.Put(in_.data(), &pending_);
        if (!used) return std::unexpected(used.error());
        in_.Consume(*used);
        if (*used > 0) continue;
      }
      auto r = Fill(conn_, in_, ReadDeadline());
      if (!r) return std::unexpected(r.error());
      if (*r == 0) return Fail("unexpected EOF in request body");
    }
  }

  Conn& conn_;
  InputBuffer& in_;
  wire::Parser& parser_;
  const Shared& shared_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool done_ = false;
  bool no_wait_ = false;  // draining: reads take only what has arrived
  uint64_t remaining_ = 0;
  std::string pending_;  // decoded chunk bytes not yet handed out
  size_t pending_off_ = 0;
  std::optional<Error> failed_;
};

// A request body as it arrives: in memory while it is small, then in an
// unnamed file of the spool directory (a body that declares more than the
// memory part goes to the file from its first byte).
class Spool {
 public:
  Spool(const ServerOptions& o, int64_t declared) : options_(o) {
    if (declared > static_cast<int64_t>(o.spool_memory)) to_file_ = true;
  }

  Status Append(std::string_view data) {
    if (data.empty()) return Ok();
    size_ += data.size();
    if (!to_file_ && mem_.size() + data.size() <= options_.spool_memory) {
      mem_.append(data);
      return Ok();
    }
    if (!fd_.valid()) {
      if (auto st = Open(); !st) return st;
      std::string held = std::move(mem_);
      mem_.clear();
      if (auto st = WriteOut(held); !st) return st;
    }
    return WriteOut(data);
  }

  uint64_t size() const { return size_; }
  const std::string& memory() const { return mem_; }
  int fd() const { return fd_.get(); }

 private:
  Status Open() {
    std::string dir = options_.spool_dir;
    if (dir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      dir = tmp && *tmp ? tmp : "/tmp";
    }
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a named one, unlinked at once.
      std::string name = dir + "/.http-spool-XXXXXX";
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return FailErrno("spool " + dir, errno);
    fd_.reset(fd);
    return Ok();
  }

  Status WriteOut(std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::write(fd_.get(), data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return FailErrno("spool write", errno);
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return Ok();
  }

  const ServerOptions& options_;
  bool to_file_ = false;
  uint64_t size_ = 0;
  std::string mem_;
  UniqueFd fd_;
};

// A body read whole before the handler runs: reads never wait on the
// network.
class SpooledBody : public ServerBody {
 public:
  explicit SpooledBody(std::unique_ptr<Spool> spool) : spool_(std::move(spool)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    uint64_t left = spool_->size() - off_;
    if (left == 0 || n == 0) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, left));
    if (spool_->fd() < 0) {
      std::copy_n(spool_->memory().data() + off_, want, buf);
      off_ += want;
      return want;
    }
    for (;;) {
      ssize_t r = ::pread(spool_->fd(), buf, want, static_cast<off_t>(off_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(Error::FromErrno("spool read", errno));
      if (r == 0) return std::unexpected(Error("spool read: the file ended early"));
      off_ += static_cast<uint64_t>(r);
      return static_cast<size_t>(r);
    }
  }
  int64_t declared_length() const override { return static_cast<int64_t>(spool_->size()); }
  int file() const override { return spool_->fd(); }
  bool done() const override { return true; }
  bool failed() const override { return false; }
  bool waiting_for_continue() const override { return false; }
  void set_header_sent() override {}
  bool Drain(uint64_t) override { return true; }

 private:
  std::unique_ptr<Spool> spool_;
  uint64_t off_ = 0;
};

// The body of a request that has none.
class EmptyBody : public ServerBody {
 public:
  Result<size_t> Read(char*, size_t) override { return 0; }
  int64_t declared_length() const override { return 0; }
  bool done() const override { return true; }
  bool failed() const override { return false; }
  bool waiting_for_continue() const override { return false; }
  void set_header_sent() override {}
  bool Drain(uint64_t) override { return true; }
};

// ------------------------------------------------------------- responses

// The end of an answer that the socket would not take at once: the rest of
// a file, then a few bytes of framing. The connection sends it from the
// loop as the client reads, so a slow download holds no handler thread.
struct Tail {
  UniqueFd fd;  // a duplicate of the handler's descriptor
  int64_t offset = 0, left = 0;
  std::string after;
};

class Response : public ResponseWriter {
 public:
  Response(Conn& conn, const Shared& s, const Request& req, ServerBody& body, bool keep_alive)
      : conn_(conn), shared_(s), body_(body), head_(req.method == "HEAD"),
        http10_(req.proto == "HTTP/1.0"), close_(!keep_alive), keep_alive_10_(keep_alive && http10_) {}

  Headers& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) {
      Logf("http: invalid WriteHeader code {}", status);
      status = 500;
    }
    // Informational answers are the layer's own business (100 Continue).
    if (status < 200) return;
    status_ = status;
    // The fields as they stand now are the ones sent: they are written out
    // here, once, and later changes to header() are lost.
    fields_.reserve(512);
    fields_ = "HTTP/1.1 ";
    fields_ += std::to_string(status_);
    fields_ += ' ';
    fields_ += StatusText(status_);
    fields_ += "\r\n";
    for (const auto& [name, value] : header_.entries()) {
      if (!IsToken(name)) continue;
      if (EqualFold(name, "Transfer-Encoding")) continue;
      if (EqualFold(name, "Connection")) {
        if (HasToken(value, "close")) handler_close_ = true;
        continue;
      }
      if (EqualFold(name, "Content-Length")) {
        if (status_ == 204) continue;
        auto v = ParseInt64(value);
        if (!v || *v < 0) {
          Logf("http: invalid Content-Length of \"{}\"", value);
          continue;
        }
        if (declared_ >= 0) continue;  // the first one counts
        declared_ = *v;
      }
      if (EqualFold(name, "Date")) has_date_ = true;
      fields_ += name;
      fields_ += ": ";
      size_t from = fields_.size();
      fields_ += value;
      // A line break in a value would end the field: sent as a space.
      char* end = fields_.data() + fields_.size();
      for (char brk : {'\r', '\n'}) {
        char* p = fields_.data() + from;
        while ((p = static_cast<char*>(std::memchr(p, brk, end - p)))) *p++ = ' ';
      }
      fields_ += "\r\n";
    }
  }

  Status Write(std::string_view data) override {
    if (failed_) return std::unexpected(*failed_);
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return Ok();
    if (!BodyAllowedForStatus(status_))
      return Fail("http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
      return Fail("http: wrote more than the declared Content-Length");
    written_ += static_cast<int64_t>(data.size());
    if (head_) {
      if (!header_sent_ && written_ > static_cast<int64_t>(kResponseBuffer)) SendHeader(false);
      return Ok();
    }
    if (!header_sent_) {
      if (held_.empty() && declared_ >= 0 && written_ == declared_) {
        // The whole declared body at once: header and body leave in one
        // write now, without copying the body first.
        SendHeader(false);
        return Flush(data);
      }
      if (held_.size() + data.size() <= kResponseBuffer) {
        held_.append(data);
        return Ok();
      }
      SendHeader(false);
      AppendBody(held_);
      held_.clear();
    }
    if (chunked_) {
      out_ += fmt::format("{:x}\r\n", data.size());
      if (out_.size() + data.size() > kResponseBuffer) {
        if (auto st = Flush(data); !st) return st;
      } else {
        out_.append(data);
      }
      out_ += "\r\n";
    } else if (out_.size() + data.size() > kResponseBuffer) {
      if (auto st = Flush(data); !st) return st;
    } else {
      out_.append(data);
    }
    if (out_.size() >= kResponseBuffer) return Flush({});
    return Ok();
  }

  int status() const override { return status_; }

  Status Flush() override {
    if (failed_) return std::unexpected(*failed_);
    if (status_ == 0) WriteHeader(200);
    if (head_) return Ok();
    if (!header_sent_) {
      SendHeader(false);
      AppendBody(held_);
      held_.clear();
    }
    return Flush(std::string_view());
  }

  Status SendFile(int fd, int64_t offset, int64_t length) override {
    if (tail_ && !failed_) {
      // What came before goes first.
      if (!out_.empty())
        if (auto st = Flush({}); !st) return st;
      if (tail_)
        if (auto st = SendTailNow(); !st) return st;
    }
    // An answer to HEAD only counts the bytes; it reads nothing.
    if (head_ && !failed_ && (status_ == 0 || BodyAllowedForStatus(status_))) {
      if (status_ == 0) WriteHeader(200);
      if (declared_ >= 0 && written_ + length > declared_)
        return Fail("http: wrote more than the declared Content-Length");
      written_ += length;
      if (!header_sent_ && written_ > static_cast<int64_t>(kResponseBuffer)) SendHeader(false);
      return Ok();
    }
    // Small pieces and TLS take the copying path through Write.
    if (conn_.tls() || length < static_cast<int64_t>(kResponseBuffer) || head_ || failed_ ||
        (status_ != 0 && !BodyAllowedForStatus(status_)))
      return ResponseWriter::SendFile(fd, offset, length);
    if (status_ == 0) WriteHeader(200);
    if (declared_ >= 0 && written_ + length > declared_)
      return Fail("http: wrote more than the declared Content-Length");
    written_ += length;
    if (!header_sent_) {
      SendHeader(false);
      AppendBody(held_);
      held_.clear();
    }
    if (chunked_) out_ += fmt::format("{:x}\r\n", length);
    Deadline d = Deadline::Idle(shared_.options.write_timeout);
    if (!out_.empty()) {
      auto st = conn_.Write(out_, {}, d, /*more=*/true);
      out_.clear();
      if (!st) {
        failed_ = st.error();
        return st;
      }
    }
    // What the socket takes now goes now; the rest is left to the loop,
    // unless the handler writes more after it.
    int64_t off = offset, left = length;
    auto step = conn_.TrySendFile(fd, &off, &left);
    if (!step) {
      failed_ = step.error();
      return std::unexpected(step.error());
    }
    if (left > 0) {
      int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (dup >= 0) {
        tail_ = std::make_unique<Tail>();
        tail_->fd.reset(dup);
        tail_->offset = off;
        tail_->left = left;
      } else if (auto st = conn_.SendFile(fd, off, left, d); !st) {
        failed_ = st.error();
        return st;
      }
    }
    if (chunked_) out_ += "\r\n";
    return Ok();
  }

  // The end of the answer left for the loop to send, if any (after Finish).
  std::unique_ptr<Tail> TakeTail() { return std::move(tail_); }

  // Completes the response after the handler returned.
  Status Finish() {
    if (status_ == 0) WriteHeader(200);
    if (tail_ && !failed_) {
      // The framing that follows the file goes out after it, from the loop.
      if (chunked_) out_ += "0\r\n\r\n";
      tail_->after = std::move(out_);
      out_.clear();
      if (declared_ >= 0 && written_ < declared_ && BodyAllowedForStatus(status_)) close_ = true;
      return Ok();
    }
    Status st;
    if (!header_sent_) {
      // Header and body leave in one write; the length is known now.
      SendHeader(true);
      st = Flush(head_ ? std::string_view() : std::string_view(held_));
      held_.clear();
    } else {
      if (chunked_) out_ += "0\r\n\r\n";
      st = Flush({});
    }
    if (declared_ >= 0 && written_ < declared_ && BodyAllowedForStatus(status_) && !head_)
      close_ = true;  // the client waits for bytes that never come
    return st;
  }

  bool close_after() const { return close_ || failed_.has_value(); }

 private:
  void AppendBody(std::string_view data) {
    if (data.empty() || head_) return;
    if (chunked_) {
      out_ += fmt::format("{:x}\r\n", data.size());
      out_.append(data);
      out_ += "\r\n";
    } else {
      out_.append(data);
    }
  }

  // Sends a file's end left for the loop before anything written after it.
  Status SendTailNow() {
    std::unique_ptr<Tail> t = std::move(tail_);
    auto st = conn_.SendFile(t->fd.get(), t->offset, t->left, Deadline::Idle(shared_.options.write_timeout));
    if (!st) failed_ = st.error();
    return st;
  }

  Status Flush(std::string_view extra) {
    if (failed_) return std::unexpected(*failed_);
    if (tail_)
      if (auto st = SendTailNow(); !st) return st;
    if (out_.empty() && extra.empty()) return Ok();
    auto st = conn_.Write(out_, extra, Deadline::Idle(shared_.options.write_timeout));
    out_.clear();
    if (!st) failed_ = st.error();
    return st;
  }

  // Decides the framing and the connection's fate and puts the header into
  // the output buffer. final: the handler has returned, so the body length
  // is known.
  void SendHeader(bool final) {
    header_sent_ = true;
    body_.set_header_sent();

    // Request body left unread: drop the connection rather than read much.
    if (!close_ && !body_.done()) {
      if (body_.waiting_for_continue() || body_.failed() || !body_.Drain(kMaxDrain)) close_ = true;
    }
    if (handler_close_ || shared_.draining.load(std::memory_order_relaxed)) close_ = true;

    bool allowed = BodyAllowedForStatus(status_);
    std::string h = std::move(fields_);
    if (allowed && declared_ < 0) {
      if (final && (!head_ || written_ > 0)) {
        h += fmt::format("Content-Length: {}\r\n", written_);
      } else if (!head_) {
        if (http10_) close_ = true;  // the body runs to the close
        else {
          chunked_ = true;
          h += "Transfer-Encoding: chunked\r\n";
        }
      }
    }
    if (close_) h += "Connection: close\r\n";
    else if (keep_alive_10_) h += "Connection: keep-alive\r\n";
    if (!has_date_) {
      h += "Date: ";
      h += CurrentDate();
      h += "\r\n";
    }
    h += "\r\n";
    out_ = std::move(h);  // nothing went out before the header
  }

  Conn& conn_;
  const Shared& shared_;
  ServerBody& body_;
  const bool head_;
  const bool http10_;
  bool close_;
  const bool keep_alive_10_;

  Headers header_;       // what the handler changes
  std::string fields_;    // status line and fields as WriteHeader found them
  bool handler_close_ = false;  // the handler asked for Connection: close
  bool has_date_ = false;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;  // the handler's Content-Length
  int64_t written_ = 0;    // body bytes the handler wrote
  std::string held_;       // body bytes before the header went out
  std::string out_;        // bytes ready for the connection
  std::unique_ptr<Tail> tail_;  // a file's end the socket did not take yet
  std::optional<Error> failed_;
};

// ------------------------------------------------------------ connections

// Fills the request from a parsed head; the error carries the status to
// answer with.
Status BuildRequest(wire::Head& head, Request& r) {
  r.method = head.method;
  r.target = head.target;
  r.proto = head.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.headers = std::move(head.headers);

  auto hosts = r.headers.Values("Host");
  if (hosts.size() > 1) return std::unexpected(StatusError(400, "too many Host headers"));
  if (head.version == 11 && hosts.empty())
    return std::unexpected(StatusError(400, "missing required Host header"));
  if (!hosts.empty()) r.host = hosts[0];

  std::string_view t = r.target;
  if (t == "*") {
    if (r.method != "OPTIONS") return std::unexpected(StatusError(400, "invalid request target"));
    r.raw_path = r.path = "*";
    return Ok();
  }
  if (t.empty() || t[0] != '/') {
    // Absolute form: "http://host/path?query"; the authority names the host.
    size_t scheme = t.find("://");
    std::string_view name = scheme == std::string_view::npos ? "" : t.substr(0, scheme);
    if (!EqualFold(name, "http") && !EqualFold(name, "https"))
      return std::unexpected(StatusError(400, "invalid request target"));
    t.remove_prefix(scheme + 3);
    size_t end = t.find_first_of("/?");
    r.host = std::string(t.substr(0, end));
    t = end == std::string_view::npos ? std::string_view("/") : t.substr(end);
  }
  size_t q = t.find('?');
  r.raw_path = std::string(t.substr(0, q));
  if (r.raw_path.empty()) r.raw_path = "/";
  if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
  auto path = PathUnescape(r.raw_path);
  if (!path) return std::unexpected(StatusError(400, "invalid request target"));
  r.path = std::move(*path);
  for (unsigned char c : r.target)
    if (c < 0x20 || c == 0x7f) return std::unexpected(StatusError(400, "invalid request target"));
  return Ok();
}


// ------------------------------------------------------------ connections

enum State : int {
  kWaiting,    // in the epoll set, waiting for input
  kBusy,       // on a handler thread
  kLingering,  // answered and half-closed; waiting for the peer to go
  kSending,    // sending the end of an answer (Tail) as the socket takes it
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A request whose body is being read, kept by its connection between reads.
struct PendingBody {
  Request req;
  std::unique_ptr<wire::Parser> parser;
  std::unique_ptr<Spool> spool;
  bool chunked = false;
  bool keep_alive = false;
  uint64_t remaining = 0;  // fixed length: bytes still to come
  std::string decoded;     // chunked: bytes the parser decoded, not yet spooled
  // The rate window: when it began (steady ns) and the bytes since.
  int64_t window_start = 0;
  uint64_t window_bytes = 0;
};

// One accepted connection. While it waits it owns only its socket, its TLS
// session and the bytes of a request header that has not fully arrived, or
// the spool of a request body that has not.
// Exactly one thread handles it at a time: the one that took its (one-shot)
// readiness event from the epoll set.
struct Connection {
  Connection(netio::Socket socket, SSLContext tls, std::string peer)
      : conn(std::move(socket), std::move(tls)), remote(std::move(peer)) {}

  Conn conn;
  std::string remote;
  std::string address;   // the client address without the port
  std::string pending;   // the start of a request header, while waiting,
  std::unique_ptr<wire::Parser> parser;  // and the parser that has seen part of it
  std::atomic<int> state{kBusy};
  // When the current wait ends (steady clock, ns; 0: never). The sweeper
  // ends a waiting connection past it.
  std::atomic<int64_t> deadline{0};
  std::atomic<bool> heard{false};  // it has sent something
  // Since when it waits, kept alive, for its next request with nothing of
  // it read (steady ns; 0: it does not). The first to go near the cap.
  std::atomic<int64_t> idle_since{0};
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  std::unique_ptr<PendingBody> body;  // a request whose body is being read
  std::unique_ptr<Tail> tail;         // kSending: what is left to send
  bool close_after_tail = false;      // and whether the connection then ends
  std::atomic<bool> reading_body{false};  // body is set (for the sweeper)
  // The sweeper found its body stalled and shut its input: the answer is
  // 408.
  std::atomic<bool> expired{false};
  // The loop ended it (shut its socket down): at a deadline, or shed.
  std::atomic<bool> poked{false};
  bool handshaken = false;
  bool first = true;               // no request served yet
  int64_t idle_from = 0;           // when its last answer went out
  bool in_request = true;          // bytes of a request have arrived (its header deadline runs)
  int epfd = -1;                   // the epoll set it waits in
  std::list<Connection*>::iterator pos;
};

// "[::1]:5000" -> "[::1]", "1.2.3.4:5000" -> "1.2.3.4".
std::string AddressOf(const std::string& remote) {
  auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// Connections of every server of the process, against its open-file limit.
std::atomic<size_t> g_open_connections{0};

// Raises the soft open-file limit to the hard one, once per process.
void RaiseFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) != 0)
      Logf("http: cannot raise the open-file limit from {} to {}: {}", rl.rlim_cur, rl.rlim_max,
           std::strerror(errno));
  });
}

// Descriptors that connections of all servers may take: the open-file limit
// less a reserve for files, listeners and the other services.
size_t DescriptorBudget() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t limit = static_cast<size_t>(rl.rlim_cur);
  size_t reserve = std::max<size_t>(128, limit / 20);
  return limit > reserve ? limit - reserve : 0;
}

// Handler threads that wait on one epoll set. Threads on one set contend
// for its lock on every event; a few per set keep that cheap while a
// handler blocked on a slow client still leaves others to its set.
constexpr size_t kThreadsPerSet = 3;

// Listeners one server polls; the rest of also_addresses is not bound.
constexpr size_t kMaxListeners = 8;

// One per core the process may run on (its affinity mask, which taskset
// or a cgroup narrow; hardware_concurrency counts the machine's), 8 to 64.
size_t DefaultHandlerThreads() {
  size_t n = 0;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = static_cast<size_t>(CPU_COUNT(&cpus));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n ? n : 4, 8, 64);
}

}  // namespace

// ---------------------------------------------------------------- server

struct Server::Impl : HandlerThreads {
  std::shared_ptr<Shared> shared;
  // The listener of options.address first, then those of also_addresses.
  std::vector<netio::Socket> listeners;
  bool listening = false;

  // Epoll sets, each watched by its own few handler threads; connections
  // are spread over them in turn as they are accepted.
  std::vector<int> epfds;
  size_t next_set = 0;
  int wakefd = -1;  // an eventfd, readable once Stop was called
  int drainfd = -1;  // an eventfd for the loop alone, readable once Shutdown was called
  std::chrono::nanoseconds grace{0};  // under life_mu; set by Shutdown
  int spare = -1;   // kept open to be given up when descriptors run out
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};

  // The registry of connections, oldest first.
  std::mutex mu;
  std::list<Connection*> conns;
  std::unordered_map<std::string, size_t> per_address;
  size_t cap = 0;

  std::mutex life_mu;
  std::condition_variable life_cv;
  bool serving = false, finished = false;

  std::chrono::nanoseconds header_limit{0}, idle_limit{0}, body_limit{0};
  Clock::time_point last_accept_error{};
  // Short of descriptors or memory, the listener is not polled before this.
  Clock::time_point accept_resume{};
  netio::AcceptBackoff backoff;

  // ---- the loop thread
  Status AcceptSome(const netio::Socket& listener);
  void CloseListeners() {
    for (netio::Socket& l : listeners) l.Close();
  }
  void Drain();
  void Admit(netio::Socket socket, std::string remote);
  void Sweep();
  void ShedLocked(size_t want);

  // ---- handler threads
  // Threads that stepped out (StepOut) and the threads of each epoll set:
  // how many it was started with (base) and how many serve it now
  // (available); the sets that lack a thread (orders) and how many spare
  // threads wait for one. Under spare_mu; workers grows under it too.
  static constexpr size_t kNoSet = SIZE_MAX;
  std::mutex spare_mu;
  std::condition_variable spare_cv;
  std::vector<size_t> base, available;
  std::vector<size_t> spare_orders;
  size_t idle_spares = 0;
  size_t stepped_out = 0;
  bool StepOut() override;
  // The life of every handler thread: it serves an epoll set; after
  // stepping out and answering its request it serves its set again if the
  // set is short of threads, else waits as a spare until a set lacks one
  // (or the server stops).
  void RunThread(size_t set);
  void Work(int epfd);
  void Handle(Connection* c);
  void ServeRequests(Connection* c);
  // Sends what the socket takes of c's tail; then goes on with the next
  // request, or ends the connection.
  void SendTail(Connection* c);
  // Reads what has arrived of c's request body; true when the body is
  // complete, false when the connection has left this thread (parked to
  // wait for more, or ended).
  bool ReadBody(Connection* c, InputBuffer& in);
  // Runs the handler on a request; false when it threw (c is then gone).
  bool RunHandler(Connection* c, const Handler& h, Request& req, ResponseWriter& w);
  // After an answer: finishes it and decides the connection's fate; true
  // when the next request is to be read on this thread at once, false when
  // the connection has left it.
  bool AfterAnswer(Connection* c, InputBuffer& in, Response& w, ServerBody& body);
  // A request that cannot be served: the raw answer, then the close.
  void Refuse(Connection* c, int status, std::string_view detail);
  // Returns the connection to the epoll set in state st, waiting for events.
  void Park(Connection* c, State st, uint32_t events);
  void Linger(Connection* c);
  void Destroy(Connection* c);

  int64_t Later(std::chrono::nanoseconds d) const {
    return d.count() > 0 ? NowNanos() + d.count() : 0;
  }
};

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->shared = std::make_shared<Shared>();
  impl_->shared->options = std::move(options);
  impl_->shared->handler = std::move(handler);
}

Server::~Server() { Stop(); }

Status Server::Listen() {
  if (impl_->listening) return Ok();
  RaiseFileLimit();
  const ServerOptions& o = impl_->shared->options;
  if (!o.cert_file.empty() && !o.key_file.empty()) {
    auto ctx = NewServerTLS(o.cert_file, o.key_file);
    if (!ctx) return std::unexpected(ctx.error());
    impl_->shared->tls = std::move(*ctx);
  }
  std::vector<netio::Socket> listeners;
  auto l = netio::Listen("tcp", o.address);
  if (!l) return std::unexpected(l.error());
  listeners.push_back(std::move(*l));
  for (const std::string& also : o.also_addresses) {
    if (listeners.size() == kMaxListeners) break;
    // Port 0 is the port the first listener got, so that all share one.
    std::string address = also;
    if (address.ends_with(":0")) {
      auto hp = netio::SplitHostPort(netio::LocalAddress(listeners.front()));
      if (hp) address = address.substr(0, address.size() - 1) + hp->second;
    }
    auto more = netio::Listen("tcp", address);
    if (!more) {
      const int e = more.error().sys_errno();
      if (e != EADDRNOTAVAIL && e != EAFNOSUPPORT) return std::unexpected(more.error());
      Logf("http: not listening on {}: {}", address, more.error());
      continue;
    }
    listeners.push_back(std::move(*more));
  }
  for (netio::Socket& s : listeners) {
    int flags = fcntl(s.fd(), F_GETFL);
    if (flags >= 0) fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
  }
  impl_->listeners = std::move(listeners);
  impl_->listening = true;
  return Ok();
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

std::string Server::address() const {
  if (!impl_->listening || impl_->listeners.empty()) return "";
  return netio::LocalAddress(impl_->listeners.front());
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  std::unique_lock lock(m.life_mu);
  if (!m.serving) {
    m.stopping = true;
    m.CloseListeners();
    return;
  }
  if (!m.shared->draining.exchange(true)) {
    m.grace = grace;
    uint64_t one = 1;
    (void)!::write(m.drainfd, &one, sizeof one);
  }
  m.life_cv.wait(lock, [&] { return m.finished; });
}

void Server::Stop() {
  Impl& m = *impl_;
  std::unique_lock lock(m.life_mu);
  m.stopping = true;
  if (!m.serving) {
    m.CloseListeners();
    return;
  }
  uint64_t one = 1;
  (void)!::write(m.wakefd, &one, sizeof one);
  m.life_cv.wait(lock, [&] { return m.finished; });
}

Status Server::Serve() {
  Impl& m = *impl_;
  if (auto st = Listen(); !st) return st;
  {
    std::lock_guard lock(m.life_mu);
    if (m.stopping || m.serving) return Ok();
    m.serving = true;
    // Made while Stop cannot look: once it sees serving it writes to wakefd.
    m.wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m.drainfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  const ServerOptions& o = m.shared->options;
  m.header_limit = o.read_timeout.count() > 0 ? o.read_timeout : o.idle_timeout;
  m.idle_limit = o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout;
  m.body_limit = o.body_timeout.count() > 0 ? o.body_timeout : o.read_timeout;
  // The open-file limit caps the setting, so that shedding begins near the
  // descriptors there are rather than at accept errors.
  m.cap = std::min(o.max_connections ? o.max_connections : 65536, DescriptorBudget());

  Status result = Ok();
  size_t n = o.handler_threads ? o.handler_threads : DefaultHandlerThreads();
  size_t sets = std::max<size_t>(1, n / kThreadsPerSet);
  if (m.wakefd < 0 || m.drainfd < 0) result = FailErrno("eventfd", errno);
  for (size_t i = 0; result && i < sets; i++) {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
      result = FailErrno("epoll", errno);
      break;
    }
    m.epfds.push_back(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: wakes every handler thread
    ev.data.ptr = nullptr;
    ::epoll_ctl(fd, EPOLL_CTL_ADD, m.wakefd, &ev);
  }
  if (result) {
    m.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
      std::lock_guard lock(m.spare_mu);
      m.base.assign(sets, 0);
      m.available.assign(sets, 0);
      for (size_t i = 0; i < n; i++) {
        const size_t set = i % sets;
        m.workers.emplace_back([&m, set] {
          NameThisThread("http-handler");
          m.RunThread(set);
        });
        m.base[set]++;
        m.available[set]++;
      }
    } catch (const std::system_error& e) {
      Logf("http: cannot start handler threads: {}", e.what());
      if (m.workers.empty()) result = Fail("cannot start handler threads");
    }
  }

  // The loop: accepts, and every quarter second ends connections whose wait
  // ran out.
  auto last_sweep = Clock::now();
  while (result && !m.stopping) {
    // A negative descriptor is left out by poll: the listener rests while
    // the back-off runs.
    int timeout = 250;
    bool resting = false;
    if (auto now = Clock::now(); now < m.accept_resume) {
      resting = true;
      timeout = static_cast<int>(std::min<int64_t>(
          timeout, std::chrono::ceil<std::chrono::milliseconds>(m.accept_resume - now).count()));
    }
    // The two eventfds, then the listeners.
    pollfd fds[2 + kMaxListeners] = {{m.wakefd, POLLIN, 0}, {m.drainfd, POLLIN, 0}};
    const size_t nl = std::min(m.listeners.size(), kMaxListeners);
    for (size_t i = 0; i < nl; i++) fds[2 + i] = {resting ? -1 : m.listeners[i].fd(), POLLIN, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(2 + nl), timeout);
    if (rc < 0 && errno != EINTR) {
      result = FailErrno("poll", errno);
      break;
    }
    if (m.stopping) break;
    if (m.shared->draining) {
      m.Drain();
      break;
    }
    for (size_t i = 0; result && rc > 0 && i < nl; i++)
      if (fds[2 + i].revents & POLLIN) result = m.AcceptSome(m.listeners[i]);
    if (!result) break;
    if (Clock::now() - last_sweep >= std::chrono::milliseconds(250)) {
      m.Sweep();
      last_sweep = Clock::now();
    }
  }

  // Shutting down: no more connections; every one still open is ended, so
  // that handlers blocked on one return, and the threads are joined.
  m.stopping = true;
  m.CloseListeners();
  {
    std::lock_guard lock(m.mu);
    for (Connection* c : m.conns) ::shutdown(c->conn.fd(), SHUT_RDWR);
  }
  if (m.wakefd >= 0) {
    uint64_t one = 1;
    (void)!::write(m.wakefd, &one, sizeof one);
  }
  {
    // No thread is started after this (StepOut looks at stopping under the
    // lock), and the spares waiting for a set go.
    std::lock_guard lock(m.spare_mu);
    m.spare_cv.notify_all();
  }
  for (auto& t : m.workers) t.join();
  m.workers.clear();
  {
    std::lock_guard lock(m.mu);
    for (Connection* c : m.conns) {
      g_open_connections--;
      delete c;
    }
    m.conns.clear();
    m.per_address.clear();
  }
  {
    // Under the lock Stop holds while it writes to wakefd, so that it never
    // writes to a closed (or reused) descriptor.
    std::lock_guard lock(m.life_mu);
    for (int* fd : {&m.wakefd, &m.drainfd, &m.spare}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    for (int fd : m.epfds) ::close(fd);
    m.epfds.clear();
    m.finished = true;
  }
  m.life_cv.notify_all();
  return result;
}

// The first part of Shutdown: the listener closes, connections that wait
// (idle, reading a header, lingering) are ended at once, and those whose
// requests are being served get until the grace runs out to finish them;
// each closes after its answer. Returns when none is left, the grace is
// over or Stop was called; the rest of the shutdown is Stop's.
void Server::Impl::Drain() {
  CloseListeners();
  std::chrono::nanoseconds limit;
  {
    std::lock_guard lock(life_mu);
    limit = grace;
  }
  auto until = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (conns.empty()) return;
      // Again on every round: a connection a handler thread put back to
      // wait after the last round is ended on this one.
      for (Connection* c : conns) {
        // An answer being sent (on a handler or from the loop) goes on.
        int st = c->state.load(std::memory_order_acquire);
        if (c->poked.load() || st == kBusy || st == kSending) continue;
        c->poked = true;
        ::shutdown(c->conn.fd(), SHUT_RDWR);
      }
    }
    if (stopping || Clock::now() >= until) return;
    pollfd wake = {wakefd, POLLIN, 0};
    (void)::poll(&wake, 1, 10);
  }
}

// Accepts what is waiting; fails when the listener failed for good. Short
// of descriptors or memory, the listener rests for the back-off of netio
// (accept_resume) before it is polled again.
Status Server::Impl::AcceptSome(const netio::Socket& listener) {
  bool admitted = false;
  Error shortage("");
  auto stop = netio::AcceptReady(
      listener,
      [&](netio::Socket s, std::string remote) {
        admitted = true;
        Admit(std::move(s), PeerText(std::move(remote)));
      },
      1024, &shortage);
  if (!stop) return std::unexpected(stop.error());
  if (*stop == netio::AcceptStop::kIdle) {
    if (admitted) backoff.Reset();
    return Ok();
  }
  auto now = Clock::now();
  accept_resume = now + backoff.Next();
  const int e = shortage.sys_errno();
  if (e != EMFILE && e != ENFILE) return Ok();  // memory short for a moment
  // Out of descriptors: give up the spare one to take a connection off the
  // queue and close it, so that its client is refused at once instead of
  // waiting; then shed silent connections.
  if (spare >= 0) {
    ::close(spare);
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (now - last_accept_error >= std::chrono::seconds(10)) {
    last_accept_error = now;
    Logf("ERROR: http: Accept error: {}; connections are refused until descriptors are free",
         shortage);
  }
  std::lock_guard lock(mu);
  ShedLocked(std::max<size_t>(16, conns.size() / 100));
  return Ok();
}

void Server::Impl::Admit(netio::Socket socket, std::string remote) {
  const ServerOptions& o = shared->options;
  std::string address = AddressOf(remote);
  {
    std::lock_guard lock(mu);
    size_t budget = DescriptorBudget();
    if (conns.size() >= cap || g_open_connections.load() >= budget) {
      // Full: this one goes at once, and silent ones make room for later.
      ShedLocked(std::max<size_t>(16, conns.size() / 100));
      return;
    }
    if (o.max_connections_per_address && per_address[address] >= o.max_connections_per_address)
      return;
    // Near the cap, idle connections make room, a batch at a time.
    size_t high = cap - cap / 10;
    if (conns.size() >= high) ShedLocked(std::max(conns.size() - high + 1, cap / 100));
  }
  auto* c = new Connection(std::move(socket), shared->tls, std::move(remote));
  c->address = std::move(address);
  {
    std::lock_guard lock(mu);
    c->pos = conns.insert(conns.end(), c);
    if (o.max_connections_per_address) per_address[c->address]++;
    g_open_connections++;
  }
  // The first request's header (and the TLS handshake) must arrive within
  // the header limit from now.
  c->deadline = Later(header_limit);
  c->epfd = epfds[next_set++ % epfds.size()];
  c->state = kWaiting;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c;
  if (::epoll_ctl(c->epfd, EPOLL_CTL_ADD, c->conn.fd(), &ev) != 0) {
    Logf("http: epoll: {}", std::strerror(errno));
    c->state = kBusy;
    Destroy(c);
  }
}

// Makes room for new connections by ending up to want of those that wait
// without a request in progress: kept-alive ones that have waited longest
// for their next request first, then ones that have sent nothing since they
// were accepted a while ago, oldest first. A connection in the middle of a
// request, or just accepted, is never among them. Their sockets are shut
// down, and the thread that takes the resulting event closes them.
void Server::Impl::ShedLocked(size_t want) {
  if (want == 0) return;
  std::vector<std::pair<int64_t, Connection*>> idle;
  for (Connection* c : conns) {
    if (c->poked.load() || c->state.load() != kWaiting) continue;
    int64_t since = c->idle_since.load(std::memory_order_relaxed);
    if (since != 0) idle.emplace_back(since, c);
  }
  size_t n = std::min(want, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end());
  for (size_t i = 0; i < n; i++) {
    idle[i].second->poked = true;
    ::shutdown(idle[i].second->conn.fd(), SHUT_RDWR);
  }
  want -= n;
  // A client is given a moment to send its first request.
  const auto old = std::chrono::steady_clock::now() - std::chrono::milliseconds(250);
  for (Connection* c : conns) {
    if (want == 0) break;
    if (c->accepted > old) break;  // the rest are newer still
    if (c->poked.load() || c->heard.load() || c->state.load() != kWaiting) continue;
    c->poked = true;
    ::shutdown(c->conn.fd(), SHUT_RDWR);
    want--;
  }
}

void Server::Impl::Sweep() {
  int64_t now = NowNanos();
  std::lock_guard lock(mu);
  for (Connection* c : conns) {
    if (c->poked.load() || c->state.load(std::memory_order_acquire) == kBusy) continue;
    int64_t d = c->deadline.load(std::memory_order_relaxed);
    if (d == 0 || now < d) continue;
    c->poked = true;
    if (c->reading_body.load(std::memory_order_acquire)) {
      // A stalled body: only the input ends, so that the thread that takes
      // the resulting event can still answer 408.
      c->expired = true;
      ::shutdown(c->conn.fd(), SHUT_RD);
      continue;
    }
    ::shutdown(c->conn.fd(), SHUT_RDWR);
  }
}

namespace {
// The epoll set this handler thread serves, and whether it stepped out.
thread_local size_t t_set = SIZE_MAX;
thread_local bool t_stepped_out = false;
}  // namespace

// A thread that steps out no longer counts for its set; only when none
// would be left does another join the set (a spare, or a new thread), so
// that one call at a time costs no thread switch.
bool Server::Impl::StepOut() {
  if (t_stepped_out) return true;
  if (t_set == kNoSet) return false;  // not a handler thread of this server
  std::lock_guard lock(spare_mu);
  if (stopping.load() || stepped_out >= shared->options.max_stepped_out) return false;
  stepped_out++;
  t_stepped_out = true;
  if (--available[t_set] > 0) return true;
  spare_orders.push_back(t_set);
  if (idle_spares >= spare_orders.size()) {
    spare_cv.notify_one();
    return true;
  }
  try {
    workers.emplace_back([this] {
      NameThisThread("http-handler");
      RunThread(kNoSet);
    });
  } catch (const std::system_error& e) {
    // No thread to put in its place: this one stays.
    Logf("http: cannot start a handler thread: {}", e.what());
    spare_orders.pop_back();
    available[t_set]++;
    stepped_out--;
    t_stepped_out = false;
    return false;
  }
  return true;
}

void Server::Impl::RunThread(size_t set) {
  for (;;) {
    if (set == kNoSet) {
      std::unique_lock lock(spare_mu);
      idle_spares++;
      spare_cv.wait(lock, [&] { return stopping.load() || !spare_orders.empty(); });
      idle_spares--;
      if (stopping.load()) return;
      set = spare_orders.back();
      spare_orders.pop_back();
      available[set]++;
    }
    t_set = set;
    Work(epfds[set]);
    t_set = kNoSet;
    if (!t_stepped_out) return;  // the server stops
    t_stepped_out = false;
    std::lock_guard lock(spare_mu);
    stepped_out--;
    if (available[set] < base[set]) available[set]++;  // back to its set
    else set = kNoSet;
  }
}

void Server::Impl::Work(int epfd) {
  for (;;) {
    epoll_event ev{};
    int n = ::epoll_wait(epfd, &ev, 1, -1);
    if (n > 0) RearmOrder{};
    if (n < 0) {
      if (errno == EINTR) continue;
      Logf("http: epoll_wait: {}", std::strerror(errno));
      return;
    }
    if (n == 0) continue;
    if (ev.data.ptr == nullptr) {
      if (stopping) return;
      continue;
    }
    Handle(static_cast<Connection*>(ev.data.ptr));
    // Another thread serves the set now.
    if (t_stepped_out) return;
  }
}

void Server::Impl::Park(Connection* c, State st, uint32_t events) {
  // Nothing waits once shutdown has begun, but an answer being sent.
  if (shared->draining.load() && st != kSending) {
    c->state = kBusy;
    Destroy(c);
    return;
  }
  c->state.store(st, std::memory_order_release);
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = c;
  int rc;
  {
    [[maybe_unused]] RearmOrder order;
    rc = ::epoll_ctl(c->epfd, EPOLL_CTL_MOD, c->conn.fd(), &ev);
  }
  if (rc != 0) {
    c->state = kBusy;
    Destroy(c);
  }
}

void Server::Impl::Destroy(Connection* c) {
  {
    std::lock_guard lock(mu);
    conns.erase(c->pos);
    if (shared->options.max_connections_per_address) {
      auto it = per_address.find(c->address);
      if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    }
    g_open_connections--;
  }
  delete c;  // closing the socket takes it out of the epoll set
}

// After an answer on a connection that closes: our side ends now, and the
// peer gets half a second to read the answer and go while what it still
// sends is dropped.
void Server::Impl::Linger(Connection* c) {
  c->conn.HalfClose();
  if (stopping || shared->draining.load() || c->conn.DropInput()) {
    Destroy(c);
    return;
  }
  c->deadline = NowNanos() + std::chrono::nanoseconds(std::chrono::milliseconds(500)).count();
  Park(c, kLingering, EPOLLIN);
}

void Server::Impl::Handle(Connection* c) {
  int st = c->state.load(std::memory_order_acquire);
  c->state.store(kBusy, std::memory_order_relaxed);
  c->idle_since.store(0, std::memory_order_relaxed);
  if (st == kLingering) {
    if (stopping || shared->draining.load() || c->conn.DropInput() ||
        NowNanos() >= c->deadline.load())
      Destroy(c);
    else Park(c, kLingering, EPOLLIN);
    return;
  }
  if (st == kSending && !stopping) {
    SendTail(c);  // also while draining: the answer finishes within the grace
    return;
  }
  if (stopping || shared->draining.load()) {
    Destroy(c);
    return;
  }
  if (!c->handshaken) {
    auto step = c->conn.AcceptStep();
    if (!step) {
      // A handshake that the loop cut off (timed out, or shed) is no news.
      if (!c->poked.load())
        Logf("http: TLS handshake error from {}: {}", c->remote, step.error());
      Destroy(c);
      return;
    }
    if (*step != Conn::Step::kDone) {
      c->heard = true;  // the handshake has begun
      Park(c, kWaiting, *step == Conn::Step::kWantWrite ? EPOLLOUT : EPOLLIN);
      return;
    }
    c->handshaken = true;
  }
  ServeRequests(c);
}

void Server::Impl::SendTail(Connection* c) {
  Tail& t = *c->tail;
  auto step = c->conn.TrySendFile(t.fd.get(), &t.offset, &t.left);
  if (!step) {
    Destroy(c);
    return;
  }
  if (t.left > 0) {
    c->deadline = Later(shared->options.write_timeout);  // it moved: the wait starts again
    Park(c, kSending, EPOLLOUT);
    return;
  }
  if (!t.after.empty() && !c->conn.Write(t.after, Deadline::Idle(shared->options.write_timeout))) {
    Destroy(c);
    return;
  }
  c->tail.reset();
  if (c->close_after_tail || stopping || shared->draining.load()) {
    Linger(c);
    return;
  }
  c->first = false;
  c->in_request = !c->pending.empty();
  c->idle_from = NowNanos();
  c->deadline = Later(c->in_request ? header_limit : idle_limit);
  ServeRequests(c);
}

void Server::Impl::Refuse(Connection* c, int status, std::string_view detail) {
  WriteRawError(c->conn, *shared, status, detail);
  Linger(c);
}

bool Server::Impl::RunHandler(Connection* c, const Handler& h, Request& req, ResponseWriter& w) {
  try {
    h(req, w);
    return true;
  } catch (const std::exception& e) {
    Logf("http: panic serving {}: {}", c->remote, e.what());
  } catch (...) {
    Logf("http: panic serving {}: unknown exception", c->remote);
  }
  Destroy(c);
  return false;
}

bool Server::Impl::AfterAnswer(Connection* c, InputBuffer& in, Response& w, ServerBody& body) {
  auto st = w.Finish();
  if (!st) {
    Destroy(c);
    return false;
  }
  // The rest of an unread body must not be taken for the next request.
  const bool close = w.close_after() || (!body.done() && !body.Drain(kMaxDrain)) || stopping ||
                     shared->draining.load();
  if (auto tail = w.TakeTail()) {
    // The answer's end goes out from the loop; a request that has begun to
    // arrive waits for it.
    c->tail = std::move(tail);
    c->close_after_tail = close;
    c->pending.assign(in.data());
    in.Reset();
    c->deadline = Later(shared->options.write_timeout);
    Park(c, kSending, EPOLLOUT);
    return false;
  }
  if (close) {
    Linger(c);
    return false;
  }
  c->first = false;
  c->in_request = !in.empty();
  if (c->in_request) {
    c->deadline = Later(header_limit);
    return true;  // the next request has begun to arrive already
  }
  if (c->conn.HasBuffered()) return true;
  c->deadline = Later(idle_limit);
  c->idle_from = NowNanos();
  c->idle_since.store(c->idle_from, std::memory_order_relaxed);
  in.Reset();
  Park(c, kWaiting, EPOLLIN);
  return false;
}

bool Server::Impl::ReadBody(Connection* c, InputBuffer& in) {
  PendingBody& b = *c->body;
  const ServerOptions& o = shared->options;
  for (;;) {
    bool more = true;  // what is in the buffer may not be all of the body
    if (!in.empty()) {
      Status st;
      bool done = false;
      if (b.chunked) {
        auto used = b.parser->Put(in.data(), &b.decoded);
        if (!used) {
          Refuse(c, used.error().code() ? used.error().code() : 400, "");
          return false;
        }
        in.Consume(*used);
        st = b.spool->Append(b.decoded);
        b.decoded.clear();
        done = b.parser->done();
        more = *used == 0;
      } else {
        size_t take = static_cast<size_t>(std::min<uint64_t>(b.remaining, in.data().size()));
        st = b.spool->Append(in.data().substr(0, take));
        in.Consume(take);
        b.remaining -= take;
        done = b.remaining == 0;
      }
      if (!st) {
        Logf("http: request body from {}: {}", c->remote, st.error());
        int e = st.error().sys_errno();
        Refuse(c, e == ENOSPC || e == EDQUOT ? 507 : 500, "");
        return false;
      }
      if (done) return true;
      if (!more) continue;
    }
    size_t got = 0;
    auto step = c->conn.TryRead(in.Grow(kReadChunk), kReadChunk, &got);
    if (!step) {
      Destroy(c);
      return false;
    }
    if (*step == Conn::Step::kDone) {
      if (got == 0) {
        // The input ended: the sweeper found the body stalled, or the
        // client went away in the middle of it.
        if (c->expired.load()) Refuse(c, 408, "request body timed out");
        else Destroy(c);
        return false;
      }
      in.Commit(got);
      if (o.min_body_rate > 0 && o.body_rate_window.count() > 0) {
        b.window_bytes += got;
        int64_t now = NowNanos();
        int64_t span = now - b.window_start;
        if (span >= o.body_rate_window.count()) {
          double need = static_cast<double>(o.min_body_rate) * static_cast<double>(span) / 1e9;
          if (static_cast<double>(b.window_bytes) < need) {
            Refuse(c, 408, "request body too slow");
            return false;
          }
          b.window_start = now;
          b.window_bytes = 0;
        }
      }
      continue;
    }
    // Nothing more for now: the connection waits with its spool.
    c->pending.assign(in.data());
    in.Reset();
    c->deadline = Later(body_limit);
    Park(c, kWaiting, *step == Conn::Step::kWantWrite ? EPOLLOUT : EPOLLIN);
    return false;
  }
}

// Reads request headers and bodies while they arrive and serves each
// complete request on this thread; parks the connection when it has to
// wait for input.
void Server::Impl::ServeRequests(Connection* c) {
  const ServerOptions& o = shared->options;
  // The thread's input buffer; a waiting connection keeps only the bytes of
  // an unfinished header (or of a chunk's framing).
  thread_local InputBuffer in;
  in.Reset();
  if (!c->pending.empty()) {
    std::memcpy(in.Grow(c->pending.size()), c->pending.data(), c->pending.size());
    in.Commit(c->pending.size());
    std::string().swap(c->pending);
  }
  for (;;) {
    if (c->body) {
      if (!ReadBody(c, in)) return;
      std::unique_ptr<PendingBody> b = std::move(c->body);
      c->reading_body.store(false, std::memory_order_release);
      SpooledBody body(std::move(b->spool));
      b->req.body = &body;
      Response w(c->conn, *shared, b->req, body, b->keep_alive);
      if (!RunHandler(c, shared->handler, b->req, w)) return;
      if (!AfterAnswer(c, in, w, body)) return;
      continue;
    }
    // A header that came in pieces goes on with the parser that has seen
    // the first ones (Beast takes the start line before the fields).
    std::unique_ptr<wire::Parser> parser_owner = std::move(c->parser);
    if (!parser_owner)
      parser_owner = std::make_unique<wire::Parser>(wire::Parser::Kind::kRequest, o.max_header_bytes);
    wire::Parser& parser = *parser_owner;
    std::optional<Error> bad;
    while (!parser.head_done()) {
      if (!in.empty()) {
        auto used = parser.Put(in.data(), nullptr);
        if (!used) {
          bad = used.error();
          break;
        }
        in.Consume(*used);
        if (parser.head_done()) break;
      }
      size_t got = 0;
      auto step = c->conn.TryRead(in.Grow(kReadChunk), kReadChunk, &got);
      if (!step) {
        Destroy(c);
        return;
      }
      if (*step == Conn::Step::kDone) {
        if (got == 0) {  // the client has gone
          Destroy(c);
          return;
        }
        in.Commit(got);
        c->heard.store(true, std::memory_order_relaxed);
        continue;
      }
      // Nothing more for now: back to the loop with the start of the header.
      if (!in.empty() || parser.got_some()) {
        c->parser = std::move(parser_owner);
        c->pending.assign(in.data());
        if (!c->in_request) {
          c->in_request = true;
          c->deadline = Later(header_limit);
        }
      } else if (!c->first) {
        // Woken with nothing to read: still idle since it was.
        c->deadline = Later(idle_limit);
        c->idle_since.store(c->idle_from, std::memory_order_relaxed);
      }
      in.Reset();
      Park(c, kWaiting, *step == Conn::Step::kWantWrite ? EPOLLOUT : EPOLLIN);
      return;
    }
    if (bad) {
      Refuse(c, bad->code() ? bad->code() : 400, "");
      return;
    }
    wire::Head& head = parser.head();
    if (o.max_header_fields && head.headers.entries().size() > o.max_header_fields) {
      Refuse(c, 431, "too many header fields");
      return;
    }
    Request req;
    req.remote_addr = c->remote;
    req.tls = static_cast<bool>(shared->tls);
    req.threads = this;
    if (auto st = BuildRequest(head, req); !st) {
      Refuse(c, st.error().code(), st.error().text());
      return;
    }
    std::string expect = req.headers.Get("Expect");
    bool expect_continue = false;
    if (!expect.empty()) {
      if (!EqualFold(expect, "100-continue") || req.proto != "HTTP/1.1") {
        Refuse(c, 417, "");
        return;
      }
      expect_continue = true;
    }
    const bool chunked = parser.chunked();
    const uint64_t length = parser.content_length().value_or(0);
    req.content_length = chunked ? -1 : static_cast<int64_t>(length);

    if (!chunked && length == 0) {
      EmptyBody body;
      req.body = &body;
      Response w(c->conn, *shared, req, body, parser.keep_alive());
      if (!RunHandler(c, shared->handler, req, w)) return;
      if (!AfterAnswer(c, in, w, body)) return;
      continue;
    }

    if (o.screen) {
      Body body(c->conn, in, parser, *shared, expect_continue);
      req.body = &body;
      Response w(c->conn, *shared, req, body, parser.keep_alive());
      if (!RunHandler(c, o.screen, req, w)) return;
      if (w.status() != 0) {
        if (!AfterAnswer(c, in, w, body)) return;
        continue;
      }
      req.body = nullptr;
    }
    // The body is read here, as it arrives, and the handler runs once it is
    // all there.
    if (expect_continue) {
      auto st = c->conn.Write("HTTP/1.1 100 Continue\r\n\r\n", Deadline::Idle(o.write_timeout));
      if (!st) {
        Destroy(c);
        return;
      }
    }
    auto b = std::make_unique<PendingBody>();
    b->chunked = chunked;
    b->remaining = length;
    b->keep_alive = parser.keep_alive();
    b->spool = std::make_unique<Spool>(o, chunked ? -1 : static_cast<int64_t>(length));
    b->parser = std::move(parser_owner);
    b->req = std::move(req);
    b->window_start = NowNanos();
    c->body = std::move(b);
    c->reading_body.store(true, std::memory_order_release);
    c->deadline = Later(body_limit);
  }
}

}  // namespace vorn::http
