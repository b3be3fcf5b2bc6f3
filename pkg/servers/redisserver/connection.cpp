#include "pkg/servers/redisserver/connection.h"

#include <cstring>
#include <string>
#include <vector>

#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/resp.h"

namespace vorn::redisserver {

namespace {
constexpr size_t kInitialBuffer = 16 * 1024;
// A buffer grown past this for one large request is given back afterwards.
constexpr size_t kKeepBuffer = 1024 * 1024;
}  // namespace

void ServeConnection(Server& server, netio::Socket conn) {
  std::string buf(kInitialBuffer, '\0');
  size_t start = 0, end = 0;  // unparsed bytes are buf[start, end)
  RequestParser parser;
  std::vector<std::string_view> args;
  std::string out;

  for (;;) {
    while (start < end) {
      size_t consumed = 0;
      auto r = parser.Parse(std::string_view(buf.data() + start, end - start), &consumed, &args);
      if (r == RequestParser::Result::kIncomplete) break;
      if (r == RequestParser::Result::kError) {
        AppendError(out, "ERR Protocol error: " + parser.error());
        (void)netio::WriteFull(conn.fd(), out);
        return;  // the connection closes
      }
      start += consumed;
      if (r == RequestParser::Result::kRequest) HandleCommand(server, args, out);
    }
    if (!out.empty()) {
      if (!netio::WriteFull(conn.fd(), out)) return;
      out.clear();
      if (out.capacity() > kKeepBuffer) out.shrink_to_fit();
    }

    if (start == end) {
      start = end = 0;
      if (buf.size() > kKeepBuffer) {
        buf.resize(kInitialBuffer);
        buf.shrink_to_fit();
      }
    } else if (start > 0 && buf.size() - end < kInitialBuffer / 4) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) buf.resize(buf.size() * 2);

    auto n = netio::ReadSome(conn.fd(), buf.data() + end, buf.size() - end);
    if (!n || *n == 0) return;
    end += *n;
  }
}

}  // namespace vorn::redisserver
