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

// Parses requests from the front of a buffer. Arguments point into the
// buffer and stay valid until the caller discards the consumed bytes.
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

 private:
  Result ParseMultibulk(std::string_view buf, size_t* consumed,
                        std::vector<std::string_view>* args);
  Result ParseInline(std::string_view buf, size_t* consumed,
                     std::vector<std::string_view>* args);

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
