// The settings CONFIG GET and CONFIG SET know: a table of rows, one family
// per file that owns settings, like the command table. A row is
//
//   {.name = "maxmemory", .get = GetMaxmemory, .set = SetMaxmemory},
//
// get answers the value as CONFIG GET shows it; set applies a value and
// answers "" or the reason it is refused (the text after "... - " in
// redis-server's "ERR CONFIG SET failed (possibly related to argument
// 'maxmemory') - argument must be a memory value"); a row without set is
// immutable. ParseMemory and ParseBounded read values as redis-server does.
// A new family is declared here and listed in kConfigFamilies (config.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::redisserver {

class Server;

struct ConfigSetting {
  const char* name;
  std::string (*get)(Server&);
  std::string (*set)(Server&, std::string_view value) = nullptr;
};

struct ConfigFamily {
  const ConfigSetting* settings;
  size_t count;
};
extern const ConfigFamily kServerSettings;       // config.cpp
extern const ConfigFamily kPersistenceSettings;  // persistence.cpp

// A memory amount ("1gb", "512mb", "100k", "1024"): false when malformed.
bool ParseMemory(std::string_view s, int64_t* out);
// An integer within [lo, hi]; the refusal text, or "".
std::string ParseBounded(std::string_view s, int64_t lo, int64_t hi, int64_t* out,
                         bool memory = false);

}  // namespace vorn::redisserver
