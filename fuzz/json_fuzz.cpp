// JSON from outside: the common reader (depth check, parse, write, parse
// again), and job records as the workers read them from Redis (a record that
// decodes must survive writing and reading back unchanged).
#include "fuzz/fuzz.h"
#include "pkg/common/json.h"
#include "pkg/vornjobs/vornjobs.h"

VORN_FUZZ_TARGET(data, size) {
  std::string_view input = vorn::fuzz::Text(data, size);
  if (vorn::CheckJSONDepth(input)) {
    if (auto v = vorn::ParseJSON(input)) {
      // Written text must read back, and one more round must change
      // nothing (the first may: -0.0 is written "-0", which reads as 0).
      std::string once = vorn::EncodeJSON(*v);
      auto again = vorn::ParseJSON(once);
      if (!again) vorn::fuzz::Fail("written JSON does not parse: " + once);
      std::string twice = vorn::EncodeJSON(*again);
      auto third = vorn::ParseJSON(twice);
      if (!third || vorn::EncodeJSON(*third) != twice)
        vorn::fuzz::Fail("JSON keeps changing when written and read back: " + once);
      (void)vorn::EncodeJSON(*v, "  ");
      (void)vorn::NumbersToDoubles(*v);
    }
  }
  if (auto job = vorn::vornjobs::UnmarshalJob(input)) {
    std::string text = vorn::vornjobs::MarshalJob(*job);
    auto back = vorn::vornjobs::UnmarshalJob(text);
    if (!back) vorn::fuzz::Fail("a written job record does not read back: " + text);
    if (vorn::vornjobs::MarshalJob(*back) != text)
      vorn::fuzz::Fail("a job record changes when written and read back: " + text);
  }
  return 0;
}
