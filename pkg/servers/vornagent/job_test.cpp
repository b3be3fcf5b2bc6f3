/*
 * Pins the JSON form of a job record and the layout of the Redis keys. Writing is compared as
 * exact text, reading accepts missing, null and unknown fields, and numbers of the wrong form or
 * range are refused. A round trip ties the two directions together.
 */
#include "pkg/servers/vornagent/job.h"

#include <gtest/gtest.h>

namespace vorn::vornagent {
namespace {

TEST(JobJSON, WritesEveryKeyInOrderWithEscapes) {
  Job j;
  j.JobID = 42;
  j.Topic = "a:b";
  j.Params = "<x & y>\xE2\x80\xA8";
  j.Status = "active";
  j.TimeScheduled = -5;
  j.TimeStart = 1700000000;
  j.Result = "bad\xFF";
  EXPECT_EQ(MarshalJob(j),
            R"({"jobid":42,"topic":"a:b","params":"\u003cx \u0026 y\u003e\u2028","status":"active",)"
            R"("time_scheduled":-5,"time_start":1700000000,"time_end":0,"error":"","result":"bad\ufffd"})");
  EXPECT_EQ(MarshalJob(Job{}),
            R"({"jobid":0,"topic":"","params":"","status":"","time_scheduled":0,"time_start":0,)"
            R"("time_end":0,"error":"","result":""})");
}

TEST(JobJSON, ReadsLeniently) {
  struct Case { const char* in; Job want; };
  Job full{7, "email", "p", "new", 1, 2, 3, "e", "r"};
  const Case cases[] = {
      {R"({"jobid":7,"topic":"email","params":"p","status":"new","time_scheduled":1,"time_start":2,"time_end":3,"error":"e","result":"r"})", full},
      {R"({"JOBID":7,"Topic":"x","extra":{"deep":[1,2]}})", Job{7, "x"}},
      {R"({"jobid":null,"topic":null})", Job{}},
      {R"({})", Job{}},
      {R"({"time_start":-9223372036854775808})", Job{0, "", "", "", 0, INT64_MIN}},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalJob(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Round trip.
  EXPECT_EQ(*UnmarshalJob(MarshalJob(full)), full);
}

TEST(JobJSON, RejectsWrongTypesAndRanges) {
  // 4294967296 is 2^32, one past uint32_t, and 9223372036854775808 is one past INT64_MAX. 1e3 and
  // 1.0 are whole numbers refused for their spelling.
  for (const char* bad : {
           R"({"jobid":1.5})", R"({"jobid":1e3})", R"({"jobid":-1})", R"({"jobid":4294967296})",
           R"({"jobid":"7"})", R"({"topic":7})", R"({"time_start":9223372036854775808})",
           R"({"time_end":1.0})", R"({"status":true})", R"([1])", R"("job")", R"({"jobid":)",
       }) {
    EXPECT_FALSE(UnmarshalJob(bad)) << bad;
  }
}

TEST(JobKeys, Layout) {
  // The topic may itself hold a colon; the identifier is what follows the last one.
  EXPECT_EQ(StorageKey(7, "a:b"), "vornjobs:a:b:7");
  EXPECT_EQ(QueueKey("email"), "vornqueue:email");
}

}  // namespace
}  // namespace vorn::vornagent
