#include "fuzz/http_message.h"

#include <algorithm>

#include "fuzz/fuzz.h"

namespace vorn::fuzz {

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;

// Delivers the stream piece by piece; data() holds what arrived and was not
// consumed yet, as a connection's input buffer does.
class Feed {
 public:
  Feed(std::string_view stream, const std::vector<size_t>& cuts) : stream_(stream), cuts_(cuts) {}
  std::string_view data() const { return std::string_view(buf_).substr(start_); }
  void Consume(size_t n) { start_ += n; }
  // Adds the next piece; false at the end of the stream.
  bool Fill() {
    if (fed_ == stream_.size()) return false;
    size_t next = stream_.size();
    while (next_cut_ < cuts_.size() && cuts_[next_cut_] <= fed_) next_cut_++;
    if (next_cut_ < cuts_.size()) next = cuts_[next_cut_];
    buf_.append(stream_.substr(fed_, next - fed_));
    fed_ = next;
    return true;
  }

 private:
  std::string_view stream_;
  const std::vector<size_t>& cuts_;
  size_t next_cut_ = 0, fed_ = 0, start_ = 0;
  std::string buf_;
};

std::string ErrorText(const Error& e) { return std::to_string(e.code()) + " " + e.text(); }

}  // namespace

ParsedStream ParseStream(http::wire::Parser::Kind kind, std::string_view stream,
                         const std::vector<size_t>& cuts, bool head_request) {
  using http::wire::Parser;
  ParsedStream out;
  Feed feed(stream, cuts);
  feed.Fill();
  while (!feed.data().empty()) {
    Parser parser(kind, kHeaderLimit);
    if (head_request) parser.SkipBody();
    ParsedMessage m;
    bool ended = false;
    // The header.
    while (!parser.head_done()) {
      auto used = parser.Put(feed.data(), nullptr);
      if (!used) {
        out.error = ErrorText(used.error());
        return out;
      }
      if (*used > feed.data().size()) Fail("parser consumed more than it was given");
      feed.Consume(*used);
      if (parser.head_done()) break;
      if (*used == 0 && !feed.Fill()) {
        ended = true;
        break;
      }
    }
    if (ended) {
      out.error = "EOF in header";
      return out;
    }
    // The body: chunks and bodies that run to the end go through the
    // parser; a Content-Length body is taken from the buffer as it is.
    auto length = parser.content_length();
    if (!parser.done() && !parser.chunked() && length && !head_request) {
      uint64_t remaining = *length;
      while (remaining > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, feed.data().size()));
        m.body.append(feed.data().substr(0, take));
        feed.Consume(take);
        remaining -= take;
        if (remaining > 0 && feed.data().empty() && !feed.Fill()) {
          out.error = "EOF in body";
          ended = true;
          break;
        }
      }
    } else {
      while (!parser.done()) {
        size_t before = m.body.size();
        auto used = feed.data().empty() ? Result<size_t>(0) : parser.Put(feed.data(), &m.body);
        if (!used) {
          out.error = ErrorText(used.error());
          return out;
        }
        if (*used > feed.data().size()) Fail("parser consumed more than it was given");
        feed.Consume(*used);
        if (parser.done()) break;
        if (*used == 0 && m.body.size() == before && !feed.Fill()) {
          if (parser.need_eof() && parser.PutEof()) break;
          out.error = "EOF in body";
          ended = true;
          break;
        }
      }
    }
    auto& head = parser.head();
    m.method = head.method;
    m.target = head.target;
    m.status = head.status;
    m.reason = head.reason;
    m.version = head.version;
    m.headers = head.headers.entries();
    m.keep_alive = parser.keep_alive();
    out.messages.push_back(std::move(m));
    if (ended) return out;
    if (feed.data().empty()) feed.Fill();
  }
  return out;
}

namespace {

std::string Describe(const ParsedStream& s) {
  std::string d = std::to_string(s.messages.size()) + " messages";
  if (!s.messages.empty()) {
    const auto& m = s.messages.back();
    d += ", last " + m.method + " " + m.target + " " + std::to_string(m.status) + " body " +
         std::to_string(m.body.size()) + " bytes";
  }
  return d + ", error \"" + s.error + "\"";
}

}  // namespace

// The same messages, and the same end: cleanly, or with the same error
// status. An input that ends inside a message may be refused early (the
// parser saw a bad byte) or only at the end of the stream, depending on
// how much it was given at once; both close the connection.
bool SameParse(const ParsedStream& a, const ParsedStream& b) {
  if (a.messages != b.messages) return false;
  if (a.error.empty() != b.error.empty()) return false;
  if (a.error.starts_with("EOF in ") || b.error.starts_with("EOF in ")) return true;
  return a.error.substr(0, 3) == b.error.substr(0, 3);
}

void CheckSplitFeeding(http::wire::Parser::Kind kind, std::string_view stream, bool head_request) {
  ParsedStream whole = ParseStream(kind, stream, {}, head_request);
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); i++) every.push_back(i);
  ParsedStream bytes = ParseStream(kind, stream, every, head_request);
  if (!SameParse(bytes, whole))
    Fail("fed byte by byte, the stream parses differently than whole: " + Describe(bytes) +
         " against " + Describe(whole));
  ParsedStream pieces = ParseStream(kind, stream, SplitPoints(stream, 6), head_request);
  if (!SameParse(pieces, whole))
    Fail("fed in pieces, the stream parses differently than whole: " + Describe(pieces) +
         " against " + Describe(whole));
}

}  // namespace vorn::fuzz
