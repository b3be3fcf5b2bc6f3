/*
 * Builds the metrics text in one growing string, reads the process's own figures from /proc at the
 * moment of the call, and checks Basic credentials. Gauge, Counter and Histogram each go through
 * Family, which writes the header lines once per name, and then Sample, which appends a line. Text
 * is only ever appended, so a caller has to add the samples of one family one after another to
 * keep them under their header.
 */
#include "pkg/servers/ui/metrics.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "pkg/servers/ui/controllers/auth_controller.h"
#include "pkg/version/version.h"

namespace vorn::ui {

namespace {

// Whole values are written without a fraction, 3.0 as "3" and 1.5 as "1.5". NaN and the infinities
// are handled first and the 1e15 bound keeps the rest in range, since casting them to int64_t
// would be undefined.
std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// When this process started, as the kernel counts it (clock ticks after
// boot), and the machine's uptime: the process's age without a clock of
// our own.
double ProcessAgeSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last one.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after the name; starttime is field 22.
  for (int i = 3; i < 22 && in >> field; i++) {
  }
  unsigned long long start = 0;
  in >> start;
  double up = 0;
  std::ifstream("/proc/uptime") >> up;
  // The start is in clock ticks: with an uptime of 1000 s, 90000 ticks at 100 per second give an
  // age of 100 s. If the uptime cannot be read, up is 0 and the result is held at 0.
  return std::max(0.0, up - static_cast<double>(start) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

double CPUSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14 && in >> field; i++) {  // utime is field 14, stime 15
  }
  unsigned long long utime = 0, stime = 0;
  in >> utime >> stime;
  // Both are clock ticks: 250 in all at 100 per second are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ResidentBytes() {
  unsigned long long size = 0, resident = 0;
  // statm counts in pages, and its second number is the resident set; if it cannot be read the
  // result is 0.
  std::ifstream("/proc/self/statm") >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// Works on the input one character at a time, so a backslash added by an escape is not escaped
// again.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

void MetricsText::Family(std::string_view name, std::string_view help, std::string_view type) {
  // A name seen before keeps the help and type of its first use.
  if (families_.count(name)) return;
  families_.emplace(name);
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void MetricsText::Sample(std::string_view name, const Labels& labels, double value) {
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    for (size_t i = 0; i < labels.size(); i++) {
      if (i) out_ += ',';
      out_ += fmt::format("{}=\"{}\"", labels[i].first, EscapeLabelValue(labels[i].second));
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += Number(value);
  out_ += '\n';
}

void MetricsText::Gauge(std::string_view name, std::string_view help, double value, const Labels& labels) {
  Family(name, help, "gauge");
  Sample(name, labels, value);
}

void MetricsText::Counter(std::string_view name, std::string_view help, double value, const Labels& labels) {
  Family(name, help, "counter");
  Sample(name, labels, value);
}

// Turns counts per bucket into the running totals the format wants: bounds 0.1 and 1 with counts
// 2, 3, 4 give 2, 5 and, for +Inf, 9. Bounds without a count add nothing.
void MetricsText::Histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                            std::span<const uint64_t> counts, double sum) {
  Family(name, help, "histogram");
  uint64_t cumulative = 0;
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < bounds.size(); i++) {
    cumulative += i < counts.size() ? counts[i] : 0;
    Sample(bucket, {{"le", Number(bounds[i])}}, static_cast<double>(cumulative));
  }
  if (counts.size() > bounds.size()) cumulative += counts[bounds.size()];
  Sample(bucket, {{"le", "+Inf"}}, static_cast<double>(cumulative));
  Sample(std::string(name) + "_sum", {}, sum);
  // The same total as the +Inf bucket, which the format requires to be equal.
  Sample(std::string(name) + "_count", {}, static_cast<double>(cumulative));
}

void AddAgentMetrics(MetricsText& m) {
  m.Gauge("vorn_agent_uptime_seconds", "Seconds since the agent started.", ProcessAgeSeconds());
  m.Gauge("vorn_agent_resident_memory_bytes", "Resident set size of the agent in bytes.", ResidentBytes());
  m.Counter("vorn_agent_cpu_seconds_total", "CPU time the agent used, user and system, in seconds.",
            CPUSeconds());
  m.Gauge("vorn_agent_build_info", "The agent's version and commit; always 1.", 1,
          {{"version", std::string(version::Version())}, {"commit", std::string(version::Commit())}});
}

bool BasicAuthMatches(std::string_view header, std::string_view user, std::string_view password) {
  if (header.size() < 6 || header.substr(0, 6) != "Basic ") return false;
  std::string_view b64 = header.substr(6);
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  // Base64 comes in groups of four characters. The upper limit bounds the buffer and keeps the
  // length within an int.
  if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4096) return false;
  std::string raw(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as decoded bytes: the 12 characters of "YWRtaW46cHc=" give
  // 9, and taking one off for the "=" leaves the 8 of "admin:pw".
  if (b64.ends_with("==")) len -= 2;
  else if (b64.ends_with("=")) len -= 1;
  raw.resize(len);
  // Split at the first colon, since a password may contain one and a user name may not.
  size_t colon = raw.find(':');
  if (colon == std::string::npos) return false;
  // Both compared whole, whatever the first gives.
  bool u = controllers::SecretsEqual(raw.substr(0, colon), user);
  bool p = controllers::SecretsEqual(raw.substr(colon + 1), password);
  // An empty user or password in the configuration matches no header at all.
  return u && p && !user.empty() && !password.empty();
}

}  // namespace vorn::ui
