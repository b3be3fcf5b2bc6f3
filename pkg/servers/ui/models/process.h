// The console's process row record (Process) and its JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/common/json_fwd.h"
#include "pkg/servers/ui/models/rfc3339.h"

namespace vorn::ui::models {

struct Process {
  int64_t PID = 0;
  std::string Name;
  double CPU = 0;     // per cent of one processor
  double Memory = 0;  // MiB (resident)
  // Known for live processes only ("" / unset for the sample rows).
  std::string Command;  // the command line, arguments joined by blanks
  std::string User;     // the real user's name, or the uid in decimal
  std::string State;    // "running", "sleeping", ...
  TimePoint StartTime;
  // The start in clock ticks since boot, exact: with the PID it names the
  // process, since a PID is reused once its process has gone.
  uint64_t StartTicks = 0;
  bool KernelThread = false;
  // Why the console will not signal this process ("" when it will): the
  // text shown in place of the Kill button.
  std::string KillRefusal;
};

// {"pid":..,"name":..,"cpu":..,"memory":..}
OrderedJson ToJSON(const Process& p);

}  // namespace vorn::ui::models
