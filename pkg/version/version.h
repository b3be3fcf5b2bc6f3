// The suite's version: the project version of the build (CMake's
// project(VERSION)) and the git commit the build was made from, taken when
// the tree is built ("unknown" outside a git checkout). Every program's
// -version line and the agent's start line come from here.
#pragma once

#include <string>
#include <string_view>

namespace vorn::version {

// "0.1.0".
std::string_view Version();
// The abbreviated commit ("3e8d5cd1a2b4", "+dirty" appended when the
// checkout had changes), or "unknown".
std::string_view Commit();
// "<program> <version> (<commit>)": what -version prints.
std::string Line(std::string_view program);

}  // namespace vorn::version
