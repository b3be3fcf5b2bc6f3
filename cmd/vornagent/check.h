// vornagent -check: asks each service an agent with this configuration runs
// whether it answers, prints one line per service and returns the exit
// status (0 only when every enabled service answered).
#pragma once

#include <cstdio>

#include "pkg/servers/vornagent/config.h"

namespace vorn::vornagent {

// Lines look like "Redis server  127.0.0.1:6378  up" or "... down: <why>".
// Each service is asked for what it is. Redis, on TCP (unless the port is
// 0) and on the Unix socket: the server there must say that its port and
// socket are the configured ones (CONFIG GET), so that another program's
// server on either is "down"; WebDAV: OPTIONS / answering 200 with a Dav
// header; console: GET /healthz answering "ok" (both asked with the first
// name of their host lists, when one is set; over HTTPS a TCP connection,
// the certificate being the agent's own); job manager: its store
// directory exists, and its queue server is the agent's own Redis server
// as above (over the Unix socket when one is named, as the manager
// connects, else TCP) or, with -jobs-redis, answers PING.
int RunCheck(const Config& config, std::FILE* out = stdout);

}  // namespace vorn::vornagent
