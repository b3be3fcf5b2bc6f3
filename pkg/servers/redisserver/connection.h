// One client connection of the Redis-compatible server.
#pragma once

#include "pkg/netio/netio.h"

namespace vorn::redisserver {

class Server;

// Serves one connection until the client closes it or sends a malformed
// request: reads what has arrived, runs every complete request in order,
// and writes all their replies together before reading again.
void ServeConnection(Server& server, netio::Socket conn);

}  // namespace vorn::redisserver
