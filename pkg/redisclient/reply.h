// One reply of a Redis server, as the client hands it back. Error replies
// at the top level never become a Reply: the client turns them into an
// Error whose text is the server's ("ERR unknown command 'AUTH'"), so a
// caller sees three cases: an Error, a nil Reply (missing key, empty list)
// or a value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::redisclient {

struct Reply {
  enum class Kind {
    kNil,      // RESP nil bulk or nil array
    kStatus,   // +OK, +PONG: text in str
    kInteger,  // :42: value in integer
    kString,   // bulk string (binary-safe): bytes in str
    kArray,    // *N: items in elements
    kError,    // only inside an array (a failed command of a transaction)
  };

  Kind kind = Kind::kNil;
  std::string str;
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool is_nil() const { return kind == Kind::kNil; }
};

// A short name of a reply kind for error texts: "nil", "status", ...
const char* KindName(Reply::Kind kind);

}  // namespace vorn::redisclient
