// RESP2: parsing requests (arrays of bulk strings and inline commands) and
// encoding replies into a connection's output buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::redisserver {

// Bounds on one request, so that a client cannot make the server allocate
// without limit.
inline constexpr int64_t kMaxBulkLength = 512LL * 1024 * 1024;
inline constexpr int64_t kMaxMultibulkLength = 1024 * 1024;
inline constexpr size_t kMaxInlineLength = 64 * 1024;

// Parses requests from the front of a buffer, incrementally: when a request
// is incomplete the parser keeps how far it got, and the next call, given
// the same bytes from the request's first byte on plus whatever arrived
// since, goes on from there instead of from the first byte. (The buffer may
// move between calls; positions are kept relative to its start.) After a
// request, a skip or an error the next call starts a new request.
// Arguments point into the buffer and stay valid until the caller discards
// the consumed bytes. Argument slots are reserved as arguments arrive, never
// from the declared count alone.
class RequestParser {
 public:
  enum class Result {
    kRequest,     // one request parsed; args filled, consumed advanced
    kIncomplete,  // need more bytes
    kSkip,        // an empty inline line: consumed advanced, nothing to run
    kError,       // protocol error; error() holds the reason
  };
  Result Parse(std::string_view buf, size_t* consumed, std::vector<std::string_view>* args);
  const std::string& error() const { return error_; }
  // After kIncomplete: how many more bytes the request needs at least, when
  // a bulk length says so (0 when unknown).
  size_t needed() const { return needed_; }
  // Forgets a partly parsed request.
  void Reset();

 private:
  Result ParseMultibulk(std::string_view buf, size_t* consumed,
                        std::vector<std::string_view>* args);
  Result ParseInline(std::string_view buf, size_t* consumed,
                     std::vector<std::string_view>* args);
  // The first CRLF at or after from, or npos; *scan_ remembers where the
  // next search starts when there is none yet.
  size_t FindCRLF(std::string_view buf, size_t from);

  enum class Mode : uint8_t { kNone, kMultibulk, kInline };
  Mode mode_ = Mode::kNone;
  int64_t count_ = -1;     // declared argument count; -1 before the header
  int64_t bulk_len_ = -1;  // length of the argument being read; -1 before its header
  size_t pos_ = 0;         // where parsing resumes
  size_t scan_ = 0;        // where the search for a line end resumes
  size_t needed_ = 0;
  std::vector<std::pair<size_t, size_t>> spans_;  // offset and length of each argument
  std::string error_;
  // Inline arguments with quotes or escapes are rebuilt here.
  std::vector<std::string> inline_storage_;
};

// Reply writers: each appends one RESP2 value to out.
void AppendSimple(std::string& out, std::string_view s);  // "+OK\r\n"
void AppendError(std::string& out, std::string_view s);   // "-ERR ...\r\n"
void AppendInteger(std::string& out, int64_t n);
void AppendBulk(std::string& out, std::string_view s);
void AppendNull(std::string& out);                       // "$-1\r\n"
void AppendArrayHeader(std::string& out, size_t n);

}  // namespace vorn::redisserver
