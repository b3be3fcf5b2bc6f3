// The HTTP/1.1 server: one thread per connection, requests parsed by
// wire::Parser, responses framed here (Content-Length when the length is
// known by the end of the handler or declared by it, chunked otherwise).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <exception>
#include <thread>

#include "pkg/common/log.h"
#include "pkg/common/strconv.h"
#include "pkg/http/conn.h"
#include "pkg/http/http.h"
#include "pkg/http/wire.h"

namespace vorn::http {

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

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  return true;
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

// The body of one request: a fixed number of bytes read straight off the
// connection, or chunks decoded by the parser.
class Body : public BodyReader {
 public:
  Body(Conn& conn, InputBuffer& in, wire::Parser& parser, const Shared& s, bool expect_continue)
      : conn_(conn), in_(in), parser_(parser), shared_(s), expect_continue_(expect_continue) {
    chunked_ = parser.chunked();
    remaining_ = parser.content_length().value_or(0);
    done_ = parser.done() || (!chunked_ && remaining_ == 0);
  }

  Result<size_t> Read(char* buf, size_t n) override {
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

  bool done() const { return done_; }
  bool failed() const { return failed_.has_value(); }
  bool waiting_for_continue() const { return expect_continue_ && !continue_sent_ && !done_; }
  void set_header_sent() { header_sent_ = true; }

  // Reads and drops the rest of the body, up to limit bytes; true when the
  // body ended within them.
  bool Drain(uint64_t limit) {
    char buf[16 * 1024];
    uint64_t total = 0;
    while (!done_ && total <= limit) {
      auto n = Read(buf, sizeof buf);
      if (!n) return false;
      if (*n == 0) break;
      total += *n;
    }
    return done_;
  }

 private:
  std::unexpected<Error> Failed(Error e) {
    failed_ = e;
    return std::unexpected(std::move(e));
  }

  Deadline ReadDeadline() const { return Deadline::Idle(shared_.options.read_timeout); }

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
  uint64_t remaining_ = 0;
  std::string pending_;  // decoded chunk bytes not yet handed out
  size_t pending_off_ = 0;
  std::optional<Error> failed_;
};

// ------------------------------------------------------------- responses

class Response : public ResponseWriter {
 public:
  Response(Conn& conn, const Shared& s, const Request& req, Body& body, bool keep_alive)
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
      for (size_t i = fields_.find_first_of("\r\n", from); i != std::string::npos;
           i = fields_.find_first_of("\r\n", i + 1))
        fields_[i] = ' ';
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

  Status SendFile(int fd, int64_t offset, int64_t length) override {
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
    if (auto st = conn_.SendFile(fd, offset, length, d); !st) {
      failed_ = st.error();
      return st;
    }
    if (chunked_) out_ += "\r\n";
    return Ok();
  }

  // Completes the response after the handler returned.
  Status Finish() {
    if (status_ == 0) WriteHeader(200);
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

  Status Flush(std::string_view extra) {
    if (failed_) return std::unexpected(*failed_);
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
    if (handler_close_) close_ = true;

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
  Body& body_;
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
  if (hosts.size() > 1) return std::unexpected(Error::WithCode(400, "too many Host headers"));
  if (head.version == 11 && hosts.empty())
    return std::unexpected(Error::WithCode(400, "missing required Host header"));
  if (!hosts.empty()) r.host = hosts[0];

  std::string_view t = r.target;
  if (t == "*") {
    if (r.method != "OPTIONS") return std::unexpected(Error::WithCode(400, "invalid request target"));
    r.raw_path = r.path = "*";
    return Ok();
  }
  if (t.empty() || t[0] != '/') {
    // Absolute form: "http://host/path?query"; the authority names the host.
    size_t scheme = t.find("://");
    std::string_view name = scheme == std::string_view::npos ? "" : t.substr(0, scheme);
    if (!EqualFold(name, "http") && !EqualFold(name, "https"))
      return std::unexpected(Error::WithCode(400, "invalid request target"));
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
  if (!path) return std::unexpected(Error::WithCode(400, "invalid request target"));
  r.path = std::move(*path);
  for (unsigned char c : r.target)
    if (c < 0x20 || c == 0x7f) return std::unexpected(Error::WithCode(400, "invalid request target"));
  return Ok();
}

void ServeConn(std::shared_ptr<const Shared> s, netio::Socket socket, std::string remote) {
  const ServerOptions& o = s->options;
  Conn conn(std::move(socket), s->tls, /*blocking=*/true);
  // The header must arrive within this as a whole (and each wait for it
  // within it too); between requests a connection may idle for idle_limit.
  auto header_limit = o.read_timeout.count() > 0 ? o.read_timeout : o.idle_timeout;
  auto idle_limit = o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout;
  auto header_deadline = [&] {
    if (header_limit.count() <= 0) return Deadline{};
    return Deadline{Clock::now() + std::chrono::duration_cast<Clock::duration>(header_limit),
                    header_limit};
  };
  if (s->tls) {
    if (auto st = conn.Accept(header_deadline()); !st) {
      Logf("http: TLS handshake error from {}: {}", remote, st.error());
      conn.Close();
      return;
    }
  }
  InputBuffer in;
  for (bool first = true;; first = false) {
    wire::Parser parser(wire::Parser::Kind::kRequest, o.max_header_bytes);
    // The first byte of a later request may take idle_limit; from then on
    // the header deadline runs.
    bool idle = !first && in.empty() && !conn.HasBuffered();
    Deadline hd = idle ? Deadline::Idle(idle_limit) : header_deadline();
    bool ended = false;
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
      auto n = Fill(conn, in, hd);
      if (!n || *n == 0) {
        ended = true;
        break;
      }
      if (idle) {
        idle = false;
        hd = header_deadline();
      }
    }
    if (ended) break;
    if (bad) {
      WriteRawError(conn, *s, bad->code() ? bad->code() : 400, "");
      break;
    }
    wire::Head& head = parser.head();
    if (head.version != 10 && head.version != 11) {
      WriteRawError(conn, *s, 505, "");
      break;
    }
    Request req;
    req.remote_addr = remote;
    req.tls = static_cast<bool>(s->tls);
    if (auto st = BuildRequest(head, req); !st) {
      WriteRawError(conn, *s, st.error().code(), st.error().text());
      break;
    }
    std::string expect = req.headers.Get("Expect");
    bool expect_continue = false;
    if (!expect.empty()) {
      if (!EqualFold(expect, "100-continue") || req.proto != "HTTP/1.1") {
        WriteRawError(conn, *s, 417, "");
        break;
      }
      expect_continue = true;
    }
    if (parser.chunked()) req.content_length = -1;
    else req.content_length = static_cast<int64_t>(parser.content_length().value_or(0));

    Body body(conn, in, parser, *s, expect_continue);
    req.body = &body;
    Response w(conn, *s, req, body, parser.keep_alive());
    try {
      s->handler(req, w);
    } catch (const std::exception& e) {
      Logf("http: panic serving {}: {}", remote, e.what());
      break;
    } catch (...) {
      Logf("http: panic serving {}: unknown exception", remote);
      break;
    }
    auto st = w.Finish();
    if (!st || w.close_after()) break;
    // The handler may have read past the drain of the header; the rest of
    // the body must not be taken for the next request.
    if (!body.done() && !body.Drain(kMaxDrain)) break;
  }
  conn.Close();
}

}  // namespace

// ---------------------------------------------------------------- server

struct Server::Impl {
  std::shared_ptr<Shared> shared;
  netio::Socket listener;
  bool listening = false;
};

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->shared = std::make_shared<Shared>();
  impl_->shared->options = std::move(options);
  impl_->shared->handler = std::move(handler);
}

Server::~Server() = default;

Status Server::Listen() {
  if (impl_->listening) return Ok();
  const ServerOptions& o = impl_->shared->options;
  if (!o.cert_file.empty() && !o.key_file.empty()) {
    auto ctx = NewServerTLS(o.cert_file, o.key_file);
    if (!ctx) return std::unexpected(ctx.error());
    impl_->shared->tls = std::move(*ctx);
  }
  auto l = netio::Listen("tcp", o.address);
  if (!l) return std::unexpected(l.error());
  impl_->listener = std::move(*l);
  impl_->listening = true;
  return Ok();
}

Status Server::Serve() {
  if (auto st = Listen(); !st) return st;
  std::shared_ptr<const Shared> shared = impl_->shared;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    std::string remote;
    auto c = netio::Accept(impl_->listener, &remote);
    if (!c) {
      int e = c.error().sys_errno();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for a moment: wait and try again.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        Logf("http: Accept error: {}; retrying in {}ms", c.error(), backoff.count());
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return std::unexpected(c.error());
    }
    backoff = std::chrono::milliseconds(0);
    try {
      std::thread(ServeConn, shared, std::move(*c), PeerText(std::move(remote))).detach();
    } catch (const std::system_error& e) {
      Logf("http: cannot start a connection thread: {}", e.what());
    }
  }
}

std::string Server::address() const {
  if (!impl_->listening) return "";
  return netio::LocalAddress(impl_->listener);
}

}  // namespace vorn::http
