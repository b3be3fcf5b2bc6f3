// Names the calling thread for ps, top and /proc/<pid>/task/*/comm
// ("redis-loop-3", "http-handler", "job-worker-2"): the first 15 bytes of
// name, the most the kernel keeps.
#pragma once

#include <string_view>

namespace vorn {

void NameThisThread(std::string_view name);

}  // namespace vorn
