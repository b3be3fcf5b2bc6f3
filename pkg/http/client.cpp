#include "pkg/http/client.h"

#include <algorithm>

#include <openssl/evp.h>

#include "pkg/common/percent.h"
#include "pkg/common/strconv.h"
#include "pkg/http/conn.h"
#include "pkg/http/wire.h"

namespace vorn::http {

namespace {

// The parts of an absolute http or https URL.
struct URLParts {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // "80" when not given
  std::string authority;  // host and port as they go into the Host header
  std::string userinfo;   // "user:password" before an '@', decoded
  std::string request_uri;
};

// Go's form of a method name in error texts: "Post", "Get".
std::string MethodWord(std::string_view method) {
  std::string w;
  for (size_t i = 0; i < method.size(); i++) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    w.push_back(c);
  }
  return w;
}

// The URL as error texts show it: the password of its user information,
// if any, replaced by "xxxxx" ("http://user:xxxxx@host/"), since those texts
// reach logs and pages.
std::string RedactedURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

Result<URLParts> SplitURL(std::string_view url) {
  URLParts u;
  size_t colon = url.find("://");
  std::string_view scheme = colon == std::string_view::npos ? "" : url.substr(0, colon);
  if (EqualFold(scheme, "http")) u.tls = false;
  else if (EqualFold(scheme, "https")) u.tls = true;
  else return Failf("unsupported protocol scheme \"{}\"", scheme);
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    auto ui = QueryUnescape(auth.substr(0, at));
    if (!ui) return std::unexpected(ui.error());
    u.userinfo = *ui;
    auth.remove_prefix(at + 1);
  }
  if (auth.empty()) return Fail("http: no Host in request URL");
  u.authority = std::string(auth);
  std::string_view host = auth, port;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Failf("invalid host \"{}\"", auth);
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Failf("invalid host \"{}\"", auth);
      port = after.substr(1);
    }
  } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  if (host.empty()) return Fail("http: no Host in request URL");
  if (!port.empty()) {
    auto p = ParseInt64(port);
    if (!p || *p < 1 || *p > 65535 || port.front() == '+' || port.front() == '-')
      return Failf("invalid port \":{}\" after host", port);
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.request_uri = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Expired(Clock::time_point deadline) { return Clock::now() >= deadline; }

// A new connection to the URL's host, TLS handshake done.
Result<std::unique_ptr<Conn>> Open(const URLParts& u, Clock::time_point deadline) {
  Deadline d = Deadline::At(deadline);
  std::chrono::milliseconds dial_limit{0};
  if (deadline != Clock::time_point::max()) {
    dial_limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (dial_limit.count() <= 0) return std::unexpected(Error("i/o timeout", ETIMEDOUT));
  }
  std::string addr = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port
                                                           : u.host + ":" + u.port;
  auto sock = netio::Dial("tcp", addr, dial_limit);
  if (!sock) return std::unexpected(sock.error());
  SSLContext ctx;
  if (u.tls) {
    auto c = NewClientTLS();
    if (!c) return std::unexpected(c.error());
    ctx = std::move(*c);
  }
  auto conn = std::make_unique<Conn>(std::move(*sock), ctx);
  if (auto st = conn->Connect(u.host, d); !st) return std::unexpected(st.error());
  return conn;
}

// One request and its answer over conn. keep_alive asks the server to keep
// the connection; *reusable tells whether it may carry another request, and
// *got_bytes whether any of the answer came (a kept connection the server
// closed meanwhile fails before any does).
Result<ClientResponse> Send(Conn& conn, const ClientRequest& req, const URLParts& u,
                            Clock::time_point deadline, size_t max_body, bool keep_alive,
                            bool* reusable, bool* got_bytes) {
  Deadline d = Deadline::At(deadline);
  *reusable = false;
  *got_bytes = false;
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, u.request_uri,
                                 u.authority);
  if (!req.headers.Has("User-Agent")) head += "User-Agent: vorn-http-client/1.1\r\n";
  if (!u.userinfo.empty() && !req.headers.Has("Authorization"))
    head += fmt::format("Authorization: Basic {}\r\n", Base64(u.userinfo));
  for (const auto& [k, v] : req.headers.entries()) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Connection") ||
        EqualFold(k, "Transfer-Encoding"))
      continue;
    head += k + ": ";
    for (char c : v) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
    head += "\r\n";
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT")
    head += fmt::format("Content-Length: {}\r\n", req.body.size());
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (auto st = conn.Write(head, req.body, d); !st) return std::unexpected(st.error());

  std::string in;
  char buf[64 * 1024];
  ClientResponse resp;
  for (;;) {
    wire::Parser p(wire::Parser::Kind::kResponse, 1 << 20);
    if (req.method == "HEAD") p.SkipBody();
    std::string body;
    bool eof = false;
    while (!p.done()) {
      if (!in.empty()) {
        auto used = p.Put(in, &body);
        if (!used) return std::unexpected(Error(used.error().text()));
        in.erase(0, *used);
        if (body.size() > max_body) return Fail("response body too large");
        if (p.done()) break;
        if (*used > 0) continue;
      }
      if (eof) {
        if (auto st = p.PutEof(); !st) return std::unexpected(st.error());
        break;
      }
      if (Expired(deadline)) return std::unexpected(Error("i/o timeout", ETIMEDOUT));
      auto n = conn.Read(buf, sizeof buf, d);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        eof = true;
      } else {
        *got_bytes = true;
        in.append(buf, *n);
      }
    }
    wire::Head& h = p.head();
    // Interim answers (100 Continue) come before the real one.
    if (h.status >= 100 && h.status < 200 && h.status != 101) continue;
    resp.status_code = h.status;
    resp.status = h.reason.empty() ? std::to_string(h.status)
                                   : fmt::format("{} {}", h.status, h.reason);
    resp.proto = h.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    resp.headers = std::move(h.headers);
    resp.body = std::move(body);
    *reusable = keep_alive && !eof && in.empty() && p.keep_alive() && !p.need_eof();
    break;
  }
  return resp;
}

Result<ClientResponse> Exchange(const ClientRequest& req, const URLParts& u,
                                Clock::time_point deadline, size_t max_body) {
  auto conn = Open(u, deadline);
  if (!conn) return std::unexpected(conn.error());
  bool reusable, got_bytes;
  auto resp = Send(**conn, req, u, deadline, max_body, false, &reusable, &got_bytes);
  if (resp) (*conn)->Close();
  return resp;
}

// The deadline of a time limit (zero: none).
Clock::time_point DeadlineOf(std::chrono::nanoseconds timeout) {
  return timeout.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout)
                             : Clock::time_point::max();
}

// The error of a failed exchange as Do reports it.
Error ExchangeError(std::string_view prefix, Error e, Clock::time_point deadline) {
  if (e.sys_errno() == ETIMEDOUT || Expired(deadline))
    e = Error("i/o timeout (time limit of the exchange exceeded)", ETIMEDOUT);
  return Error::Wrap(prefix, std::move(e));
}

}  // namespace

Result<ClientRequest> NewRequest(std::string method, std::string url, std::string body) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f)
      return Failf("parse \"{}\": net/url: invalid control character in URL", RedactedURL(url));
  for (size_t i = 0; i < url.size(); i++) {
    if (url[i] != '%') continue;
    auto ok = [](char c) { return HexDigitValue(c) >= 0; };
    if (i + 2 >= url.size() || !ok(url[i + 1]) || !ok(url[i + 2]))
      return Failf("parse \"{}\": invalid URL escape \"{}\"", RedactedURL(url), url.substr(i, 3));
  }
  if (method.empty() || method.find_first_of(" \t\r\n") != std::string::npos)
    return Failf("net/http: invalid method \"{}\"", method);
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

Result<ClientResponse> Do(const ClientRequest& req, std::chrono::nanoseconds timeout,
                          size_t max_body) {
  auto prefix = fmt::format("{} \"{}\"", MethodWord(req.method), RedactedURL(req.url));
  auto u = SplitURL(req.url);
  if (!u) return Wrap(prefix, u.error());
  auto deadline = DeadlineOf(timeout);
  auto r = Exchange(req, *u, deadline, max_body);
  if (!r) return std::unexpected(ExchangeError(prefix, r.error(), deadline));
  return r;
}

// ---- Client ------------------------------------------------------------------

struct Client::Idle {
  std::string key;  // "https://host:port"
  std::unique_ptr<Conn> conn;
};

Client::Client(size_t max_idle) : max_idle_(max_idle) {}
Client::~Client() = default;

size_t Client::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Result<ClientResponse> Client::Do(const ClientRequest& req, std::chrono::nanoseconds timeout,
                                  size_t max_body) {
  auto prefix = fmt::format("{} \"{}\"", MethodWord(req.method), RedactedURL(req.url));
  auto u = SplitURL(req.url);
  if (!u) return Wrap(prefix, u.error());
  const auto deadline = DeadlineOf(timeout);
  const std::string key = fmt::format("{}://{}:{}", u->tls ? "https" : "http", u->host, u->port);
  for (int attempt = 0; attempt < 2; attempt++) {
    std::unique_ptr<Conn> conn;
    if (attempt == 0) {
      std::lock_guard lock(mu_);
      // The most recently used connection first; it is the likeliest to be open.
      for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].key != key) continue;
        conn = std::move(idle_[i].conn);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      // A kept connection with something to read has been closed (or
      // spoken on) by the server: it cannot carry a request.
      if (conn && conn->WaitReadable(Deadline::Passed())) conn.reset();
    }
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opened = Open(*u, deadline);
      if (!opened) return std::unexpected(ExchangeError(prefix, opened.error(), deadline));
      conn = std::move(*opened);
    }
    bool reusable = false, got_bytes = false;
    auto r = Send(*conn, req, *u, deadline, max_body, true, &reusable, &got_bytes);
    if (!r) {
      // The server closed a kept connection before reading the request:
      // once more on a new one.
      if (reused && !got_bytes && !Expired(deadline)) continue;
      return std::unexpected(ExchangeError(prefix, r.error(), deadline));
    }
    if (reusable) {
      std::lock_guard lock(mu_);
      if (idle_.size() >= max_idle_) idle_.erase(idle_.begin());
      idle_.push_back(Idle{key, std::move(conn)});
    } else {
      conn->Close();
    }
    return r;
  }
  return std::unexpected(ExchangeError(prefix, Error("connection closed"), deadline));
}

Result<ClientResponse> Post(std::string_view url, std::string_view content_type,
                            std::string body, std::chrono::nanoseconds timeout) {
  auto req = NewRequest("POST", std::string(url), std::move(body));
  if (!req) return std::unexpected(req.error());
  req->headers.Set("Content-Type", std::string(content_type));
  return Do(*req, timeout);
}

}  // namespace vorn::http
