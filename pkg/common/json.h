// The JSON values themselves: the helpers of pkg/common/json_fwd.h and
// nlohmann's full header, for code that builds, reads or compares Json and
// OrderedJson values. Headers that only name the types include json_fwd.h.
#pragma once

#include <nlohmann/json.hpp>

#include "pkg/common/json_fwd.h"
