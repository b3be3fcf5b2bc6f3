/*
 * Pins down the JSON form of a job and the Redis key layout, comparing against literal text so
 * that a change in either shows up even when writer and reader change together. The JSON tests
 * cover exact output, lenient reading, refused input and repaired text, with round trips through
 * both directions. The key tests check the builders first, then the parsers with good keys and
 * near misses. Each test builds its own data, so they can run in any order.
 */
#include "pkg/vornjobs/vornjobs.h"

#include <gtest/gtest.h>

namespace vorn::vornjobs {
namespace {

TEST(JobJSON, WritesEveryKeyInOrderWithEscapes) {
  Job j;
  j.JobID = 42;
  j.Topic = "a:b";
  // The last three bytes are U+2028 in UTF-8, which has to come out as an escape along with the
  // angle brackets and the ampersand.
  j.Params = "<x & y>\xE2\x80\xA8";
  j.Status = "active";
  j.TimeScheduled = -5;
  j.TimeStart = 1700000000;
  j.Result = "bad\xFF";
  EXPECT_EQ(MarshalJob(j),
            R"({"jobid":42,"topic":"a:b","params":"\u003cx \u0026 y\u003e\u2028","status":"active",)"
            R"("time_scheduled":-5,"time_start":1700000000,"time_end":0,"error":"","result":"bad\ufffd"})");
  // An empty record still writes its zeros and empty strings instead of leaving keys out.
  EXPECT_EQ(MarshalJob(Job{}),
            R"({"jobid":0,"topic":"","params":"","status":"","time_scheduled":0,"time_start":0,)"
            R"("time_end":0,"error":"","result":""})");
}

TEST(JobJSON, ReadsLeniently) {
  struct Case { const char* in; Job want; };
  // Every field has a different value, so a setter that wrote to the wrong member would fail the
  // comparison.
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
  // The integers sit just past the limits: 4294967296 is one more than 32 unsigned bits hold,
  // 9223372036854775808 one more than int64_t holds. 1e3 and 1.0 are whole numbers but are refused
  // for the way they are written.
  for (const char* bad : {
           R"({"jobid":1.5})", R"({"jobid":1e3})", R"({"jobid":-1})", R"({"jobid":4294967296})",
           R"({"jobid":"7"})", R"({"topic":7})", R"({"time_start":9223372036854775808})",
           R"({"time_end":1.0})", R"({"status":true})", R"([1])", R"("job")", R"({"jobid":)",
       }) {
    EXPECT_FALSE(UnmarshalJob(bad)) << bad;
  }
}

// Text other writers produce and the parser alone refuses: inside strings,
// escapes of lone surrogates and invalid bytes read as U+FFFD, as the
// writer writes them; pairs and valid text are kept.
TEST(JobJSON, ReadsInvalidTextAsReplacementCharacters) {
  struct Case { std::string in; std::string params; };
  // Raw literals hand the backslashes to the reader as they stand. Some expected values are split,
  // as in "\xBD" "b", because a hex escape in C++ takes every hex digit that follows and would
  // swallow the b. The bytes ED A0 80 are a surrogate put into UTF-8 form; each of the three is
  // invalid on its own and gives its own U+FFFD.
  const Case cases[] = {
      {R"({"jobid":402,"topic":"s","params":"\ud800"})", "\xEF\xBF\xBD"},
      {R"({"jobid":402,"topic":"s","params":"a\udc00b\ud800"})", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {R"({"jobid":402,"topic":"s","params":"\ud800\u0041"})", "\xEF\xBF\xBD" "A"},
      {R"({"jobid":402,"topic":"s","params":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"{\"jobid\":402,\"topic\":\"s\",\"params\":\"x\xFFy\xC3\"}", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
      {"{\"jobid\":402,\"topic\":\"s\",\"params\":\"\xED\xA0\x80\"}",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"jobid":402,"topic":"s","params":"\\ud800 \"q\""})", R"(\ud800 "q")"},
      {"{\"jobid\":402,\"topic\":\"s\",\"params\":\"\xC3\xA9\"}", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalJob(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    // The identifier comes before the repaired string, so this shows that the rewriting left the
    // text around it alone.
    EXPECT_EQ(got->JobID, 402u);
    EXPECT_EQ(got->Params, c.params) << c.in;
    // What was read writes and reads back unchanged.
    EXPECT_EQ(*UnmarshalJob(MarshalJob(*got)), *got) << c.in;
  }
  // Outside strings invalid bytes are still a syntax error.
  EXPECT_FALSE(UnmarshalJob("{\"jobid\":1\xFF}"));
}

TEST(JobKeys, Layout) {
  EXPECT_EQ(StorageKey(7, "a:b"), "vornjobs:a:b:7");
  EXPECT_EQ(QueueKey("email"), "vornqueue:email");
  EXPECT_EQ(QueueKey("a:b"), "vornqueue:a:b");
  EXPECT_EQ(ProcessingKey("7f3a", 2, "a:b"), "vornprocessing:7f3a:2:a:b");
  EXPECT_EQ(ProcessingPattern("7f3a"), "vornprocessing:7f3a:*");
}

TEST(JobKeys, Parsing) {
  using Parsed = std::optional<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(ParseStorageKey("vornjobs:a:b:7"), Parsed({"a:b", 7}));
  // An empty topic and identifier 0 are both valid parts of a key.
  EXPECT_EQ(ParseStorageKey("vornjobs::0"), Parsed({"", 0}));
  EXPECT_EQ(ParseStorageKey("vornjobs:s:4294967295"), Parsed({"s", 4294967295u}));
  // In turn: no digits, no colon after the prefix, leading zeros, one past 32 bits, a sign,
  // another key's prefix, and a trailing letter.
  for (const char* bad : {"vornjobs:s:", "vornjobs:7", "vornjobs:s:007", "vornjobs:s:4294967296",
                          "vornjobs:s:+7", "vornqueue:s:7", "vornjobs:s:7x"})
    EXPECT_EQ(ParseStorageKey(bad), std::nullopt) << bad;

  EXPECT_EQ(QueueTopic("vornqueue:a:b"), "a:b");
  EXPECT_EQ(QueueTopic("vornqueue:"), "");
  EXPECT_EQ(QueueTopic("vornjobs:a:1"), std::nullopt);
  using Owner = std::optional<std::pair<int, std::string>>;
  EXPECT_EQ(ParseProcessingKey("ag", "vornprocessing:ag:3:a:b"), Owner({3, "a:b"}));
  // With an empty topic the key ends in a colon and still parses, giving worker 12 and "".
  EXPECT_EQ(ParseProcessingKey("ag", ProcessingKey("ag", 12, "")), Owner({12, ""}));
  // The first key belongs to a longer agent name that merely starts with "ag"; the next ones lack
  // a worker number or the colon after it.
  for (const char* bad : {"vornprocessing:agx:1:a", "vornprocessing:ag", "vornprocessing:ag:a",
                          "vornprocessing:ag::a", "vornprocessing:ag:x1:a", "vornqueue:ag:1:a"})
    EXPECT_EQ(ParseProcessingKey("ag", bad), std::nullopt) << bad;

  // Leading zeros are fine in a queue element, though ParseStorageKey refuses them in a key.
  EXPECT_EQ(*ParseJobID("007"), 7u);
  EXPECT_EQ(*ParseJobID("4294967295"), 4294967295u);
  for (const char* bad : {"abc", "-1", "4294967296", "+7", " 8", "8 ", "", "1e3", "213.0"}) {
    auto id = ParseJobID(bad);
    // Stops the test here on a wrongly accepted element, since there would be no error to read
    // below.
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().text(), std::string("invalid job ID: ") + bad);
  }
}

}  // namespace
}  // namespace vorn::vornjobs
