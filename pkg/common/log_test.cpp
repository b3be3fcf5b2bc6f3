// Log lines: the stamp, one line per call, and text that stays valid UTF-8
// whatever bytes a message quotes.
#include <gtest/gtest.h>

#include "pkg/common/log.h"

#include <regex>

#include <nlohmann/json.hpp>

namespace vorn {
namespace {

// The table drives EscapeInvalidUTF8 alone; one message then goes through LogLine with stderr
// captured, to show that the real writer applies the same escaping.
TEST(Log, InvalidUTF8IsEscapedAndValidTextKept) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain /a b", "plain /a b"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"/x\xff\xfe", "/x\\xff\\xfe"},
      {"\x80 stray", "\\x80 stray"},
      {"\xc3", "\\xc3"},                      // cut off
      {"\xc3(", "\\xc3("},                    // bad continuation
      {"\xc0\xaf", "\\xc0\\xaf"},             // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},    // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},    // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},    // cut-off emoji
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeInvalidUTF8(c.in), c.out) << c.in;

  ::testing::internal::CaptureStderr();
  LogLine("WebDAV: GET /caf\xc3\xa9/\xe9t\xe9");
  std::string line = ::testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD HH:MM:SS " then the message and one line feed.
  ASSERT_GT(line.size(), 20u);
  // The first 20 bytes are the stamp, which changes from run to run, so the comparison starts
  // after them. The valid pair c3 a9 is kept, while each bare e9, a three-byte lead with no
  // continuation byte after it, comes out as the four characters \xe9.
  EXPECT_EQ(line.substr(20), "WebDAV: GET /caf\xc3\xa9/\\xe9t\\xe9\n");
  // Two fixed separators stand in for the stamp's shape: offset 4 follows the year, offset 13
  // follows the hour.
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[13], ':');
}

// Whatever a message quotes, the writer makes one line of it: no byte of
// it can end the line, start another one or steer a terminal.
TEST(Log, ForgedLinesStayOneEscapedLine) {
  struct Case {
    std::string in, out;
  };
  // The case with a NUL passes its length, 27, because a plain literal would end at the NUL. The
  // C1 literal is split after \x9b since a hex escape takes every hex digit that follows and would
  // swallow the 2 of "2J".
  const Case cases[] = {
      {"Skipping job abc\n2031/01/01 00:00:00 Agent stopped on queue vornqueue:email",
       "Skipping job abc\\x0a2031/01/01 00:00:00 Agent stopped on queue vornqueue:email"},
      {"socket /tmp/a\r\n2031/01/01 00:00:00 ERROR: forged", "socket /tmp/a\\x0d\\x0a2031/01/01 00:00:00 ERROR: forged"},
      {"bare CR\rover", "bare CR\\x0dover"},
      {"esc \x1b[2J\x1b]0;title\x07", "esc \\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul \0 del \x7f tab \t vt \v ff \f", 27), "nul \\x00 del \\x7f tab \\x09 vt \\x0b ff \\x0c"},
      {"C1 CSI \xc2\x9b" "2J NEL \xc2\x85", "C1 CSI \\xc2\\x9b2J NEL \\xc2\\x85"},
      {"bad \xff\xfe and caf\xc3\xa9 \xc2\xa0", "bad \\xff\\xfe and caf\xc3\xa9 \xc2\xa0"},
      {"a backslash \\x0a stays", "a backslash \\x0a stays"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeForLog(c.in), c.out) << c.in;
    // The stamp is handed in, so the whole line can be compared without reading the clock.
    std::string line = FormatTextLine("2027/01/04 11:00:00 ", c.in);
    EXPECT_EQ(line, "2027/01/04 11:00:00 " + c.out);
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
  }
  // Through the real writer: one line feed, at the end.
  ::testing::internal::CaptureStderr();
  LogLine(cases[0].in);
  std::string line = ::testing::internal::GetCapturedStderr();
  // find() gives the first line feed; when that is also the last byte, the line holds exactly one.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.substr(20), cases[0].out + "\n");
}

TEST(Log, LongLinesAreCutAndSaySo) {
  const std::string stamp = "2027/01/04 11:00:00 ";
  // The largest message that still fits: 8192 less the line feed and the 20 bytes of stamp leaves
  // 8171 letters, and the line must come back unchanged.
  std::string fits(kMaxLogLine - 1 - stamp.size(), 'a');
  EXPECT_EQ(FormatTextLine(stamp, fits), stamp + fits);
  std::string big = "Skipping job " + std::string(100000, 'x');
  std::string line = FormatTextLine(stamp, big);
  // With one-byte characters the cut line fills the cap exactly: 8191 bytes, plus the line feed
  // the writer adds.
  EXPECT_EQ(line.size() + 1, kMaxLogLine);
  EXPECT_TRUE(line.starts_with(stamp + "Skipping job xxx")) << line.substr(0, 60);
  // The length named is that of the message without the stamp: 13 bytes of "Skipping job " and
  // 100000 of x make 100013.
  EXPECT_TRUE(line.ends_with(std::string(kCutMark) + std::to_string(big.size()) + " bytes]")) << line.substr(line.size() - 60);
  // A cut never splits an escape or a UTF-8 sequence.
  for (const std::string unit : {"\n", "\xc3\xa9", "\xe2\x82\xac", "\xff"}) {
    std::string many;
    while (many.size() < 3 * kMaxLogLine) many += unit;
    // A unit takes at most four bytes once written (\x0a, \xff), so leading the text with 0 to 3
    // plain letters moves the cut across each position inside a unit.
    for (size_t shift = 0; shift < 4; shift++) {
      std::string text = std::string(shift, 'p') + many;
      std::string cut = FormatTextLine(stamp, text);
      EXPECT_LE(cut.size() + 1, kMaxLogLine);
      // Only the text between the stamp and the cut mark is examined, since that is where a unit
      // could have been split.
      std::string body = cut.substr(stamp.size(), cut.find(kCutMark) - stamp.size());
      // Escaping leaves valid UTF-8 alone, so a body that comes back unchanged ends on a whole
      // sequence.
      EXPECT_EQ(EscapeInvalidUTF8(body), body) << "cut inside a UTF-8 sequence";
      size_t last = body.rfind("\\x");
      // The units that are valid UTF-8 produce no escape at all; for the others the last one needs
      // its full four bytes before the body ends.
      if (last != std::string::npos) {
        EXPECT_GE(body.size() - last, 4u) << "cut inside an escape";
      }
    }
  }
  // The JSON line keeps to the cap too, however many quotes it escapes.
  for (const std::string& m : {big, std::string(50000, '"'), std::string(50000, '\\')}) {
    std::string j = FormatJSONLine("2027-01-04T11:00:00.000+00:00", "jobs", m);
    // Quotes and backslashes double in JSON, so 50000 of them would need 100000 bytes; the cap
    // must hold for the escaped form, not just for the message.
    EXPECT_LE(j.size() + 1, kMaxLogLine);
    // With exceptions turned off a parse failure gives a discarded value, so a cut that broke an
    // escape or lost the closing quote fails the next check instead of throwing.
    auto parsed = nlohmann::json::parse(j, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << j.substr(0, 80);
    EXPECT_NE(parsed["msg"].get<std::string>().find(kCutMark), std::string::npos);
  }
}

TEST(Log, JSONLinesParseBack) {
  struct Case {
    std::string in, level, msg;
  };
  // A level prefix is taken off msg, and it is matched by case, so "Warning: " stays in the text
  // at level info. The third column is the value after parsing: a line feed is the four visible
  // characters \x0a there, not a JSON escape that turns back into a line feed.
  const Case cases[] = {
      {"Starting Redis server...", "info", "Starting Redis server..."},
      {"ERROR: WebDAV: GET /a\nb - gone", "error", "WebDAV: GET /a\\x0ab - gone"},
      {"WARNING: the web console has no login", "warning", "the web console has no login"},
      {"quote \" backslash \\ caf\xc3\xa9 \xff", "info", "quote \" backslash \\ caf\xc3\xa9 \\xff"},
      {"Warning: not a level", "info", "Warning: not a level"},
  };
  for (const Case& c : cases) {
    std::string line = FormatJSONLine("2027-01-04T11:00:00.123+01:00", "webdav", c.in);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    // Exactly time, level, service and msg; an added member would fail here.
    EXPECT_EQ(j.size(), 4u) << line;
    EXPECT_EQ(j["time"], "2027-01-04T11:00:00.123+01:00");
    EXPECT_EQ(j["level"], c.level) << c.in;
    EXPECT_EQ(j["service"], "webdav");
    EXPECT_EQ(j["msg"], c.msg) << c.in;
  }
  // The writer in JSON form: the stamp in RFC 3339 with the zone, the
  // thread's service.
  SetLogFormat(LogFormat::kJSON);
  ::testing::internal::CaptureStderr();
  {
    // The inner scope ends before the second line is logged, which must then name the default
    // service again.
    LogService service("redis");
    LogLine("ERROR: starting Redis server: x\r\ny");
  }
  LogLine("back to the agent");
  std::string out = ::testing::internal::GetCapturedStderr();
  // The format is shared by the whole process, so it is put back before the first ASSERT below,
  // which could leave the test early and have later tests log in JSON.
  SetLogFormat(LogFormat::kText);
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto first = nlohmann::json::parse(out.substr(0, nl));
  // The rest of the output includes the final line feed, which JSON takes as blank space; a third
  // line would make this parse throw.
  auto second = nlohmann::json::parse(out.substr(nl + 1));
  EXPECT_EQ(first["service"], "redis");
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["msg"], "starting Redis server: x\\x0d\\x0ay");
  EXPECT_EQ(second["service"], "agent");
  const std::string t = first["time"];
  // The zone must be a numeric offset even for UTC, as "Z" does not match.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"))) << t;
  LogFormat f;
  EXPECT_TRUE(ParseLogFormat("json", &f));
  EXPECT_EQ(f, LogFormat::kJSON);
  EXPECT_TRUE(ParseLogFormat("text", &f));
  EXPECT_EQ(f, LogFormat::kText);
  EXPECT_FALSE(ParseLogFormat("JSON ", &f));
  EXPECT_FALSE(ParseLogFormat("", &f));
}

}  // namespace
}  // namespace vorn
