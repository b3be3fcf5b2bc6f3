// GET /metrics: the agent's figures in the Prometheus text exposition
// format 0.0.4, for a scraper. The servers' own figures come through
// AppConfig::Metrics (the agent wires them); the agent's process figures
// (uptime, RSS, CPU, build) are read here.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::ui {

// Builds an exposition: each family's "# HELP" and "# TYPE" lines come
// before its first sample; the samples of one family are added together.
class MetricsText {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  void Gauge(std::string_view name, std::string_view help, double value, const Labels& labels = {});
  void Counter(std::string_view name, std::string_view help, double value, const Labels& labels = {});
  // bounds in ascending order; counts[i] observations <= bounds[i] (not
  // cumulative; counts has one more entry, for those above the last bound).
  void Histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                 std::span<const uint64_t> counts, double sum);

  const std::string& text() const { return out_; }

  // "0.0.4" content type of the exposition.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, const Labels& labels, double value);
  std::set<std::string, std::less<>> families_;
  std::string out_;
};

// A label value as the format writes it: backslash, double quote and line
// feed escaped.
std::string EscapeLabelValue(std::string_view v);

// The agent's own figures: vorn_agent_uptime_seconds,
// vorn_agent_resident_memory_bytes, vorn_agent_cpu_seconds_total and
// vorn_agent_build_info{version,commit} 1.
void AddAgentMetrics(MetricsText& m);

// Whether an Authorization header is HTTP Basic with this user and
// password (compared in constant time).
bool BasicAuthMatches(std::string_view header, std::string_view user, std::string_view password);

}  // namespace vorn::ui
