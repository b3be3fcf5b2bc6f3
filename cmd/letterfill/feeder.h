// Storing messages: the search for a free identifier and the run over a
// number of messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/letterfill/generate.h"
#include "pkg/redisclient/client.h"

namespace vorn::letterfill {

// The first key "mail:in:<account>:<folder>:<uid>" that EXISTS reports
// free, trying uid = base, then base followed by 1, 2, ... When EXISTS
// fails, logs "Failed to check if key exists: %v" and returns the key last
// built (a value there may then be replaced).
std::string findFreeKey(redisclient::Client& client, std::string_view account,
                        std::string_view folder, std::string_view base);

// Generates and stores num_emails messages (none when it is 0 or less),
// logging each; a message that fails is logged and counts towards the number
// all the same. Each message's identifier base is the current time in whole
// seconds since the Unix epoch.
void fillMailboxes(redisclient::Client& client, Generator& g, int64_t num_emails);

}  // namespace vorn::letterfill
