// The service manager's readiness protocol: a process started with
// NOTIFY_SOCKET in its environment tells the manager its state by sending
// datagrams of "NAME=value" lines to that Unix socket ("READY=1" once it
// serves, "STOPPING=1" when it begins to stop, "WATCHDOG=1" to show it is
// alive). A path starting with "@" names a socket in the abstract
// namespace. Without NOTIFY_SOCKET nothing is sent.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/common/error.h"

namespace vorn::sdnotify {

// Sends state (one or more lines) to the socket named by notify_socket
// (NOTIFY_SOCKET when null). Ok when sent, and when there is no socket to
// send to.
Status Notify(std::string_view state, const char* notify_socket = nullptr);

// How often the manager wants "WATCHDOG=1": half of WATCHDOG_USEC, when it
// is set to a positive number and WATCHDOG_PID, if set, is this process;
// zero otherwise.
std::chrono::microseconds WatchdogInterval();

}  // namespace vorn::sdnotify
