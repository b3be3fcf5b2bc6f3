// Test support: the agent with only its web console on.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/testing/process.h"

namespace vorn::testing {

// vornagent serving only the console on port, working in dir (its views
// and documents are found below it); the console's settings from the
// environment are cleared unless env gives them, and args are added flags.
// It does not wait for the port.
inline std::unique_ptr<Process> StartConsole(int port, const std::string& dir,
                                             std::map<std::string, std::string> env = {},
                                             std::vector<std::string> args = {}) {
  env.try_emplace("UI_USERNAME", "");
  env.try_emplace("UI_PASSWORD", "");
  env.try_emplace("UI_PORT", "");
  env.try_emplace("UI_DATA", "");
  std::vector<std::string> argv{BinaryPath("vornagent"), "-redis=false", "-webdav=false",
                                "-jobs=false", "-uiport", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(std::move(argv), std::move(env), dir);
}

}  // namespace vorn::testing
