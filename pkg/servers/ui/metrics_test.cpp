// The exposition text and the Basic check of /metrics.
#include "pkg/servers/ui/metrics.h"

#include <gtest/gtest.h>

namespace vorn::ui {
namespace {

// The whole text is compared, so the order of the lines counts as well as their content.
TEST(Metrics, FamiliesOnceSamplesEscaped) {
  MetricsText m;
  m.Counter("vorn_x_total", "Things.", 3, {{"method", "GET"}, {"status", "200"}});
  // Same family, so no second header. The label value holds a quote, a backslash and a line feed,
  // one of each character that is escaped.
  m.Counter("vorn_x_total", "Things.", 1.5, {{"method", "a\"b\\c\nd"}});
  m.Gauge("vorn_g", "A gauge.", 7);
  const double bounds[] = {0.1, 1};
  // Per bucket, the last for values above 1; the expected output has them summed up as 2, 5 and 9.
  const uint64_t counts[] = {2, 3, 4};
  m.Histogram("vorn_h_seconds", "Latency.", bounds, counts, 12.5);
  EXPECT_EQ(m.text(),
            "# HELP vorn_x_total Things.\n# TYPE vorn_x_total counter\n"
            "vorn_x_total{method=\"GET\",status=\"200\"} 3\n"
            "vorn_x_total{method=\"a\\\"b\\\\c\\nd\"} 1.5\n"
            "# HELP vorn_g A gauge.\n# TYPE vorn_g gauge\nvorn_g 7\n"
            "# HELP vorn_h_seconds Latency.\n# TYPE vorn_h_seconds histogram\n"
            "vorn_h_seconds_bucket{le=\"0.1\"} 2\nvorn_h_seconds_bucket{le=\"1\"} 5\n"
            "vorn_h_seconds_bucket{le=\"+Inf\"} 9\nvorn_h_seconds_sum 12.5\nvorn_h_seconds_count 9\n");
}

TEST(Metrics, BasicAuth) {
  // "admin:pw", "admin:nope", "admin", "admin:pw:x"
  EXPECT_TRUE(BasicAuthMatches("Basic YWRtaW46cHc=", "admin", "pw"));
  EXPECT_FALSE(BasicAuthMatches("Basic YWRtaW46bm9wZQ==", "admin", "pw"));
  // Decodes properly but has no colon.
  EXPECT_FALSE(BasicAuthMatches("Basic YWRtaW4=", "admin", "pw"));
  // The password read here is "pw:x", as only the first colon separates.
  EXPECT_FALSE(BasicAuthMatches("Basic YWRtaW46cHc6eA==", "admin", "pw"));
  // The right credentials under another scheme.
  EXPECT_FALSE(BasicAuthMatches("Bearer YWRtaW46cHc=", "admin", "pw"));
  // Four characters pass the length test, so it is the decoder that refuses these.
  EXPECT_FALSE(BasicAuthMatches("Basic !!!!", "admin", "pw"));
  EXPECT_FALSE(BasicAuthMatches("", "admin", "pw"));
  // Half a login never matches.
  EXPECT_FALSE(BasicAuthMatches("Basic YWRtaW46", "admin", ""));
}

}  // namespace
}  // namespace vorn::ui
