/*
 * Builds a default Server and ignores the ServerConfig it is given.
 */
#include "pkg/servers/redisserver/server.h"
namespace vorn::redisserver {
std::shared_ptr<Server> NewServer(const ServerConfig&) { return std::make_shared<Server>(); }
}
