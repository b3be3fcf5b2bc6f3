// The only translation unit of the package that includes Beast.
#include "pkg/http/wire.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "pkg/common/strconv.h"

namespace vorn::http::wire {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using BString = boost::beast::string_view;

namespace {

std::string_view SV(BString s) { return {s.data(), s.size()}; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Collects the message into a Head and its body pieces into a string.
template <bool isRequest>
class Collector : public bhttp::basic_parser<isRequest> {
 public:
  Head head;
  std::string* body = nullptr;
  bool bad_coding = false;  // a Transfer-Encoding other than "chunked"
  // Chunked bodies: data bytes left in the current chunk, and whether a
  // chunk with data came before (its CRLF then precedes the next size line).
  uint64_t chunk_left = 0;
  bool had_chunk = false;

 private:
  void on_request_impl(bhttp::verb, BString method, BString target, int version,
                       error_code&) override {
    head.method = std::string(SV(method));
    head.target = std::string(SV(target));
    head.version = version;
  }
  void on_response_impl(int code, BString reason, int version, error_code&) override {
    head.status = code;
    head.reason = std::string(SV(reason));
    head.version = version;
  }
  void on_field_impl(bhttp::field, BString name, BString value, error_code&) override {
    if (EqualFold(SV(name), "Transfer-Encoding") && !EqualFold(Trim(SV(value)), "chunked"))
      bad_coding = true;
    head.headers.Add(SV(name), std::string(SV(value)));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(BString s, error_code&) override {
    if (body) body->append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t size, BString, error_code&) override {
    chunk_left = size;
    if (size > 0) had_chunk = true;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, BString s, error_code&) override {
    if (body) body->append(s.data(), s.size());
    chunk_left -= std::min<uint64_t>(chunk_left, s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}
};

// A request line whose version (the eight bytes after the second blank,
// where the parser read it) is well-formed but neither 1.0 nor 1.1. The
// parser refuses a version as soon as those eight bytes are there, so the
// answer does not depend on where the input was cut.
bool OtherVersion(std::string_view data) {
  size_t method_end = data.find(' ');
  if (method_end == std::string_view::npos) return false;
  size_t target_end = data.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return false;
  std::string_view v = data.substr(target_end + 1, 8);
  bool form = v.size() == 8 && v.substr(0, 5) == "HTTP/" &&
              std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
              std::isdigit(static_cast<unsigned char>(v[7]));
  return form && v != "HTTP/1.0" && v != "HTTP/1.1";
}

// True when data, offered at a chunk boundary, starts with a complete
// last-chunk line ("0", extensions, CRLF), after the CRLF that ends the
// chunk before it when there was one.
bool StartsWithLastChunk(std::string_view data, bool after_chunk) {
  if (after_chunk) {
    if (data.substr(0, 2) != "\r\n") return false;
    data.remove_prefix(2);
  }
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view size = data.substr(0, std::min(eol, data.find(';')));
  size = size.substr(0, size.find_first_of(" \t"));
  return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

// The shortest input that can complete a chunked body once its last-chunk
// line is there: "0\r\n\r\n".
constexpr size_t kShortestLastChunk = 5;

Error ParseError(const error_code& ec) {
  if (ec == bhttp::error::header_limit)
    return StatusError(431, "request header fields too large");
  return StatusError(400, "malformed HTTP message: " + ec.message());
}

}  // namespace

struct Parser::Impl {
  Kind kind;
  Collector<true> req;
  Collector<false> resp;
  // The size of the input that Beast last asked more bytes for, having
  // consumed none of it; it gets the same bytes again only with more.
  size_t starved = 0;

  template <typename F>
  decltype(auto) With(F&& f) {
    if (kind == Kind::kRequest) return f(req);
    return f(resp);
  }
};

Parser::Parser(Kind kind, size_t header_limit) : impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
  impl_->With([&](auto& p) {
    p.header_limit(static_cast<std::uint32_t>(header_limit));
    // Bodies are streamed to their reader, so the parser sets no limit. (Not
    // boost::none: Beast 1.74 compares the length against the empty optional
    // and then refuses every body.)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    return 0;
  });
}

Parser::~Parser() = default;

Result<size_t> Parser::Put(std::string_view data, std::string* body) {
  return impl_->With([&](auto& p) -> Result<size_t> {
    if (p.is_done()) return 0;
    bool was_head_done = p.is_header_done();
    bool at_chunk_boundary = was_head_done && p.chunked() && p.chunk_left == 0;
    // Beast takes input that it asked more bytes for only again together
    // with more bytes. Once it has seen the last-chunk line it parses that
    // line afresh on the next call and asserts that the input holds at
    // least "0\r\n\r\n" (basic_parser.ipp, parse_chunk_header), which a
    // body whose last chunk comes a byte at a time does not: such input is
    // held back here until it is long enough.
    if (impl_->starved > 0) {
      if (data.size() <= impl_->starved) return 0;
      if (at_chunk_boundary && data.size() < kShortestLastChunk + (p.had_chunk ? 2 : 0) &&
          StartsWithLastChunk(data, p.had_chunk))
        return 0;
    }
    p.body = body;
    error_code ec;
    size_t n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
    p.body = nullptr;
    impl_->starved = (ec == bhttp::error::need_more && n == 0) ? data.size() : 0;
    if (ec == bhttp::error::bad_version && impl_->kind == Kind::kRequest && OtherVersion(data))
      return std::unexpected(StatusError(505, "unsupported HTTP version"));
    if (ec && ec != bhttp::error::need_more) return std::unexpected(ParseError(ec));
    if (!was_head_done && p.is_header_done() && p.bad_coding &&
        impl_->kind == Kind::kRequest)
      return std::unexpected(StatusError(501, "unsupported transfer encoding"));
    return n;
  });
}

Status Parser::PutEof() {
  return impl_->With([&](auto& p) -> Status {
    if (!p.got_some()) return Fail("unexpected EOF");
    error_code ec;
    p.put_eof(ec);
    if (ec) return std::unexpected(Error("unexpected EOF"));
    return Ok();
  });
}

void Parser::SkipBody() {
  impl_->With([](auto& p) {
    p.skip(true);
    return 0;
  });
}

bool Parser::got_some() const {
  return impl_->With([](auto& p) { return p.got_some(); });
}
bool Parser::head_done() const {
  return impl_->With([](auto& p) { return p.is_header_done(); });
}
bool Parser::done() const {
  return impl_->With([](auto& p) { return p.is_done(); });
}
bool Parser::chunked() const {
  return impl_->With([](auto& p) { return p.chunked(); });
}
std::optional<uint64_t> Parser::content_length() const {
  return impl_->With([](auto& p) -> std::optional<uint64_t> {
    auto v = p.content_length();
    if (!v) return std::nullopt;
    return *v;
  });
}
bool Parser::keep_alive() const {
  return impl_->With([](auto& p) { return p.keep_alive(); });
}
bool Parser::need_eof() const {
  return impl_->With([](auto& p) { return p.need_eof(); });
}
Head& Parser::head() {
  return impl_->With([](auto& p) -> Head& { return p.head; });
}

}  // namespace vorn::http::wire
