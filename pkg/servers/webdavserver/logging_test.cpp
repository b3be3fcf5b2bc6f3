// The forms in which headers and request text reach the log.
#include <gtest/gtest.h>

#include "pkg/servers/webdavserver/logging.h"

namespace vorn::webdavserver {
namespace {

// The second spelling, "x-multi", is expected to join X-Multi. Its value "b c" shows that a space
// inside a value looks the same in the list as the space between two values.
TEST(Logging, HeaderMapIsSortedWithoutSecretsOrHost) {
  http::Headers h;
  h.Add("User-Agent", "curl/7.88.1");
  h.Add("Authorization", "Basic c2VjcmV0");
  h.Add("Host", "localhost:9001");
  h.Add("Accept", "*/*");
  h.Add("X-Multi", "a");
  h.Add("x-multi", "b c");
  h.Add("Proxy-Authorization", "Basic eA==");
  EXPECT_EQ(HeaderMap(h), "map[Accept:[*/*] User-Agent:[curl/7.88.1] X-Multi:[a b c]]");
  // Unlike HeaderMap, this keeps the order of arrival, so User-Agent stays ahead of Accept.
  EXPECT_EQ(LoggableNames(h), (std::vector<std::string>{"User-Agent", "Accept", "X-Multi"}));
  EXPECT_EQ(HeaderMap(http::Headers{}), "map[]");
}

TEST(Logging, RequestTextCannotStartALogLine) {
  EXPECT_EQ(LogSafe("/a b/ü"), "/a b/ü");
  EXPECT_EQ(LogSafe("/x\n2025/01/01 00:00:00 forged"), "/x\\x0a2025/01/01 00:00:00 forged");
  // The input has a typed backslash with "x0a", then a real carriage return and a delete
  // character. Only the typed backslash comes out doubled.
  EXPECT_EQ(LogSafe("a\\x0a\r\x7f"), "a\\\\x0a\\x0d\\x7f");
  EXPECT_EQ(ValueList({"a\nb", "c"}), "[a\\x0ab c]");
}

}  // namespace
}  // namespace vorn::webdavserver
