/*
 * Builds the four-key JSON object of a process row, without its live-only fields.
 */
#include "pkg/servers/ui/models/process.h"

#include "pkg/common/json.h"

namespace vorn::ui::models {

OrderedJson ToJSON(const Process& p) {
  OrderedJson j = OrderedJson::object();
  j["pid"] = p.PID;
  j["name"] = p.Name;
  j["cpu"] = p.CPU;
  j["memory"] = p.Memory;
  return j;
}

}  // namespace vorn::ui::models
